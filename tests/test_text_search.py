"""Full-text search and hybrid (vector plus text) search from Python."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import ruvonex

NOT_ENABLED = "Text search not enabled. Call enable_text_search() first."


def ids(hits):
    return [hit["id"] for hit in hits]


@pytest.fixture
def docs(db):
    db.set([
        {"id": "d1", "vector": [1, 0, 0], "text": "the quick brown fox", "metadata": {"kind": "animal"}},
        {"id": "d2", "vector": [0, 1, 0], "text": "a lazy brown dog", "metadata": {"kind": "animal"}},
        {"id": "d3", "vector": [0, 0, 1], "text": "quick sort and merge sort", "metadata": {"kind": "code"}},
        {"id": "d4", "vector": [1, 1, 0], "text": "brown bread for breakfast"},
        {"id": "d5", "vector": [0, 1, 1], "text": "the quick broom sweeps"},
    ])
    return db


# Ranks for fusion: from the query vector [1, 0, 0] the vector order is x, n,
# f1, f2, f3, t1, t2; for the query text "zulu" the text order is t1, t2, x
# (term frequency over length), and n and the f records hold no "zulu".
FUSION_RECORDS = [
    ("x", [1, 0, 0], "zulu one two three"),
    ("n", [0.9, 0.1, 0], "nothing here"),
    ("f1", [0, 1, 0], "far away"),
    ("f2", [0, 0, 1.1], "farther away"),
    ("f3", [0, 1, 1], "farthest away"),
    ("t1", [-1, 0, 0], "zulu zulu zulu"),
    ("t2", [-1, 0.1, 0], "zulu zulu"),
]


@pytest.fixture
def fusion(db):
    db.set([{"id": i, "vector": v, "text": t, "metadata": {"group": i[0]}} for i, v, t in FUSION_RECORDS])
    return db


def f32_rrf(*terms):
    """Sum of weight / (rrf_k + rank), each term in 32-bit floats as the fusion adds them."""
    total = np.float32(0)
    for weight, denominator in terms:
        total = np.float32(total + np.float32(np.float32(1) / np.float32(denominator)) * np.float32(weight))
    return float(total)


def test_the_first_item_with_text_creates_the_index_and_search_sees_it_at_once(db):
    assert not db.has_text_search()
    assert db.set([{"id": "a", "vector": [1, 0, 0]},
                   {"id": "b", "vector": [0, 1, 0], "text": "hello world"},
                   {"id": "c", "vector": [0, 0, 1]}]) == 3
    assert db.has_text_search()
    assert len(db) == 3
    # the text is copied into the metadata; search commits pending text first
    assert db.get("b")["metadata"] == {"text": "hello world"}
    hits = db.search_text("hello", 5)
    assert ids(hits) == ["b"]
    assert list(hits[0]) == ["id", "score", "metadata"]
    assert hits[0]["score"] > 0 and hits[0]["metadata"] == {"text": "hello world"}


def test_query_language(docs):
    cases = {
        "quick": {"d1", "d3", "d5"},
        "lazy bread": {"d2", "d4"},  # terms are alternatives by default
        "+quick +brown": {"d1"},
        "brown -dog": {"d1", "d4"},
        '"quick brown"': {"d1"},  # a phrase needs its words adjacent, in order
        '"brown quick"': set(),
        '"quick bro"*': {"d1", "d5"},  # the last word of the phrase as a prefix
        "id:[d2 TO d4]": {"d2", "d3", "d4"},
        "id: IN [d1 d5 missing]": {"d1", "d5"},
        "text:[sort TO sweeps]": {"d3", "d5"},
        "   ": set(),
        "": set(),
    }
    for query, expected in cases.items():
        assert set(ids(docs.search_text(query, 10))) == expected, query


def test_search_text_ranks_best_first_and_keeps_to_k(docs):
    hits = docs.search_text("quick sort", 10)
    assert hits[0]["id"] == "d3"  # both words, "sort" twice
    scores = [hit["score"] for hit in hits]
    assert scores == sorted(scores, reverse=True)
    assert len(docs.search_text("quick sort", 2)) == 2


def test_search_text_errors(db, docs):
    empty = ruvonex.open(":memory:", dimensions=3)
    with pytest.raises(RuntimeError) as raised:
        empty.search_text("anything", 3)
    assert str(raised.value) == NOT_ENABLED
    with pytest.raises(ValueError, match="^k must be greater than 0$"):
        empty.search_text("anything", 0)
    with pytest.raises(RuntimeError, match="Invalid query"):
        docs.search_text('"unclosed', 3)
    with pytest.raises(TypeError, match="argument 'query'"):
        docs.search_text(5, 3)
    with pytest.raises(TypeError, match="argument 'k'"):
        docs.search_text("quick", "3")
    with pytest.raises(OverflowError):
        docs.search_text("quick", -1)


def test_enable_text_search(tmp_path):
    db = ruvonex.open(":memory:", dimensions=3)
    # each indexing thread needs 15 MB of the writer's budget
    with pytest.raises(RuntimeError, match="at least 15000000"):
        db.enable_text_search(buffer_mb=10)
    with pytest.raises(RuntimeError, match="cannot exceed"):
        db.enable_text_search(buffer_mb=10**15)
    assert not db.has_text_search()
    assert db.enable_text_search(buffer_mb=20) is None
    assert db.has_text_search()
    # a later call leaves the index (and its budget) alone
    db.enable_text_search(buffer_mb=10)
    db.enable_text_search()
    assert db.search_text("anything", 3) == []
    with pytest.raises(TypeError, match="argument 'buffer_mb'"):
        db.enable_text_search(buffer_mb="20")

    disk = ruvonex.open(str(tmp_path / "db"), dimensions=3)
    disk.enable_text_search()
    disk.close()
    assert ruvonex.open(str(tmp_path / "db"), dimensions=3).has_text_search()


def test_rrf_scores_are_exact(fusion):
    # Each side brings 2k candidates. x: vector rank 1, text rank 3; t1: text
    # rank 1 only (6th by vector); n: vector rank 2 only.
    hits = fusion.search_hybrid([1, 0, 0], "zulu", k=2)
    assert ids(hits) == ["x", "t1"]
    assert hits[0]["score"] == f32_rrf((0.5, 61), (0.5, 63))
    assert hits[1]["score"] == f32_rrf((0.5, 61))
    assert list(hits[0]) == ["id", "score", "metadata"]
    assert hits[0]["metadata"] == {"group": "x", "text": "zulu one two three"}

    weighted = fusion.search_hybrid([1, 0, 0], "zulu", k=2, alpha=0.25, rrf_k=10)
    assert ids(weighted) == ["x", "t1"]
    assert weighted[0]["score"] == f32_rrf((0.25, 11), (0.75, 13))
    assert weighted[1]["score"] == f32_rrf((0.75, 11))


@pytest.mark.parametrize("alpha, second, missing", [(0.5, "t1", "semantic_score"),
                                                    (0.9, "n", "keyword_score")])
def test_subscores_are_none_where_a_side_missed(fusion, alpha, second, missing):
    hits = fusion.search_hybrid([1, 0, 0], "zulu", k=2, alpha=alpha, subscores=True)
    assert ids(hits) == ["x", second]
    assert list(hits[0]) == ["id", "score", "metadata", "keyword_score", "semantic_score"]
    assert hits[0]["semantic_score"] == 0.0
    assert hits[0]["keyword_score"] > 0
    assert hits[1][missing] is None
    other = "keyword_score" if missing == "semantic_score" else "semantic_score"
    assert isinstance(hits[1][other], float)
    plain = fusion.search_hybrid([1, 0, 0], "zulu", k=2, alpha=alpha, subscores=False)
    assert plain == [{k: hit[k] for k in ("id", "score", "metadata")} for hit in hits]


def test_alpha_bounds_pick_one_ranking(fusion):
    assert ids(fusion.search_hybrid([1, 0, 0], "zulu", k=2, alpha=1.0)) == ["x", "n"]
    assert ids(fusion.search_hybrid([1, 0, 0], "zulu", k=2, alpha=0.0)) == ["t1", "t2"]
    hits = fusion.search_hybrid(np.array([1, 0, 0], dtype=np.float32), "zulu", k=2, alpha=0.0)
    assert ids(hits) == ["t1", "t2"]


def test_filtered_hybrid(fusion):
    fusion.set([{"id": "plain", "vector": [1, 0, 0], "text": "zulu"}])
    hits = fusion.search_hybrid([1, 0, 0], "zulu", k=10, filter={"group": "t"})
    assert set(ids(hits)) == {"t1", "t2"}
    # both sides are filtered: x and n stay, the text-only t records go
    hits = fusion.search_hybrid([1, 0, 0], "zulu", k=10, filter={"group": {"$in": ["x", "n"]}})
    assert ids(hits) == ["x", "n"]
    # a record whose metadata lacks the field passes a negation
    hits = fusion.search_hybrid([1, 0, 0], "zulu", k=10, filter={"group": {"$ne": "t"}})
    assert set(ids(hits)) == {"x", "n", "f1", "f2", "f3", "plain"}
    # a filter that matches nothing
    assert fusion.search_hybrid([1, 0, 0], "zulu", k=10, filter={"group": "none"}) == []


def test_str_query_is_embedded_once_and_is_also_the_text_query():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return [[1.0, 0.0, 0.0] for _ in texts]

    db = ruvonex.open(":memory:", dimensions=3, embedding_fn=embed)
    db.set([{"id": i, "vector": v, "text": t} for i, v, t in FUSION_RECORDS])

    def keyword_found(hits):
        return {hit["id"] for hit in hits if hit["keyword_score"] is not None}

    hits = db.search_hybrid("zulu", k=2, subscores=True)
    assert calls == [["zulu"]]
    assert ids(hits) == ["x", "t1"]
    assert keyword_found(hits) == {"x", "t1"}
    # query_text replaces the string on the text side only
    assert keyword_found(db.search_hybrid("nothing", query_text="zulu", k=2, subscores=True)) == {"x", "t1"}
    hits = db.search_hybrid("zulu", query_text="nothing", k=2, subscores=True)
    assert ids(hits) == ["n", "x"]
    assert keyword_found(hits) == {"n"}
    assert calls == [["zulu"], ["nothing"], ["zulu"]]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([1, 0, 0], "zulu"), {"k": 0}, ValueError, "k must be greater than 0"),
        (([1, 0, 0], "zulu"), {"k": 0, "alpha": 2.0, "rrf_k": 0}, ValueError, "k must be greater than 0"),
        (([1, 0, 0], "zulu"), {"alpha": 1.5}, ValueError, "alpha must be between 0.0 and 1.0, got 1.5"),
        (([1, 0, 0], "zulu"), {"alpha": -0.1}, ValueError, "alpha must be between 0.0 and 1.0, got -0.1"),
        (([1, 0, 0], "zulu"), {"alpha": float("nan")}, ValueError, "alpha must be between 0.0 and 1.0, got NaN"),
        (([1, 0, 0], "zulu"), {"alpha": 1e10}, ValueError,
         "alpha must be between 0.0 and 1.0, got 10000000000"),
        (([1, 0, 0], "zulu"), {"alpha": 1.1, "rrf_k": 0}, ValueError, "alpha must be between 0.0 and 1.0, got 1.1"),
        (([1, 0, 0], "zulu"), {"rrf_k": 0}, ValueError, "rrf_k must be greater than 0"),
        (("zulu",), {}, ValueError,
         "String query requires an embedding function. Pass embedding_fn to open() or provide "
         "(vector, text) arguments."),
        (([1, 0, 0],), {}, ValueError, "query_text is required when query_vector is provided"),
        (([1, 0, 0],), {"filter": {"group": "x"}}, ValueError, "query_text is required when query_vector is provided"),
        ((5, "zulu"), {}, ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)"),
        (([1, 0, 0], "zulu"), {"filter": {"group": {"$bad": 1}}}, ValueError, None),
        (([1, 0, 0], "zulu"), {"filter": [("group", "x")]}, TypeError, "argument 'filter'"),
        (([1, 0, 0], 5), {}, TypeError, "argument 'query_text'"),
        (([1, 0, 0], "zulu"), {"alpha": "0.5"}, TypeError, "argument 'alpha'"),
        (([1, 0, 0], "zulu"), {"subscores": 1}, TypeError, "argument 'subscores'"),
        (([1, 0, 0], "zulu"), {"rrf_k": -1}, OverflowError, None),
    ],
)
def test_search_hybrid_argument_errors(fusion, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        fusion.search_hybrid(*args, **kwargs)
    if message is not None and error is ValueError:
        assert str(raised.value) == message
    elif message is not None:
        assert message in str(raised.value)


def test_argument_checks_come_before_the_embedding_function():
    calls = []
    db = ruvonex.open(":memory:", dimensions=3, embedding_fn=lambda texts: calls.append(texts) or [[1, 0, 0]])
    for kwargs in ({"k": 0}, {"alpha": 3.0}, {"rrf_k": 0}):
        with pytest.raises(ValueError):
            db.search_hybrid("zulu", **kwargs)
    assert calls == []
    # the bounds of alpha pass the checks; the store then has no text index
    for alpha in (0.0, 1.0):
        with pytest.raises(RuntimeError, match="Text search not enabled"):
            db.search_hybrid("zulu", alpha=alpha)
    assert len(calls) == 2


def test_deletes_and_updates_reach_the_text_index(docs):
    assert docs.delete("d1") == 1
    assert "d1" not in ids(docs.search_text("fox quick", 10))
    assert docs.delete_by_filter({"kind": "code"}) == 1
    assert set(ids(docs.search_text("quick", 10))) == {"d5"}

    docs.update("d2", text="a sleepy cat")
    assert ids(docs.search_text("lazy", 10)) == []
    assert ids(docs.search_text("sleepy", 10)) == ["d2"]
    assert docs.get("d2")["metadata"] == {"kind": "animal", "text": "a sleepy cat"}
    docs.update("d2", vector=[0, 0, 1], metadata={"kind": "pet"}, text="a grumpy cat")
    assert ids(docs.search_text("sleepy", 10)) == []
    assert ids(docs.search_text("grumpy", 10)) == ["d2"]
    assert docs.get("d2") == {"id": "d2", "vector": [0.0, 0.0, 1.0],
                              "metadata": {"kind": "pet", "text": "a grumpy cat"}}

    docs.set([{"id": "d4", "vector": [1, 1, 0], "text": "rye toast"}])
    assert ids(docs.search_text("bread", 10)) == []
    assert ids(docs.search_text("toast", 10)) == ["d4"]
    assert "d1" not in ids(docs.search_hybrid([1, 0, 0], "fox quick", k=10))


def test_update_with_text_errors_and_without_an_index(db):
    with pytest.raises(RuntimeError) as raised:
        db.update("x", text="t")
    assert str(raised.value) == "Vector with ID 'x' not found"
    db.set("a", [1, 0, 0], {"k": 1})
    with pytest.raises(ValueError) as raised:
        db.update("a", metadata={"text": "u"}, text="t")
    assert str(raised.value) == "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"
    db.update("a", text="t")
    assert db.get("a")["metadata"] == {"k": 1, "text": "t"}
    # update never creates the text index
    assert not db.has_text_search()
    db.delete("a")
    with pytest.raises(RuntimeError, match="^Vector with ID 'a' not found$"):
        db.update("a", text="t")


def test_an_item_error_stops_the_list_and_keeps_the_items_before_it(db):
    with pytest.raises(ValueError, match="dimension"):
        db.set([{"id": "a", "vector": [1, 0, 0], "text": "first"},
                {"id": "b", "vector": [1, 0], "text": "second"},
                {"id": "c", "vector": [0, 0, 1], "text": "third"}])
    assert db.has_text_search()
    assert "a" in db and "b" not in db and "c" not in db
    assert ids(db.search_text("first second third", 10)) == ["a"]
    with pytest.raises(ValueError, match="cannot have both 'text' field and 'metadata.text'"):
        db.set([{"id": "d", "vector": [1, 0, 0], "text": "x", "metadata": {"text": "y"}}])
    assert "d" not in db


LIST_WRITER = """
import sys, time, ruvonex
db = ruvonex.open(sys.argv[1], dimensions=3)
db.set([{"id": "a%d" % i, "vector": [1, i, 0], "text": "first%d listed" % i} for i in range(300)])
try:
    db.set([{"id": "b0", "vector": [1, 0, 0], "text": "second kept"},
            {"id": "b1", "vector": [1, 0], "text": "second refused"},
            {"id": "b2", "vector": [1, 0, 0], "text": "second never"}])
