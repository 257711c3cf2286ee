#!/usr/bin/env python3
"""Checks that a ThreadSanitizer build leaves out no test the TSan stage runs.

A ThreadSanitizer build compiles only the THREADED sources of a test program
(ruvonex_test in cmake/ruvonex.cmake). A suite that the stage runs (its name
matches PATTERN) but that lives in a source left out would silently not run;
this reports each such suite and exits with status 1.

    tests/tsan/check_threaded.py PATTERN TARGET...
"""

import pathlib
import re
import sys

KEYWORDS = {"HEAVY", "SOURCES", "THREADED", "DEPS"}
CALL = re.compile(r"ruvonex_test\(([^)]*)\)", re.S)
SUITE = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,", re.M)


def programs(root):
    """Maps each test program to (folder, its SOURCES, its THREADED sources)."""
    found = {}
    for lists in sorted(root.glob("**/CMakeLists.txt")):
        if "build" in lists.relative_to(root).parts[:1]:
            continue
        for call in CALL.finditer(lists.read_text(encoding="utf-8")):
            words = call.group(1).split()
            name, groups, current = words[0], {"SOURCES": [], "THREADED": []}, None
            for word in words[1:]:
                if word in KEYWORDS:
                    current = word
                elif current in groups:
                    groups[current].append(word)
            found[name] = (lists.parent, groups["SOURCES"], groups["THREADED"])
    return found


def main(argv):
    root = pathlib.Path(__file__).resolve().parent.parent.parent
    suites = re.compile(argv[1].removeprefix("^").removesuffix("\\."))
    found = programs(root)
    problems = []
    for target in argv[2:]:
        if target not in found:
            problems.append(f"{target}: no ruvonex_test of that name")
            continue
        folder, sources, threaded = found[target]
        if not threaded:
            continue
        for source in sources:
            if source in threaded:
                continue
            text = (folder / source).read_text(encoding="utf-8", errors="replace")
            for suite in sorted(set(SUITE.findall(text))):
                if suites.fullmatch(suite):
                    problems.append(
                        f"{(folder / source).relative_to(root)}: suite {suite} runs under ThreadSanitizer, "
                        f"but {target} does not list the file under THREADED"
                    )
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
