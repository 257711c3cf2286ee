"""A database on a file system that fills up: the failing call raises, and
everything acknowledged before it survives a reopen.

Needs root to mount a small tmpfs; skipped otherwise."""
import os
import subprocess
import sys
import textwrap

import pytest

import ruvonex

WRITER = textwrap.dedent("""
    import sys
    import ruvonex

    path, mode, d = sys.argv[1], sys.argv[2], int(sys.argv[3])
    db = ruvonex.open(path, dimensions=d)
    padding = "x" * (512 if d < 1024 else 1)
    i = 0
    try:
        while True:
            if mode == "single":
                db.set(f"r{i}", [float(i)] * d, {"pad": padding})
                print(f"r{i}", flush=True)
                i += 1
            else:
                ids = [f"b{i + j}" for j in range(200)]
                db.set(ids=ids, vectors=[[float(i + j)] * d for j in range(200)],
                       metadatas=[{"pad": padding}] * 200)
                db.flush()
                print(*ids, sep="\\n", flush=True)
                i += 200
    except Exception as error:
        print("ERROR", type(error).__name__, error, file=sys.stderr, flush=True)
    try:
        db.flush()
    except Exception as error:
        print("ERROR", type(error).__name__, error, file=sys.stderr, flush=True)
""")


def fill_up(path):
    with open(path, "wb", buffering=0) as filler:
        try:
            while filler.write(b"\0" * 4096):
                pass
        except OSError:
            pass


def mounted_disk(tmp_path, size):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", str(mount_point)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


@pytest.fixture
def small_disk(tmp_path):
    yield from mounted_disk(tmp_path, "2m")


@pytest.fixture
def disk(tmp_path):
    yield from mounted_disk(tmp_path, "16m")


# Wide vectors fill the disk while the vector file is written through its
# mapping; padded metadata fills it in the log and the main file.
@pytest.mark.parametrize("mode,dimensions", [("single", 64), ("batch", 64), ("batch", 1024)])
def test_a_full_disk_fails_the_write_and_loses_nothing_acknowledged(small_disk, mode,
                                                                     dimensions):
    path = str(small_disk / "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", WRITER, path, mode, str(dimensions)], capture_output=True,
                           text=True, env=env, timeout=120)
    # The child ran out of space and said so; it was not killed by a signal.
    assert child.returncode == 0, child.stderr
    assert "No space left on device" in child.stderr
    acknowledged = child.stdout.split()
    assert acknowledged

    db = ruvonex.open(path)
    for record_id in acknowledged:
        record = db.get(record_id)
        assert record is not None, record_id
        assert record["vector"][0] == float(record_id[1:])
    assert db.search([1.0] * dimensions, k=1)
    # A batch, which only a flush writes, gives the release's flush work to
    # do (a store its files already hold is not written again). With the
    # disk filled to the last byte (the failed write may have freed a
    # little), that flush fails, and says so.
    db.set(ids=["extra"], vectors=[[1.0] * dimensions])
    fill_up(small_disk / "filler")
    with pytest.warns(RuntimeWarning, match="No space left on device"):
        del db


# A write refused for want of space changes nothing, also once space is
# found again and the database is closed, and also when the process stops
# short (the log is all the files hold of it then); a write whose log
# record is durable returns even when the log-size checkpoint behind it
# fails. The writer fills the disk (keeping a reserve) and writes until a
# call raises, or a few hundred times (each write past a failed checkpoint
# tries it again); then it frees the reserve, and closes the database or
# exits without closing it.
FAILED_WRITE = textwrap.dedent("""
    import os
    import sys
    import ruvonex

    path, form, prefill, ending = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    folder = os.path.dirname(path)
    db = ruvonex.open(path, dimensions=4)
    db.set(ids=[f"u{i}" for i in range(UPDATED)], vectors=[[1.0, 0.0, 0.0, float(i)] for i in range(UPDATED)])
    db.enable_text_search()
    db.flush()
    for i in range(prefill):
        db.set(f"p{i}", [0.0, 1.0, 0.0, float(i)])
    with open(os.path.join(folder, "reserve"), "wb") as reserve:
        reserve.write(b"r" * (6 << 20))
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        try:
            while filler.write(b"\\0" * 4096):
                pass
        except OSError:
            pass
    i = 0
    try:
        while i < 300:
            if form == "set":
                db.set(f"s{i}", [float(i), 0.0, 0.0, 1.0])
            elif form == "set with text":
                db.set([{"id": f"t{i}", "vector": [float(i), 0.0, 1.0, 0.0], "text": f"word{i}"}])
            else:
                db.update(f"u{i % UPDATED}", metadata={"v": i})
            print(i, flush=True)
            i += 1
    except Exception as error:
        print("FAILED", i, flush=True)
        print("ERROR", type(error).__name__, error, file=sys.stderr, flush=True)
    os.remove(os.path.join(folder, "reserve"))
    if ending == "exit":
        os._exit(0)
    try:
        db.close()
    except Exception as error:
        print("ERROR at close", type(error).__name__, error, file=sys.stderr, flush=True)
""").replace("UPDATED", "5000")