except ValueError:
    print("raised", flush=True)
print("ready", flush=True)
time.sleep(60)
"""


def test_a_list_is_durable_when_set_returns_or_raises(tmp_path):
    path = str(tmp_path / "db")
    writer = subprocess.Popen([sys.executable, "-c", LIST_WRITER, path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "raised\n"
        assert writer.stdout.readline() == "ready\n"
    finally:
        writer.send_signal(signal.SIGKILL)
        errors = writer.stderr.read()
        writer.wait(timeout=30)
    assert writer.returncode == -signal.SIGKILL, errors
    db = ruvonex.open(path)
    assert len(db) == 301
    assert sorted(ids(db.search_text("first299 first0", 10))) == ["a0", "a299"]
    assert len(db.search_text("listed", 1000)) == 300
    assert ids(db.search_text("second", 10)) == ["b0"]
    assert "b1" not in db and "b2" not in db


def build_with_tombstones(path):
    db = ruvonex.open(path, dimensions=3)
    words = ["quick", "brown", "fox", "lazy", "dog", "sort"]
    rng = np.random.default_rng(7)
    db.set([{"id": f"r{i}", "vector": rng.random(3).tolist(),
             "text": " ".join(rng.choice(words, size=4)),
             "metadata": {"kind": "animal" if i % 2 else "plant"}} for i in range(60)])
    deleted = {f"r{i}" for i in range(0, 60, 6)}
    db.delete(list(deleted))
    db.update("r1", text="quick quick brown")
    return db, deleted


def text_and_filtered(db):
    return (db.search_text("quick brown", 10),
            db.search_hybrid([1, 0, 0], "quick", k=10, filter={"kind": "animal"}, subscores=True))


def unfiltered(db):
    return db.search_hybrid([1, 0, 0], "quick brown", k=10, subscores=True)


def test_compaction_and_reopen_change_no_result(tmp_path):
    path = str(tmp_path / "db")
    db, deleted = build_with_tombstones(path)
    before = text_and_filtered(db)
    assert before[0] and before[1]
    assert db.compact() > 0
    assert db.info()["deleted_count"] == 0
    assert text_and_filtered(db) == before
    compacted = unfiltered(db)
    db.close()
    reopened = ruvonex.open(path, dimensions=3)
    assert reopened.has_text_search()
    assert text_and_filtered(reopened) == before
    assert unfiltered(reopened) == compacted
    assert not deleted & set(ids(reopened.search_text("quick brown fox", 60)))


def test_tombstones_do_not_change_the_hybrid_ranking(tmp_path):
    db, _ = build_with_tombstones(str(tmp_path / "db"))
    before = unfiltered(db)
    db.compact()
    assert unfiltered(db) == before


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settled_thread_count(limit, timeout=5.0):
    """The process's thread count once it is at most limit, or after the timeout."""
    deadline = time.monotonic() + timeout
    while thread_count() > limit and time.monotonic() < deadline:
        time.sleep(0.1)
    return thread_count()


