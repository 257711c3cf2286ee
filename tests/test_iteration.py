import pytest

import ruvonex


def test_empty_database(db):
    assert len(db) == 0 and not db
    assert list(db.ids()) == [] and list(db) == [] and db.items() == []


def test_membership(filled):
    assert "a" in filled and "zz" not in filled
    filled.delete("a")
    assert "a" not in filled
    with pytest.raises(TypeError):
        5 in filled


def test_deleting_the_next_id_skips_it(filled):
    seen = []
    for id in filled.ids():
        seen.append(id)
        if id == "a":
            filled.delete("b")
    assert seen == ["a", "c", "d"]


def test_new_ids_are_not_yielded(filled):
    seen = [id for id in filled.ids() if filled.set(id + "2", [1, 1, 1]) or True]
    assert seen == ["a", "b", "c", "d"]
    assert len(filled) == 8


def test_updates_made_during_the_loop_are_seen(filled):
    seen = {}
    for item in filled:
        if item["id"] == "a":
            filled.update("c", metadata={"new": True})
        seen[item["id"]] = item["metadata"]
    assert seen["c"] == {"new": True}
    assert set(next(iter(filled))) == {"id", "vector", "metadata"}


def test_items_and_iteration_show_metadata_differently(db):
    db.set("a", [1, 0, 0])
    db.set_sparse("s", {1: 1.0})
    assert [item["metadata"] for item in db.items()] == [{}, {}]


def test_replaced_id_moves_to_the_end(filled):
    filled.set("a", [1, 0, 0])
    assert list(filled.ids()) == ["b", "c", "d", "a"]
    assert [item["id"] for item in filled.items()] == ["b", "c", "d", "a"]


def test_iterators_keep_the_store_alive(filled):
    iterator = filled.ids()
    assert type(iterator) is ruvonex.VectorDatabaseIdIterator
    assert iter(iterator) is iterator
    item_iterator = iter(filled)
    assert type(item_iterator).__name__ == "VectorDatabaseIterator"
    del filled
    assert list(iterator) == ["a", "b", "c", "d"]
    assert next(item_iterator)["id"] == "a"
    with pytest.raises(StopIteration):
        next(iterator)


def test_iteration_during_concurrent_writes():
    import threading

    db = ruvonex.open(":memory:", dimensions=2)
    db.set(ids=[str(i) for i in range(200)], vectors=[[float(i), 1.0] for i in range(200)])
    stop = threading.Event()

    def writer():
        i = 0
        while not stop.is_set():
            db.delete(str(i % 200))
            db.set(ids=[str(i % 200)], vectors=[[1.0, 2.0]])
            i += 1

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(5):
            for item in db:
                assert len(item["vector"]) == 2
            db.items()
            db.get_batch([str(i) for i in range(20)])
            db.search([1.0, 1.0], k=5)
    finally:
        stop.set()
        thread.join()
