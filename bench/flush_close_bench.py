"""What a flush with nothing changed costs, and what a closed database keeps.

    python3 bench/flush_close_bench.py [--n N] [--rounds R] [--no-text] [--dir DIR]

Run with the module on the path (PYTHONPATH=build/release/python). Builds a
database of N records (default 100,000) from the words100 vectors (tiled
with small noise past their 72,565 rows), each with a synthetic text of a
few hundred bytes (unless --no-text), flushes it, then prints:
- the median time of a flush() with nothing changed since the last one;
- the process's resident memory before the first open and after each of R
  (default 12) rounds of open, one search, close, del and gc.collect().
"""
import argparse
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import ruvonex

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "suite"))
from common import WORDS_DIR as DATA  # noqa: E402  the suite's rule for finding words100


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def vectors(n):
    base = np.load(os.path.join(DATA, "base.npy")).astype(np.float32)
    rows = [base]
    rng = np.random.default_rng(7)
    while sum(len(r) for r in rows) < n:
        rows.append(base + rng.normal(0, 0.01, base.shape).astype(np.float32))
    return np.ascontiguousarray(np.concatenate(rows)[:n])


def texts(n, rng):
    with open(os.path.join(DATA, "words.txt")) as f:
        words = [w.strip() for w in f if w.strip()]
    words = np.array(words)
    out = []
    for _ in range(n):
        out.append(" ".join(words[rng.integers(0, len(words), 50)]))  # ~300 bytes
    return out


def build(path, n, with_text):
    data = vectors(n)
    db = ruvonex.open(path, dimensions=data.shape[1])
    if with_text:
        rng = np.random.default_rng(11)
        docs = texts(n, rng)
        step = 10_000
        for first in range(0, n, step):
            db.set([{"id": f"r{i}", "vector": data[i].tolist(), "text": docs[i]}
                    for i in range(first, min(n, first + step))])
    else:
        db.set(ids=[f"r{i}" for i in range(n)], vectors=data)
    db.flush()
    return db, data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--no-text", action="store_true")
    parser.add_argument("--dir")
    args = parser.parse_args()
    parent = tempfile.mkdtemp(dir=args.dir)
    try:
        path = os.path.join(parent, "db")
        db, data = build(path, args.n, not args.no_text)
        times = []
        for _ in range(7):
            start = time.perf_counter()
            db.flush()
            times.append((time.perf_counter() - start) * 1000)
        print(f"unchanged flush: median {statistics.median(times):.2f} ms "
              f"(min {min(times):.2f}, max {max(times):.2f})")
        db.close()
        del db
        gc.collect()

        query = data[123].tolist()
        before = rss_mb()
        print(f"rss before the first open: {before:.0f} MB")
        for r in range(args.rounds):
            db = ruvonex.open(path)
            db.search(query, k=10)
            db.close()
            del db
            gc.collect()
            print(f"rss after close {r + 1}: {rss_mb():.0f} MB")
    finally:
        shutil.rmtree(parent, ignore_errors=True)


if __name__ == "__main__":
    main()