def test_open_close_cycles_leave_no_threads(tmp_path):
    path = str(tmp_path / "db")

    def cycle(i):
        db = ruvonex.open(path, dimensions=3)
        db.set([{"id": f"r{i}", "vector": [1, 0, 0], "text": f"word{i} common"}])
        assert len(db.search_text("common", 300)) == i + 1
        db.close()

    # The process-wide work-stealing pool starts its workers on first use and
    # keeps them: have it start them all before counting.
    rng = np.random.default_rng(1)
    warm = ruvonex.open(":memory:", dimensions=8)
    warm.set(ids=[str(i) for i in range(5000)], vectors=rng.random((5000, 8), dtype=np.float32))
    warm.search_batch(rng.random((2000, 8), dtype=np.float32), k=5)
    cycle(0)
    time.sleep(1.0)
    baseline = thread_count()
    for i in range(1, 201):
        cycle(i)
    assert settled_thread_count(baseline) <= baseline


EXIT_WITH_TEXT_OPEN = """
import atexit, os, sys, time
import numpy as np
import ruvonex

def threads():
    return len(os.listdir("/proc/self/task"))

def report():
    # Runs after the module's own exit handler, registered later (at the
    # first open): the text engines' threads are gone by then.
    deadline = time.monotonic() + 5
    while threads() > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    print(threads() - baseline, flush=True)

atexit.register(report)
warm = ruvonex.open(":memory:", dimensions=8)
rng = np.random.default_rng(1)
warm.set(ids=[str(i) for i in range(5000)], vectors=rng.random((5000, 8), dtype=np.float32))
warm.search_batch(rng.random((2000, 8), dtype=np.float32), k=5)
time.sleep(0.5)
baseline = threads()
db = ruvonex.open(sys.argv[1], dimensions=3)
db.set([{"id": "a", "vector": [1, 0, 0], "text": "left open"},
        {"id": "b", "vector": [0, 1, 0], "text": "never closed"}])
assert [h["id"] for h in db.search_text("open", 5)] == ["a"]
db.set([{"id": "c", "vector": [0, 0, 1], "text": "after the search"}])
memory = ruvonex.open(":memory:", dimensions=3)
memory.set([{"id": "m", "vector": [1, 0, 0], "text": "in memory"}])
keep = [db, memory]
keep.append(keep)
"""


