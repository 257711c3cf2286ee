"""What a flush, a text search and a close cost after small writes, and what a closed database keeps.

    python3 bench/flush_close_bench.py [--n N] [--runs R] [--rounds R] [--no-text] [--dir DIR]
                                       [--markdown FILE]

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
gc.collect(). Each figure is printed with its target; --markdown FILE
appends them as a table to FILE (see change_costs.py), with the peak resident
memory of the run.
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

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)
sys.path.insert(0, os.path.join(BENCH_DIR, "suite"))
import change_costs  # noqa: E402
from common import WORDS_DIR as DATA  # noqa: E402  the suite's rule for finding words100
import gcide  # noqa: E402


def status_mb(key):
    """A size line of /proc/self/status ("VmRSS", "VmHWM", ...) in MB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def rss_mb():
    return status_mb("VmRSS")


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


# figure: (target in ms, what the table calls it); each is a median of the runs.
TARGETS_MS = {
    "unchanged flush": (5.0, "flush() with nothing changed"),
    "flush after one set": (60.0, "flush() after one set()"),
    "search_text right after one set without text": (20.0, "search_text() right after one set() without text"),
    "search_text right after one set with text": (20.0, "search_text() right after one set() with text"),
    "search_text with no write since the last search": (0.1, "search_text() with no write since the last search"),
    "close after one set": (100.0, "close() after one set() (reopened before each run)"),
}
RSS_GROWTH = 0.10


def report(name, times, rows):
    median = statistics.median(times)
    target, figure = TARGETS_MS[name]
    met = median <= target
    print(f"{name}: median {median:.2f} ms "
          f"(min {min(times):.2f}, max {max(times):.2f}, {len(times)} runs)"
          f"   (target <= {target:g} ms: {'met' if met else 'missed'})", flush=True)
    rows.append((figure, f"{median:.2f} ms (min {min(times):.2f}, max {max(times):.2f})",
                 f"<= {target:g} ms", met))


def peak_rss_mb():
    return status_mb("VmHWM")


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
    parser.add_argument("--markdown", metavar="FILE", help="append the figures against their targets to FILE")
    args = parser.parse_args()
    section = change_costs.Section("flush_close_bench.py")
    rows = []
    docs = None if args.no_text else texts(args.n)
    parent = tempfile.mkdtemp(dir=args.dir)
    try:
        path = os.path.join(parent, "db")
        started = time.perf_counter()
        db, data = build(path, args.n, docs)
        built = time.perf_counter() - started
        print(f"built {args.n:,} records{'' if docs is None else ' with text'} "
              f"in {built:.1f} s", flush=True)
        rng = np.random.default_rng(5)

        def one_set(text):
            i = int(rng.integers(0, args.n))
            if text:
                db.set(f"r{i}", data[i].tolist(), {"text": docs[i]})
            else:
                db.set(f"r{i}", data[i].tolist())

        report("unchanged flush", [timed_ms(db.flush) for _ in range(args.runs)], rows)
        times = []
        for _ in range(args.runs):
            one_set(docs is not None)
            times.append(timed_ms(db.flush))
        report("flush after one set", times, rows)

        if docs is not None:
            queries = ["horse", "ancient city", "sweet fruit", "small bird", "river"]
            for text, name in ((False, "without"), (True, "with")):
                times = []
                for r in range(args.runs):
                    one_set(text)
                    times.append(timed_ms(lambda: db.search_text(queries[r % len(queries)], k=10)))
                report(f"search_text right after one set {name} text", times, rows)
            db.search_text("horse", k=10)
            report("search_text with no write since the last search",
                   [timed_ms(lambda: db.search_text(queries[r % len(queries)], k=10))
                    for r in range(args.runs)], rows)

        times = []
        for _ in range(args.runs):
            if db is None:
                db = ruvonex.open(path)
            one_set(docs is not None)
            times.append(timed_ms(db.close))
            db = None
            gc.collect()
        report("close after one set", times, rows)

        query = data[123].tolist()
        before = rss_mb()
        print(f"rss before the first open: {before:.0f} MB")
        after = []
        for r in range(args.rounds):
            db = ruvonex.open(path)
            db.search(query, k=10)
            db.close()
            del db
            gc.collect()
            after.append(rss_mb())
            print(f"rss after close {r + 1}: {after[-1]:.0f} MB")
        # What the closed database leaves behind: the last round, after every
        # round before it had its chance to grow the process. Less than before
        # the first open is no cost.
        growth = after[-1] / before - 1
        met = growth <= RSS_GROWTH
        print(f"rss after the last close / before the first open: {growth:+.1%}"
              f"   (target at most {RSS_GROWTH:.0%} more: {'met' if met else 'missed'})")
        rows.append((f"resident memory after {args.rounds} rounds of open, search, close / before the first open",
                     f"{after[-1]:.0f} / {before:.0f} MB ({growth:+.1%}; highest after a close "
                     f"{max(after):.0f} MB)", f"at most {RSS_GROWTH:.0%} more", met))
        peak = peak_rss_mb()
        print(f"peak rss of the run: {peak:.0f} MB")
        if args.markdown:
            text = "without text" if docs is None else "each with its GCIDE entries as text"
            section.write(args.markdown, f"Flush, search_text and close after small writes, {args.n:,} records",
                          rows, [f"- {args.n:,} records of words100 (100-d, cosine, tiled with noise past "
                                 f"72,565), {text}; built in {built:.0f} s; medians of {args.runs} run{'s' if args.runs != 1 else ''}.",
                                 f"- Peak resident memory of the run: {peak:,.0f} MB."])
    finally:
        shutil.rmtree(parent, ignore_errors=True)


if __name__ == "__main__":
    main()
