import json
import os
import subprocess
import sys

import pytest

import ruvonex


def test_reopen_after_close(tmp_path):
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=3)
    assert db.info()["is_persistent"] is True
    db.set("a", [1, 0, 0], {"x": 1})
    db.set(ids=["b", "c"], vectors=[[0, 1, 0], [0, 0, 1]])
    iterator = db.ids()
    db.close()
    with pytest.raises(ValueError, match="Database is closed"):
        next(iterator)
    db.close()  # a second close succeeds too
    assert os.path.exists(path + ".ruvo")

    again = ruvonex.open(path, dimensions=99)
    assert again.dimensions == 3
    assert again.get("a") == {"id": "a", "vector": [1.0, 0.0, 0.0], "metadata": {"x": 1}}
    assert sorted(again.ids()) == ["a", "b", "c"]
    assert again.search([0, 1, 0], k=1)[0]["id"] == "b"


def test_batch_inserts_become_durable_at_the_end_of_a_with_block(tmp_path):
    path = str(tmp_path / "db")
    with ruvonex.open(path, dimensions=2) as db:
        db.set(ids=["a", "b"], vectors=[[1, 0], [0, 1]])
    db.close()
    assert len(ruvonex.open(path)) == 2


def test_second_open_of_a_database_is_refused(tmp_path):
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=2)
    with pytest.raises(RuntimeError, match="locked"):
        ruvonex.open(path, dimensions=2)
    db.close()
    ruvonex.open(path, dimensions=2)


def test_ruvo_suffix_names_the_main_file(tmp_path):
    path = str(tmp_path / "data.ruvo")
    ruvonex.open(path, dimensions=2).close()
    assert os.path.exists(path) and not os.path.exists(path + ".ruvo")


def test_default_dimension_of_a_new_database(tmp_path):
    path = str(tmp_path / "db")
    db = ruvonex.open(path)
    assert db.dimensions == 128


def test_existing_file_that_is_no_database_is_refused(tmp_path):
    path = tmp_path / "plain.txt"
    path.write_text("hello")
    with pytest.raises(ValueError) as raised:
        ruvonex.open(str(path), dimensions=2)
    assert str(raised.value) == (
        f"Path exists and is not a database: '{path}' (no main file '{path}.ruvo' beside it)")
    assert sorted(os.listdir(tmp_path)) == ["plain.txt"]
    assert path.read_text() == "hello"


def test_upper_case_memory_is_a_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = ruvonex.open(":MEMORY:", dimensions=2)
    assert db.info()["is_persistent"] is True


def test_reopening_ignores_tuning_arguments_but_checks_them(tmp_path):
    path = str(tmp_path / "db")
    ruvonex.open(path, dimensions=2, m=8).close()
    with pytest.raises(ValueError, match="m must be between 4 and 64, got 3"):
        ruvonex.open(path, m=3)
    assert ruvonex.open(path, m=32).info()["hnsw_m"] == 8


def test_config_hnsw_fills_missing_arguments(tmp_path):
    db = ruvonex.open(str(tmp_path / "a"), dimensions=2, config={"hnsw": {"m": 8}})
    assert db.info()["hnsw_m"] == 8
    db = ruvonex.open(str(tmp_path / "b"), dimensions=2, m=32, config={"hnsw": {"m": 8}})
    assert db.info()["hnsw_m"] == 32
    with pytest.raises(ValueError) as raised:
        ruvonex.open(str(tmp_path / "c"), dimensions=2, config={"hnsw": 5})
    assert str(raised.value) == "'hnsw' must be a dict"


def test_new_database_in_a_directory_keeps_its_options(tmp_path):
    directory = tmp_path / "dir"
    directory.mkdir()
    db = ruvonex.open(str(directory), dimensions=2, quantization=True, m=8, ef_search=33)
    db.set("a", [1, 0])
    db.close()
    db = ruvonex.open(str(directory), dimensions=2)
    assert db.get("a") is not None
    info = db.info()
    assert (info["hnsw_m"], info["hnsw_ef_search"], info["quantization"]) == (8, 33, True)


