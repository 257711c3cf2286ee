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

Reports every include that goes against the table and every source file that
no layer claims, and exits with status 1 when there is any.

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


def check(root):
    """The list of problems found under root, as printable lines."""
    root = pathlib.Path(root)
    table = read_table((root / TABLE_DOC).read_text(encoding="utf-8"))
    problems = []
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
    return problems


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
