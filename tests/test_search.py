import math
import random
import threading

import pytest

import ruvonex


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"k": 0, "filter": {"$bad": 1}}, "k must be greater than 0"),
        ({"k": 10, "ef": 5}, "ef (5) must be >= k (10)"),
        ({"k": 1, "max_distance": -0.1}, "max_distance must be non-negative"),
    ],
)
def test_argument_checks(filled, kwargs, message):
    with pytest.raises(ValueError) as raised:
        filled.search([1, 0, 0], **kwargs)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        filled.search_batch([[1, 0, 0]], **kwargs)
    assert str(raised.value) == message


def test_nearest_first_with_limits(filled):
    hits = filled.search([1, 0, 0], k=2)
    assert [hit["id"] for hit in hits] == ["a", "d"]
    assert filled.search([1, 0, 0], k=10, max_distance=0.0) == [hits[0]]
    assert len(filled.search([1, 0, 0], k=10, ef=50)) == 4


def test_query_errors(filled):
    with pytest.raises(ValueError) as raised:
        filled.search([1, 0, 0, 0], k=1)
    assert str(raised.value) == "Query vector dimension (4) does not match database dimension (3)"
    with pytest.raises(ValueError) as raised:
        filled.search("text", k=1)
    assert str(raised.value) == (
        "String query requires an embedding function. Pass embedding_fn to open() or provide a vector query.")
    with pytest.raises(ValueError) as raised:
        filled.search({"a": 1}, k=1)
    assert str(raised.value) == "query must be a list of floats or 1D numpy array (dtype=float32)"
    assert filled.search((1, 0, 0), k=1)[0]["id"] == "a"


def test_search_builds_the_index_of_a_large_store():
    db = ruvonex.open(":memory:", dimensions=2)
    db.set([{"id": str(i), "vector": [float(i), 1.0]} for i in range(150)])
    db.compact()
    assert db.search([3.0, 1.0], k=1)[0]["id"] == "3"


def test_search_batch(filled):
    results = filled.search_batch([[1, 0, 0], [0, 1, 0]], k=1, filter={"color": {"$ne": "green"}})
    assert [[hit["id"] for hit in hits] for hits in results] == [["a"], ["b"]]
    assert filled.search_batch([], k=1) == []
    with pytest.raises(ValueError, match="dimension"):
        filled.search_batch([[1, 0, 0], [1, 0]], k=1)
    with pytest.raises(ValueError) as raised:
        filled.search_batch("abc", k=1)
    assert str(raised.value) == "queries must be a 2D numpy array or list of lists"


def test_large_search_batch_answers_as_single_searches():
    # Many more queries than the pool has threads: the pool searches while
    # the results are being converted, and every list must still be the one
    # the single search gives, at its query's position.
    rng = random.Random(7)
    dim = 12
    db = ruvonex.open(":memory:", dimensions=dim, metric="cosine")
    db.set([{"id": f"r{i}", "vector": [rng.gauss(0, 1) for _ in range(dim)],
             "metadata": {"n": i, "tags": ["x", i % 3]}} for i in range(600)])
    queries = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(1500)]
    for kwargs in ({"k": 5}, {"k": 3, "ef": 40, "max_distance": 0.6},
                   {"k": 4, "filter": {"n": {"$lt": 300}}}):
        assert db.search_batch(queries, **kwargs) == [db.search(q, **kwargs) for q in queries], kwargs


def test_search_batch_of_an_array_answers_as_single_searches():
    # An array's rows are read in row order whatever its memory order.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    db = ruvonex.open(":memory:", dimensions=6, metric="l2")
    db.set(ids=[f"r{i}" for i in range(400)], vectors=rng.random((400, 6), dtype=np.float32))
    queries = rng.random((900, 6), dtype=np.float32)
    expected = [db.search(q, k=4) for q in queries]
    for array in (queries, np.asfortranarray(queries)):
        assert db.search_batch(array, k=4) == expected


def test_search_batch_raises_the_first_error_in_query_order():
    dim = 4
    db = ruvonex.open(":memory:", dimensions=dim)
    db.set([{"id": str(i), "vector": [float(i), 1.0, 0.0, 0.0]} for i in range(50)])
    queries = [[1.0, 0.0, 0.0, 0.0]] * 3000
    queries[1700] = [1.0, 0.0, 0.0]
    queries[2900] = [float("nan"), 0.0, 0.0, 0.0]
    with pytest.raises(ValueError, match="dimension"):
        db.search_batch(queries, k=2)
    queries[900] = [float("nan"), 0.0, 0.0, 0.0]
    with pytest.raises(ValueError, match="invalid values"):
        db.search_batch(queries, k=2)


