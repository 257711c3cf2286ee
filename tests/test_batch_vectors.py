"""A batch's vectors read back bit for bit through every later change."""
import threading

import numpy as np
import pytest

import ruvonex

DIMS = 12


def batch(n, seed):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIMS)).astype(np.float32)
    # Values whose bits a conversion would lose; 1.8e19 is near the largest
    # component whose square (the vector's squared norm) a float holds.
    vectors[0, :4] = [-0.0, 1e-45, 1.8e19, -1.17549435e-38]
    return vectors


def bits(vector):
    return np.asarray(vector, dtype=np.float32).view(np.uint32)


def add_batch(db, expected, prefix, vectors):
    ids = [f"{prefix}{i}" for i in range(len(vectors))]
    db.set(ids=ids, vectors=vectors)
    expected.update(zip(ids, vectors))


def check(db, expected, step):
    for key, vector in expected.items():
        record = db.get(key)
        assert record is not None, (step, key)
        assert np.array_equal(bits(record["vector"]), bits(vector)), (step, key)
    exported = {item["id"]: item["vector"] for item in db.items()}
    assert exported.keys() == expected.keys(), step
    for key, vector in expected.items():
        assert np.array_equal(bits(exported[key]), bits(vector)), (step, key)


@pytest.mark.parametrize("metric", ["cosine", "l2", "ip"])
@pytest.mark.parametrize("persistent", [True, False])
def test_batch_vectors_survive_inserts_flush_delete_compaction_and_reopen(tmp_path, metric, persistent):
    path = str(tmp_path / "db")
    open_db = lambda: ruvonex.open(path if persistent else ":memory:", dimensions=DIMS, metric=metric)
    db = open_db()
    expected = {}
    add_batch(db, expected, "a", batch(600, 1))
    check(db, expected, "after the batch")

    # Single inserts grow the engine's segment past the batch's nodes.
    more = batch(300, 2)
    for i, vector in enumerate(more):
        db.set(f"b{i}", vector.tolist())
        expected[f"b{i}"] = vector
    check(db, expected, "after single inserts")

    # A second batch while the first still reads the engine's rows.
    add_batch(db, expected, "c", batch(200, 3))
    db.flush()
    check(db, expected, "after a flush")

    # Replacing, deleting and compacting.
    add_batch(db, expected, "a", batch(50, 4))
    db.delete([f"a{i}" for i in range(100, 400)])
    for i in range(100, 400):
        del expected[f"a{i}"]
    check(db, expected, "after updates and deletes")
    db.flush()
    check(db, expected, "after the second flush")
    db.compact()
    check(db, expected, "after compaction")
    add_batch(db, expected, "d", batch(100, 5))
    db.optimize()
    check(db, expected, "after optimize")
    if not persistent:
        return
    db.close()
    db = open_db()
    check(db, expected, "after a reopen")
    add_batch(db, expected, "e", batch(100, 6))
    db.flush()
    db.close()
    check(open_db(), expected, "after the last reopen")


def test_filtered_scans_read_the_same_vectors_before_and_after_the_flush(tmp_path):
    db = ruvonex.open(str(tmp_path / "db"), dimensions=DIMS, metric="l2")
    vectors = batch(2000, 7)
    db.set(ids=[str(i) for i in range(len(vectors))],
           vectors=vectors, metadatas=[{"group": i % 100} for i in range(len(vectors))])
    query = batch(2, 8)[1]
    before = db.search(query.tolist(), k=10, filter={"group": 3})
    db.flush()
    after = db.search(query.tolist(), k=10, filter={"group": 3})
    assert before == after
    group = np.arange(3, len(vectors), 100)
    nearest = group[np.argsort(((vectors[group] - query) ** 2).sum(axis=1), kind="stable")[:10]]
    assert [hit["id"] for hit in after] == [str(i) for i in nearest]


def test_readers_see_whole_vectors_during_batches_and_their_flushes(tmp_path):
    db = ruvonex.open(str(tmp_path / "db"), dimensions=DIMS, metric="cosine")
    vectors = batch(5000, 10)
    stop = threading.Event()
    failures = []

    def read():
        query = vectors[1].tolist()
        while not stop.is_set():
            record = db.get("n1")
            if record is not None and not np.array_equal(bits(record["vector"]), bits(vectors[1])):
                failures.append("get")
            hits = db.search(query, k=3, filter={"n": 1})
            if hits and hits[0]["id"] != "n1":
                failures.append("search")

    readers = [threading.Thread(target=read) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        # The first batch builds the engine, the later ones add segments;
        # each replaces every record of the one before.
        for _ in range(3):
            db.set(ids=[f"n{i}" for i in range(len(vectors))], vectors=vectors,
                   metadatas=[{"n": i} for i in range(len(vectors))])
            db.flush()
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert failures == []
    check(db, {f"n{i}": vectors[i] for i in range(len(vectors))}, "at the end")
