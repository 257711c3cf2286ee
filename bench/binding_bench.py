"""What the Python binding adds to the store's own work.

    python3 bench/binding_bench.py [--n N] [--dim D] [--repeats R] [--calls C] [--cxx PATH]

Run with the module on the path (PYTHONPATH=build/rel/python). Prints:
- the per-call time of `search` on a tiny database (10 vectors, k=1) from
  Python, against the store's search timed inside the module
  (`_debug_search_timing`): the difference is the binding's overhead;
- `set` of N items (default 100,000 x 128) as a list of dicts, as `ids=`
  with a list of lists and as `ids=` with a float32 2-D array;
- `get_batch` of the N ids, beside a loop of `get`;
- the store's batch insert of the same array from C++ (batch_insert_bench,
  built with -DRUVONEX_BENCH=ON; found in the build directory the module
  comes from unless --cxx names it).
Each figure is the best of R repeats (default 3); inserts go to in-memory
databases.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads would only compete with the database's own; nothing
# here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import ruvonex
from storage_bench import clustered


def best(repeats, run):
    return min(run() for _ in range(repeats))


def per_call_us(function, argument, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function(argument, k=1)
    return (time.perf_counter() - start) / calls * 1e6


def search_overhead(dim, calls, repeats):
    """Per-call microseconds of search from Python and inside the store."""
    vectors = clustered(10, dim)
    db = ruvonex.open(":memory:", dimensions=dim)
    db.set(ids=[f"vec-{i}" for i in range(10)], vectors=vectors)
    as_array = vectors[3].copy()
    as_list = as_array.tolist()
    search = db.search
    per_call_us(search, as_array, calls)  # warm-up
    figures = {
        "python_list_us": best(repeats, lambda: per_call_us(search, as_list, calls)),
        "python_array_us": best(repeats, lambda: per_call_us(search, as_array, calls)),
    }
    timings = [db._debug_search_timing(as_array, 1, n_iterations=calls) for _ in range(repeats)]
    for key in ("search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
                "gil_overhead_per_call_us"):
        figures[key] = min(t[key] for t in timings)
    return figures


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def insert_and_read(vectors, repeats, cxx):
    """Seconds of the insert forms, of get_batch and of the C++ batch insert."""
    n, dim = vectors.shape
    ids = [f"vec-{i}" for i in range(n)]
    lists = vectors.tolist()
    items = [{"id": ids[i], "vector": lists[i]} for i in range(n)]

    def insert(**arguments):
        def run():
            db = ruvonex.open(":memory:", dimensions=dim)
            seconds = timed(lambda: db.set(**arguments))
            if len(db) != n:
                raise RuntimeError(f"expected {n} records, found {len(db)}")
            return seconds
        return run

    forms = {
        "cxx": (lambda: run_cxx(cxx, vectors)) if cxx else None,
        "array": insert(ids=ids, vectors=vectors),
        "lists": insert(ids=ids, vectors=lists),
        "dicts": insert(id_or_items=items),
    }
    times = {name: [] for name, run in forms.items() if run}
    for _ in range(repeats):  # taking turns, so that the load of the machine hits all alike
        for name in times:
            times[name].append(forms[name]())
    figures = {name: min(values) for name, values in times.items()}

    db = ruvonex.open(":memory:", dimensions=dim)
    db.set(ids=ids, vectors=vectors)
    records = db.get_batch(ids)
    if sum(r is not None for r in records) != n:
        raise RuntimeError("get_batch missed records")
    figures["get_batch"] = best(repeats, lambda: timed(lambda: db.get_batch(ids)))
    get = db.get
    figures["get_loop"] = best(repeats, lambda: timed(lambda: [get(i) for i in ids]))
    return figures


def default_cxx():
    build = os.path.dirname(os.path.dirname(os.path.abspath(ruvonex.__file__)))
    path = os.path.join(build, "bench", "batch_insert_bench")
    return path if os.access(path, os.X_OK) else None


def run_cxx(program, vectors):
    """Seconds of one set_batch of vectors in the C++ program."""
    with tempfile.TemporaryDirectory(prefix="binding_bench_") as directory:
        path = os.path.join(directory, "vectors.npy")
        np.save(path, np.ascontiguousarray(vectors, dtype=np.float32))
        output = subprocess.run([program, path, "1"], check=True, capture_output=True,
                                text=True).stdout
    for line in output.splitlines():
        if line.startswith("set_batch_seconds "):
            return float(line.split()[1])
    raise RuntimeError(f"{program} printed no time: {output!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100_000, help="items to insert (100,000)")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--calls", type=int, default=20_000, help="search calls per timing")
    parser.add_argument("--cxx", default=None, help="the batch_insert_bench program")
    args = parser.parse_args()
    cxx = args.cxx or default_cxx()

    s = search_overhead(args.dim, args.calls, args.repeats)
    store = s["search_per_call_us"]
    print(f"search on 10 vectors of {args.dim} dims, k=1 (us per call, best of {args.repeats} "
          f"x {args.calls} calls)")
    print(f"  from Python, query a list:          {s['python_list_us']:8.2f}")
    print(f"  from Python, query a float32 array: {s['python_array_us']:8.2f}")
    print(f"  inside the module, store search:    {store:8.2f}  (HNSW alone "
          f"{s['hnsw_per_call_us']:.2f}, in one locked loop {s['hnsw_tight_per_call_us']:.2f})")
    for name, key in (("array", "python_array_us"), ("list", "python_list_us")):
        overhead = s[key] - store
        verdict = "met" if overhead < 2.0 else "missed"
        print(f"  binding overhead, query a{'n' if name == 'array' else ''} {name}: "
              f"{overhead:6.2f} us (target under 2 us: {verdict})")
    sys.stdout.flush()

    vectors = clustered(args.n, args.dim)
    f = insert_and_read(vectors, args.repeats, cxx)
    n = args.n
    print(f"\n{n} x {args.dim} into an in-memory database (seconds, best of {args.repeats})")
    rows = [("set(ids=, vectors=float32 array)", "array"), ("set(ids=, vectors=list of lists)", "lists"),
            ("set([{'id', 'vector'}, ...])", "dicts")]
    if "cxx" in f:
        rows.insert(0, ("C++ VectorStore::set_batch", "cxx"))
    for label, key in rows:
        ratio = f" {f[key] / f['cxx']:5.2f}x C++" if "cxx" in f else ""
        print(f"  {label:36} {f[key]:8.3f}  {n / f[key]:9.0f} rows/s{ratio}")
    if "cxx" in f:
        ratio = f["array"] / f["cxx"]
        print(f"  array path against C++: {ratio:.2f}x (target within 1.2x: "
              f"{'met' if ratio <= 1.2 else 'missed'})")
    else:
        print("  (no batch_insert_bench found: build with -DRUVONEX_BENCH=ON or pass --cxx)")
    print(f"  get_batch of {n} ids: {f['get_batch']:.3f} s ({f['get_batch'] / n * 1e6:.2f} us per id); "
          f"a loop of get: {f['get_loop']:.3f} s")


if __name__ == "__main__":
    main()
