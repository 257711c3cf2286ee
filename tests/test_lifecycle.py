import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import pytest

import ruvonex

# One call of every method and protocol of a database, with arguments that
# would be valid on an open database of dimension 3.
CALLS = {
    "__bool__": lambda db: bool(db),
    "__contains__": lambda db: "a" in db,
    "__enter__": lambda db: db.__enter__(),
    "__iter__": lambda db: iter(db),
    "__len__": lambda db: len(db),
    "_debug_search_timing": lambda db: db._debug_search_timing([1, 0, 0], 1, n_iterations=1),
    "add_edge": lambda db: db.add_edge("a", "b", "t"),
    "add_edges": lambda db: db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t"}]),
    "collection": lambda db: db.collection("c"),
    "collections": lambda db: db.collections(),
    "compact": lambda db: db.compact(),
    "count": lambda db: db.count(),
    "delete": lambda db: db.delete("a"),
    "delete_by_filter": lambda db: db.delete_by_filter({"x": 1}),
    "delete_collection": lambda db: db.delete_collection("c"),
    "edge_count": lambda db: db.edge_count(),
    "edge_types": lambda db: db.edge_types(),
    "enable_sparse": lambda db: db.enable_sparse(),
    "enable_text_search": lambda db: db.enable_text_search(),
    "exists": lambda db: db.exists("a"),
    "expand": lambda db: db.expand(["a"]),
    "flush": lambda db: db.flush(),
    "get": lambda db: db.get("a"),
    "get_batch": lambda db: db.get_batch(["a"]),
    "get_edge": lambda db: db.get_edge("a", "b", "t"),
    "get_edges": lambda db: db.get_edges("a"),
    "has_path": lambda db: db.has_path("a", "b"),
    "has_sparse": lambda db: db.has_sparse(),
    "has_text_search": lambda db: db.has_text_search(),
    "hybrid_sparse_search": lambda db: db.hybrid_sparse_search([1, 0, 0], {1: 1.0}),
    "ids": lambda db: db.ids(),
    "info": lambda db: db.info(),
    "is_empty": lambda db: db.is_empty(),
    "items": lambda db: db.items(),
    "merge_from": lambda db: db.merge_from(ruvonex.open(":memory:", dimensions=3)),
    "neighbors": lambda db: db.neighbors("a"),
    "node_degree": lambda db: db.node_degree("a"),
    "node_ids": lambda db: db.node_ids(),
    "optimize": lambda db: db.optimize(),
    "remove_edge": lambda db: db.remove_edge("a", "b", "t"),
    "search": lambda db: db.search([1, 0, 0], 1),
    "search_batch": lambda db: db.search_batch([[1, 0, 0]], 1),
    "search_hybrid": lambda db: db.search_hybrid([1, 0, 0], "a"),
    "search_text": lambda db: db.search_text("a", 1),
    "set": lambda db: db.set("z", [1, 0, 0]),
    "set_hybrid_sparse": lambda db: db.set_hybrid_sparse("z", [1, 0, 0], {1: 1.0}),
    "set_sparse": lambda db: db.set_sparse("z", {1: 1.0}),
    "shortest_path": lambda db: db.shortest_path("a", "b"),
    "sparse_search": lambda db: db.sparse_search({1: 1.0}),
    "stats": lambda db: db.stats(),
    "subgraph": lambda db: db.subgraph("a"),
    "traverse": lambda db: db.traverse("a"),
    "traverse_edges": lambda db: db.traverse_edges("a"),
    "update": lambda db: db.update("a", [0, 1, 0]),
    "ef_search (read)": lambda db: db.ef_search,
    "ef_search (write)": lambda db: setattr(db, "ef_search", 10),
}
# Callable after close(); the plain fields of the object stay readable.
STILL_ALLOWED = {"close", "__exit__", "dimensions", "embedding_fn", "is_multi_vector"}


