import pytest


@pytest.mark.parametrize(
    "filter, expected",
    [
        ({"color": "red"}, {"a", "c"}),
        ({"color": {"$eq": "red"}}, {"a", "c"}),
        ({"color": {"$ne": "red"}}, {"b", "d"}),
        ({"n": {"$gt": 2}}, {"c", "d"}),
        ({"n": {"$gte": 2, "$lt": 4}}, {"b", "c"}),
        ({"n": {"$lte": 1}}, {"a"}),
        ({"n": {"$gt": True}}, {"b", "c", "d"}),
        ({"color": {"$in": ["blue", "green"]}}, {"b", "d"}),
        ({"color": {"$in": []}}, set()),
        ({"tags": {"$contains": "y"}}, {"c"}),
        ({"$and": [{"color": "red"}, {"n": {"$gt": 1}}]}, {"c"}),
        ({"$and": [{"color": "red"}], "n": 1}, {"a", "c"}),
        ({"$and": [], "$or": [{"n": 1}]}, {"a", "b", "c", "d"}),
        ({"$or": [{"n": 1}, {"n": 4}]}, {"a", "d"}),
        ({"$not": {"color": "red"}}, {"b", "d"}),
        ({"color": "red", "n": 3}, {"c"}),
        ({"color": {}}, {"a", "b", "c", "d"}),
        ({"$eq": 5}, set()),
        ({"missing": "x"}, set()),
    ],
)
def test_filter_dictionaries(filled, filter, expected):
    hits = filled.search([1, 1, 1], k=10, filter=filter)
    assert {hit["id"] for hit in hits} == expected
    assert filled.count(filter) == len(expected)


@pytest.mark.parametrize(
    "filter, error, message",
    [
        ({"a": {"$EQ": 1}}, ValueError, "Unknown filter operator: $EQ"),
        ({"a": {"$regex": "x"}}, ValueError, "Unknown filter operator: $regex"),
        ({"$and": {"a": 1}}, ValueError, "$and must be an array of filters"),
        ({"$or": [1]}, ValueError, "Each $or element must be a dict"),
        ({"$and": [1]}, ValueError, "Each $and element must be a dict"),
        ({"$not": [{"a": 1}]}, ValueError, "$not must be a filter dict"),
        ({"a": {"$in": (1, 2)}}, TypeError, None),
        ({"a": {"$gt": "5"}}, TypeError, None),
        ({"a": {"$contains": 5}}, TypeError, None),
    ],
)
def test_malformed_filters(filled, filter, error, message):
    for call in (lambda: filled.search([1, 0, 0], k=1, filter=filter),
                 lambda: filled.count(filter),
                 lambda: filled.delete_by_filter(filter)):
        with pytest.raises(error) as raised:
            call()
        if message is not None:
            assert str(raised.value) == message
    assert len(filled) == 4


def test_filter_must_be_a_dict(filled):
    with pytest.raises(TypeError):
        filled.count([("color", "red")])
    with pytest.raises(TypeError):
        filled.search([1, 0, 0], k=1, filter="color")


def test_deeply_nested_filter_fails_cleanly(filled):
    deep = {"a": 1}
    for _ in range(5000):
        deep = {"$not": deep}
    with pytest.raises(ValueError):
        filled.count(deep)


def test_equivalent_filter_shapes_find_the_exact_nearest():
    # One record in 40 has first == "z"; every shape below selects exactly
    # those. Each must find what an exact scan of them finds,
    # whichever way it is written.
    import numpy as np

    import ruvonex

    rng = np.random.default_rng(7)
    n, dims = 20000, 64
    vectors = rng.standard_normal((n, dims)).astype(np.float32)
    letters = [chr(ord("a") + i) for i in range(25)]
    first = ["z" if i % 40 == 0 else letters[i % 25] for i in range(n)]
    db = ruvonex.open(":memory:", dimensions=dims, metric="cosine")
    db.set(ids=[str(i) for i in range(n)], vectors=vectors,
           metadatas=[{"first": f, "n": i} for i, f in enumerate(first)])
    selected = np.array([f == "z" for f in first])
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    shapes = {
        "eq": {"first": "z"},
        "in": {"first": {"$in": ["z"]}},
        "not in": {"$not": {"first": {"$in": letters}}},
        "not not": {"$not": {"$not": {"first": "z"}}},
        "and of ne": {"$and": [{"first": {"$ne": l}} for l in letters]},
        "or": {"$or": [{"first": "z"}, {"$and": [{"first": "z"}, {"n": {"$lt": 5}}]}]},
        "contains": {"first": {"$contains": "z"}},
        "not or": {"$not": {"$or": [{"first": {"$in": letters[:10]}}, {"first": {"$in": letters[10:]}}]}},
    }
    for q in range(30):
        query = rng.standard_normal(dims).astype(np.float32)
        scores = np.where(selected, unit @ (query / np.linalg.norm(query)), -np.inf)
        truth = [str(i) for i in np.argsort(-scores, kind="stable")[:10]]
        for name, filter in shapes.items():
            got = [hit["id"] for hit in db.search(query, k=10, filter=filter)]
            assert set(got) == set(truth), (name, q)
