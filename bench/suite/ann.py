"""Stage 1: approximate k-NN against hnswlib, faiss HNSW and usearch on the same data.

For every data set, metric and library a fresh child process builds the index
on all cores, saves it, sweeps ef with batch searches on all cores, reopens
it from disk and sweeps ef again with one query at a time on one thread.
Another child, pinned to one core, times the one-thread build.
"""
import os
import time

import numpy as np

import common
import indexes

EF_SWEEP = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256)
EF_SWEEP_QUICK = (10, 24, 48, 96, 192)
TARGET_RECALL = 0.95
SWEEP_ROUNDS = 3


def datasets(config):
    """(name, metric, {base, queries, gt} paths) of every run of this stage."""
    words = common.WORDS_DIR
    runs = []
    for metric in config.words_metrics:
        runs.append(("words100", metric, {
            "base": os.path.join(words, "base.npy"),
            "queries": os.path.join(words, "queries.npy"),
            "gt": os.path.join(words, f"gt_{metric}.npy"),
        }))
    if config.synthetic_n:
        paths = common.synthetic_files(config.cache_dir, config.synthetic_n, 128, config.synthetic_queries)
        runs.append((f"synthetic {config.synthetic_n:,} x 128", "l2",
                     {"base": paths["base"], "queries": paths["queries"], "gt": paths["gt_l2"]}))
    return runs


def measure(name, paths, metric, params, directory):
    """Child: build on all cores, save, batch sweep, reopen, single-query sweep."""
    base = np.load(paths["base"])
    queries = np.load(paths["queries"])
    truth = np.load(paths["gt"])[:, :common.K]
    rss_before = common.rss_mb()
    index = indexes.create(name, base.shape[1], metric, params["m"], params["ef_construction"], directory)
    with common.Timer() as build:
        index.build(base, os.cpu_count())
    with common.Timer() as save:
        index.save()
    memory = common.peak_rss_mb() - rss_before
    batch = _sweep(params["efs"], truth, lambda ef: _timed_batch(index, queries, ef), len(queries))
    disk = common.disk_mb(index.files)
    with common.Timer() as reopen:
        index.reopen()
        index.search(queries[0], common.K, params["efs"][0])
    single = _sweep(params["efs"], truth, lambda ef: _timed_singles(index, queries, ef), len(queries))
    index.close()
    return {"build_s": build.seconds, "save_s": save.seconds, "memory_mb": memory, "disk_mb": disk,
            "reopen_s": reopen.seconds, "batch": batch, "single": single}


def _sweep(efs, truth, run, count, rounds=SWEEP_ROUNDS):
    """(ef, recall, QPS) per ef: the whole sweep runs `rounds` times and each ef keeps its best QPS.

    run(ef) returns (seconds, ids). Whole sweeps in turn, rather than repeats of
    one ef, spread a slow spell of the machine over every ef instead of one;
    recall is the first round's (searches are deterministic).
    """
    points = {}
    for _ in range(rounds):
        for ef in efs:
            seconds, found = run(ef)
            qps = count / seconds
            if ef in points:
                points[ef] = (ef, points[ef][1], max(points[ef][2], qps))
            else:
                points[ef] = (ef, common.recall(found, truth), qps)
    return [points[ef] for ef in efs]


def _timed_singles(index, queries, ef):
    """One search per query; the time holds each call and the freeing of its results, not the
    turning of them into ids, which only this suite needs."""
    seconds, found = 0.0, []
    clock = time.perf_counter
    for query in queries:
        start = clock()
        results = index.search(query, common.K, ef)
        seconds += clock() - start
        found.append(index.ids(results))
        start = clock()
        del results
        seconds += clock() - start
    return seconds, found


def _timed_batch(index, queries, ef):
    """One call for every query, timed as _timed_singles times one."""
    clock = time.perf_counter
    start = clock()
    results = index.search_batch(queries, common.K, ef)
    seconds = clock() - start
    found = index.batch_ids(results, common.K)
    start = clock()
    del results
    return seconds + clock() - start, found


def build_one_thread(name, paths, metric, params, directory):
    """Child pinned to one core: the same build as `measure`, timed alone."""
    common.pin_to_one_core()
    base = np.load(paths["base"])
    index = indexes.create(name, base.shape[1], metric, params["m"], params["ef_construction"], directory)
    with common.Timer() as build:
        index.build(base, 1)
    index.close()
    return build.seconds


def best_qps(points, target=TARGET_RECALL):
    """Highest QPS among the sweep points that reach the target recall, with its ef."""
    reached = [(qps, ef, rec) for ef, rec, qps in points if rec >= target]
    if not reached:
        return None, None
    qps, ef, _ = max(reached)
    return qps, ef


def run(config, unavailable):
    libraries = [name for name in indexes.ANN_LIBRARIES if name not in unavailable]
    params = {"m": 16, "ef_construction": 100, "efs": EF_SWEEP_QUICK if config.quick else EF_SWEEP}
    results = []
    for dataset, metric, paths in datasets(config):
        one_thread = dataset == "words100" and metric == config.words_metrics[0]
        for name in libraries:
            common.progress(f"[1/5 ann] {dataset} {metric}: {name}: build, save, ef sweep, reopen")
            directory = common.fresh_dir(config.work_dir, f"ann_{name}")
            try:
                row = common.in_child(measure, name, paths, metric, params, directory)
                if one_thread:
                    common.progress(f"[1/5 ann] {dataset} {metric}: {name}: build on one core")
                    directory = common.fresh_dir(config.work_dir, f"ann_{name}")
                    row["build_1t_s"] = common.in_child(build_one_thread, name, paths, metric, params,
                                                        directory)
            except Exception as error:  # a peer that breaks is skipped with a line in the report
                common.progress(f"[1/5 ann] {name} failed: {error!r}")
                row = {"error": repr(error)}
            row.update(dataset=dataset, metric=metric, library=name)
            results.append(row)
    return {"rows": results, "params": params}


