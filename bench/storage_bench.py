"""Durability and storage figures of an on-disk database.

    python3 bench/storage_bench.py [--n N] [--dim D] [--dir DIR] [--durable M] [--rounds R] [--quick]

Run with the module on the path (PYTHONPATH=build/rel/python). Prints:
- durable single inserts per second (each `set(id, vector, metadata)` logs and
  syncs before it returns), the fsync latency of the same file system, and
  the same rows written to SQLite (WAL mode, synchronous=FULL, one
  transaction per row) in the same run; then the same inserts from four
  threads at once;
- a batch insert of N x D vectors (default 1,000,000 x 128; --quick 100,000)
  with flush and close, then the reopen time with the segment files kept
  against a reopen that rebuilds them, beside the time to read the files once;
- the checkpoint time at 10,000 logged records;
- the file sizes against the raw vector bytes.

DIR (default: a temporary directory under /tmp) must be on the file system
to be judged; everything written there is removed at the end.

`ruvonex_durable_inserts` and `sqlite_durable_inserts` are importable; each
returns at least {"rate": inserts per second, "seconds": total}.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

# NumPy's BLAS threads would only compete with the database's own; nothing
# here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import ruvonex

SEED = 7


def _rows(n, dim, seed=SEED):
    """n rows of the durable-insert runs: ids, float32 vectors, metadata dicts."""
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, dim), dtype=np.float32)
    ids = [f"row-{i}" for i in range(n)]
    metadata = [{"i": i, "group": f"g{i % 16}", "even": i % 2 == 0} for i in range(n)]
    return ids, vectors, metadata


def sync_latency_ms(directory, samples=200):
    """Median sync times in directory: (fsync after a 64-byte append, fdatasync
    after a 64-byte overwrite in place).

    The first is what a growing log pays per record; the second is the floor
    of a log that rewrites space it already holds (SQLite's WAL after its
    first checkpoint).
    """
    path = os.path.join(directory, "sync_probe")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o644)
    appended, overwritten = [], []
    try:
        for _ in range(samples):
            os.write(fd, b"x" * 64)
            start = time.perf_counter()
            os.fsync(fd)
            appended.append(time.perf_counter() - start)
        for _ in range(samples):
            os.pwrite(fd, b"y" * 64, 0)
            start = time.perf_counter()
            os.fdatasync(fd)
            overwritten.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(appended) * 1e3, statistics.median(overwritten) * 1e3


def ruvonex_durable_inserts(directory, n, dim):
    """n single inserts into a new on-disk database in directory.

    Each `set(id, vector, metadata)` is logged and synced before it returns.
    The vectors are Python lists prepared before the clock starts, so the
    time covers the binding's conversion, the store and the log sync. With n
    of 10,000 or more the log-size checkpoint runs inside the timed loop, as
    it would for the caller.
    Returns {"rate", "seconds", "n", "fsync_ms", "fdatasync_overwrite_ms"} (the
    latencies of sync_latency_ms, measured after the inserts).
    """
    ids, vectors, metadata = _rows(n, dim)
    lists = vectors.tolist()
    path = os.path.join(directory, "durable")
    db = ruvonex.open(path, dimensions=dim)
    try:
        start = time.perf_counter()
        for i in range(n):
            db.set(ids[i], lists[i], metadata[i])
        seconds = time.perf_counter() - start
        if len(db) != n:
            raise RuntimeError(f"expected {n} records, found {len(db)}")
    finally:
        db.close()
    fsync_ms, overwrite_ms = sync_latency_ms(directory)
    return {
        "rate": n / seconds,
        "seconds": seconds,
        "n": n,
        "fsync_ms": fsync_ms,
        "fdatasync_overwrite_ms": overwrite_ms,
    }


def ruvonex_durable_inserts_threaded(directory, n, dim, threads=4):
    """The rows of ruvonex_durable_inserts set by `threads` threads at once.

    Each `set` still returns only once its record is durable; threads that
    wait at the same time share the log's syncs. Returns {"rate", "seconds",
    "n", "threads"}.
    """
    ids, vectors, metadata = _rows(n, dim)
    lists = vectors.tolist()
    db = ruvonex.open(os.path.join(directory, "durable"), dimensions=dim)
    try:
        def run(first):
            for i in range(first, n, threads):
                db.set(ids[i], lists[i], metadata[i])

        workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        seconds = time.perf_counter() - start
        if len(db) != n:
            raise RuntimeError(f"expected {n} records, found {len(db)}")
    finally:
        db.close()
    return {"rate": n / seconds, "seconds": seconds, "n": n, "threads": threads}


def sqlite_durable_inserts(directory, n, dim):
    """The rows of ruvonex_durable_inserts written to SQLite, one transaction each.

    WAL journal, synchronous=FULL (a sync at every commit), the vector as a
    float32 BLOB and the metadata as JSON text; the conversion of each row
    happens inside the timed loop, as the binding's does.
    Returns {"rate", "seconds", "n"}.
    """
    ids, vectors, metadata = _rows(n, dim)
    path = os.path.join(directory, "durable.sqlite")
    connection = sqlite3.connect(path, isolation_level=None)
    try:
        connection.execute("PRAGMA journal_mode=WAL")
        connection.execute("PRAGMA synchronous=FULL")
        connection.execute("CREATE TABLE items (id TEXT PRIMARY KEY, vector BLOB, metadata TEXT)")
        insert = "INSERT OR REPLACE INTO items (id, vector, metadata) VALUES (?, ?, ?)"
        start = time.perf_counter()
        for i in range(n):
            connection.execute("BEGIN")
            connection.execute(insert, (ids[i], vectors[i].tobytes(), json.dumps(metadata[i])))
            connection.execute("COMMIT")
        seconds = time.perf_counter() - start
        (count,) = connection.execute("SELECT COUNT(*) FROM items").fetchone()
        if count != n:
            raise RuntimeError(f"expected {n} rows, found {count}")
    finally:
        connection.close()
    return {"rate": n / seconds, "seconds": seconds, "n": n}


def clustered(n, dim, seed=SEED, clusters=256, chunk=100_000):
    """n float32 vectors around `clusters` centres (centres ~ N(0, 9), noise ~ N(0, 1))."""
    rng = np.random.default_rng(seed)
    centres = 3.0 * rng.standard_normal((clusters, dim), dtype=np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    for begin in range(0, n, chunk):
        end = min(n, begin + chunk)
        out[begin:end] = centres[rng.integers(0, clusters, end - begin)]
        out[begin:end] += rng.standard_normal((end - begin, dim), dtype=np.float32)
    return out


def database_files(path):
    """The files of the database at path: (name relative to its directory, bytes)."""
    directory, base = os.path.split(path)
    files = []
    for name in sorted(os.listdir(directory)):
        if not name.startswith(base + "."):
            continue
        full = os.path.join(directory, name)
        if os.path.isdir(full):
            for root, _dirs, inner in os.walk(full):
                for file in sorted(inner):
                    child = os.path.join(root, file)
                    files.append((os.path.relpath(child, directory), os.path.getsize(child)))
        else:
            files.append((name, os.path.getsize(full)))
    return files


def read_once_seconds(path, block=8 << 20):
    """Time to read every file of the database once (page cache as it is)."""
    directory = os.path.dirname(path)
    buffer = bytearray(block)
    start = time.perf_counter()
    for name, _size in database_files(path):
        with open(os.path.join(directory, name), "rb", buffering=0) as file:
            while file.readinto(buffer):
                pass
    return time.perf_counter() - start


def copy_without_segments(path, copy):
    """Copies the database at path to copy, leaving out its HNSW segment files."""
    directory, base = os.path.split(path)
    for name in os.listdir(directory):
        full = os.path.join(directory, name)
        if name.startswith(base + ".") and os.path.isfile(full):
            shutil.copyfile(full, copy + name[len(base):])


def timed_open(path, query, n):
    """Seconds of open() and of the first search after it."""
    start = time.perf_counter()
    db = ruvonex.open(path)
    opened = time.perf_counter() - start
    try:
        if len(db) != n:
            raise RuntimeError(f"{path}: expected {n} records, found {len(db)}")
        start = time.perf_counter()
        db.search(query, k=10)
        first_search = time.perf_counter() - start
    finally:
        db.close()
    return opened, first_search


def batch_figures(directory, n, dim):
    """Batch insert of n x dim with flush and close, reopen, rebuild and read times."""
    vectors = clustered(n, dim)
    ids = [f"vec-{i}" for i in range(n)]
    path = os.path.join(directory, "batch")
    figures = {"n": n, "dim": dim}
    db = ruvonex.open(path, dimensions=dim)
    try:
        start = time.perf_counter()
        written = db.set(ids=ids, vectors=vectors)
        figures["set"] = time.perf_counter() - start
        if written != n:
            raise RuntimeError(f"set wrote {written} of {n} records")
        start = time.perf_counter()
        db.flush()
        figures["flush"] = time.perf_counter() - start
    finally:
        start = time.perf_counter()
        db.close()
        figures["close"] = time.perf_counter() - start
    del ids
    figures["files"] = database_files(path)
    figures["read_once"] = read_once_seconds(path)
    query = vectors[n // 2]
    figures["reopen"], figures["reopen_search"] = timed_open(path, query, n)
    rebuilt = os.path.join(directory, "rebuilt")
    copy_without_segments(path, rebuilt)
    figures["rebuild"], figures["rebuild_search"] = timed_open(rebuilt, query, n)
    return figures


def checkpoint_figures(directory, dim, records=10_000):
    """Cost of checkpointing a log of about `records` single inserts, two ways.

    The insert that brings the log to `records` entries runs the log-size
    checkpoint itself: its time, less the median insert, is that checkpoint.
    Then `records` - 1 more inserts leave the log one short of it, and
    flush() checkpoints them.
    """
    ids, vectors, metadata = _rows(2 * records - 1, dim)
    lists = vectors.tolist()
    db = ruvonex.open(os.path.join(directory, "checkpoint"), dimensions=dim)
    try:
        times = []
        for i in range(records):
            start = time.perf_counter()
            db.set(ids[i], lists[i], metadata[i])
            times.append(time.perf_counter() - start)
        median = statistics.median(times)
        figures = {"records": records, "insert_median": median,
                   "log_checkpoint": times[-1] - median}
        for i in range(records, 2 * records - 1):
            db.set(ids[i], lists[i], metadata[i])
        start = time.perf_counter()
        db.flush()
        figures["flush"] = time.perf_counter() - start
    finally:
        db.close()
    return figures


def _print_durable(rounds):
    n = rounds[0][0]["n"]
    print(f"durable single inserts: {n} rows of {len(rounds)} rounds, "
          f"ruvonex and sqlite taking turns")
    print(f"  {'':28} {'rows/s':>9} {'ms/row':>8}")
    for number, (ours, sqlite) in enumerate(rounds, 1):
        print(f"  round {number}: ruvonex{'':13} {ours['rate']:9.0f} {1e3 / ours['rate']:8.3f}"
              f"   (fsync {ours['fsync_ms']:.3f} ms)")
        print(f"  round {number}: sqlite WAL, FULL{'':5} {sqlite['rate']:9.0f} "
              f"{1e3 / sqlite['rate']:8.3f}")
    ours = max(r[0]["rate"] for r in rounds)
    sqlite = max(r[1]["rate"] for r in rounds)
    fsync = statistics.median(r[0]["fsync_ms"] for r in rounds)
    overwrite = statistics.median(r[0]["fdatasync_overwrite_ms"] for r in rounds)
    print(f"  fsync of a 64-byte append: {fsync:.3f} ms median (one sync per row allows "
          f"{1e3 / fsync:.0f} rows/s); fdatasync of a 64-byte overwrite: {overwrite:.3f} ms")
    print(f"  best rates: ruvonex {ours:.0f}/s, sqlite {sqlite:.0f}/s, ratio ruvonex/sqlite "
          f"{ours / sqlite:.2f} (target: 0.83 or more, within 1.2x)")


def _print_batch(f):
    n, dim = f["n"], f["dim"]
    raw = n * dim * 4
    print(f"\nbatch of {n} x {dim} (ids= with a float32 array) on disk")
    print(f"  set {f['set']:.2f} s ({n / f['set']:.0f} rows/s), flush {f['flush']:.2f} s, "
          f"close {f['close']:.2f} s")
    total = sum(size for _name, size in f["files"])
    print(f"  read the files once ({total / 1e6:.1f} MB): {f['read_once']:.3f} s")
    print(f"  reopen, segments kept:    open {f['reopen']:.3f} s, first search "
          f"{f['reopen_search'] * 1e3:.1f} ms")
    print(f"  reopen, segments rebuilt: open {f['rebuild']:.3f} s, first search "
          f"{f['rebuild_search'] * 1e3:.1f} ms ({f['rebuild'] / f['reopen']:.0f}x the kept reopen)")
    limit = 1.0 + f["read_once"]
    verdict = "met" if f["reopen"] <= limit else "missed"
    print(f"  target reopen under 1 s + read time = {limit:.3f} s: {verdict}")
    print(f"  file sizes against the raw vectors ({raw / 1e6:.1f} MB = n x dim x 4):")
    for name, size in f["files"]:
        print(f"    {name:32} {size / 1e6:10.2f} MB {size / raw:6.3f}")
    print(f"    {'total':32} {total / 1e6:10.2f} MB {total / raw:6.3f}")


def _print_checkpoint(f):
    print(f"\ncheckpoint at {f['records']} logged single inserts "
          f"(median insert {f['insert_median'] * 1e3:.3f} ms)")
    print(f"  log-size checkpoint inside insert number {f['records']}: "
          f"{f['log_checkpoint'] * 1e3:.1f} ms")
    print(f"  flush() with {f['records'] - 1} logged records: {f['flush'] * 1e3:.1f} ms")


def _fresh(parent, name):
    path = os.path.join(parent, name)
    os.mkdir(path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=None,
                        help="rows of the batch insert (default 1,000,000; --quick 100,000)")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--dir", default=None, help="where to write (default: /tmp)")
    parser.add_argument("--durable", type=int, default=3000,
                        help="rows of each durable-insert round (default 3,000)")
    parser.add_argument("--rounds", type=int, default=2, help="durable-insert rounds (default 2)")
    parser.add_argument("--quick", action="store_true", help="batch of 100,000 rows")
    args = parser.parse_args()
    n = args.n if args.n is not None else (100_000 if args.quick else 1_000_000)

    work = tempfile.mkdtemp(prefix="storage_bench_", dir=args.dir or "/tmp")
    try:
        print(f"writing in {work}")
        rounds = []
        for number in range(args.rounds):
            ours = ruvonex_durable_inserts(_fresh(work, f"ours{number}"), args.durable, args.dim)
            sqlite = sqlite_durable_inserts(_fresh(work, f"sqlite{number}"), args.durable, args.dim)
            rounds.append((ours, sqlite))
        _print_durable(rounds)
        threaded = ruvonex_durable_inserts_threaded(_fresh(work, "threads"), args.durable, args.dim)
        print(f"  ruvonex, {threaded['threads']} threads setting at once: {threaded['rate']:.0f}/s")
        sys.stdout.flush()
        _print_batch(batch_figures(_fresh(work, "batch"), n, args.dim))
        sys.stdout.flush()
        _print_checkpoint(checkpoint_figures(_fresh(work, "checkpoint"), args.dim))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
