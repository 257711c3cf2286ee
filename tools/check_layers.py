#!/usr/bin/env python3
"""Checks every #include of the C++ sources against the layer table.

The table is the one in docs/architecture.md (the section "Layers"): each row
names a layer, the directories (or single files) that belong to it and the
layers it may include besides itself. A source file belongs to the layer of
the longest entry that contains it; an include names a file by its path from
the repository root, so it belongs to a layer the same way.

Tests (files named *_test.cc or *_testing.h) may also include the layers
above their own within the same tree (src/ or scrivel/): a query test builds
its index with the index writer. Library code never does.

The table lists folders only, each an existing folder of the tree. Apart
from the layers, the folders' includes may form no cycle: a folder that
includes from another (its parent or a subfolder too) is never included
back from it, directly or through other folders. Tests do not count here, as
they may include upwards.

Reports every include that goes against the table, every source file that
no layer claims, every table entry that is not a folder and every cycle
between folders, and exits with status 1 when there is any.

    tools/check_layers.py [ROOT]
"""

import pathlib
import re
import sys

TABLE_DOC = "docs/architecture.md"
SOURCE_ROOTS = ("src", "scrivel", "python/src")
SOURCE_SUFFIXES = {".h", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CODE = re.compile(r"`([^`]+)`")


class Table:
    def __init__(self, rows):
        # rows: list of (layer, [entries], [allowed layers])
        self.rows = rows
        self.allowed = {}
        self.owner = {}
        for layer, entries, allowed in rows:
            self.allowed[layer] = set(allowed) | {layer}
            for entry in entries:
                self.owner[entry.rstrip("/")] = layer

    def layer_of(self, path):
        """The layer of a repository-relative path, or None."""
        parts = path.split("/")
        for n in range(len(parts), 0, -1):
            layer = self.owner.get("/".join(parts[:n]))
            if layer is not None:
                return layer
        return None


def read_table(text):
    """The rows of the first table under the heading "## Layers"."""
    section = text.split("\n## Layers", 1)
    if len(section) < 2:
        raise ValueError(TABLE_DOC + ' has no "## Layers" section')
    rows = []
    for line in section[1].splitlines():
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[0] in ("layer", "") or set(cells[0]) <= {"-", ":"}:
            continue
        layer = cells[0]
        entries = CODE.findall(cells[1])
        allowed = [a.strip() for a in cells[2].split(",") if a.strip() not in ("", "—", "-")]
        rows.append((layer, entries, allowed))
    if not rows:
        raise ValueError(TABLE_DOC + ": the layer table is empty")
    layers = {r[0] for r in rows}
    for layer, _, allowed in rows:
        unknown = [a for a in allowed if a not in layers]
        if unknown:
            raise ValueError(f"{TABLE_DOC}: layer {layer!r} names unknown layers {unknown}")
    return Table(rows)


def sources(root):
    for top in SOURCE_ROOTS:
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield path


def is_test(rel):
    return rel.endswith("_test.cc") or rel.endswith("_testing.h")


def folder_problems(root, table):
    """A line for every table entry that is not a folder of the tree."""
    return [
        f"{TABLE_DOC}: layer {layer!r} names {entry}, which is not a folder of the tree"
        for layer, entries, _ in table.rows
        for entry in entries
        if not (root / entry).is_dir()
    ]


def cycles(edges):
    """The strongly connected groups of more than one folder (Tarjan's
    algorithm, iterative), each as a sorted list."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return groups


def cycle_problems(edges):
    """A line for every cycle between folders, naming one include of each of
    its edges."""
    problems = []
    for group in cycles({k: set(v) for k, v in edges.items()}):
        members = set(group)
        steps = [
            f"{edges[a][b]} ({a} -> {b})"
            for a in group
            for b in sorted(edges[a])
            if b in members
        ]
        problems.append("folders include each other in a cycle: " + ", ".join(group) + "; " + "; ".join(steps))
    return problems


def check(root):
    """The list of problems found under root, as printable lines."""
    root = pathlib.Path(root)
    table = read_table((root / TABLE_DOC).read_text(encoding="utf-8"))
    problems = folder_problems(root, table)
    # folder -> {included folder: "file:line includes target"}, library code only
    edges = {}
    for path in sources(root):
        rel = path.relative_to(root).as_posix()
        layer = table.layer_of(rel)
        if layer is None:
            problems.append(f"{rel}: no layer of {TABLE_DOC} holds this file")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if not target.startswith(tuple(r + "/" for r in SOURCE_ROOTS)):
                continue  # a library's header
            line = text.count("\n", 0, match.start()) + 1
            folder, target_folder = rel.rsplit("/", 1)[0], target.rsplit("/", 1)[0]
            if folder != target_folder and not is_test(rel):
                edges.setdefault(folder, {}).setdefault(target_folder, f"{rel}:{line} includes {target}")
            target_layer = table.layer_of(target)
            if target_layer is None:
                problems.append(f"{rel}:{line}: includes {target}, which no layer holds")
            elif target_layer not in table.allowed[layer] and not (
                is_test(rel) and target.split("/")[0] == rel.split("/")[0]
            ):
                problems.append(
                    f"{rel}:{line}: {layer} includes {target} of {target_layer}, "
                    f"which it may not (see {TABLE_DOC})"
                )
    return problems + cycle_problems(edges)


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    try:
        problems = check(root)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 1
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
