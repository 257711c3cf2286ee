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
    assert len(problems) == 1 and complaint in problems[0], problems
    assert checker.main(["check_layers.py", str(tree)]) == 1


def test_a_test_may_build_its_fixture_with_a_higher_layer_of_its_tree(tree):
    path = tree / "scrivel/query/pruning_test.cc"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text('#include "scrivel/indexer/segment_writer.h"\n')
    assert checker.check(tree) == []
