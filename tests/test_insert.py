import math

import numpy as np
import pytest

import ruvonex


def embed_first_letter(texts):
    return [[float(ord(text[0]) - ord("a")), 1.0, 0.0] for text in texts]


def test_single_record_insert_and_replace(db):
    assert db.set("a", [1, 0, 0], {"k": 1}) == 1
    assert db.set("a", [0, 1, 0]) == 1
    assert db.get("a") == {"id": "a", "vector": [0.0, 1.0, 0.0], "metadata": {}}
    assert len(db) == 1
    assert db.info()["deleted_count"] == 1


def test_list_form(db):
    items = [
        {"id": "a", "vector": [1, 0, 0], "metadata": {"x": 1}},
        {"id": "b", "vector": [0, 1, 0]},
        {"id": "c", "vector": [0, 0, 1], "metadata": None, "ignored": 5},
    ]
    assert db.set(items) == 3
    assert db.get("b")["metadata"] == {}
    assert db.get("c")["metadata"] is None
    assert db.set([]) == 0


def test_keyword_forms(db):
    assert db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]], metadatas=[{"m": 1}]) == 2
    assert db.get("a")["metadata"] == {"m": 1}
    assert db.get("b")["metadata"] == {}
    assert db.set(ids=[], vectors=[]) == 0
    # ids= wins over a positional id and vector
    assert db.set("z", [1, 1, 1], ids=["c"], vectors=[[0, 0, 1]]) == 1
    assert "z" not in db and "c" in db
    assert db.set(ids=["d", "e", "f"], vectors=[[1, 0, 0]] * 3,
                  metadatas=[{"i": i} for i in range(5)]) == 3
    assert db.get("f")["metadata"] == {"i": 2}


def test_documents_are_embedded_not_stored():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return embed_first_letter(texts)

    db = ruvonex.open(":memory:", dimensions=3, embedding_fn=embed)
    assert db.set("a", document="cat") == 1
    assert db.get("a") == {"id": "a", "vector": [2.0, 1.0, 0.0], "metadata": {}}
    assert db.set(ids=["b", "c"], documents=["dog", "eel"]) == 2
    assert db.set([{"id": "d", "document": "bee"}, {"id": "e", "vector": [0, 0, 1]},
                   {"id": "f", "document": "ant"}]) == 3
    assert calls == [["cat"], ["dog", "eel"], ["bee", "ant"]]
    assert db.get("f")["vector"] == [0.0, 1.0, 0.0]
    assert db.search("cow", k=1)[0]["id"] == "a"


def test_numpy_embedding_results():
    np = pytest.importorskip("numpy")
    db = ruvonex.open(":memory:", dimensions=3,
                      embedding_fn=lambda texts: np.asfortranarray(np.ones((len(texts), 3), np.float32)))
    assert db.set(ids=["a", "b", "c"], documents=["x", "y", "z"]) == 3
    wrong = ruvonex.open(":memory:", dimensions=3,
                         embedding_fn=lambda texts: np.ones((3, 3), np.float32))
    with pytest.raises(ValueError, match="embedding_fn returned 3 vectors for 2 documents"):
        wrong.set(ids=["a", "b"], documents=["x", "y"])
    assert len(wrong) == 0


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a",), {}, "vector or document required when id is a string"),
        (("a", [1, 0, 0]), {"document": "x"}, "Cannot provide both vector and document"),
        (((1, 2),), {}, "First argument must be a string (id) or list of dicts"),
        ((), {}, "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        ((), {"ids": ["a"]}, "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        ((), {"ids": ["a", "b"], "vectors": [[1, 0, 0]]}, "ids and vectors must have same length: 2 vs 1"),
        ((), {"ids": ["a"], "vectors": [[1, 0, 0]], "documents": ["x"]},
         "Cannot provide both vectors and documents"),
        ((), {"ids": ["a"], "vectors": [[1, 0, 0]], "documents": ["x", "y"]},
         "ids and documents must have same length: 1 vs 2"),
        (("a",), {"document": "x"},
         "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."),
        (([{"id": "a", "vector": [1, 0, 0]}, 5],), {}, "Item at index 1 must be a dict"),
        (([{"vector": [1, 0, 0]}],), {}, "Item at index 0 missing 'id' field"),
        (([{"id": "a"}],), {}, "Item 'a' must have either 'vector' or 'document' field"),
        (([{"id": "a", "vector": None, "document": "x"}],), {},
         "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
        (([{"id": "a", "document": 5}],), {}, "Item 'a': 'document' must be a string"),
        (([{"id": "a", "vector": [1, 0, 0]}, {"id": "b", "document": "x"}],), {},
         "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."),
    ],
)
def test_set_errors_write_nothing(db, args, kwargs, message):
    with pytest.raises(ValueError) as raised:
        db.set(*args, **kwargs)
    assert str(raised.value) == message
    assert len(db) == 0


