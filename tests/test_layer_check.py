"""The include checker of tools/check_layers.py: the tree passes it, and it
catches an include that goes against the layer table."""

import importlib.util
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_checker():
    found = importlib.util.spec_from_file_location("check_layers", ROOT / "tools" / "check_layers.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


checker = load_checker()


def test_the_tree_keeps_to_its_layers():
    assert checker.check(ROOT) == []


@pytest.fixture
def tree(tmp_path):
    """A copy of the layer table and a few sources that keep to it."""
    (tmp_path / "docs").mkdir()
    shutil.copy(ROOT / "docs" / "architecture.md", tmp_path / "docs")
    files = {
        "src/base/file.h": "#pragma once\n#include <string>\n",
        "src/ruvo/wal.cc": '#include "src/base/file.h"\n',
        "src/vector/hnsw/index.h": '#include "src/base/function_ref.h"\n',
        "src/vector/store/crud.cc": '#include "src/ruvo/wal.h"\n#include "src/vector/hnsw/index.h"\n',
        "scrivel/common/io.h": '#include "src/base/endian.h"\n',
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    table = checker.read_table((ROOT / "docs" / "architecture.md").read_text(encoding="utf-8"))
    for _, entries, _ in table.rows:
        for entry in entries:
            (tmp_path / entry).mkdir(parents=True, exist_ok=True)
    return tmp_path


def test_a_tree_that_keeps_to_the_table_passes(tree):
    assert checker.check(tree) == []
    assert checker.main(["check_layers.py", str(tree)]) == 0


@pytest.mark.parametrize(
    "source, include, complaint",
    [
        # a lower layer including a higher one
        ("src/base/mapping.cc", "src/ruvo/file.h", "base includes src/ruvo/file.h of storage"),
        # siblings of one tier
        ("src/ruvo/file.cc", "src/vector/hnsw/index.h", "storage includes src/vector/hnsw/index.h of hnsw"),
        ("src/vector/hnsw/segment.cc", "src/ruvo/wal.h", "hnsw includes src/ruvo/wal.h of storage"),
        # the two engines meet only in the text index
        ("scrivel/common/io.cc", "src/vector/store/vector_store.h", "text foundations includes"),
        ("src/vector/store/search.cc", "scrivel/query/query.h", "store includes scrivel/query/query.h"),
        # library code of the queries may not reach the index writer, nor may
        # a test cross from one engine's tree into the other's
        ("scrivel/query/term_weight.cc", "scrivel/indexer/segment_writer.h", "queries includes"),
        ("src/vector/store/x_test.cc", "scrivel/query/query.h", "store includes scrivel/query/query.h"),
        # a place the table does not know
        ("src/nowhere/x.cc", "src/base/file.h", "src/nowhere/x.cc: no layer"),
        ("src/ruvo/x.cc", "src/nowhere/y.h", "includes src/nowhere/y.h, which no layer holds"),
    ],
)
def test_an_include_against_the_table_fails(tree, source, include, complaint):
    path = tree / source
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'#include <vector>\n\n#include "{include}"\n')
    problems = checker.check(tree)
    # an include upwards may close a cycle too, which is reported after it
    assert complaint in problems[0], problems
    assert all(p.startswith("folders include each other") for p in problems[1:]), problems
    assert checker.main(["check_layers.py", str(tree)]) == 1


def test_a_test_may_build_its_fixture_with_a_higher_layer_of_its_tree(tree):
    path = tree / "scrivel/query/pruning_test.cc"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('#include "scrivel/indexer/segment_writer.h"\n')
    assert checker.check(tree) == []


@pytest.mark.parametrize(
    "files, complaint",
    [
        # two folders of one layer
        (
            {
                "src/vector/sparse/index.h": '#include "src/vector/muvera/encoder.h"\n',
                "src/vector/muvera/encoder.h": '#include "src/vector/sparse/index.h"\n',
            },
            "cycle: src/vector/muvera, src/vector/sparse; src/vector/muvera/encoder.h:1 includes",
        ),
        # a folder and its subfolder, through a third folder
        (
            {
                "scrivel/query/intersection.cc": '#include "scrivel/query/term_query/term_scorer.h"\n',
                "scrivel/query/term_query/term_scorer.h": '#include "scrivel/query/range_query/range.h"\n',
                "scrivel/query/range_query/range.h": '#include "scrivel/query/weight.h"\n',
            },
            "cycle: scrivel/query, scrivel/query/range_query, scrivel/query/term_query;",
        ),
    ],
)
def test_folders_that_include_each_other_fail(tree, files, complaint):
    for name, text in files.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text(text)
    problems = checker.check(tree)
    assert len(problems) == 1 and complaint in problems[0], problems
    assert checker.main(["check_layers.py", str(tree)]) == 1


def test_a_test_that_includes_back_makes_no_cycle(tree):
    (tree / "scrivel/query/term_query").mkdir(parents=True, exist_ok=True)
    (tree / "scrivel/query/term_query/term_scorer.h").write_text('#include "scrivel/query/weight.h"\n')
    (tree / "scrivel/query/intersection_test.cc").write_text('#include "scrivel/query/term_query/term_scorer.h"\n')
    assert checker.check(tree) == []


@pytest.mark.parametrize("entry", ["scrivel/nothing", "src/types/metric.h"])
def test_a_table_entry_that_is_no_folder_fails(tree, entry):
    doc = tree / "docs" / "architecture.md"
    doc.write_text(doc.read_text().replace("| base | `src/base` |", f"| base | `src/base`, `{entry}` |", 1))
    (tree / "src/types").mkdir(parents=True, exist_ok=True)
    (tree / "src/types/metric.h").write_text("#pragma once\n")
    problems = checker.check(tree)
    assert problems == [f"docs/architecture.md: layer 'base' names {entry}, which is not a folder of the tree"]
