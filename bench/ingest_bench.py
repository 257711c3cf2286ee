"""What getting records into an on-disk database costs, beside the peers a user would pick.

    python3 bench/ingest_bench.py [--rounds R] [--lists L] [--list-size S]
                                  [--single-text N] [--single N] [--rows a,b,c,d] [--dir DIR]
                                  [--markdown FILE]

Run with the module on the path (PYTHONPATH=build/release/python); hnswlib
must be importable (pip install hnswlib). Prints four rows, each the median
of R rounds (default 3) in which ruvonex and its peer take turns in the same
process, on the same data, in the same directory tree:

- batch: L lists (default 60) of S items (default 1,000) {"id", "vector"},
  100-d rows of words100, `set(list)` each into a new cosine database, then
  `flush()`; against hnswlib (M 16, ef_construction 100, cosine, every core)
  with `add_items` of the same batches, `save_index` and an fsync.
- batch_text: the same lists with a "text" in each item, after
  `enable_text_search()`; against SQLite FTS5 (the vector as a BLOB column,
  WAL, synchronous=FULL) with one transaction per list.
- single_text: N (default 2,000) one-item lists with text, each `set` durable
  when it returns; against SQLite FTS5 with one transaction per row.
- single: storage_bench.py's durable `set(id, vector, metadata)` of 20,000
  128-d records (the log-size checkpoints inside) against its SQLite rows.

The vectors are Python lists built before the clock starts, as a caller
holding them would pass them; the peers take their native forms (a float32
array for hnswlib, bytes for SQLite). Each ratio is printed with its target;
--markdown FILE appends the rows as a table to FILE (see change_costs.py).
"""
import argparse
import os
import shutil
import sqlite3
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
import storage_bench  # noqa: E402
from common import WORDS_DIR  # noqa: E402  the suite's rule for finding words100

ROWS = ("batch", "batch_text", "single_text", "single")
M, EF_CONSTRUCTION = 16, 100
WORDS_PER_TEXT = 30


def load_data(n):
    """n rows of words100 (float32, 100-d) and a text of WORDS_PER_TEXT words for each."""
    base = np.load(os.path.join(WORDS_DIR, "base.npy")).astype(np.float32)
    if n > len(base):
        rng = np.random.default_rng(7)
        tiles = [base]
        while sum(len(t) for t in tiles) < n:
            tiles.append(base + rng.normal(0, 0.01, base.shape).astype(np.float32))
        base = np.concatenate(tiles)
    vectors = np.ascontiguousarray(base[:n])
    with open(os.path.join(WORDS_DIR, "words.txt")) as f:
        words = np.array([w.strip() for w in f if w.strip()])
    rng = np.random.default_rng(11)
    picks = rng.integers(0, len(words), (n, WORDS_PER_TEXT))
    texts = [" ".join(words[row]) for row in picks]
    return vectors, texts


def item_lists(vectors, texts, size, with_text):
    """The items of the ruvonex runs, in lists of `size`, built before any clock starts."""
    lists = vectors.tolist()
    items = []
    for first in range(0, len(lists), size):
        chunk = []
        for i in range(first, min(len(lists), first + size)):
            item = {"id": f"r{i}", "vector": lists[i]}
            if with_text:
                item["text"] = texts[i]
            chunk.append(item)
        items.append(chunk)
    return items


def ruvonex_lists(directory, lists, with_text):
    """Each list through set(), then flush(); (records per second, seconds of each set)."""
    n = sum(len(chunk) for chunk in lists)
    db = ruvonex.open(os.path.join(directory, "db"), dimensions=len(lists[0][0]["vector"]),
                      metric="cosine")
    try:
        if with_text:
            db.enable_text_search()
        per_set = []
        start = time.perf_counter()
        for chunk in lists:
            began = time.perf_counter()
            db.set(chunk)
            per_set.append(time.perf_counter() - began)
        db.flush()
        seconds = time.perf_counter() - start
        if len(db) != n:
            raise RuntimeError(f"expected {n} records, found {len(db)}")
    finally:
        db.close()
    return n / seconds, per_set


def hnswlib_batches(directory, vectors, size):
    """add_items of each batch, save_index and an fsync of the file; records per second."""
    import hnswlib
    n, dim = vectors.shape
    path = os.path.join(directory, "index.bin")
    start = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION)
    for first in range(0, n, size):
        last = min(n, first + size)
        index.add_items(vectors[first:last], np.arange(first, last))
    index.save_index(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return n / (time.perf_counter() - start)


def fts5_connection(directory):
    connection = sqlite3.connect(os.path.join(directory, "fts5.sqlite"), isolation_level=None)
    connection.execute("PRAGMA journal_mode=WAL")
    connection.execute("PRAGMA synchronous=FULL")
    connection.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, vector UNINDEXED, text)")
    return connection


FTS5_INSERT = "INSERT INTO docs (id, vector, text) VALUES (?, ?, ?)"


def fts5_rows(directory, vectors, texts, size):
    """The rows in transactions of `size` rows each; rows per second."""
    n = len(texts)
    connection = fts5_connection(directory)
    try:
        start = time.perf_counter()
        for first in range(0, n, size):
            connection.execute("BEGIN")
            for i in range(first, min(n, first + size)):
                connection.execute(FTS5_INSERT, (f"r{i}", vectors[i].tobytes(), texts[i]))
            connection.execute("COMMIT")
        seconds = time.perf_counter() - start
        (count,) = connection.execute("SELECT COUNT(*) FROM docs").fetchone()
        if count != n:
            raise RuntimeError(f"expected {n} rows, found {count}")
    finally:
        connection.close()
    return n / seconds