def test_the_table_covers_every_method():
    protocols = {"__bool__", "__contains__", "__enter__", "__exit__", "__iter__", "__len__"}
    members = {name for name in dir(ruvonex.VectorDatabase)
               if not name.startswith("__") or name in protocols}
    covered = {name.split(" ")[0] for name in CALLS} | STILL_ALLOWED
    assert members == covered


@pytest.mark.parametrize("where", ["memory", "disk"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_every_method_of_a_closed_database_raises(tmp_path, where, call):
    path = ":memory:" if where == "memory" else str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=3)
    db.set("a", [1, 0, 0], {"x": 1})
    db.close()
    with pytest.raises(ValueError, match="^Database is closed$"):
        CALLS[call](db)
    db.close()
    assert db.dimensions == 3 and db.is_multi_vector is False and db.embedding_fn is None
    assert db.__exit__(None, None, None) is False


def test_a_write_after_close_reaches_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=3)
    db.set("a", [1, 0, 0])
    db.close()
    with pytest.raises(ValueError, match="Database is closed"):
        db.set("b", [0, 1, 0])
    with pytest.raises(ValueError, match="Database is closed"):
        db.set([{"id": "c", "vector": [0, 0, 1]}])
    again = ruvonex.open(path)
    assert sorted(again.ids()) == ["a"]


def test_a_database_closed_inside_a_with_block_leaves_it_quietly(tmp_path):
    with ruvonex.open(str(tmp_path / "db"), dimensions=3) as db:
        db.set("a", [1, 0, 0])
        db.close()
    assert ruvonex.open(str(tmp_path / "db")).get("a") is not None


def test_another_database_closed_is_refused_as_merge_source():
    db = ruvonex.open(":memory:", dimensions=3)
    other = ruvonex.open(":memory:", dimensions=3)
    other.close()
    with pytest.raises(ValueError, match="Database is closed"):
        db.merge_from(other)


def test_a_deleted_collection_stays_deleted(tmp_path):
    parent = ruvonex.open(str(tmp_path / "db"), dimensions=3)
    users = parent.collection("users")
    users.set([{"id": "a", "vector": [1, 0, 0]}])
    parent.delete_collection("users")
    for write in (lambda: users.set("b", [0, 1, 0]), lambda: users.set([{"id": "c", "vector": [0, 0, 1]}]),
                  users.flush, lambda: users.search([1, 0, 0], 1)):
        with pytest.raises(ValueError, match="^Collection 'users' has been deleted$"):
            write()
    users.close()
    del users
    assert parent.collections() == []
    assert sorted(os.listdir(tmp_path / "db" / "collections")) == []
    fresh = parent.collection("users")
    assert len(fresh) == 0


def test_open_takes_a_path_like_object(tmp_path):
    db = ruvonex.open(tmp_path / "db", dimensions=3)
    db.set("a", [1, 0, 0])
    db.close()
    assert os.path.exists(tmp_path / "db.ruvo")

    class Custom:
        def __fspath__(self):
            return str(tmp_path / "db")

    again = ruvonex.open(Custom())
    assert again.get("a") is not None
    assert again.stats()["path"] == str(tmp_path / "db")
    assert isinstance(again.collection("c"), ruvonex.VectorDatabase)


@pytest.mark.parametrize("path,message", [
    (b"/tmp/x", "argument 'path': expected str or os.PathLike, got bytes"),
    (3, "argument 'path': expected str or os.PathLike, got int"),
    (pathlib.PurePosixPath, "argument 'path': expected str or os.PathLike, got type"),
])
def test_open_refuses_other_paths(path, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        ruvonex.open(path)


def test_a_database_flushes_when_it_is_freed(tmp_path):
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=3)
    db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]])
    del db
    assert sorted(ruvonex.open(path).ids()) == ["a", "b"]