def _run_and_kill(code, tmp_path):
    """Runs code in a child interpreter that leaves with os._exit: nothing is
    flushed or closed, as after a crash."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code + "\nimport os; os._exit(0)\n"],
                   check=True, env=env, cwd=tmp_path)


def test_new_database_settings_survive_a_crash_before_the_first_flush(tmp_path):
    path = str(tmp_path / "db")
    _run_and_kill(f"import ruvonex\n"
                  f"db = ruvonex.open({path!r}, dimensions=3, metric='cosine', m=8)\n"
                  f"db.set('a', [1, 0, 0])", tmp_path)
    db = ruvonex.open(path)
    assert db.get("a")["vector"] == [1.0, 0.0, 0.0]
    info = db.info()
    assert (info["metric"], info["hnsw_m"]) == ("Cosine", 8)


def test_new_on_disk_multi_vector_database(tmp_path):
    def one_hot(i):
        return [1.0 if j == i else 0.0 for j in range(16)]

    path = str(tmp_path / "multi")
    with ruvonex.open(path, dimensions=16, multi_vector={"repetitions": 4}) as db:
        assert db.is_multi_vector and db.info()["is_persistent"]
        db.set([{"id": "m1", "vectors": [one_hot(0), one_hot(1)], "metadata": {"k": 1}},
                {"id": "m2", "vectors": [one_hot(2)]}])
    db.close()
    db = ruvonex.open(path)
    assert db.is_multi_vector
    assert db.search([one_hot(2)], k=1)[0]["id"] == "m2"
    assert db.get("m1")["metadata"] == {"k": 1}
    db.close()

    crashed = str(tmp_path / "crashed")
    _run_and_kill(f"import ruvonex\nruvonex.open({crashed!r}, dimensions=16, multi_vector=True)",
                  tmp_path)
    assert ruvonex.open(crashed).is_multi_vector


def test_multi_vector_on_a_single_vector_database_is_refused(tmp_path):
    path = str(tmp_path / "db")
    ruvonex.open(path, dimensions=16).close()
    with pytest.raises(ValueError) as raised:
        ruvonex.open(path, dimensions=16, multi_vector=True)
    assert str(raised.value) == "Cannot open existing single-vector database with multi_vector=True"
    ruvonex.open(path)  # the refused open released the database


def test_collections(tmp_path):
    db = ruvonex.open(str(tmp_path / "db"), dimensions=3)
    assert db.collections() == []
    users = db.collection("users")
    assert db.collection("users") is users
    assert users.dimensions == 3 and users.stats()["path"] == str(tmp_path / "db" / "collections" / "users")
    users.set("a", [1, 0, 0])
    db.set("a", [0, 1, 0])
    assert users.get("a")["vector"] == [1.0, 0.0, 0.0]
    db.collection("ünï_2")
    (tmp_path / "db" / "collections" / "notes.txt").write_text("x")
    (tmp_path / "db" / "collections" / "dir.ruvo").mkdir()
    assert db.collections() == ["users", "ünï_2"]

    users.flush()
    del users
    db.delete_collection("users")
    assert db.collections() == ["ünï_2"]
    assert len(db.collection("users")) == 0
    with pytest.raises(ValueError) as raised:
        db.delete_collection("nothing")
    assert str(raised.value) == "Collection 'nothing' not found"


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "Collection name cannot be empty"),
        ("a-b", "Collection name must contain only alphanumeric characters and underscores"),
        ("..", "Collection name must contain only alphanumeric characters and underscores"),
        ("../escape", "Collection name must contain only alphanumeric characters and underscores"),
        ("a/b", "Collection name must contain only alphanumeric characters and underscores"),
        ("/abs", "Collection name must contain only alphanumeric characters and underscores"),
        ("a\0b", "Collection name must contain only alphanumeric characters and underscores"),
    ],
)
def test_collection_names_never_leave_their_directory(tmp_path, name, message):
    db = ruvonex.open(str(tmp_path / "db"), dimensions=3)
    for call in (db.collection, db.delete_collection):
        with pytest.raises(ValueError) as raised:
            call(name)
        assert str(raised.value) == message
    assert not (tmp_path / "db" / "collections").exists()
    assert not (tmp_path / "escape.ruvo").exists()
    assert not os.path.exists("/abs.ruvo")


def test_collections_need_a_persistent_database(db):
    with pytest.raises(ValueError, match="Collections require persistent storage"):
        db.collection("users")
    with pytest.raises(ValueError, match="Collections require persistent storage"):
        db.delete_collection("")
    assert db.collections() == []


def test_flush_and_close_of_an_in_memory_database(db):
    db.set("a", [1, 0, 0])
    db.flush()
    assert len(db) == 1
    db.close()
    assert db.dimensions == 3
    with pytest.raises(ValueError, match="Database is closed"):
        db.set("b", [1, 0, 0])


def saved_segment_ids(path):
    with open(os.path.join(path + ".segments", "manifest.json")) as f:
        return set(json.load(f)["segment_ids"])


def test_an_engine_made_by_a_single_insert_numbers_its_segments_past_the_saved_ones(tmp_path):
    # A segment the new engine freezes before its first flush must not take
    # the name of a file the saved manifest lists: the flush would write
    # over that file before the new manifest names the new segments. (A new
    # database beside an old segments folder is refused at open.)
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=2)
    for b in range(3):
        db.set(ids=["o%d_%d" % (b, i) for i in range(20)], vectors=[[b, i] for i in range(20)])
    db.flush()
    saved = saved_segment_ids(path)
    assert saved
    # Deleting every record compacts the store to nothing at the flush.
    db.delete(list(db.ids()))
    db.flush()
    assert len(db) == 0 and saved_segment_ids(path) == saved
    db.set("first", [5.0, 5.0])
    db.set(ids=["n%d" % i for i in range(20)], vectors=[[i, 1.0] for i in range(20)])
    db.flush()
    assert not saved_segment_ids(path) & saved
    db.close()
    again = ruvonex.open(path)
    assert len(again) == 21
    assert again.search([3.0, 1.0], k=1)[0]["id"] == "n3"


def test_close_while_merges_run_keeps_every_record_and_search_result(tmp_path):
    # Each flush below freezes a small segment beside the large one, which
    # starts a background merge of all the vectors, and commits one more
    # text segment, which in time starts a merge of those; the close right
    # after cancels whatever of them still runs.
    import numpy as np

    path = str(tmp_path / "db")
    dims = 8
    vectors = np.random.default_rng(3).random((2060, dims), dtype=np.float32)
    words = ["river", "horse", "city", "fruit", "bird", "stone", "cloud"]

    def text(i):
        return f"{words[i % 7]} {words[(i // 7) % 7]} word{i}"

    def item(i):
        return {"id": f"r{i}", "vector": vectors[i].tolist(), "text": text(i), "metadata": {"n": i}}

    db = ruvonex.open(path, dimensions=dims)
    db.set([item(i) for i in range(2000)])
    db.flush()
    written = 2000
    queries = [vectors[i].tolist() for i in (0, 777, 1999)]

    def snapshot(db):
        hits = [[(h["id"], h["distance"]) for h in db.search(q, k=10, ef=4000)] for q in queries]
        # Every record that matches, so that ties cannot reorder the list.
        texts = {h["id"]: h["score"] for h in db.search_text("horse river", k=2100)}
        return hits, texts

    for _ in range(3):
        for _ in range(20):
            db.set([item(written)])
            written += 1
            db.flush()
        hits, texts = snapshot(db)
        db.close()

        db = ruvonex.open(path)
        assert len(db) == written
        for i in range(written):
            record = db.get(f"r{i}")
            assert record["vector"] == pytest.approx(vectors[i].tolist())
            # The text is kept with the metadata.
            assert record["metadata"] == {"n": i, "text": text(i)}
        again_hits, again_texts = snapshot(db)
        assert [[h[0] for h in q] for q in again_hits] == [[h[0] for h in q] for q in hits]
        assert again_texts.keys() == texts.keys()
        for key, score in texts.items():
            assert again_texts[key] == pytest.approx(score, rel=1e-5)
    db.close()