def test_search_batch_leaves_the_collector_as_it_found_it():
    import gc
    db = ruvonex.open(":memory:", dimensions=2)
    db.set([{"id": str(i), "vector": [float(i), 1.0]} for i in range(20)])
    queries = [[float(i), 1.0] for i in range(500)]
    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            db.search_batch(queries, k=3)
            with pytest.raises(ValueError):
                db.search_batch(queries + [[1.0]], k=3)
            assert gc.isenabled() == enabled
        finally:
            gc.enable()


def test_search_batch_collects_only_when_the_collector_is_enabled():
    # A large batch may run a young collection itself while it waits for its
    # last queries; a caller who disabled the collector gets none.
    import gc
    db = ruvonex.open(":memory:", dimensions=2)
    db.set([{"id": str(i), "vector": [float(i), 1.0]} for i in range(50)])
    queries = [[float(i % 50), 1.0] for i in range(4000)]
    collections = []

    def record(phase, info):
        if phase == "start":
            collections.append(info["generation"])

    gc.callbacks.append(record)
    gc.disable()
    try:
        for _ in range(3):
            assert len(db.search_batch(queries, k=5)) == len(queries)
        assert collections == []
        assert not gc.isenabled()
    finally:
        gc.callbacks.remove(record)
        gc.enable()


def test_search_hits_take_part_in_cycle_collection():
    # Each hit and its metadata are new dicts the collector sees: a cycle a
    # caller builds through them is freed by a collection.
    import gc
    import weakref

    class Node:
        pass

    db = ruvonex.open(":memory:", dimensions=2)
    db.set([{"id": str(i), "vector": [float(i), 1.0]} for i in range(30)])
    for search in (lambda: db.search([1.0, 1.0], k=3),
                   lambda: db.search_batch([[1.0, 1.0]] * 2000, k=3)[-1]):
        hits = search()
        node = Node()
        node.hit = hits[0]
        hits[0]["metadata"]["node"] = node
        alive = weakref.ref(node)
        del node, hits
        gc.collect()
        assert alive() is None


def test_debug_search_timing(filled):
    timing = filled._debug_search_timing([1, 0, 0], 5)
    assert set(timing) == {"search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
                           "overhead_per_call_us", "gil_overhead_per_call_us", "n_iterations"}
    assert timing["n_iterations"] == 100.0
    timing = filled._debug_search_timing([1, 0, 0], 5, n_iterations=0)
    assert timing["search_per_call_us"] != timing["search_per_call_us"]  # NaN


def test_multi_vector_database():
    def one_hot(i):
        return [1.0 if j == i else 0.0 for j in range(16)]

    db = ruvonex.open(":memory:", dimensions=16, multi_vector=True)
    assert db.set([{"id": "m1", "vectors": [one_hot(0), one_hot(1)], "metadata": {"k": 1}},
                   {"id": "m2", "vectors": [one_hot(2)]}]) == 2
    for kwargs in ({}, {"rerank": False}, {"rerank_factor": 3}):
        assert db.search([one_hot(0)], k=1, **kwargs)[0]["id"] == "m1"
    with pytest.raises(ValueError) as raised:
        db.set([{"id": "m3", "vectors": []}])
    assert str(raised.value) == "Item 'm3': 'vectors' must not be empty"
    with pytest.raises(ValueError) as raised:
        db.set([{"id": "m3", "vector": one_hot(0)}])
    assert str(raised.value) == "Item 'm3' missing 'vectors' field (multi-vector store)"
    with pytest.raises(ValueError) as raised:
        db.search(({"a": 1},), k=1)
    assert str(raised.value) == "multi-vector query must be a 2D numpy array or list of lists"
    with pytest.raises(RuntimeError, match="filters are not yet supported"):
        db.search([one_hot(0)], k=1, filter={"k": 1})


