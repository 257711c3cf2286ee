"""Stage 4: durable single inserts per second against SQLite (WAL, synchronous=FULL).

The two measurements are bench/storage_bench.py's: each insert of ruvonex
logs and syncs before `set` returns, and SQLite commits each row on its own.
"""
import sys

import common


def measure(n, dim, directory):
    """Child: both durable-insert runs on the same rows, in the same directory tree."""
    sys.path.insert(0, common.BENCH_DIR)
    import storage_bench
    ours = storage_bench.ruvonex_durable_inserts(common.fresh_dir(directory, "ruvonex"), n, dim)
    theirs = storage_bench.sqlite_durable_inserts(common.fresh_dir(directory, "sqlite"), n, dim)
    return {"ruvonex": ours, "sqlite": theirs}


def run(config, unavailable):
    common.progress(f"[4/5 durability] {config.durable_n:,} durable single inserts: ruvonex, then SQLite")
    directory = common.fresh_dir(config.work_dir, "durability")
    return {"n": config.durable_n, "dim": 128, **common.in_child(measure, config.durable_n, 128, directory)}


def report(stage):
    ours, theirs = stage["ruvonex"], stage["sqlite"]
    ratio = common.fmt_ratio(common.ratio(ours["rate"], theirs["rate"]))
    rows = [["ruvonex `set(id, vector, metadata)`", ours["rate"], ours["seconds"]],
            ["SQLite, WAL, synchronous=FULL, one transaction per row", theirs["rate"], theirs["seconds"]]]
    lines = [
        "## 4. Durability",
        "",
        f"{stage['n']:,} single inserts of {stage['dim']}-d vectors with metadata, each durable when the "
        f"call returns (median fsync of a 64-byte append here: {ours.get('fsync_ms', float('nan')):.3f} ms).",
        "",
        common.table(["", "inserts/s", "seconds"], rows),
        "",
        f"- durable inserts/s, ruvonex / SQLite: {ratio} (higher is better)",
        "",
    ]
    summary = f"### Durability\n\n- durable single inserts/s, ruvonex / SQLite (WAL, FULL): {ratio} " \
              f"({ours['rate']:,.0f} vs {theirs['rate']:,.0f})\n"
    return "\n".join(lines), summary
