"""Stage 2: k-NN restricted by a metadata filter, at falling selectivity.

Every record of words100 gets an integer "bucket" in [0, 1000); a filter
bucket < s * 1000 keeps the share s of the records. Each library searches the
same queries with the same filter, one query at a time, and its hits are
compared with an exact search over the records that pass the filter.
"""
import os
import time

import numpy as np

import common
import indexes

SELECTIVITIES = (0.5, 0.1, 0.01, 0.001)
LIBRARIES = ("ruvonex", "hnswlib", "faiss", "chromadb")
EF = 100
M, EF_CONSTRUCTION = 16, 100
SEED = 99
# a slow library answers at least MIN_QUERIES per selectivity and stops after BUDGET_S seconds
MIN_QUERIES = 20
BUDGET_S = 15.0
ONE_BLAS_THREAD = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def buckets(n):
    return np.random.default_rng(SEED).integers(0, 1000, size=n)


def exact(queries_n):
    """Child: exact filtered neighbours per selectivity, and numpy's QPS doing it one query at a time."""
    base = np.load(os.path.join(common.WORDS_DIR, "base.npy"))
    queries = np.load(os.path.join(common.WORDS_DIR, "queries.npy"))[:queries_n]
    bucket = buckets(len(base))
    unit = indexes.normalised(base).astype(np.float32)
    units = indexes.normalised(queries).astype(np.float32)
    truth, qps = {}, {}
    for share in SELECTIVITIES:
        ids = np.flatnonzero(bucket < share * 1000)
        subset = unit[ids]
        rows = []
        with common.Timer() as timer:
            for query in units:
                scores = subset @ query
                take = min(common.K, len(ids))
                top = np.argpartition(-scores, take - 1)[:take]
                rows.append(ids[top[np.argsort(-scores[top])]])
        truth[share] = rows
        qps[share] = (1.0, len(queries) / timer.seconds, len(queries))
    return truth, qps


def measure(name, queries_n, truth, directory):
    """Child: build the library's index of words100 (cosine) and run every filtered sweep."""
    base = np.load(os.path.join(common.WORDS_DIR, "base.npy"))
    queries = np.load(os.path.join(common.WORDS_DIR, "queries.npy"))[:queries_n]
    bucket = buckets(len(base))
    search, to_ids = {"ruvonex": _ruvonex, "hnswlib": _hnswlib, "faiss": _faiss, "chromadb": _chromadb}[name](
        base, bucket, directory)
    out = {}
    for share in SELECTIVITIES:
        limit = int(share * 1000)
        allowed = bucket < limit
        found = []
        seconds = 0.0
        # the time holds each call and the freeing of its results, not the
        # turning of them into ids, which only this suite needs
        for query in queries:
            start = time.perf_counter()
            results = search(query, limit, allowed)
            seconds += time.perf_counter() - start
            found.append(to_ids(results))
            start = time.perf_counter()
            del results
            seconds += time.perf_counter() - start
            if len(found) >= MIN_QUERIES and seconds > BUDGET_S:
                break
        out[share] = (common.recall(found, truth[share][:len(found)]), len(found) / seconds, len(found))
    return out


def _ruvonex(base, bucket, directory):
    index = indexes.create("ruvonex", base.shape[1], "cosine", M, EF_CONSTRUCTION, directory)
    index.db.set(ids=[str(i) for i in range(len(base))], vectors=base,
                 metadatas=[{"bucket": int(b)} for b in bucket])
    db = index.db

    def search(query, limit, allowed):
        return db.search(query, k=common.K, ef=EF, filter={"bucket": {"$lt": limit}})
    return search, index.ids


def _hnswlib(base, bucket, directory):
    index = indexes.create("hnswlib", base.shape[1], "cosine", M, EF_CONSTRUCTION, directory)
    index.build(base, os.cpu_count())
    cache = {}

    def search(query, limit, allowed):
        if limit not in cache:
            cache[limit] = allowed.tolist()
        passes = cache[limit]
        return index.search(query, common.K, EF, filter=lambda label: passes[label])
    return search, index.ids


def _faiss(base, bucket, directory):
    import faiss
    index = indexes.create("faiss", base.shape[1], "cosine", M, EF_CONSTRUCTION, directory)
    index.build(base, os.cpu_count())
    selectors = {}

    def search(query, limit, allowed):
        if limit not in selectors:
            selectors[limit] = faiss.IDSelectorBatch(np.flatnonzero(allowed).astype(np.int64))
        return index.search(query, common.K, EF, selector=selectors[limit])
    return search, index.ids


