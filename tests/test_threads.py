"""Python threads sharing one database.

Searches, batch inserts and single inserts run without the interpreter
lock; whichever way the threads interleave, none may wait forever and the
counts must agree afterwards.
"""
import random
import threading

import pytest

import ruvonex

DIM = 8
JOIN_TIMEOUT = 60


def vector_for(n):
    rng = random.Random(n)
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


def run_threads(targets):
    errors = []

    def guarded(target):
        def run():
            try:
                target()
            except BaseException as e:  # reported by the joining thread
                errors.append(e)
        return run

    threads = [threading.Thread(target=guarded(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not [t for t in threads if t.is_alive()], "a thread is still running: deadlock?"
    if errors:
        raise errors[0]


def searcher(db, done, use_batch):
    def run():
        rng = random.Random(id(done))
        while not done.is_set():
            query = vector_for(rng.randrange(1000))
            if use_batch:
                for hits in db.search_batch([query, vector_for(rng.randrange(1000))], k=3):
                    assert len(hits) <= 3
            else:
                hits = db.search(query, k=5)
                assert len(hits) <= 5
                distances = [hit["distance"] for hit in hits]
                assert distances == sorted(distances)
            len(db)
    return run


@pytest.mark.parametrize("path", [":memory:", "disk"])
def test_searches_while_one_thread_inserts(tmp_path, path):
    db = ruvonex.open(str(tmp_path / "db") if path == "disk" else path, dimensions=DIM)
    # Enough records that searches go through the graph, not brute force.
    db.set(ids=["s%d" % n for n in range(150)], vectors=[vector_for(n) for n in range(150)])
    done = threading.Event()
    inserted = []

    def inserter():
        try:
            for round in range(6):
                ns = range(1000 + round * 50, 1000 + round * 50 + 50)
                db.set(ids=["b%d" % n for n in ns], vectors=[vector_for(n) for n in ns],
                       metadatas=[{"n": n} for n in ns])
                inserted.extend("b%d" % n for n in ns)
                for n in range(round * 10, round * 10 + 10):
                    db.set("o%d" % n, vector_for(n), {"n": n})
                    inserted.append("o%d" % n)
                # Replacing and deleting records the searches may be reading.
                db.set("s%d" % round, vector_for(round + 500))
                db.delete("s%d" % (100 + round))
        finally:
            done.set()

    run_threads([inserter] + [searcher(db, done, use_batch=i % 2 == 1) for i in range(4)])

    expected = 150 - 6 + len(inserted)
    ids = list(db.ids())
    assert len(db) == expected
    assert len(ids) == expected and len(set(ids)) == expected
    assert set(inserted) <= set(ids)
    assert all("s%d" % (100 + r) not in db for r in range(6))
    assert db.search(vector_for(1000), k=1)[0]["id"] == "b1000"


def test_inserting_threads_and_iterating_threads(tmp_path):
    # Several writers at once go through the database lock one at a time.
    db = ruvonex.open(str(tmp_path / "db"), dimensions=DIM)
    writers = 3
    per_writer = 40

    def writer(w):
        def run():
            for n in range(per_writer):
                if n % 8 == 0:
                    ns = range(n, n + 8)
                    db.set(ids=["w%d-%d" % (w, k) for k in ns],
                           vectors=[vector_for(w * 100 + k) for k in ns])
                db.set("w%d-%d" % (w, n), vector_for(w * 100 + n), {"w": w})
        return run

    remaining = [writers]
    count_lock = threading.Lock()
    done = threading.Event()

    def finishing(run):
        def wrapped():
            try:
                run()
            finally:
                with count_lock:
                    remaining[0] -= 1
                    if remaining[0] == 0:
                        done.set()
        return wrapped

    def reader():
        while not done.is_set():
            for id in db.ids():
                assert id.startswith("w")
            db.items()
            db.get_batch(["w0-1", "w1-1", "w2-1"])

    run_threads([finishing(writer(w)) for w in range(writers)] + [reader, reader])

    assert len(db) == writers * per_writer
    assert sorted(db.ids()) == sorted("w%d-%d" % (w, n) for w in range(writers)
                                      for n in range(per_writer))
    for w in range(writers):
        assert db.get("w%d-5" % w)["metadata"] == {"w": w}


def test_single_inserts_from_many_threads_with_readers(tmp_path):
    # Single inserts take the database lock shared and wait for the log's
    # sync together; readers and a deleting thread run between them.
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=DIM)
    db.set(ids=["s%d" % n for n in range(150)], vectors=[vector_for(n) for n in range(150)])
    writers = 6
    per_writer = 60
    done = threading.Event()
    remaining = [writers]
    count_lock = threading.Lock()

    def writer(w):
        def run():
            try:
                for n in range(per_writer):
                    db.set("t%d-%d" % (w, n), vector_for(w * 1000 + n), {"w": w, "n": n})
                    if n % 10 == 0:
                        # Replaced while other threads insert.
                        db.set("t%d-0" % w, vector_for(w * 1000), {"w": w, "n": 0})
            finally:
                with count_lock:
                    remaining[0] -= 1
                    if remaining[0] == 0:
                        done.set()
        return run

    def deleter():
        for n in range(20):
            db.delete("s%d" % n)

    def reader():
        while not done.is_set():
            db.get("t0-1")
            db.count(filter={"w": 1})
            for id in db.ids():
                assert id[0] in "st"

    run_threads([writer(w) for w in range(writers)] + [deleter, reader,
                                                        searcher(db, done, use_batch=False)])

    expected = {"t%d-%d" % (w, n) for w in range(writers) for n in range(per_writer)}
    expected |= {"s%d" % n for n in range(20, 150)}
    assert sorted(db.ids()) == sorted(expected)
    for w in range(writers):
        assert db.count(filter={"w": w}) == per_writer
        hit = db.search(vector_for(w * 1000 + 7), k=1)[0]
        assert hit["id"] == "t%d-7" % w and hit["distance"] == 0.0
    db.close()
    reopened = ruvonex.open(path)
    assert sorted(reopened.ids()) == sorted(expected)
    assert reopened.get("t3-9")["metadata"] == {"w": 3, "n": 9}


def test_threads_setting_the_same_ids(tmp_path):
    # Each set of an id replaces the record the id held just before it, so
    # the database ends with one live record per id, in the filters too.
    db = ruvonex.open(str(tmp_path / "db"), dimensions=DIM)
    ids = 7

    def writer(w):
        def run():
            rng = random.Random(w)
            for n in range(300):
                k = rng.randrange(ids)
                db.set("k%d" % k, vector_for(w * 1000 + n), {"k": k})
        return run

    run_threads([writer(w) for w in range(6)])
    assert len(db) == ids
    assert sorted(db.ids()) == sorted("k%d" % k for k in range(ids))
    for k in range(ids):
        assert db.count(filter={"k": k}) == 1
    assert len(db.search(vector_for(3), k=50)) == ids


def test_large_batches_while_the_database_closes(tmp_path):
    # Batches long enough that the close lands while the pool is still
    # searching and the calling thread converts: each batch either answers
    # in full or reports the closed database, and nothing waits forever.
    db = ruvonex.open(str(tmp_path / "db"), dimensions=DIM)
    db.set(ids=["r%d" % n for n in range(400)], vectors=[vector_for(n) for n in range(400)])
    queries = [vector_for(n) for n in range(3000)]
    outcomes = []
    started = threading.Barrier(4)

    def batcher():
        started.wait()
        for _ in range(20):
            try:
                results = db.search_batch(queries, k=4)
            except ValueError as e:
                assert str(e) == "Database is closed"
                outcomes.append("closed")
                return
            assert len(results) == len(queries) and all(len(hits) == 4 for hits in results)
            outcomes.append("answered")

    def closer():
        started.wait()
        while not outcomes:
            pass
        db.close()

    run_threads([batcher, batcher, batcher, closer])
    assert outcomes.count("closed") == 3
