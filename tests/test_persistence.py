import os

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
    assert len(db) == 0 and list(iterator) == []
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


def test_existing_plain_file_gives_an_in_memory_database(tmp_path):
    path = tmp_path / "plain.txt"
    path.write_text("hello")
    db = ruvonex.open(str(path), dimensions=2)
    db.set("a", [1, 0])
    assert db.stats()["path"] == str(path)
    assert db.info()["is_persistent"] is False
    db.flush()
    assert sorted(os.listdir(tmp_path)) == ["plain.txt"]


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


def test_quantization_on_a_directory_path(tmp_path):
    directory = tmp_path / "dir"
    directory.mkdir()
    db = ruvonex.open(str(directory), dimensions=2, quantization=True)
    db.set("a", [1, 0])
    db.close()
    # A database found beside the path keeps its settings; quantization is ignored.
    assert ruvonex.open(str(directory), dimensions=2, quantization=True).get("a") is not None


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
    assert len(db) == 0 and db.dimensions == 3
    db.set("b", [1, 0, 0])
    assert len(db) == 1
