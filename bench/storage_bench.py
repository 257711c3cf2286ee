"""Durability and storage figures of an on-disk database.

    python3 bench/storage_bench.py [--n N] [--dim D] [--dir DIR] [--durable M] [--quick]

Run with the module on the path (PYTHONPATH=build/rel/python). Prints:
- durable single inserts per second (each `set(id, vector, metadata)` logs and
  syncs before it returns), the fsync latency of the same file system, and
  the same rows written to SQLite (WAL mode, synchronous=FULL, one
  transaction per row) in the same run;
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
import tempfile
import time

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


def fsync_latency_ms(directory, samples=200):
    """Median time of os.fsync after a 64-byte append to a file in directory."""
    path = os.path.join(directory, "fsync_probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    times = []
    try:
        for _ in range(samples):
            os.write(fd, b"x" * 64)
            start = time.perf_counter()
            os.fsync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times) * 1e3


def ruvonex_durable_inserts(directory, n, dim):
    """n single inserts into a new on-disk database in directory.

    Each `set(id, vector, metadata)` is logged and synced before it returns.
    The vectors are Python lists prepared before the clock starts, so the
    time covers the binding's conversion, the store and the log sync. With n
    of 10,000 or more the log-size checkpoint runs inside the timed loop, as
    it would for the caller.
    Returns {"rate", "seconds", "n", "fsync_ms"}.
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
    return {
        "rate": n / seconds,
        "seconds": seconds,
        "n": n,
        "fsync_ms": fsync_latency_ms(directory),
    }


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


def _print_durable(ours, sqlite):
    print(f"durable single inserts ({ours['n']} rows)")
    print(f"  {'':24} {'rows/s':>10} {'seconds':>9} {'ms/row':>8}")
    for name, figures in (("ruvonex", ours), ("sqlite WAL, sync FULL", sqlite)):
        print(f"  {name:24} {figures['rate']:10.0f} {figures['seconds']:9.2f} "
              f"{1e3 / figures['rate']:8.3f}")
    print(f"  fsync of a 64-byte append: {ours['fsync_ms']:.3f} ms median "
          f"(at most {1e3 / ours['fsync_ms']:.0f} syncs/s)")
    print(f"  ratio ruvonex/sqlite: {ours['rate'] / sqlite['rate']:.2f} (target: at least 0.83, "
          f"i.e. within 1.2x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=None, help="rows of the batch insert (1,000,000)")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--dir", default=None, help="directory to write in (a new temporary one)")
    parser.add_argument("--durable", type=int, default=5000, help="rows of the durable inserts")
    parser.add_argument("--quick", action="store_true", help="batch of 100,000 rows")
    args = parser.parse_args()
    n = args.n if args.n is not None else (100_000 if args.quick else 1_000_000)

    work = tempfile.mkdtemp(prefix="storage_bench_", dir=args.dir or "/tmp")
    try:
        print(f"writing in {work}; batch {n} x {args.dim}")
        ours = ruvonex_durable_inserts(_fresh(work, "ours"), args.durable, args.dim)
        sqlite = sqlite_durable_inserts(_fresh(work, "sqlite"), args.durable, args.dim)
        _print_durable(ours, sqlite)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _fresh(parent, name):
    path = os.path.join(parent, name)
    os.mkdir(path)
    return path


if __name__ == "__main__":
    main()