def test_an_interpreter_that_exits_with_text_databases_open_exits_cleanly(tmp_path):
    path = str(tmp_path / "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", EXIT_WITH_TEXT_OPEN, path], capture_output=True,
                           text=True, env=env, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    assert child.stdout == "0\n", "engine threads left running after the exit flush"
    db = ruvonex.open(path)
    assert sorted(ids(db.search_text("open closed search", 5))) == ["a", "b", "c"]


# Each write of record "a" (indexed first with the text "original words"),
# in every form the API has. After it, the text index must hold exactly the
# record's metadata["text"]: searching "original" and "brand" finds "a"
# exactly when that text holds the word, also after reopening, compacting,
# and replaying the log of a writer that died.
TEXT_WRITES = {
    "set without text": 'db.set("a", [0, 1, 0], {"k": 2})',
    "set with metadata text": 'db.set("a", [0, 1, 0], {"k": 2, "text": "brand new"})',
    "list without text": 'db.set([{"id": "a", "vector": [0, 1, 0], "metadata": {"k": 2}}])',
    "list with metadata text":
        'db.set([{"id": "a", "vector": [0, 1, 0], "metadata": {"text": "brand new"}}])',
    "list where another item has text":
        'db.set([{"id": "a", "vector": [0, 1, 0], "metadata": {"k": 2}},'
        ' {"id": "b", "vector": [0, 0, 1], "text": "other words"}])',
    "list where another item has text, metadata text":
        'db.set([{"id": "a", "vector": [0, 1, 0], "metadata": {"text": "brand new"}},'
        ' {"id": "b", "vector": [0, 0, 1], "text": "other words"}])',
    "list with text": 'db.set([{"id": "a", "vector": [0, 1, 0], "text": "brand new"}])',
    "list repeating the id":
        'db.set([{"id": "a", "vector": [0, 1, 0], "metadata": {"text": "brand new"}},'
        ' {"id": "a", "vector": [0, 0, 1], "metadata": {"k": 2}}])',
    "list with text repeating the id":
        'db.set([{"id": "a", "vector": [0, 1, 0], "text": "brand new"},'
        ' {"id": "a", "vector": [0, 0, 1], "metadata": {"k": 2}}])',
    "ids without text": 'db.set(ids=["a"], vectors=[[0, 1, 0]], metadatas=[{"k": 2}])',
    "ids with metadata text":
        'db.set(ids=["a"], vectors=np.array([[0, 1, 0]], dtype=np.float32),'
        ' metadatas=[{"text": "brand new"}])',
    "update metadata without text": 'db.update("a", metadata={"k": 3})',
    "update metadata with text": 'db.update("a", metadata={"k": 3, "text": "brand new"})',
    "update vector": 'db.update("a", vector=[0, 1, 0])',
    "update vector and metadata": 'db.update("a", vector=[0, 1, 0], metadata={"k": 3})',
    "update text": 'db.update("a", text="brand new")',
}

