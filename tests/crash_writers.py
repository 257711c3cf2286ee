"""The writers that test_crash.py kills, run as a script, and the records,
operations and cases they share with its checks; the scenarios are
described beside their tests there.

This module imports no pytest: a writer is started for every kill point,
some two hundred of them in all, and each would spend a third of a second
importing it.
"""
import json
import os
import random
import sys
import threading
import time

import ruvonex

DIM = 4


def vector_for(n):
    return [float(n), float(n % 7) - 3.0, 1.0, float(n * n % 13)]


def metadata_for(n):
    return {"n": n, "tag": "t%d" % (n % 5)}


def id_for(n):
    return "r%d" % n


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


MIXED_SEED = 4242
MIXED_OPS = 400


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
