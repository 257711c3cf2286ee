"""Kills a writing Python process and checks what the database kept.

The writer is this file run as a script: it opens an on-disk database,
inserts records one by one and prints each id once `set` has returned. A
single insert is logged and synced before it returns, so every printed id
must survive a SIGKILL that comes at any later moment.
"""
import os
import random
import signal
import subprocess
import sys
import time

import ruvonex

DIM = 4


def vector_for(n):
    return [float(n), float(n % 7) - 3.0, 1.0, float(n * n % 13)]


def metadata_for(n):
    return {"n": n, "tag": "t%d" % (n % 5)}


def id_for(n):
    return "r%d" % n


def start_writer(mode, path, first):
    return subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), mode, path, str(first)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def open_after_writer_died(path):
    # A killed process's file lock goes only once the kernel has torn down
    # its memory maps, which may come a little after its exit is reported.
    for _ in range(500):
        try:
            return ruvonex.open(path)
        except RuntimeError as e:
            if "locked" not in str(e):
                raise
            time.sleep(0.01)
    return ruvonex.open(path)


def check_database(db, acknowledged, where):
    for n in acknowledged:
        got = db.get(id_for(n))
        assert got is not None, "%s: acknowledged insert %d lost" % (where, n)
        assert got["vector"] == vector_for(n), where
        assert got["metadata"] == metadata_for(n), where
    ids = list(db.ids())
    assert len(ids) == len(db), where
    for id in ids:
        n = int(id[1:])
        got = db.get(id)
        assert got["vector"] == vector_for(n), "%s: half-written %s" % (where, id)
        assert got["metadata"] == metadata_for(n), "%s: half-written %s" % (where, id)
    if ids:
        n = int(ids[len(ids) // 2][1:])
        hits = db.search(vector_for(n), k=1)
        assert hits[0]["id"] == id_for(n) and hits[0]["distance"] == 0.0, where


def test_printed_ids_survive_a_kill(tmp_path):
    # One database across every kill point, so each run also recovers what
    # the runs before it left behind.
    path = str(tmp_path / "db")
    ruvonex.open(path, dimensions=DIM).close()
    rng = random.Random(20261217)
    acknowledged = set()
    first = 0
    for point in range(40):
        wait_for = rng.randrange(0, 6)
        pause = rng.uniform(0.0, 0.01)
        writer = start_writer("--single", path, first)
        printed = []
        while len(printed) < wait_for:
            line = writer.stdout.readline()
            if not line:
                break
            printed.append(int(line))
        time.sleep(pause)
        writer.send_signal(signal.SIGKILL)
        rest, errors = writer.communicate(timeout=30)
        assert writer.returncode == -signal.SIGKILL, errors
        printed += [int(line) for line in rest.split()]
        acknowledged.update(printed)
        # The next writer starts beyond any id this one may have begun.
        first = max(printed, default=first) + 2
        db = open_after_writer_died(path)
        check_database(db, acknowledged, "kill point %d after %d ids" % (point, len(printed)))
        db.close()
    assert len(acknowledged) > 0


def test_with_block_then_exit_keeps_the_batches(tmp_path):
    path = str(tmp_path / "db")
    writer = start_writer("--batches", path, 0)
    out, errors = writer.communicate(timeout=60)
    assert writer.returncode == 0, errors
    written = [int(n) for n in out.split()]
    assert written == list(range(BATCHES * BATCH_SIZE))
    db = ruvonex.open(path)
    assert len(db) == len(written)
    check_database(db, written, "after a normal exit")


def test_with_block_then_kill_keeps_the_batches(tmp_path):
    # The end of the block is the point of durability for batch inserts,
    # which write no log record.
    path = str(tmp_path / "db")
    writer = start_writer("--batches-then-wait", path, 0)
    written = []
    for line in writer.stdout:
        if line.strip() == "flushed":
            break
        written.append(int(line))
    writer.send_signal(signal.SIGKILL)
    _, errors = writer.communicate(timeout=30)
    assert writer.returncode == -signal.SIGKILL, errors
    assert len(written) == BATCHES * BATCH_SIZE
    db = open_after_writer_died(path)
    assert len(db) == len(written)
    check_database(db, written, "after a kill past the with block")


BATCHES = 5
BATCH_SIZE = 40


def write_singles(path, first):
    db = ruvonex.open(path, dimensions=DIM)
    n = first
    while True:
        db.set(id_for(n), vector_for(n), metadata_for(n))
        print(n, flush=True)
        n += 1


def write_batches(path):
    with ruvonex.open(path, dimensions=DIM) as db:
        for b in range(BATCHES):
            ns = range(b * BATCH_SIZE, (b + 1) * BATCH_SIZE)
            db.set(
                ids=[id_for(n) for n in ns],
                vectors=[vector_for(n) for n in ns],
                metadatas=[metadata_for(n) for n in ns],
            )
            for n in ns:
                print(n)
    sys.stdout.flush()


if __name__ == "__main__":
    mode, path, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "--single":
        write_singles(path, first)
    elif mode == "--batches":
        write_batches(path)
    elif mode == "--batches-then-wait":
        write_batches(path)
        print("flushed", flush=True)
        time.sleep(60)
