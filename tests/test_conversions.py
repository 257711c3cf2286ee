import math

import pytest

import ruvonex


def roundtrip(db, metadata):
    db.set("x", [1, 0, 0], metadata)
    return db.get("x")["metadata"]


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"b": True}, {"b": True}),
        ({"i": 1}, {"i": 1}),
        ({"f": 1.0}, {"f": 1.0}),
        ({"big": 2**63}, {"big": 9223372036854775808.0}),
        ({"neg": -(2**63)}, {"neg": -(2**63)}),
        ({"nan": float("nan"), "inf": float("inf")}, {"nan": None, "inf": None}),
        ({"s": "text", "n": None}, {"s": "text", "n": None}),
        ({"nested": {"l": [1, "a", None, [True]]}}, {"nested": {"l": [1, "a", None, [True]]}}),
    ],
)
def test_json_round_trip(db, value, expected):
    assert roundtrip(db, value) == expected


def test_bool_stays_bool_and_int_stays_int(db):
    metadata = roundtrip(db, {"t": True, "one": 1, "f": 1.5})
    assert type(metadata["t"]) is bool
    assert type(metadata["one"]) is int
    assert type(metadata["f"]) is float


def test_keys_come_back_sorted(db):
    assert list(roundtrip(db, {"b": 1, "a": 2, "c": {"z": 1, "y": 2}})) == ["a", "b", "c"]
    assert list(db.get("x")["metadata"]["c"]) == ["y", "z"]


@pytest.mark.parametrize(
    "value, type_name",
    [((1, 2), "tuple"), (b"x", "bytes"), ({1, 2}, "set"), (object(), "object"), (2**1100, "int")],
)
def test_unsupported_metadata_values(db, value, type_name):
    with pytest.raises(ValueError) as raised:
        db.set("x", [1, 0, 0], {"v": value})
    assert str(raised.value) == (
        f"Unsupported type '{type_name}' for metadata. Supported: str, int, float, bool, None, list, dict"
    )
    assert len(db) == 0


def test_non_str_key_is_a_type_error(db):
    with pytest.raises(TypeError):
        db.set("x", [1, 0, 0], {1: "a"})


def test_self_referencing_list_raises_instead_of_recursing(db):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested deeper"):
        db.set("x", [1, 0, 0], {"loop": loop})
    deep = {}
    cursor = deep
    for _ in range(10_000):
        cursor["d"] = {}
        cursor = cursor["d"]
    with pytest.raises(ValueError):
        db.set("x", [1, 0, 0], deep)
    assert len(db) == 0


def test_numpy_inputs():
    np = pytest.importorskip("numpy")
    db = ruvonex.open(":memory:", dimensions=3)
    db.set("a", np.array([1, 0, 0], dtype=np.float32), {"n": np.int64(3)})
    assert db.get("a")["metadata"] == {"n": 3}
    hits = db.search(np.array([1, 0, 0], dtype=np.float32), k=1)
    assert hits[0]["id"] == "a"
    assert db.search(np.array([1.0, 0.0, 0.0]), k=1)[0]["id"] == "a"
    with pytest.raises(ValueError, match="not contiguous"):
        db.search(np.zeros(6, dtype=np.float32)[::2], k=1)
    batch = db.search_batch(np.eye(3, dtype=np.float32), k=1)
    assert [hits[0]["id"] for hits in batch] == ["a", "a", "a"]
    with pytest.raises(ValueError, match="2D array must be contiguous"):
        db.search_batch(np.zeros((3, 6), dtype=np.float32)[:, ::2], k=1)


@pytest.mark.parametrize(
    "call, error, message",
    [
        # store messages with a key phrase become ValueError
        (lambda db: db.set("x", [1, 0]), ValueError, "Vector dimension mismatch: store expects 3, got 2"),
        (lambda db: db.update("nope", metadata={"a": 1}), ValueError, "Vector with ID 'nope' not found"),
        # and the others RuntimeError, with the message unchanged
        (lambda db: db.sparse_search({1: 1.0}), RuntimeError,
         "Sparse index not enabled. Call enable_sparse() first"),
        (lambda db: db.set_sparse("s", {1: float("inf")}), RuntimeError,
         "sparse vector weights must be finite, found inf"),
    ],
)
def test_store_error_mapping(db, call, error, message):
    with pytest.raises(error) as raised:
        call(db)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_cosine_zero_query_is_a_value_error():
    db = ruvonex.open(":memory:", dimensions=2, metric="cosine")
    db.set("a", [1, 0])
    with pytest.raises(ValueError, match="zero vector"):
        db.search([0, 0], k=1)


@pytest.mark.parametrize(
    "metric, vector, expected_distance, expected_score",
    [
        ("l2", [1, 0], 0.0, 1.0),
        ("l2", [0, 1], math.sqrt(2), 1 / (1 + math.sqrt(2))),
        ("cosine", [0, 1], 1.0, 0.0),
        ("ip", [3, 0], -3.0, 3.0),
    ],
)
def test_scores_follow_the_metric(metric, vector, expected_distance, expected_score):
    db = ruvonex.open(":memory:", dimensions=2, metric=metric)
    db.set("a", vector)
    hit = db.search([1, 0], k=1)[0]
    assert list(hit) == ["id", "distance", "score", "metadata"]
    assert hit["distance"] == pytest.approx(expected_distance, rel=1e-6)
    assert hit["score"] == pytest.approx(expected_score, rel=1e-6)