TEXT_WRITE_SETUP = """
db.set([{"id": "a", "vector": [1, 0, 0], "text": "original words", "metadata": {"k": 1}},
        {"id": "c", "vector": [1, 1, 0], "text": "unrelated"}])
"""


def assert_text_follows_metadata(db, where):
    text = db.get("a")["metadata"].get("text", "")
    for word in ("original", "brand"):
        found = "a" in ids(db.search_text(word, 5))
        assert found == (word in text.split()), (where, word, text)


@pytest.mark.parametrize("write", TEXT_WRITES.values(), ids=TEXT_WRITES.keys())
def test_text_index_follows_metadata_text_after_every_write(tmp_path, write):
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=3)
    exec(TEXT_WRITE_SETUP, {"db": db})
    assert ids(db.search_text("original", 5)) == ["a"]
    exec(write, {"db": db, "np": np})
    assert_text_follows_metadata(db, "after the write")
    db.close()
    db = ruvonex.open(path)
    assert_text_follows_metadata(db, "after reopening")
    db.compact()
    assert_text_follows_metadata(db, "after compacting")
    db.close()


@pytest.mark.parametrize("write", TEXT_WRITES.values(), ids=TEXT_WRITES.keys())
def test_text_index_follows_metadata_text_through_the_log(tmp_path, write):
    # The writer dies without flushing after the write: the replay of its
    # log leaves the text index as the record it brings back.
    path = str(tmp_path / "db")
    script = "\n".join([
        "import os, numpy as np, ruvonex",
        "db = ruvonex.open(%r, dimensions=3)" % path,
        TEXT_WRITE_SETUP,
        "db.flush()",
        write,
        "os._exit(0)",
    ])
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    db = ruvonex.open(path)
    assert_text_follows_metadata(db, "after the replay")
    db.close()