@pytest.mark.parametrize(
    "kwargs, argument",
    [({"vector": "abc"}, "vector"), ({"metadata": [1]}, "metadata"), ({"ids": "ab", "vectors": []}, "ids"),
     ({"ids": ["a"], "vectors": [[1, 0, 0]], "metadatas": ({},)}, "metadatas")],
)
def test_argument_type_errors_name_the_argument(db, kwargs, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        db.set("a", **kwargs) if "ids" not in kwargs else db.set(**kwargs)


def test_store_errors_of_a_batch(db):
    with pytest.raises(ValueError, match="dimension"):
        db.set([{"id": "a", "vector": [1, 0, 0]}, {"id": "b", "vector": [1, 0]}])
    assert len(db) == 0
    with pytest.raises(ValueError, match="NaN or Infinity"):
        db.set("a", [float("nan"), 0, 0])
    assert len(db) == 0


def test_batch_from_matrices_of_every_layout(tmp_path):
    # A row-major float32 matrix is read in place; every other layout is
    # copied. Each must store the same records and find the same neighbours.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(7)
    base = rng.standard_normal((300, 5)).astype(np.float32)
    base[17] = base[3]  # equal vectors keep their order by slot
    unaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=np.float32, count=base.size, offset=1)
    layouts = {
        "row-major": base,
        "column-major": np.asfortranarray(base),
        "float64": base.astype(np.float64),
        "strided": np.repeat(base, 2, axis=1)[:, ::2],
        "unaligned": unaligned.reshape(base.shape),
        "list": base.tolist(),
    }
    assert not layouts["unaligned"].flags.aligned
    ids = [f"id{i}" for i in range(len(base))]
    metadatas = [{"i": i} for i in range(0, len(base), 2)]
    queries = rng.standard_normal((10, 5)).astype(np.float32)
    seen = {}
    for name, vectors in layouts.items():
        db = ruvonex.open(str(tmp_path / name), dimensions=5, metric="cosine")
        assert db.set(ids=ids, vectors=vectors, metadatas=metadatas) == len(ids)
        # A second batch replaces some ids and adds others.
        assert db.set(ids=["id0", "new"], vectors=vectors[:2]) == 2
        db.flush()
        db.close()
        db = ruvonex.open(str(tmp_path / name))
        records = [db.get(i) for i in ids + ["new"]]
        hits = [[(h["id"], h["distance"]) for h in db.search(q, k=5, ef=50)] for q in queries]
        seen[name] = (records, hits)
        db.close()
    for name, got in seen.items():
        assert got == seen["row-major"], name
    records = seen["row-major"][0]
    assert records[0]["vector"] == pytest.approx(base[0].tolist()) and records[0]["metadata"] == {}
    assert records[1]["metadata"] == {"i": 2} and records[200]["metadata"] == {}
    assert records[-1]["vector"] == pytest.approx(base[1].tolist())


def test_matrix_batch_errors(db):
    np = pytest.importorskip("numpy")
    matrix = np.eye(3, dtype=np.float32)
    with pytest.raises(ValueError, match="^ids and vectors must have same length: 2 vs 3$"):
        db.set(ids=["a", "b"], vectors=matrix)
    with pytest.raises(ValueError, match="^Cannot provide both vectors and documents$"):
        db.set(ids=["a", "b", "c"], vectors=matrix, documents=["x", "y", "z"])
    bad = matrix.copy()
    bad[2, 1] = np.inf
    with pytest.raises(ValueError, match="NaN or Infinity"):
        db.set(ids=["a", "b", "c"], vectors=bad)
    assert len(db) == 0
    assert db.set(ids=["a", "b", "c"], vectors=matrix) == 3
    with pytest.raises(ValueError, match="dimension"):
        db.set(ids=["d"], vectors=np.ones((1, 4), dtype=np.float32))
    assert len(db) == 3 and db.get("a")["vector"] == [1.0, 0.0, 0.0]