def test_a_database_in_a_reference_cycle_flushes_when_it_is_collected(tmp_path):
    import gc

    path = str(tmp_path / "db")

    def holder():
        db = ruvonex.open(path, dimensions=3, embedding_fn=lambda texts: None)
        db.set(ids=["a"], vectors=[[1, 0, 0]])
        cycle = [db]
        cycle.append(cycle)
        db_holder = {"db": db, "cycle": cycle}
        db_holder["self"] = db_holder

    holder()
    gc.collect()
    assert sorted(ruvonex.open(path).ids()) == ["a"]


def orphaned_database(tmp_path):
    """An open database with unflushed records whose directory became a file."""
    path = tmp_path / "gone" / "db"
    path.parent.mkdir()
    db = ruvonex.open(str(path), dimensions=3)
    db.set(ids=["a"], vectors=[[1, 0, 0]])
    shutil.rmtree(path.parent)
    path.parent.write_text("")
    return db


def test_a_failed_flush_at_release_warns(tmp_path):
    orphaned = orphaned_database(tmp_path)
    with pytest.warns(RuntimeWarning, match="flushing the database '.*db' that was left open failed"):
        del orphaned


def test_a_warning_turned_into_an_error_at_release_is_reported_not_raised(tmp_path):
    orphaned = orphaned_database(tmp_path)
    reports = []
    old_hook = sys.unraisablehook
    # Keeping only the exception: the hook's argument holds the object.
    sys.unraisablehook = lambda report: reports.append(report.exc_value)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            del orphaned
    finally:
        sys.unraisablehook = old_hook
    assert len(reports) == 1 and isinstance(reports[0], RuntimeWarning)


SCRIPT_WITHOUT_CLOSE = """
import sys, ruvonex
db = ruvonex.open(sys.argv[1], dimensions=3)
db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]])
users = db.collection("users")
users.set(ids=["u"], vectors=[[0, 0, 1]])
keep = [db, users]
keep.append(keep)
"""


def test_an_interpreter_that_exits_without_close_flushes(tmp_path):
    path = str(tmp_path / "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", SCRIPT_WITHOUT_CLOSE, path], capture_output=True,
                           text=True, env=env, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    db = ruvonex.open(path)
    assert sorted(db.ids()) == ["a", "b"]
    assert db.collection("users").get("u") is not None


def test_closing_an_unchanged_database_writes_nothing(tmp_path):
    path = str(tmp_path / "db")
    db = ruvonex.open(path, dimensions=3)
    db.set(ids=["a", "b"], vectors=[[1, 0, 0], [0, 1, 0]], metadatas=[{"n": 1}, {"n": 2}])
    db.close()
    main = pathlib.Path(path + ".ruvo")
    written = (main.stat().st_mtime_ns, main.read_bytes())

    db = ruvonex.open(path)
    assert [hit["id"] for hit in db.search([1, 0, 0], k=1, filter={"n": {"$gte": 1}})] == ["a"]
    db.close()
    assert (main.stat().st_mtime_ns, main.read_bytes()) == written

    db = ruvonex.open(path)
    db.ef_search = 77
    db.set("c", [0, 0, 1])
    db.close()
    db = ruvonex.open(path)
    assert db.ef_search == 77 and "c" in db
    db.close()


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # a thread that ended meanwhile
    return names