def test_searches_near_replaced_records_return_k_live_hits():
    # Setting an id again leaves its old vector in the index until compaction,
    # right beside the new one; searches near the changed records must look
    # past those dead twins.
    rng = random.Random(23)
    n, dim = 1000, 16
    vectors = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(n)]
    db = ruvonex.open(":memory:", dimensions=dim)
    db.set([{"id": str(i), "vector": v, "metadata": {"n": i}} for i, v in enumerate(vectors)])
    changed = range(0, n, 4)
    moved = {i: [x + rng.gauss(0, 0.01) for x in vectors[i]] for i in changed}
    db.set([{"id": str(i), "vector": moved[i], "metadata": {"n": i}} for i in changed])
    assert len(db) == n

    queries = [moved[i] for i in changed[::4]]
    answers = {
        "plain": [db.search(q, k=10) for q in queries],
        "max_distance": [db.search(q, k=10, max_distance=1e9) for q in queries],
        "filtered": [db.search(q, k=10, filter={"n": {"$gte": 0}}) for q in queries],
        "batch": db.search_batch(queries, k=10),
    }
    for form, results in answers.items():
        for i, hits in zip(changed[::4], results):
            ids = [hit["id"] for hit in hits]
            assert len(set(ids)) == 10, (form, i, ids)
            assert ids[0] == str(i), (form, i, ids)


def test_filtered_searches_over_thousands_of_candidates_are_exact_from_any_thread():
    # Thousands of records pass the filter, so each search's scan is shared
    # out over several threads: alone, from several Python threads at once,
    # and within a batch, the hits must be the exact nearest of the records
    # that pass, nearest first.
    rng = random.Random(41)
    n, dim, k = 6000, 8, 10
    vectors = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(n)]
    db = ruvonex.open(":memory:", dimensions=dim, metric="l2")
    db.set([{"id": str(i), "vector": v, "metadata": {"n": i % 1000}} for i, v in enumerate(vectors)])
    queries = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(12)]
    flt = {"n": {"$lt": 700}}

    def exact(q):
        passing = [i for i in range(n) if i % 1000 < 700]
        passing.sort(key=lambda i: sum((a - b) ** 2 for a, b in zip(q, vectors[i])))
        return [str(i) for i in passing[:k]]

    alone = [db.search(q, k=k, filter=flt) for q in queries]
    assert [[hit["id"] for hit in hits] for hits in alone] == [exact(q) for q in queries]

    answers, errors = {}, []

    def searcher(t):
        try:
            answers[t] = [db.search(q, k=k, filter=flt) for q in queries for _ in range(5)]
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=searcher, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors and not any(thread.is_alive() for thread in threads)
    repeated = [hits for hits in alone for _ in range(5)]
    assert all(answers[t] == repeated for t in range(4))
    assert db.search_batch(queries, k=k, filter=flt) == alone


