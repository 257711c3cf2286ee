import pytest

import ruvonex


def test_sparse_store_and_search(db):
    assert db.has_sparse() is False
    db.enable_sparse()
    assert db.has_sparse() is True
    assert db.sparse_search({1: 1.0}) == []
    db.set_sparse("a", {3: 0.5, 1: 0.25}, metadata={"k": 1})
    db.set_sparse("b", [7, 2, 7], [1.0, 2.0, 3.0])
    hits = db.sparse_search([1, 2, 3], [1.0, 1.0, 1.0], k=5)
    assert [(hit["id"], hit["score"]) for hit in hits] == [("b", 2.0), ("a", 0.75)]
    assert list(hits[0]) == ["id", "score", "metadata"]
    assert db.get("b") == {"id": "b", "vector": [0.0, 0.0, 0.0], "metadata": {}}
    assert db.sparse_search({1: 1.0}, filter={"k": 1})[0]["id"] == "a"


def test_set_sparse_on_an_existing_record_keeps_its_vector(db):
    db.set("a", [1, 2, 3], {"old": 1})
    db.set_sparse("a", {1: 1.0})
    assert db.get("a") == {"id": "a", "vector": [1.0, 2.0, 3.0], "metadata": {}}


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([1, 2],), ValueError, "values required when indices is a list. Use set_sparse(id, indices, values, "
                                "metadata) or set_sparse(id, {dim: weight}, metadata)"),
        (([1, 2], [1.0]), ValueError, "indices and values must have the same length: 2 vs 1"),
        (({1: float("inf")},), RuntimeError, "sparse vector weights must be finite, found inf"),
        (({-1: 1.0},), OverflowError, None),
        (({2**32: 1.0},), OverflowError, None),
    ],
)
def test_sparse_vector_errors(db, args, error, message):
    with pytest.raises(error) as raised:
        db.set_sparse("a", *args)
    if message is not None:
        assert str(raised.value) == message
    assert len(db) == 0


def test_hybrid_sparse_search():
    db = ruvonex.open(":memory:", dimensions=2)
    db.set_hybrid_sparse("a", [1, 0], {1: 1.0}, metadata={"m": 1})
    db.set_hybrid_sparse("b", [0, 1], {2: 1.0})
    hits = db.hybrid_sparse_search([1, 0], {1: 1.0}, k=2, alpha=0.5)
    assert hits[0]["id"] == "a"
    assert hits[0]["score"] == pytest.approx(1 / 61, rel=1e-5)
    only_dense = ruvonex.open(":memory:", dimensions=2)
    only_dense.set("a", [1, 0])
    assert only_dense.hybrid_sparse_search([1, 0], {1: 1.0}, alpha=1.0)[0]["id"] == "a"


@pytest.mark.parametrize("alpha, text", [(1.5, "1.5"), (-0.1, "-0.1"), (float("nan"), "NaN"),
                                         (float("inf"), "inf")])
def test_hybrid_alpha_checks(db, alpha, text):
    with pytest.raises(ValueError) as raised:
        db.hybrid_sparse_search([1, 0, 0], {1: 1.0}, alpha=alpha)
    assert str(raised.value) == f"alpha must be between 0.0 and 1.0, got {text}"
    with pytest.raises(ValueError, match="k must be greater than 0"):
        db.sparse_search({1: 1.0}, k=0)
