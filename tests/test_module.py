import importlib
import inspect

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