@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
@pytest.mark.parametrize("deleted", [False, True])
def test_searches_of_a_reopened_database_match_an_exact_model(tmp_path, metric, deleted):
    # A reopened database answers from its saved graph; with records
    # deleted and replaced after the reopen the graph still holds their dead
    # nodes. Searches wide enough to reach every node must return exactly
    # the nearest live records the filter and max_distance admit, nearest
    # first, each hit with its own metadata dict.
    rng = random.Random(7)
    n, dim, k = 400, 8, 10
    vectors = {str(i): [rng.gauss(0, 1) for _ in range(dim)] for i in range(n)}
    metadata = {str(i): {"n": i, "even": i % 2 == 0} for i in range(n)}
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=dim, metric=metric)
    db.set(ids=list(vectors), vectors=list(vectors.values()), metadatas=list(metadata.values()))
    db.flush()
    db.close()
    db = ruvonex.open(path)
    if deleted:
        gone = [str(i) for i in range(0, n, 3)]
        assert db.delete(gone) == len(gone)
        for i in gone:
            del vectors[i], metadata[i]
        replaced = [str(i) for i in range(1, n, 7) if str(i) in vectors]
        for i in replaced:
            vectors[i] = [x + rng.gauss(0, 0.05) for x in vectors[i]]
            metadata[i] = {"n": int(i), "even": int(i) % 2 == 0, "replaced": True}
        db.set(ids=replaced, vectors=[vectors[i] for i in replaced],
               metadatas=[metadata[i] for i in replaced])

    def distance(q, v):
        if metric == "l2":
            return math.sqrt(sum((a - b) ** 2 for a, b in zip(q, v)))
        dot = sum(a * b for a, b in zip(q, v))
        if metric == "ip":
            return -dot
        return 1 - dot / math.sqrt(sum(a * a for a in q) * sum(b * b for b in v))

    def exact(q, admits, max_distance):
        scored = sorted((distance(q, v), i) for i, v in vectors.items() if admits(metadata[i]))
        return [(i, d) for d, i in scored if max_distance is None or d <= max_distance][:k]

    cases = [
        (None, lambda m: True, None),
        ({"even": True}, lambda m: m["even"], None),
        ({"n": {"$lt": 200}}, lambda m: m["n"] < 200, None),
        (None, lambda m: True, "median"),
        ({"even": False}, lambda m: not m["even"], "median"),
    ]
    queries = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(8)]
    for flt, admits, limit in cases:
        for q in queries:
            max_distance = None
            if limit == "median":
                # Halfway between two records' distances, so that rounding
                # decides no record's side.
                near = sorted(distance(q, v) for v in vectors.values())
                max_distance = max((near[k // 2] + near[k // 2 + 1]) / 2, 0.0)
            want = exact(q, admits, max_distance)
            hits = db.search(q, k=k, ef=n, filter=flt, max_distance=max_distance)
            assert [hit["id"] for hit in hits] == [i for i, _ in want], (flt, limit)
            for hit, (i, d) in zip(hits, want):
                assert hit["distance"] == pytest.approx(d, rel=1e-4, abs=1e-4)
                assert hit["metadata"] == metadata[i]
            assert len({id(hit["metadata"]) for hit in hits}) == len(hits)


# Counts beyond what a database can serve: a k, ef or rrf_k of 2**63 or
# 10**12 answers as the largest useful one does; 0 and negative values are
# refused naming the argument.
def counted_db():
    db = ruvonex.open(":memory:", dimensions=3)
    db.set([{"id": "a", "vector": [1, 0, 0], "text": "alpha words"},
            {"id": "b", "vector": [0, 1, 0], "text": "beta words"},
            {"id": "c", "vector": [0, 0, 1], "text": "gamma words"}])
    db.enable_sparse()
    for id in ("a", "b", "c"):
        db.set_sparse(id + "s", {ord(id): 1.0, 1: 0.5})
    return db


COUNTED_CALLS = {
    "search k": ("k", lambda db, n: db.search([1, 0, 0], k=n)),
    "search ef": ("ef", lambda db, n: db.search([1, 0, 0], k=1, ef=n)),
    "search filtered k": ("k", lambda db, n: db.search([1, 0, 0], k=n, filter={"$not": {"text": "x"}})),
    "search_batch k": ("k", lambda db, n: db.search_batch([[1, 0, 0]], k=n)),
    "search_batch ef": ("ef", lambda db, n: db.search_batch([[1, 0, 0]], k=1, ef=n)),
    "search_text k": ("k", lambda db, n: db.search_text("words", n)),
    "search_hybrid k": ("k", lambda db, n: db.search_hybrid([1, 0, 0], "words", k=n)),
    "search_hybrid rrf_k": ("rrf_k", lambda db, n: db.search_hybrid([1, 0, 0], "words", k=2, rrf_k=n)),
    "sparse_search k": ("k", lambda db, n: db.sparse_search({1: 1.0}, k=n)),
    "hybrid_sparse_search k": ("k", lambda db, n: db.hybrid_sparse_search([1, 0, 0], {1: 1.0}, k=n)),
}


@pytest.mark.parametrize("name", COUNTED_CALLS.keys())
@pytest.mark.parametrize("n", [2**63, 2**64 - 1, 10**12, 2**32])
def test_huge_counts_answer_as_the_largest_useful_count(name, n):
    argument, call = COUNTED_CALLS[name]
    db = counted_db()
    if argument == "rrf_k":
        # Every rank then scores about 1 / rrf_k on each side.
        hits = call(db, n)
        assert len(hits) == 2 and all(0 < hit["score"] <= 2 / n for hit in hits)
    else:
        assert call(db, n) == call(db, 6)


@pytest.mark.parametrize("name", COUNTED_CALLS.keys())
@pytest.mark.parametrize("n, error", [(0, ValueError), (-1, OverflowError), (2**64, OverflowError)])
def test_counts_out_of_range_are_refused_naming_the_argument(name, n, error):
    argument, call = COUNTED_CALLS[name]
    db = counted_db()
    with pytest.raises(error, match=argument):
        call(db, n)


def test_multi_vector_search_with_a_huge_k():
    db = ruvonex.open(":memory:", dimensions=16, multi_vector=True)
    unit = [1.0] + [0.0] * 15
    db.set([{"id": "a", "vectors": [unit]}, {"id": "b", "vectors": [unit[::-1]]}])
    for n in (2**63, 10**12):
        assert [hit["id"] for hit in db.search([unit], k=n)] == ["a", "b"]
