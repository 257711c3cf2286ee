"""Kills a writing Python process and checks what the database kept.

The writer is this file run as a script: it opens an on-disk database,
inserts records one by one and prints each id once `set` has returned. A
single insert is logged and synced before it returns, so every printed id
must survive a SIGKILL that comes at any later moment.
"""
import json
import math
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import ruvonex

DIM = 4


def vector_for(n):
    return [float(n), float(n % 7) - 3.0, 1.0, float(n * n % 13)]


def metadata_for(n):
    return {"n": n, "tag": "t%d" % (n % 5)}


def id_for(n):
    return "r%d" % n


def start_writer(mode, path, first, *more):
    return subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), mode, path, str(first), *more],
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


def mixed_ops(seed, count):
    """The mixed workload's operations, the same in the writer and the test.

    ("set", [(n, version), ...]) is one single insert or, with several items,
    a batch followed by a flush (a record may come twice in a batch); a new
    version of a live record re-sets its id. ("delete", n) and ("flush",)
    complete the list.
    """
    rng = random.Random(seed)
    live = {}
    next_n = 0
    ops = []
    while len(ops) < count:
        roll = rng.randrange(100)
        if roll < 35 or len(live) < 4:
            ops.append(("set", [(next_n, 0)]))
            live[next_n] = 0
            next_n += 1
        elif roll < 65:
            n = rng.choice(sorted(live))
            live[n] += 1
            ops.append(("set", [(n, live[n])]))
        elif roll < 80:
            n = rng.choice(sorted(live))
            del live[n]
            ops.append(("delete", n))
        elif roll < 92:
            items = []
            for _ in range(4):
                if rng.randrange(2) == 0:
                    n = next_n
                    next_n += 1
                else:
                    n = rng.choice(sorted(live))
                live[n] = live[n] + 1 if n in live else 0
                items.append((n, live[n]))
            ops.append(("set", items))
        else:
            ops.append(("flush",))
    return ops


def versioned_vector(n, v):
    return [float(n % 50), float(n % 7) - 3.0, 1.0 + v, float(n * n % 13)]


def versioned_metadata(n, v):
    return {"n": n, "v": v, "g": (n + v) % 3}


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


MIXED_SEED = 4242
MIXED_OPS = 400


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


def write_mixed(path, first):
    db = ruvonex.open(path, dimensions=DIM)
    ops = mixed_ops(MIXED_SEED, MIXED_OPS)
    for i in range(first, len(ops)):
        op = ops[i]
        if op[0] == "set" and len(op[1]) == 1:
            n, v = op[1][0]
            db.set(id_for(n), versioned_vector(n, v), versioned_metadata(n, v))
        elif op[0] == "set":
            db.set(
                ids=[id_for(n) for n, _ in op[1]],
                vectors=[versioned_vector(n, v) for n, v in op[1]],
                metadatas=[versioned_metadata(n, v) for n, v in op[1]],
            )
            db.flush()
        elif op[0] == "delete":
            db.delete([id_for(op[1])])
        else:
            db.flush()
        print(i, flush=True)


BATCHES = 5
BATCH_SIZE = 40


def write_singles(path, first):
    db = ruvonex.open(path, dimensions=DIM)
    n = first
    while True:
        db.set(id_for(n), vector_for(n), metadata_for(n))
        print(n, flush=True)
        n += 1


WRITER_THREADS = 4