@pytest.mark.parametrize("others, found", [(49, True), (60, False)])
def test_a_phrase_prefix_stands_for_the_first_50_completions(others, found):
    # po000, po001, ... sort before "pod": with 50 of them or more in the
    # document's segment, "pod" is not among the prefix's expansions.
    db = ruvonex.open(":memory:", dimensions=2)
    text = "fleshy pod " + " ".join("po%03d" % i for i in range(others))
    db.set([{"id": "a", "vector": [1, 0], "text": text}])
    hits = db.search_text('"fleshy po"*', 5)
    assert [(hit["id"], hit["score"]) for hit in hits] == ([("a", 1.0)] if found else [])


@pytest.mark.parametrize("search", ['db.search_text("fresh", 5)', 'db.search_hybrid([0, 1, 0], "fresh", k=5)'])
def test_a_text_search_commits_the_text_and_leaves_the_rest_to_the_next_flush(tmp_path, search):
    # The search sees the text written just before it without rewriting the
    # database files: the log keeps the record, whose replay after a kill
    # brings record and text back.
    path = str(tmp_path / "db")
    script = "\n".join([
        "import os, ruvonex",
        "db = ruvonex.open(%r, dimensions=3)" % path,
        'db.set([{"id": "a", "vector": [1, 0, 0], "text": "original words"}])',
        "db.flush()",
        "before = os.stat(%r)" % (path + ".ruvo"),
        'db.set("b", [0, 1, 0], {"text": "fresh words"})',
        "hits = [hit['id'] for hit in %s]" % search,
        "after = os.stat(%r)" % (path + ".ruvo"),
        "print(hits[0], (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns),"
        " os.path.getsize(%r) > 0, flush=True)" % (path + ".wal"),
        "os._exit(0)",
    ])
    child = subprocess.run([sys.executable, "-c", script], check=True, timeout=120, capture_output=True, text=True)
    assert child.stdout.split() == ["b", "True", "True"]
    db = ruvonex.open(path)
    assert ids(db.search_text("fresh", 5)) == ["b"]
    assert db.get("b")["metadata"] == {"text": "fresh words"}
    db.close()