@pytest.mark.parametrize("ending", ["close", "exit"])
@pytest.mark.parametrize("prefill", [0, 9_999], ids=["empty log", "log one short of its checkpoint"])
@pytest.mark.parametrize("form", ["set", "set with text", "update metadata"])
def test_a_write_that_raises_for_a_full_disk_is_not_kept(disk, form, prefill, ending):
    path = str(disk / "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", FAILED_WRITE, path, form, str(prefill), ending],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.split("\n")
    failed = [int(line.split()[1]) for line in lines if line.startswith("FAILED")]
    acknowledged = [int(line) for line in lines if line and not line.startswith("FAILED")]
    if prefill == 0:
        # The log has no room to grow into: the first write fails.
        assert failed == [0], child.stdout[-200:]
    if failed:
        assert "No space left on device" in child.stderr, child.stderr
    assert acknowledged == list(range(failed[0] if failed else 300))

    db = ruvonex.open(path)
    if form == "set":
        for i in acknowledged:
            assert db.get(f"s{i}")["vector"] == [float(i), 0.0, 0.0, 1.0], i
        for i in failed:
            assert db.get(f"s{i}") is None
    elif form == "set with text":
        for i in acknowledged:
            assert db.get(f"t{i}") is not None, i
        for i in failed:
            assert db.get(f"t{i}") is None
            assert db.search_text(f"word{i}", 1) == []
        if acknowledged:
            assert db.search_text(f"word{acknowledged[-1]}", 1)[0]["id"] == f"t{acknowledged[-1]}"
    else:
        last = {}
        for i in acknowledged:
            last[i % 5000] = i
        for u in {i % 5000 for i in acknowledged + failed}:
            expected = {"v": last[u]} if u in last else {}
            assert db.get(f"u{u}")["metadata"] == expected, u
    db.close()


# A batch insert writes no log record: the texts it gives its records'
# documents are queued for the next commit only. A flush whose text commit
# fails for want of space loses that queue; once space is found again, the
# next flush queues those texts again from the records, beside the logged
# ones the log gives back, and every record is found by its text, also
# after a reopen.
def test_texts_of_a_batch_survive_a_text_commit_that_fails_for_space(disk):
    path = str(disk / "db")
    db = ruvonex.open(path, dimensions=4)
    db.enable_text_search()
    db.set(ids=["old"], vectors=[[1.0, 0.0, 0.0, 0.0]], metadatas=[{"text": "flushed"}])
    db.flush()
    db.set([{"id": "logged", "vector": [0.0, 1.0, 0.0, 0.0], "text": "logged words"}])
    ids = [f"b{i}" for i in range(200)]
    db.set(ids=ids, vectors=[[0.0, 0.0, 1.0, float(i)] for i in range(200)],
           metadatas=[{"text": f"batch word{i}"} for i in range(200)])
    fill_up(disk / "filler")
    with pytest.raises(RuntimeError, match="No space left on device"):
        db.flush()
    os.remove(disk / "filler")
    db.flush()

    def check(db):
        assert [hit["id"] for hit in db.search_text("flushed", 5)] == ["old"]
        assert [hit["id"] for hit in db.search_text("logged", 5)] == ["logged"]
        for i in (0, 77, 199):
            assert [hit["id"] for hit in db.search_text(f"word{i}", 5)] == [f"b{i}"], i
        assert len(db.search_text("batch", 500)) == 200

    check(db)
    db.close()
    check(ruvonex.open(path))