def write_from_threads(path, first):
    db = ruvonex.open(path, dimensions=DIM)
    out = threading.Lock()

    def run(t):
        n = first + t
        while True:
            db.set(id_for(n), vector_for(n), metadata_for(n))
            with out:
                print(n, flush=True)
            n += WRITER_THREADS

    threads = [threading.Thread(target=run, args=(t,), daemon=True) for t in range(WRITER_THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def write_from_threads_then_exit(path, first):
    # The process ends while its threads still insert, as one whose main
    # thread calls os._exit; the ids printed before are durable.
    db = ruvonex.open(path, dimensions=DIM)
    out = threading.Lock()
    printed = threading.Semaphore(0)

    def run(t):
        n = first + t
        while True:
            db.set(id_for(n), vector_for(n), metadata_for(n))
            with out:
                print(n, flush=True)
            printed.release()
            n += WRITER_THREADS

    for t in range(WRITER_THREADS):
        threading.Thread(target=run, args=(t,), daemon=True).start()
    for _ in range(8):
        printed.acquire()
    with out:
        os._exit(0)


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


# ---- the write that fills the log ------------------------------------------
#
# A write that brings the log to LOG_FULL records runs the log-size
# checkpoint, which saves the store and empties the log. It must run after
# the write is applied: run before it, it saves the old state and drops the
# write's log record, and a kill after the write returned loses it.

LOG_FULL = 10_000
FILLER_RECORDS = 9_990  # logged by one call, so that no test waits for 10,000 syncs
LIVE = 20  # records r0 .. r19 beside the filler
VX = [9.0, 8.0, 7.0, 6.0]
TOKEN_DIM = 16


def one_hot(i):
    return [1.0 if j == i else 0.0 for j in range(TOKEN_DIM)]


def prepare_full_log(path, multi):
    """A database whose log holds FILLER_RECORDS records and whose vector
    file exists: deletions of a batch for a single-vector database, edges
    for a multi-vector one (whose records are logged one sync each)."""
    if multi:
        db = ruvonex.open(path, dimensions=TOKEN_DIM, multi_vector=True)
        db.set([{"id": id_for(n), "vectors": [one_hot(n % TOKEN_DIM)], "metadata": metadata_for(n)}
                for n in range(4)])
        db.flush()
        db.add_edges([{"from_id": "e%d" % i, "to_id": "e%d" % (i + 1), "edge_type": "fill"}
                      for i in range(FILLER_RECORDS)])
    else:
        db = ruvonex.open(path, dimensions=DIM)
        filler = ["d%d" % i for i in range(FILLER_RECORDS)]
        db.set(ids=[id_for(n) for n in range(LIVE)] + filler,
               vectors=[vector_for(n) for n in range(LIVE)] + [vector_for(7)] * len(filler),
               metadatas=[metadata_for(n) for n in range(LIVE)] + [{}] * len(filler))
        db.flush()
        db.delete(filler)
    assert db.info()["wal_entries"] == FILLER_RECORDS
    return db


def top_up_log(db, multi, records):
    n = 0
    while db.info()["wal_entries"] < records:
        if multi:
            db.set([{"id": "fill%d" % n, "vectors": [one_hot(n % TOKEN_DIM)]}])
        else:
            db.set("fill%d" % n, vector_for(n), metadata_for(n))
        n += 1
    assert db.info()["wal_entries"] == records


def record_is(db, id, vector, metadata):
    got = db.get(id)
    assert got is not None, "%s lost" % id
    assert got["vector"] == vector, id
    assert got["metadata"] == metadata, id


def sparse_finds(db, id):
    hits = db.sparse_search({3: 1.0}, k=1)
    assert [hit["id"] for hit in hits] == [id]


def text_finds(db, query, id):
    assert [hit["id"] for hit in db.search_text(query, 5)] == [id]


def add_r1_edge(db):
    db.add_edge(id_for(1), id_for(2), "t", weight=0.5)


def check_update_metadata(db):
    record_is(db, id_for(1), vector_for(1), {"k": "x"})
    assert db.count(filter={"k": "x"}) == 1


def check_text_set(db):
    record_is(db, "x", VX, {"k": "x", "text": "zebra"})
    text_finds(db, "zebra", "x")


def check_text_update(db):
    record_is(db, id_for(1), vector_for(1), dict(metadata_for(1), text="zebra"))


def check_text_update_indexed(db):
    check_text_update(db)
    text_finds(db, "zebra", id_for(1))


def check_r1_gone(db):
    assert db.get(id_for(1)) is None


def check_no_edge(db):
    assert db.get_edge(id_for(1), id_for(2), "t") is None


def check_deleted_with_edge(db):
    check_r1_gone(db)
    check_no_edge(db)


def check_edge(db):
    assert db.get_edge(id_for(1), id_for(2), "t")["weight"] == 0.5


def check_edges(db):
    check_edge(db)
    assert db.get_edge(id_for(2), id_for(3), "t") is not None


def check_sparse_new(db):
    record_is(db, "x", [0.0] * DIM, {"k": "x"})
    sparse_finds(db, "x")


def check_sparse_existing(db):
    record_is(db, id_for(1), vector_for(1), {"k": "x"})
    sparse_finds(db, id_for(1))


def check_hybrid_sparse(db):
    record_is(db, "x", VX, {"k": "x"})
    sparse_finds(db, "x")


def check_multi(id):
    def check(db):
        assert db.get(id)["metadata"] == {"k": "x"}
        assert db.search([one_hot(9), one_hot(10)], k=1)[0]["id"] == id
    return check


# name: (multi-vector, prepare, write, check after the kill, ids the write changes)
FILLING_WRITES = {
    "set": (False, None, lambda db: db.set("x", VX, {"k": "x"}),
            lambda db: record_is(db, "x", VX, {"k": "x"}), []),
    "set replacing": (False, None, lambda db: db.set(id_for(1), VX, {"k": "x"}),
                      lambda db: record_is(db, id_for(1), VX, {"k": "x"}), [1]),
    "set with text": (False, None,
                      lambda db: db.set([{"id": "x", "vector": VX, "metadata": {"k": "x"}, "text": "zebra"}]),
                      check_text_set, []),
    "update metadata": (False, None, lambda db: db.update(id_for(1), metadata={"k": "x"}),
                        check_update_metadata, [1]),
    "update vector": (False, None, lambda db: db.update(id_for(1), vector=VX),
                      lambda db: record_is(db, id_for(1), VX, metadata_for(1)), [1]),
    "update vector and metadata": (False, None, lambda db: db.update(id_for(1), vector=VX, metadata={"k": "x"}),
                                   lambda db: record_is(db, id_for(1), VX, {"k": "x"}), [1]),
    "update text": (False, None, lambda db: db.update(id_for(1), text="zebra"), check_text_update, [1]),
    "update text, indexed": (False, lambda db: db.enable_text_search(),
                             lambda db: db.update(id_for(1), text="zebra"), check_text_update_indexed, [1]),
    "delete": (False, None, lambda db: db.delete(id_for(1)),
               check_r1_gone, [1]),
    "delete by filter": (False, None, lambda db: db.delete_by_filter({"n": 1}), check_r1_gone, [1]),
    "delete with an edge": (False, add_r1_edge, lambda db: db.delete(id_for(1)), check_deleted_with_edge, [1]),
    "add edge": (False, None, add_r1_edge, check_edge, []),
    "add edges": (False, None,
                  lambda db: db.add_edges([{"from_id": id_for(1), "to_id": id_for(2), "edge_type": "t", "weight": 0.5},
                                           {"from_id": id_for(2), "to_id": id_for(3), "edge_type": "t"}]),
                  check_edges, []),
    "remove edge": (False, add_r1_edge, lambda db: db.remove_edge(id_for(1), id_for(2), "t"),
                    check_no_edge, []),
    "set sparse": (False, None, lambda db: db.set_sparse("x", {3: 1.0}, metadata={"k": "x"}),
                   check_sparse_new, []),
    "set sparse on a record": (False, None, lambda db: db.set_sparse(id_for(1), {3: 1.0}, metadata={"k": "x"}),
                               check_sparse_existing, [1]),
    "set hybrid sparse": (False, None, lambda db: db.set_hybrid_sparse("x", VX, {3: 1.0}, metadata={"k": "x"}),
                          check_hybrid_sparse, []),
    "multi-vector set": (True, None,
                         lambda db: db.set([{"id": "mx", "vectors": [one_hot(9), one_hot(10)], "metadata": {"k": "x"}}]),
                         check_multi("mx"), []),
    "multi-vector set replacing": (True, None,
                                   lambda db: db.set([{"id": id_for(1), "vectors": [one_hot(9), one_hot(10)],
                                                       "metadata": {"k": "x"}}]),
                                   check_multi(id_for(1)), [1]),
}


def write_filling(path, name):
    multi, prepare, write, _, _ = FILLING_WRITES[name]
    db = prepare_full_log(path, multi)
    if prepare:
        prepare(db)
    top_up_log(db, multi, LOG_FULL - 1)
    write(db)
    print("returned", flush=True)
    time.sleep(60)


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

FILLERS = 40_000
FILLER_CHUNK = 5_000


def write_rows(path, first):
    db = ruvonex.open(path, dimensions=DIM)
    fillers = sorted(id for id in db.ids() if id.startswith("f"))
    n = first
    while True:
        if not fillers:
            fillers = ["f%d_%d" % (n, i) for i in range(FILLERS)]
            db.set(ids=fillers, vectors=[vector_for(i) for i in range(FILLERS)])
            db.flush()
        db.delete(fillers[:FILLER_CHUNK])
        del fillers[:FILLER_CHUNK]
        db.set(id_for(n), vector_for(n), metadata_for(n))
        print(n, flush=True)
        n += 1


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

SAME_ID_ROUNDS = 400


def same_id_value(t, r):
    return [float(t), float(r), 1.0, 2.0], {"t": t, "r": r}


def write_same_id(path):
    db = ruvonex.open(path, dimensions=DIM)
    keys = ["k%d" % r for r in range(SAME_ID_ROUNDS)]
    db.set(ids=keys, vectors=[[0.0, float(r), 0.0, 0.0] for r in range(SAME_ID_ROUNDS)])
    for r, key in enumerate(keys):
        db.set_sparse(key, {r: 1.0})
    start = threading.Barrier(2)
    done = threading.Event()

    def same_id(t):
        for r, key in enumerate(keys):
            vector, metadata = same_id_value(t, r)
            start.wait()
            db.set(key, vector, metadata)

    def other_ids(t):
        n = 0
        while not done.is_set():
            db.set("o%d_%d" % (t, n), vector_for(n), metadata_for(n))
            n += 1

    writers = [threading.Thread(target=same_id, args=(t,)) for t in range(2)]
    noise = [threading.Thread(target=other_ids, args=(t,)) for t in range(6)]
    for thread in writers + noise:
        thread.start()
    for thread in writers:
        thread.join()
    done.set()
    for thread in noise:
        thread.join()
    values = {key: db.get(key)["metadata"]["t"] for key in keys}
    lost = [key for r, key in enumerate(keys) if [h["id"] for h in db.sparse_search({r: 1.0}, k=1)] != [key]]
    print(json.dumps({"values": values, "sparse_lost": lost}), flush=True)
    time.sleep(60)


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


def write_set_flush(path, first):
    db = ruvonex.open(path, dimensions=DIM)
    n = first
    while True:
        db.set(id_for(n), vector_for(n), metadata_for(n))
        print(n, flush=True)
        db.flush()
        n += 1


def write_set_close(path, first):
    n = first
    while True:
        db = ruvonex.open(path)
        db.set(id_for(n), vector_for(n), metadata_for(n))
        print(n, flush=True)
        db.close()
        n += 1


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


if __name__ == "__main__":
    mode, path, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "--single":
        write_singles(path, first)
    elif mode == "--threads":
        write_from_threads(path, first)
    elif mode == "--threads-then-exit":
        write_from_threads_then_exit(path, first)
    elif mode == "--batches":
        write_batches(path)
    elif mode == "--rows":
        write_rows(path, first)
    elif mode == "--mixed":
        write_mixed(path, first)
    elif mode == "--same-id":
        write_same_id(path)
    elif mode == "--fill-log":
        write_filling(path, sys.argv[4])
    elif mode == "--set-flush":
        write_set_flush(path, first)
    elif mode == "--set-close":
        write_set_close(path, first)
    elif mode == "--batches-then-wait":
        write_batches(path)
        print("flushed", flush=True)
        time.sleep(60)
