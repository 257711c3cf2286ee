"""Kills a writing Python process and checks what the database kept.

The writers are crash_writers.py run as a script: each opens an on-disk
database, inserts records one by one and prints each id once `set` has
returned. A single insert is logged and synced before it returns, so every
printed id must survive a SIGKILL that comes at any later moment.
"""
import json
import math
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import crash_writers
import ruvonex
from crash_writers import (
    BATCH_SIZE,
    BATCHES,
    DIM,
    FILLING_WRITES,
    LIVE,
    MIXED_OPS,
    MIXED_SEED,
    WRITER_THREADS,
    id_for,
    metadata_for,
    mixed_ops,
    vector_for,
    versioned_metadata,
    versioned_vector,
)


def start_writer(mode, path, first, *more):
    return subprocess.Popen(
        [sys.executable, crash_writers.__file__, mode, path, str(first), *more],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def run_and_kill(mode, path, first, wait_for, pause):
    """Kills a writer after it printed wait_for numbers and a pause; returns
    every number it printed, its return code and its error output."""
    writer = start_writer(mode, path, first)
    printed = []
    while len(printed) < wait_for:
        line = writer.stdout.readline()
        if not line:
            break
        printed.append(int(line))
    time.sleep(pause)
    writer.send_signal(signal.SIGKILL)
    # The rest is read through the same buffered reader: communicate() would
    # read the pipe beneath it and miss the lines the reader holds already.
    rest = writer.stdout.read()
    errors = writer.stderr.read()
    writer.wait(timeout=30)
    printed += [int(line) for line in rest.split()]
    return printed, writer.returncode, errors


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
        printed, returncode, errors = run_and_kill("--single", path, first, wait_for, pause)
        assert returncode == -signal.SIGKILL, errors
        acknowledged.update(printed)
        # The next writer starts beyond any id this one may have begun.
        first = max(printed, default=first) + 2
        db = ruvonex.open(path)
        check_database(db, acknowledged, "kill point %d after %d ids" % (point, len(printed)))
        db.close()
    assert len(acknowledged) > 0


def test_printed_ids_of_concurrent_writers_survive_a_kill(tmp_path):
    # Threads of one writer insert at once and share the log's syncs; each
    # prints its id once its own `set` has returned.
    path = str(tmp_path / "db")
    ruvonex.open(path, dimensions=DIM).close()
    rng = random.Random(20261218)
    acknowledged = set()
    first = 0
    for point in range(20):
        wait_for = rng.randrange(0, 24)
        pause = rng.uniform(0.0, 0.01)
        printed, returncode, errors = run_and_kill("--threads", path, first, wait_for, pause)
        assert returncode == -signal.SIGKILL, errors
        acknowledged.update(printed)
        first = max(printed, default=first) + 2 * WRITER_THREADS
        db = ruvonex.open(path)
        check_database(db, acknowledged, "kill point %d after %d ids" % (point, len(printed)))
        db.close()
    assert len(acknowledged) > 0


@pytest.mark.parametrize("mode", ["--threads", "--threads-then-exit"])
def test_reopen_right_after_the_writer_died(tmp_path, mode):
    # Nobody holds the database once its writer has died and been reaped, so
    # an open at once must take its lock: the lock may not wait for the
    # dying process's memory to be torn down.
    path = str(tmp_path / "db")
    ruvonex.open(path, dimensions=DIM).close()
    acknowledged = set()
    first = 0
    for attempt in range(16):
        if mode == "--threads-then-exit":
            writer = start_writer(mode, path, first)
            out, errors = writer.communicate(timeout=60)
            assert writer.returncode == 0, errors
            printed = [int(n) for n in out.split()]
        else:
            printed, returncode, errors = run_and_kill(mode, path, first, 8, 0.0)
            assert returncode == -signal.SIGKILL, errors
        acknowledged.update(printed)
        first = max(printed, default=first) + 2 * WRITER_THREADS
        db = ruvonex.open(path)
        check_database(db, acknowledged, "reopen %d after %d ids" % (attempt, len(printed)))
        db.close()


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
    db = ruvonex.open(path)
    assert len(db) == len(written)
    check_database(db, written, "after a kill past the with block")


def apply_op(state, op):
    if op[0] == "set":
        for n, v in op[1]:
            state[n] = v
    elif op[0] == "delete":
        state.pop(op[1], None)


def check_mixed(db, acknowledged, in_doubt, where):
    after = dict(acknowledged)
    if in_doubt is not None:
        apply_op(after, in_doubt)
    for n in acknowledged:
        if n in after:
            assert db.exists(id_for(n)), "%s: acknowledged record %d lost" % (where, n)
    stored = {}
    groups = [0, 0, 0]
    for id in db.ids():
        n = int(id[1:])
        versions = {s[n] for s in (acknowledged, after) if n in s}
        assert versions, "%s: deleted or never written: %s" % (where, id)
        got = db.get(id)
        assert any(
            got["vector"] == versioned_vector(n, v) and got["metadata"] == versioned_metadata(n, v)
            for v in versions
        ), "%s: half-written or stale %s: %r, versions %r" % (where, id, got, sorted(versions))
        stored[id] = got["vector"]
        groups[got["metadata"]["g"]] += 1
    # The indexes agree with the stored records: every hit's distance is
    # that of its stored vector, every filter count that of a scan.
    for id in sorted(stored)[:: max(1, len(stored) // 6)]:
        query = stored[id]
        for hit in db.search(query, k=8):
            vector = stored[hit["id"]]
            expected = math.sqrt(sum((a - b) ** 2 for a, b in zip(query, vector)))
            assert abs(hit["distance"] - expected) <= 1e-3 * (1.0 + expected), (
                "%s: hit %s at %f, its stored vector at %f" % (where, hit["id"], hit["distance"], expected)
            )
    for g in range(3):
        assert db.count(filter={"g": g}) == groups[g], "%s: count of g == %d" % (where, g)


def test_mixed_workload_keeps_the_indexes_with_the_records(tmp_path):
    path = str(tmp_path / "db")
    ruvonex.open(path, dimensions=DIM).close()
    ops = mixed_ops(MIXED_SEED, MIXED_OPS)
    rng = random.Random(1217)
    acknowledged = {}
    first = 0
    for point in range(30):
        if first >= len(ops):
            break
        wait_for = rng.randrange(0, 12)
        pause = rng.uniform(0.0, 0.01)
        done, returncode, errors = run_and_kill("--mixed", path, first, wait_for, pause)
        assert returncode in (0, -signal.SIGKILL), errors
        for i in done:
            apply_op(acknowledged, ops[i])
        first = max(done, default=first - 1) + 1
        in_doubt = ops[first] if first < len(ops) else None
        db = ruvonex.open(path)
        check_mixed(db, acknowledged, in_doubt, "kill point %d at operation %d" % (point, first))
        db.close()


# ---- the write that fills the log ------------------------------------------
#
# A write that brings the log to LOG_FULL records runs the log-size
# checkpoint, which saves the store and empties the log. It must run after
# the write is applied: run before it, it saves the old state and drops the
# write's log record, and a kill after the write returned loses it.

@pytest.mark.parametrize("name", sorted(FILLING_WRITES))
def test_the_write_that_fills_the_log_survives_a_kill(tmp_path, name):
    path = str(tmp_path / "db")
    writer = start_writer("--fill-log", path, 0, name)
    line = writer.stdout.readline()
    writer.send_signal(signal.SIGKILL)
    _, errors = writer.communicate(timeout=30)
    assert line == "returned\n", errors
    multi, _, _, check, changed = FILLING_WRITES[name]
    db = ruvonex.open(path)
    check(db)
    for n in range(4 if multi else LIVE):
        if n in changed:
            continue
        assert db.get(id_for(n))["metadata"] == metadata_for(n), n
        if not multi:
            assert db.get(id_for(n))["vector"] == vector_for(n), n
    assert db.get("d0") is None
    db.close()


# ---- rows of the vector file through log-size checkpoints ------------------
#
# The main file keeps a checksum of the vector file's rows of the records it
# holds, and the open refuses a vector file whose rows differ. Those rows
# must keep their bytes through whatever a kill leaves: deletions of records
# the main file holds, records snapshots ahead of it, reopened sessions whose
# log-size checkpoints write rows again, and batches whose flush renumbers
# the slots. Each writer deletes batch-inserted fillers in logged chunks
# (every few chunks fill the log and checkpoint it) and sets one record
# between chunks; a copy of the database is opened after each kill, so that
# the killed files themselves go on to the next writer unflushed.

def test_vector_rows_keep_their_checksum_through_kills(tmp_path):
    path = str(tmp_path / "db")
    # The graph is built narrow (the database keeps the parameters for every
    # writer): this test reads records by id only, and a default build of
    # each batch of fillers, at every open that rebuilds it too, would take
    # most of its time.
    ruvonex.open(path, dimensions=DIM, m=8, ef_construction=8).close()
    rng = random.Random(20261219)
    acknowledged = set()
    first = 0
    for point in range(20):
        printed, returncode, errors = run_and_kill("--rows", path, first, rng.randrange(0, 8),
                                                   rng.uniform(0.0, 0.05))
        assert returncode == -signal.SIGKILL, errors
        acknowledged.update(printed)
        first = max(printed, default=first) + 2
        copy = tmp_path / ("copy%d" % point)
        copy.mkdir()
        for name in os.listdir(tmp_path):
            if name.startswith("db.") and os.path.isfile(tmp_path / name):
                with open(tmp_path / name, "rb") as f, open(copy / name, "wb") as g:
                    g.write(f.read())
        db = ruvonex.open(str(copy / "db"))
        where = "kill point %d after %d ids" % (point, len(printed))
        for n in acknowledged:
            got = db.get(id_for(n))
            assert got is not None, "%s: acknowledged insert %d lost" % (where, n)
            assert got["vector"] == vector_for(n), where
            assert got["metadata"] == metadata_for(n), where
        db.close()
    assert len(acknowledged) > 0


# ---- two threads setting one id --------------------------------------------
#
# Concurrent single inserts of one id must log in the order they apply:
# the replay at open then ends with the value the process read last. Each
# round two threads set their own value of one key at once, while six more
# threads insert other ids to keep the log busy. Every key also has a
# sparse vector, which must follow the key to its live slot.

def test_concurrent_sets_of_one_id_replay_to_the_value_read(tmp_path):
    path = str(tmp_path / "db")
    writer = start_writer("--same-id", path, 0)
    line = writer.stdout.readline()
    writer.send_signal(signal.SIGKILL)
    _, errors = writer.communicate(timeout=30)
    assert line, errors
    before = json.loads(line)
    db = ruvonex.open(path)
    after = {key: db.get(key)["metadata"]["t"] for key in before["values"]}
    changed = sorted(key for key in after if after[key] != before["values"][key])
    db.close()
    assert (changed, before["sparse_lost"]) == ([], [])


# ---- flushes and closes beside background merges ----------------------------
#
# A database of a few thousand records in one segment: a flush after a
# single set freezes a segment of one vector, and the pair calls for a
# background merge of all of them, which starts once the flush has written
# its files and runs on after it; a close starts none. The kills land in
# flushes, closes, opens and merges alike.

MERGE_BASE = 3_000


def base_vector(i):
    # Spread over the box the written records' vector_for(n) lie in, half a
    # step off each of them, so that those lie inside the base's graph.
    return [i % 101 + 0.5, (i // 101) % 7 - 2.5, 1.0 + (i % 3) * 0.25, (i * 7) % 13 + 0.5]


def make_merge_base(path):
    db = ruvonex.open(path, dimensions=DIM, metric="l2")
    db.set(ids=["b%d" % i for i in range(MERGE_BASE)], vectors=[base_vector(i) for i in range(MERGE_BASE)])
    db.close()


def check_merge_database(db, acknowledged, where):
    ids = set(db.ids())
    for i in range(0, MERGE_BASE, 7):
        got = db.get("b%d" % i)
        assert got is not None, "%s: base record %d lost" % (where, i)
        assert got["vector"] == pytest.approx(base_vector(i), abs=1e-6), where
    assert sum(1 for id in ids if id.startswith("b")) == MERGE_BASE, where
    for id in ids:
        if id.startswith("r"):
            n = int(id[1:])
            got = db.get(id)
            assert got["vector"] == vector_for(n), "%s: half-written %s" % (where, id)
            assert got["metadata"] == metadata_for(n), "%s: half-written %s" % (where, id)
    for n in acknowledged:
        assert id_for(n) in ids, "%s: acknowledged insert %d lost" % (where, n)
        hits = db.search(vector_for(n), k=1, ef=len(ids))
        assert hits[0]["id"] == id_for(n) and hits[0]["distance"] == 0.0, where


@pytest.mark.parametrize("mode", ["--set-flush", "--set-close"])
def test_single_sets_survive_kills_during_flushes_and_merges(tmp_path, mode):
    path = str(tmp_path / "db")
    make_merge_base(path)
    rng = random.Random(20261220)
    acknowledged = set()
    first = 0
    for point in range(12):
        printed, returncode, errors = run_and_kill(mode, path, first, rng.randrange(1, 6),
                                                   rng.uniform(0.0, 0.05))
        assert returncode == -signal.SIGKILL, errors
        acknowledged.update(printed)
        first = max(printed, default=first) + 2
        db = ruvonex.open(path)
        check_merge_database(db, acknowledged, "%s kill point %d after %d ids" % (mode, point, len(printed)))
        db.close()


def test_close_right_after_one_set_keeps_every_record(tmp_path):
    path = str(tmp_path / "db")
    make_merge_base(path)
    for n in range(5):
        db = ruvonex.open(path)
        db.set(id_for(n), vector_for(n), metadata_for(n))
        db.close()
        db = ruvonex.open(path)
        assert len(db) == MERGE_BASE + n + 1
        check_merge_database(db, range(n + 1), "after close %d" % n)
        db.close()
