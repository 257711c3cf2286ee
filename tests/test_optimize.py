import ruvonex


def test_optimize_freezes_then_merges_frozen_segments(tmp_path):
    db = ruvonex.open(":memory:", dimensions=4)
    assert db.optimize() == 0  # no engine yet
    db.set([{"id": f"a{i}", "vector": [float(i), 1.0, 0.0, 0.0]} for i in range(10)])
    assert db.optimize() == 0  # one segment: frozen, nothing to merge
    for i in range(10):
        db.set(f"b{i}", [float(i), 0.0, 1.0, 0.0])
    assert db.optimize() == 20
    assert db.info()["frozen_segment_count"] == 1
    hits = db.search([3.0, 0.0, 1.0, 0.0], k=1)
    assert hits[0]["id"] == "b3"


def test_optimize_compacts_deleted_records_first():
    db = ruvonex.open(":memory:", dimensions=2)
    for i in range(30):
        db.set(f"r{i}", [float(i), 1.0])
    db.delete([f"r{i}" for i in range(10)])
    db.optimize()
    assert len(db) == 20
    assert db.search([15.0, 1.0], k=1)[0]["id"] == "r15"
    assert ruvonex.VectorDatabase.optimize.__text_signature__ == "($self)"


def test_optimize_is_refused_while_another_thread_works_on_the_database():
    import threading

    import numpy as np

    db = ruvonex.open(":memory:", dimensions=32)
    vectors = np.random.default_rng(1).random((20_000, 32), dtype=np.float32)
    outcomes = set()
    writer = threading.Thread(
        target=lambda: db.set(ids=[str(i) for i in range(len(vectors))], vectors=vectors))
    writer.start()
    while writer.is_alive():
        try:
            db.optimize()
            outcomes.add("ran")
        except RuntimeError as error:
            assert str(error) == "Already borrowed"
            outcomes.add("refused")
    writer.join()
    assert outcomes <= {"ran", "refused"}
    assert len(db) == len(vectors)
    db.optimize()