def _chromadb(base, bucket, directory):
    import chromadb
    client = chromadb.PersistentClient(path=directory)
    collection = client.create_collection(
        "filtered", embedding_function=None,
        configuration={"hnsw": {"space": "cosine", "max_neighbors": M, "ef_construction": EF_CONSTRUCTION,
                                "ef_search": EF}})
    step = client.get_max_batch_size()
    for start in range(0, len(base), step):
        end = min(start + step, len(base))
        collection.add(ids=[str(i) for i in range(start, end)], embeddings=base[start:end],
                       metadatas=[{"bucket": int(b)} for b in bucket[start:end]])

    def search(query, limit, allowed):
        return collection.query(query_embeddings=query[None, :], n_results=common.K,
                                where={"bucket": {"$lt": limit}}, include=[])
    return search, lambda result: [int(i) for i in result["ids"][0]]


def run(config, unavailable):
    queries = config.filtered_queries
    common.progress(f"[2/5 filtered] exact filtered search ({queries} queries)")
    truth, exact_figures = common.in_child(exact, queries, env=ONE_BLAS_THREAD)
    results = {"exact (numpy, 1 thread)": exact_figures}
    errors = {}
    for name in LIBRARIES:
        if name in unavailable:
            continue
        common.progress(f"[2/5 filtered] {name}: build words100 (cosine) and search at "
                        f"{', '.join(f'{s:.1%}' for s in SELECTIVITIES)}")
        directory = common.fresh_dir(config.work_dir, f"filtered_{name}")
        try:
            results[name] = common.in_child(measure, name, queries, truth, directory)
        except Exception as error:  # a peer that breaks is skipped with a line in the report
            common.progress(f"[2/5 filtered] {name} failed: {error!r}")
            errors[name] = repr(error)
    return {"results": results, "errors": errors, "queries": queries}


def report(stage):
    results = stage["results"]
    lines = [
        "## 2. Filtered search",
        "",
        f"words100 under cosine, {stage['queries']} queries, k={common.K}, one query at a time on one "
        f"thread, ef={EF} for every HNSW (M={M}, ef_construction={EF_CONSTRUCTION}). Filter: "
        "bucket < s x 1000 on a random integer field. ruvonex: `search(filter={'bucket': {'$lt': ...}})`; "
        "hnswlib: a Python filter callable; faiss: IDSelectorBatch in SearchParametersHNSW; chromadb: "
        "`where` on a PersistentClient collection; exact: numpy over the rows that pass. A timing holds "
        "each call and the freeing of its results, not the suite's turning of them into ids.",
        "",
    ]
    headers = ["library"] + [f"recall@10 at {s:.1%}" for s in SELECTIVITIES] + \
              [f"QPS at {s:.1%}" for s in SELECTIVITIES]
    rows = []
    for name, figures in results.items():
        rows.append([name] + [figures[s][0] for s in SELECTIVITIES] + [figures[s][1] for s in SELECTIVITIES])
    lines.append(common.table(headers, rows))
    for name, figures in results.items():
        short = [f"{s:.1%}: {figures[s][2]}" for s in SELECTIVITIES if figures[s][2] < stage["queries"]]
        if short:
            lines.append(f"\n{name} stopped after {BUDGET_S:.0f} s; queries answered at {', '.join(short)}.")
    for name, error in stage["errors"].items():
        lines.append(f"\n{name} failed and is left out: {error}")
    lines.append("")
    ratio_lines = _ratios(results)
    lines += ratio_lines + [""]
    summary = ["### Filtered search (recall@10 and QPS; ratios ruvonex / peer)", "",
               common.table(headers, rows), ""] + ratio_lines
    return "\n".join(lines), "\n".join(summary) + "\n"


def _ratios(results):
    ours = results.get("ruvonex")
    if ours is None:
        return ["No ratios: ruvonex failed."]
    lines = []
    for name, figures in results.items():
        if name == "ruvonex":
            continue
        parts = [f"{s:.1%}: {common.fmt_ratio(common.ratio(ours[s][1], figures[s][1]))}" for s in SELECTIVITIES]
        lines.append(f"- QPS ruvonex / {name}: {', '.join(parts)}")
    return lines
