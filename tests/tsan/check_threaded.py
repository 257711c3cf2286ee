#!/usr/bin/env python3
"""Checks that the label "threaded" reaches the tests of THREADED files only.

ruvonex_test (cmake/ruvonex.cmake) labels the tests of the suites that the
THREADED sources of a test program define, by suite name, and a
ThreadSanitizer build compiles only those sources. A program is one
ruvonex_test call or, for the calls that join a group (scrivel_tests,
database_tests), all of the group's calls. A suite with tests in a THREADED
source and in another source of the same program would lose the other
file's tests from the ThreadSanitizer stage without a word, while `ctest -L
threaded` in a release build still ran them. This reports each such suite,
and each THREADED file that is not among its call's SOURCES or defines no
test, and exits with status 1.

    tests/tsan/check_threaded.py
"""

import pathlib
import re
import sys

KEYWORDS = {"HEAVY", "OWN_MAIN", "SOURCES", "THREADED", "DEPS"}
CALL = re.compile(r"ruvonex_test\(([^)]*)\)", re.S)
# The same test heads as ruvonex_threaded_filter in cmake/ruvonex.cmake.
SUITE = re.compile(r"^[ \t]*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)", re.M)
# The trees whose calls join a group program, as ruvonex_test chooses them.
GROUPS = {"scrivel": "scrivel_tests", "src": "database_tests"}


def programs(root):
    """Maps each test program to its calls: (call name, folder, SOURCES, THREADED)."""
    found = {}
    for lists in sorted(root.glob("**/CMakeLists.txt")):
        if lists.relative_to(root).parts[0] in ("build", ".venv"):
            continue
        for call in CALL.finditer(lists.read_text(encoding="utf-8")):
            words = call.group(1).split()
            name, groups, current = words[0], {"SOURCES": [], "THREADED": []}, None
            for word in words[1:]:
                if word in KEYWORDS:
                    current = word
                elif current in groups:
                    groups[current].append(word)
            program = name
            if "HEAVY" not in words and "OWN_MAIN" not in words:
                program = GROUPS.get(lists.relative_to(root).parts[0], name)
            found.setdefault(program, []).append((name, lists.parent, groups["SOURCES"], groups["THREADED"]))
    return found


def suites_of(path):
    return set(SUITE.findall(path.read_text(encoding="utf-8", errors="replace")))


def problems_of(root, found):
    problems = []
    for program, calls in sorted(found.items()):
        labelled = {}  # suite -> the THREADED file that defines it
        for name, folder, sources, threaded in calls:
            for source in threaded:
                path = folder / source
                if source not in sources or not path.is_file():
                    problems.append(f"{name}: THREADED {source} is not one of its SOURCES")
                    continue
                suites = suites_of(path)
                if not suites:
                    problems.append(f"{path.relative_to(root)}: marked THREADED but defines no test")
                for suite in suites:
                    labelled.setdefault(suite, path.relative_to(root))
        if not labelled:
            continue
        for name, folder, sources, threaded in calls:
            for source in sources:
                if source in threaded:
                    continue
                path = folder / source
                for suite in sorted(suites_of(path) & labelled.keys()):
                    problems.append(
                        f"{path.relative_to(root)}: suite {suite} also has tests in the THREADED "
                        f"{labelled[suite]} of the program {program}; a ThreadSanitizer build leaves "
                        f"these out, so keep the suite in one file"
                    )
    return problems


def main():
    root = pathlib.Path(__file__).resolve().parent.parent.parent
    problems = problems_of(root, programs(root))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