def fresh(parent, name):
    path = os.path.join(parent, name)
    os.mkdir(path)
    return path


def run_row(row, args, work, data):
    """[(ruvonex rate, peer rate, extra)] for each round of the row."""
    vectors, texts = data
    total = args.lists * args.list_size
    rounds = []
    for number in range(args.rounds):
        place = fresh(work, f"{row}{number}")
        if row == "batch":
            lists = item_lists(vectors[:total], texts, args.list_size, False)
            ours, per_set = ruvonex_lists(fresh(place, "ours"), lists, False)
            peer = hnswlib_batches(fresh(place, "peer"), vectors[:total], args.list_size)
            extra = per_set
        elif row == "batch_text":
            lists = item_lists(vectors[:total], texts, args.list_size, True)
            ours, per_set = ruvonex_lists(fresh(place, "ours"), lists, True)
            peer = fts5_rows(fresh(place, "peer"), vectors[:total], texts[:total], args.list_size)
            extra = per_set
        elif row == "single_text":
            n = args.single_text
            lists = item_lists(vectors[:n], texts, 1, True)
            ours, per_set = ruvonex_lists(fresh(place, "ours"), lists, True)
            peer = fts5_rows(fresh(place, "peer"), vectors[:n], texts[:n], 1)
            extra = per_set
        else:
            ours = storage_bench.ruvonex_durable_inserts(fresh(place, "ours"), args.single, 128)["rate"]
            peer = storage_bench.sqlite_durable_inserts(fresh(place, "peer"), args.single, 128)["rate"]
            extra = None
        shutil.rmtree(place, ignore_errors=True)
        rounds.append((ours, peer, extra))
    return rounds


TITLES = {
    "batch": "{lists} lists of {size:,} {{id, vector}} (100-d), cosine, then flush",
    "batch_text": "the same with \"text\" in each item (after enable_text_search())",
    "single_text": "durable single set with text (one-item list per call), {single_text:,} records",
    "single": "durable single set without text, 128-d, {single:,} records",
}
PEERS = {
    "batch": "hnswlib add_items batches + save + fsync",
    "batch_text": "SQLite FTS5 + BLOB, WAL, FULL, txn per list",
    "single_text": "SQLite FTS5 + BLOB, one-row txns",
    "single": "SQLite one-row txns (WAL, FULL)",
}
TARGETS = {"batch": 0.3, "batch_text": 1.0, "single_text": 1.0, "single": 1.0}


def report(row, rounds, args):
    ours = statistics.median(r[0] for r in rounds)
    peer = statistics.median(r[1] for r in rounds)
    ratio = ours / peer
    title = TITLES[row].format(lists=args.lists, size=args.list_size, single_text=args.single_text,
                               single=args.single)
    verdict = "met" if ratio >= TARGETS[row] else "missed"
    print(f"{row}: {title}")
    print(f"  ruvonex {ours:9,.0f}/s   {PEERS[row]} {peer:9,.0f}/s   ratio {ratio:.2f}x"
          f"   (target >= {TARGETS[row]}x: {verdict})")
    print(f"  rounds: ruvonex {', '.join(f'{r[0]:,.0f}' for r in rounds)}; "
          f"peer {', '.join(f'{r[1]:,.0f}' for r in rounds)}")
    per_set = [t for r in rounds if r[2] for t in r[2]]
    if per_set and row in ("batch", "batch_text"):
        ms = sorted(t * 1e3 for t in per_set)
        print(f"  set() of one list: median {statistics.median(ms):.1f} ms, "
              f"90th {ms[int(0.9 * (len(ms) - 1))]:.1f} ms, max {ms[-1]:.1f} ms")
    sys.stdout.flush()
    figure = f"{title}: ruvonex / {PEERS[row]}"
    measured = f"{ours:,.0f} / {peer:,.0f} per s = {ratio:.2f}x"
    return (figure, measured, f">= {TARGETS[row]:g}x", ratio >= TARGETS[row])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--lists", type=int, default=60, help="lists of the batch rows (default 60)")
    parser.add_argument("--list-size", type=int, default=1000, help="items per list (default 1,000)")
    parser.add_argument("--single-text", type=int, default=2000,
                        help="one-item lists with text (default 2,000)")
    parser.add_argument("--single", type=int, default=20_000,
                        help="durable single inserts without text (default 20,000)")
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated subset of " + ",".join(ROWS))
    parser.add_argument("--dir", default=None, help="where to write (default: /tmp)")
    parser.add_argument("--markdown", metavar="FILE", help="append the rows against their targets to FILE")
    args = parser.parse_args()
    section = change_costs.Section("ingest_bench.py")
    rows = [r.strip() for r in args.rows.split(",") if r.strip()]
    unknown = [r for r in rows if r not in ROWS]
    if unknown:
        parser.error(f"unknown row(s): {', '.join(unknown)}")

    data = load_data(max(args.lists * args.list_size, args.single_text))
    work = tempfile.mkdtemp(prefix="ingest_bench_", dir=args.dir or "/tmp")
    try:
        print(f"writing in {work}; medians of {args.rounds} rounds, ruvonex and its peer taking turns")
        table = [report(row, run_row(row, args, work, data), args) for row in rows]
        if args.markdown:
            section.write(args.markdown, "Getting records in, beside hnswlib and SQLite", table,
                          [f"- Records per second, medians of {args.rounds} round{'s' if args.rounds != 1 else ''} in which ruvonex and "
                           "its peer take turns in one process on the same data; higher is better. "
                           "The batch rows end in flush() (hnswlib: save and fsync); in the single "
                           "rows each write is durable when it returns."])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