def mapped_paths():
    with open("/proc/self/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def test_close_ends_the_move_of_segment_pages_and_lets_the_files_go(tmp_path):
    # A reopened segment's node block (here some 10 MB) is moved into huge
    # pages on a thread of its own, a moment after the open; closing the
    # database at once ends that thread and unmaps the segment file.
    path = str(tmp_path / "db")
    numpy = pytest.importorskip("numpy")
    vectors = numpy.random.default_rng(7).standard_normal((5000, 512), dtype=numpy.float32)
    with ruvonex.open(path, dimensions=512, m=4, ef_construction=8) as db:
        db.set(ids=["r%d" % i for i in range(len(vectors))], vectors=vectors)
    db.close()
    segments = os.path.realpath(path + ".segments")
    db = ruvonex.open(path)
    assert any(p.startswith(segments) for p in mapped_paths())
    db.close()
    assert "ruvonex-pages" not in thread_names()
    assert not any(p.startswith(segments) for p in mapped_paths())


def remove_database_files(path):
    for name in os.listdir(os.path.dirname(path)):
        if name.startswith(os.path.basename(path)):
            entry = os.path.join(os.path.dirname(path), name)
            shutil.rmtree(entry) if os.path.isdir(entry) else os.remove(entry)


# The files of the folder outside the text index, and the index's commit
# point. (Its writer threads add and remove other files inside it as they
# go, even while the folder is read.)
def folder_contents(folder):
    text_index = os.path.join("db", "text_index")
    contents = {}
    for root, _, names in os.walk(folder):
        for name in names:
            relative = os.path.relpath(os.path.join(root, name), folder)
            if relative.startswith(text_index) and relative != os.path.join(text_index, "meta.json"):
                continue
            with open(os.path.join(root, name), "rb") as f:
                contents[relative] = f.read()
    return contents


REPLACED = r"^Database file was removed or replaced while the database was open \(.*db\.ruvo\)$"


# A database whose files are removed while it is open, and a new one made
# at the same path: the old one's flush, close and text commit raise and
# write nothing, so the new one's files stay as they were and it reopens
# with every record it acknowledged. The old one's close lets it go all the
# same.
@pytest.mark.parametrize("steps", [["flush"], ["close"], ["search_text", "flush", "close"]])
def test_a_database_whose_files_were_replaced_writes_nothing_over_the_new_ones(tmp_path, steps):
    path = str(tmp_path / "db")
    old = ruvonex.open(path, dimensions=4)
    old.enable_text_search()
    old.set(ids=[f"a{i}" for i in range(300)], vectors=[[1, 0, 0, float(i)] for i in range(300)])
    old.set([{"id": "a_text", "vector": [1, 0, 1, 0], "text": "alpha"}])
    old.flush()
    old.set("a_unflushed", [1, 1, 1, 1])
    remove_database_files(path)

    new = ruvonex.open(path, dimensions=4)
    new.enable_text_search()
    new.set(ids=[f"b{i}" for i in range(300)], vectors=[[0, 1, 0, float(i)] for i in range(300)])
    new.set([{"id": "b_text", "vector": [0, 0, 1, 0], "text": "beta"}])
    new.flush()
    old.set(ids=[f"c{i}" for i in range(300)], vectors=[[0, 0, 1, float(i)] for i in range(300)])
    old.set([{"id": "c_text", "vector": [0, 1, 1, 0], "text": "gamma"}])
    written = folder_contents(tmp_path)

    for step in steps:
        with pytest.raises(RuntimeError, match=REPLACED):
            getattr(old, step)(*(["gamma", 1] if step == "search_text" else []))
    # The old index's writer threads write the documents they are given into
    # the folder as they go, files the new index's commit point does not
    # name: what counts is everything else.
    assert folder_contents(tmp_path) == written
    if "close" in steps:
        with pytest.raises(ValueError, match="Database is closed"):
            old.get("a0")
        old.close()
    else:
        # Still open, and still refusing to write.
        assert old.get("c0") is not None
        with pytest.raises(RuntimeError, match=REPLACED):
            old.flush()
        with pytest.warns(RuntimeWarning, match="removed or replaced"):
            del old

    new.set("b_late", [1, 0, 1, 0])
    new.close()
    new = ruvonex.open(path)
    assert sorted(new.ids()) == sorted([f"b{i}" for i in range(300)] + ["b_text", "b_late"])
    assert [hit["id"] for hit in new.search([0, 1, 0, 7], k=1)] == ["b7"]
    assert [hit["id"] for hit in new.search_text("beta", 5)] == ["b_text"]
    assert new.search_text("gamma", 5) == [] and new.search_text("alpha", 5) == []