# 1e20 is a finite float32, but its square is not: such a vector would give
# NaN and wrong distances. Every form that takes a vector refuses it, and
# nothing is stored.
HUGE = [1e20, 0.0, 0.0]
HUGE_INPUTS = {
    "set one": lambda db: db.set("h", HUGE),
    "set list": lambda db: db.set([{"id": "h", "vector": HUGE}]),
    "set list with text": lambda db: db.set([{"id": "h", "vector": HUGE, "text": "huge"}]),
    "set ids": lambda db: db.set(ids=["h"], vectors=[HUGE]),
    "set ids numpy": lambda db: db.set(ids=["h", "i"], vectors=np.array([HUGE, [0, 1, 0]], dtype=np.float32)),
    "update vector": lambda db: db.update("a", vector=HUGE),
    "set_hybrid_sparse dense": lambda db: db.set_hybrid_sparse("h", HUGE, {1: 1.0}),
    "set_sparse weights": lambda db: db.set_sparse("h", {1: 1e20}),
    "search": lambda db: db.search(HUGE, k=1),
    "search numpy": lambda db: db.search(np.array(HUGE, dtype=np.float32), k=1),
    "search_batch": lambda db: db.search_batch([HUGE], k=1),
    "search_hybrid": lambda db: db.search_hybrid(HUGE, "words", k=1),
    "sparse_search": lambda db: db.sparse_search({1: 1e20}),
    "hybrid_sparse_search": lambda db: db.hybrid_sparse_search(HUGE, {1: 1.0}),
}


@pytest.mark.parametrize("call", HUGE_INPUTS.values(), ids=HUGE_INPUTS.keys())
@pytest.mark.parametrize("metric", ["cosine", "l2"])
def test_vectors_whose_squared_norm_overflows_are_refused(call, metric):
    db = ruvonex.open(":memory:", dimensions=3, metric=metric)
    db.set([{"id": "a", "vector": [1, 1, 0], "text": "some words"}])
    db.enable_sparse()
    with pytest.raises(ValueError, match="squared norm exceeds the float32 range"):
        call(db)
    assert list(db.ids()) == ["a"] and db.get("a")["vector"] == [1.0, 1.0, 0.0]
    hits = db.search([1, 1, 0], k=5)
    assert [hit["id"] for hit in hits] == ["a"] and math.isfinite(hits[0]["distance"])


def test_multi_vector_tokens_whose_squared_norm_overflows_are_refused():
    db = ruvonex.open(":memory:", dimensions=16, multi_vector=True)
    unit = [1.0] + [0.0] * 15
    huge = [1e20] + [0.0] * 15
    db.set([{"id": "a", "vectors": [unit, unit[::-1]]}])
    with pytest.raises(ValueError, match="squared norm exceeds the float32 range"):
        db.set([{"id": "h", "vectors": [unit, huge]}])
    with pytest.raises(ValueError, match="squared norm exceeds the float32 range"):
        db.search([huge], k=1)
    with pytest.raises(ValueError, match="squared norm exceeds the float32 range"):
        db.search(np.array([huge], dtype=np.float32), k=1)
    assert list(db.ids()) == ["a"]


def test_the_largest_storable_components_give_finite_distances():
    db = ruvonex.open(":memory:", dimensions=2, metric="cosine")
    db.set("big", [1e19, 0])
    db.set("one", [1, 1])
    hits = db.search([1e19, 0], k=2)
    assert [hit["id"] for hit in hits] == ["big", "one"]
    assert hits[0]["distance"] == pytest.approx(0.0, abs=1e-6)
    assert hits[1]["distance"] == pytest.approx(1 - math.sqrt(0.5), rel=1e-5)
