import importlib
import inspect
import sys

import pytest

import ruvonex


def test_module_exports_exactly_three_names():
    assert ruvonex.__all__ == ["open", "VectorDatabase", "VectorDatabaseIdIterator"]
    public = {name for name in dir(ruvonex) if not name.startswith("_")}
    assert public == set(ruvonex.__all__)
    assert ruvonex.open.__module__ == "ruvonex"
    assert not hasattr(ruvonex, "VectorDatabaseIterator")


def test_importing_twice_gives_the_same_module():
    assert importlib.import_module("ruvonex") is ruvonex


def test_importing_again_after_removal_gives_the_same_module():
    del sys.modules["ruvonex"]
    try:
        assert importlib.import_module("ruvonex") is ruvonex
    finally:
        sys.modules["ruvonex"] = ruvonex


def _run_in_subinterpreter(code):
    """Runs code in a new sub-interpreter of this process; skips the test when
    this Python offers no way to create one."""
    try:
        import _testcapi

        run = getattr(_testcapi, "run_in_subinterp", None)
    except ImportError:
        run = None
    if run is not None:
        assert run(code) == 0
        return
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            interpreters = importlib.import_module(name)
        except ImportError:
            continue
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, code)
        finally:
            interpreters.destroy(interpreter)
        return
    pytest.skip("this Python cannot create a sub-interpreter")


def test_import_from_a_subinterpreter_fails(tmp_path):
    outcome = tmp_path / "outcome.txt"
    _run_in_subinterpreter(
        "import sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        "try:\n"
        "    import ruvonex\n"
        "    outcome = 'imported'\n"
        "except ImportError as e:\n"
        "    outcome = 'ImportError: ' + str(e)\n"
        f"open({str(outcome)!r}, 'w').write(outcome)\n"
    )
    assert outcome.read_text() == (
        "ImportError: ruvonex does not support sub-interpreters: "
        "import it from the interpreter that imported it first"
    )
    # The interpreter that owns the module goes on using it.
    assert importlib.import_module("ruvonex") is ruvonex
    ruvonex.open(":memory:", dimensions=2).set("a", [1.0, 0.0])


def test_open_signature_and_docstring():
    assert str(inspect.signature(ruvonex.open)) == (
        "(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
        "metric=None, multi_vector=None, config=None, embedding_fn=None, rescore=None, "
        "oversample=None)"
    )
    assert ruvonex.open.__doc__.startswith("Open or create a vector database.")
    assert ruvonex.VectorDatabase.__doc__.startswith("High-performance embedded vector database.")


@pytest.mark.parametrize(
    "method, signature",
    [
        ("set", "(id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
                "metadatas=None, document=None, documents=None)"),
        ("search", "(query, k, ef=None, filter=None, max_distance=None, rerank=None, "
                   "rerank_factor=None)"),
        ("get", "(id)"),
        ("update", "(id, vector=None, metadata=None, text=None)"),
        ("count", "(filter=None)"),
        ("__exit__", "(_exc_type, _exc_val, _exc_tb)"),
        ("subgraph", "(id, max_depth=1, direction='outgoing', edge_type=None)"),
    ],
)
def test_method_text_signatures(method, signature):
    db = ruvonex.open(":memory:", dimensions=2)
    assert str(inspect.signature(getattr(db, method))) == signature


def test_classes_cannot_be_built_directly():
    with pytest.raises(TypeError):
        ruvonex.VectorDatabase()
    with pytest.raises(TypeError):
        ruvonex.VectorDatabaseIdIterator()