def report(stage):
    rows = stage["rows"]
    params = stage["params"]
    lines = [
        "## 1. Approximate k-NN",
        "",
        f"HNSW with M={params['m']}, ef_construction={params['ef_construction']} for every library; "
        f"k={common.K}; ef sweep {', '.join(map(str, params['efs']))}. Single-query QPS: one query "
        "per call on one thread (faiss with omp_set_num_threads(1), hnswlib num_threads=1, usearch "
        "threads=1, ruvonex `search` in a loop). Batch QPS: every query in one call on all cores. "
        f"Each sweep runs {SWEEP_ROUNDS} times in turn and each ef keeps its best QPS. A timing holds "
        "the library's calls and the freeing of their results, not the suite's turning of them into id "
        "arrays for the recall. "
        "Build (all cores) inserts the whole set in one call; build (1 core) runs in a process pinned "
        "to one core, which limits ruvonex's oneTBB pool and every peer alike (measured on the first "
        "words100 metric only, to keep the run short). Memory is the peak "
        "resident memory of the building process above what it held after loading the data. Reopen "
        "is loading the saved index plus the first query. cosine for faiss is inner product over "
        "normalised vectors.",
        "",
    ]
    summary = []
    for key in _groups(rows):
        group = [row for row in rows if (row["dataset"], row["metric"]) == key]
        lines += [f"### {key[0]}, {key[1]}", ""]
        table_rows = []
        for row in group:
            if "error" in row:
                table_rows.append([row["library"], f"failed: {row['error']}"] + [None] * 9)
                continue
            single, single_ef = best_qps(row["single"])
            batch, batch_ef = best_qps(row["batch"])
            table_rows.append([
                row["library"], row["build_s"], row.get("build_1t_s"), row["memory_mb"], row["disk_mb"],
                row["reopen_s"], single, single_ef, batch, batch_ef,
                max(rec for _, rec, _ in row["single"]),
            ])
        lines.append(common.table(
            ["library", "build s (all cores)", "build s (1 core)", "memory MiB", "disk MiB", "reopen s",
             f"single QPS @ recall>={TARGET_RECALL}", "ef", f"batch QPS @ recall>={TARGET_RECALL}", "ef",
             "best recall@10"], table_rows))
        lines += ["", "Recall@10 / single-query QPS per ef:", ""]
        ok = [row for row in group if "error" not in row]
        sweep_rows = []
        for i, ef in enumerate(params["efs"]):
            sweep_rows.append([ef] + [f"{row['single'][i][1]:.3f} / {row['single'][i][2]:,.0f}" for row in ok])
        lines += [common.table(["ef"] + [row["library"] for row in ok], sweep_rows), ""]
        ratios = _ratios(group)
        lines += ratios + [""]
        summary.append((key, ratios))
    return "\n".join(lines), _summary(summary)


def _groups(rows):
    seen = []
    for row in rows:
        key = (row["dataset"], row["metric"])
        if key not in seen:
            seen.append(key)
    return seen


def _ratios(group):
    """Lines of ruvonex's figures as ratios against each peer and the best peer."""
    ours = next((row for row in group if row["library"] == "ruvonex" and "error" not in row), None)
    peers = [row for row in group if row["library"] != "ruvonex" and "error" not in row]
    if ours is None or not peers:
        return ["No ratios: ruvonex or every peer failed."]
    lines = []
    for mode in ("single", "batch"):
        our_qps, _ = best_qps(ours[mode])
        parts = []
        for peer in peers:
            their_qps, _ = best_qps(peer[mode])
            parts.append(f"{peer['library']} {common.fmt_ratio(common.ratio(our_qps, their_qps))}")
        best = max((best_qps(peer[mode])[0] or 0 for peer in peers), default=0)
        lines.append(f"- {mode}-query QPS at recall@10 >= {TARGET_RECALL}, ruvonex / peer: {', '.join(parts)}; "
                     f"/ best peer {common.fmt_ratio(common.ratio(our_qps, best))}")
    for field, label in (("build_s", "build time (all cores)"), ("build_1t_s", "build time (1 core)"),
                         ("memory_mb", "memory"), ("disk_mb", "disk size"), ("reopen_s", "reopen time")):
        theirs = [peer[field] for peer in peers if peer.get(field) is not None]
        if ours.get(field) is None or not theirs:
            continue
        best_peer = min(peers, key=lambda peer: peer.get(field, float("inf")))
        lines.append(f"- {label}, ruvonex / best peer ({best_peer['library']}): "
                     f"{common.fmt_ratio(common.ratio(ours[field], min(theirs)))} (lower is better)")
    return lines


def _summary(groups):
    lines = ["### Approximate k-NN (ruvonex / peer; QPS higher is better, times lower is better)", ""]
    for (dataset, metric), ratios in groups:
        lines.append(f"{dataset}, {metric}:")
        lines += ratios
        lines.append("")
    return "\n".join(lines)
