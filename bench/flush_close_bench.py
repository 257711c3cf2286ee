"""What a flush, a text search and a close cost after small writes, and what a closed database keeps.

    python3 bench/flush_close_bench.py [--n N] [--runs R] [--rounds R] [--no-text] [--dir DIR]

Run with the module on the path (PYTHONPATH=build/release/python). Builds an
on-disk cosine database of N records (default 100,000) from the words100
vectors (tiled with small noise past their 72,565 rows), each with its word's
GCIDE dictionary entries as text (Debian dict-gcide; a word without an entry
gets the entry of a seeded draw), unless --no-text, and flushes it. Then it
prints the median (with min and max) of R runs (default 7) of:
- a flush() with nothing changed since the last one;
- a flush() after one set() of a record;
- with text, a search_text() right after one set() that replaces a record
  without text, and right after one that replaces it with text;
- with text, a search_text() with no write since the last search;
- a close() after one set() (each run reopens the database first);
and then the process's resident memory before the first open and after each
of --rounds (default 12) rounds of open, one search, close, del and
gc.collect().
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
import gcide  # noqa: E402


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


def texts(n):
    """The GCIDE entries of each row's word, joined (rows past the base repeat its words)."""
    if not gcide.available():
        sys.exit(f"GCIDE is missing ({gcide.GCIDE_TEXT}): apt-get install dict-gcide, or run with --no-text")
    with open(os.path.join(DATA, "words.txt"), encoding="utf-8") as f:
        words = [w.strip() for w in f]
    by_word = {}
    for headword, text in gcide.load_entries():
        by_word.setdefault(headword.lower(), []).append(text)
    entries = list(by_word.values())
    rng = np.random.default_rng(11)
    per_word = []
    for word in words:
        found = by_word.get(word)
        if found is None:
            found = entries[int(rng.integers(0, len(entries)))]
        per_word.append("\n".join(found))
    return [per_word[i % len(per_word)] for i in range(n)]


def build(path, n, docs):
    data = vectors(n)
    db = ruvonex.open(path, dimensions=data.shape[1], metric="cosine")
    if docs is not None:
        step = 10_000
        for first in range(0, n, step):
            db.set([{"id": f"r{i}", "vector": data[i].tolist(), "text": docs[i]}
                    for i in range(first, min(n, first + step))])
    else:
        db.set(ids=[f"r{i}" for i in range(n)], vectors=data)
    db.flush()
    return db, data


def report(name, times):
    print(f"{name}: median {statistics.median(times):.2f} ms "
          f"(min {min(times):.2f}, max {max(times):.2f}, {len(times)} runs)", flush=True)


def timed_ms(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--no-text", action="store_true")
    parser.add_argument("--dir")
    args = parser.parse_args()
    docs = None if args.no_text else texts(args.n)
    parent = tempfile.mkdtemp(dir=args.dir)
    try:
        path = os.path.join(parent, "db")
        started = time.perf_counter()
        db, data = build(path, args.n, docs)
        print(f"built {args.n:,} records{'' if docs is None else ' with text'} "
              f"in {time.perf_counter() - started:.1f} s", flush=True)
        rng = np.random.default_rng(5)

        def one_set(text):
            i = int(rng.integers(0, args.n))
            if text:
                db.set(f"r{i}", data[i].tolist(), {"text": docs[i]})
            else:
                db.set(f"r{i}", data[i].tolist())

        report("unchanged flush", [timed_ms(db.flush) for _ in range(args.runs)])
        times = []
        for _ in range(args.runs):
            one_set(docs is not None)
            times.append(timed_ms(db.flush))
        report("flush after one set", times)

        if docs is not None:
            queries = ["horse", "ancient city", "sweet fruit", "small bird", "river"]
            for text, name in ((False, "without"), (True, "with")):
                times = []
                for r in range(args.runs):
                    one_set(text)
                    times.append(timed_ms(lambda: db.search_text(queries[r % len(queries)], k=10)))
                report(f"search_text right after one set {name} text", times)
            db.search_text("horse", k=10)
            report("search_text with no write since the last search",
                   [timed_ms(lambda: db.search_text(queries[r % len(queries)], k=10))
                    for r in range(args.runs)])

        times = []
        for _ in range(args.runs):
            if db is None:
                db = ruvonex.open(path)
            one_set(docs is not None)
            times.append(timed_ms(db.close))
            db = None
            gc.collect()
        report("close after one set", times)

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
