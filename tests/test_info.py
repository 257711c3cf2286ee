import pytest

import ruvonex


def test_new_database(db):
    assert db.count() == 0 and db.is_empty()
    info = db.info()
    assert list(info) == ["vector_count", "deleted_count", "dimensions", "metric",
                          "frozen_segment_count", "mutable_segment_vectors", "vector_bytes",
                          "graph_bytes", "total_memory_bytes", "wal_entries", "is_persistent",
                          "hnsw_m", "hnsw_ef_construction", "hnsw_ef_search", "quantization",
                          "segment_capacity"]
    for key in ("vector_count", "deleted_count", "vector_bytes", "frozen_segment_count",
                "mutable_segment_vectors", "graph_bytes", "total_memory_bytes", "segment_capacity",
                "wal_entries"):
        assert info[key] == 0, key
    assert info["metric"] == "L2" and info["is_persistent"] is False


def test_counts_after_changes():
    db = ruvonex.open(":memory:", dimensions=4)
    db.set(ids=["a", "b", "c"], vectors=[[1, 0, 0, 0]] * 3)
    db.delete("b")
    info = db.info()
    assert (info["vector_count"], info["deleted_count"], info["vector_bytes"]) == (2, 1, 32)
    db.set("a", [0, 1, 0, 0])
    assert (db.info()["vector_count"], db.info()["deleted_count"]) == (2, 2)
    assert db.count(None) == db.count() == 2
    assert db.stats() == {"dimensions": 4, "count": 2, "path": ":memory:"}
    assert not db.is_empty()


def test_ef_search_property(db):
    db.ef_search = 0
    assert db.ef_search == 0 and db.info()["hnsw_ef_search"] == 0
    db.ef_search = 64
    assert db.ef_search == 64
    with pytest.raises(OverflowError):
        db.ef_search = -1
    with pytest.raises(TypeError, match="argument 'value'"):
        db.ef_search = "x"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del db.ef_search
    with pytest.raises(AttributeError):
        db.dimensions = 5


def test_context_manager(db):
    with db as inside:
        assert inside is db
        db.set("a", [1, 0, 0])
    with pytest.raises(ValueError, match="inside"):
        with db:
            raise ValueError("inside")
    assert db.get("a") is not None
    assert db.__exit__(None, None, None) is False


def test_compact_and_merge():
    db = ruvonex.open(":memory:", dimensions=2)
    db.set(ids=[str(i) for i in range(20)], vectors=[[float(i), 0.0] for i in range(20)])
    assert db.compact() == 0
    db.delete([str(i) for i in range(5)])
    assert db.compact() == 5 and len(db) == 15

    other = ruvonex.open(":memory:", dimensions=2)
    other.set(ids=["x", "5"], vectors=[[1, 1], [2, 2]])
    assert db.merge_from(other, key_prefix="o/") == 2
    assert db.merge_from(other) == 1  # "5" exists already
    assert "o/x" in db and "x" in db
    with pytest.raises(ValueError, match="cannot merge a database into itself"):
        db.merge_from(db)
    wider = ruvonex.open(":memory:", dimensions=3)
    wider.set("q", [1, 2, 3])
    with pytest.raises(RuntimeError, match="^Dimension mismatch: self="):
        db.merge_from(wider)
    with pytest.raises(TypeError, match="argument 'other'"):
        db.merge_from("db")

