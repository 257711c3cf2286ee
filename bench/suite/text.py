"""Stage 6: full-text search over every GCIDE entry against SQLite FTS5, Xapian and bm25s.

One document per dictionary entry, unstemmed, BM25 with k1 1.2 and b 0.75
wherever the library lets it be set (FTS5 fixes exactly these). Every engine
indexes the same texts with its own tokenizer and answers the same queries:

- indexing: ruvonex through `set` with lists of 1,000 items (a vector and the
  text each) and a final flush; FTS5 in one transaction; Xapian (TermGenerator,
  positions kept) in one transaction; bm25s tokenizing and indexing; the size
  on disk of each index (ruvonex: its "text_index" folder, and the whole
  database beside it);
- one-thread top-10 QPS, the faster of two passes over each list: two-word OR queries (words drawn as the C++ text
  benchmark draws its "common" words: vocabulary words held by at least 20
  entries, in proportion to that count) and two-word phrases (adjacent word
  pairs of the corpus); bm25s has no phrases;
- known-item MRR@10: a definition sentence of an entry, words only and
  without its headword, as the query, the entry as the target; by text, by
  vector (the idf-weighted mean of the words100 vectors of the words, for the
  entries and the queries alike) and hybrid: ours through `search_hybrid`,
  each peer's text ranking fused with exact vector search by the same
  reciprocal rank fusion, at alpha 0.5 and at the best of a sweep;
- the 1-term, OR-of-2/3/5 and AND-of-2 lists of the C++ text benchmark,
  drawn the same way (not the same words: the generators differ), for bm25s,
  ours from Python and Xapian from Python.

Xapian's Python binding is a Debian package that imports only under the
system Python; it runs in a process of its own (xapian_peer.py) under the
first interpreter that imports it.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

import numpy as np

import common
import gcide

K = 10
# the candidates each side of a hybrid search fuses: the store asks both its
# searches for 2k
FETCH = 2 * K
ENGINES = ("ruvonex", "fts5", "xapian", "bm25s")
PEERS = ("fts5", "xapian", "bm25s")
# the C++ text benchmark's query kinds: (name, words, operator)
KINDS = (("term", 1, "or"), ("or2", 2, "or"), ("or3", 3, "or"), ("or5", 5, "or"), ("and2", 2, "and"))
DISTRIBUTIONS = ("uniform", "common")
ALPHAS = (0.0, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7)
RRF_KS = (1, 5, 20, 60)
BATCH = 1000
# passes over every timed query list; the fastest counts
PASSES = 2
# a search width at which the vector search is all but exact
WIDE_EF = 400
# the issue's single-thread figures of the peers, printed beside this run's
BASELINE = {
    "fts5": {"docs_per_s": 28_700, "disk_mb": 66, "or": 12, "phrase": 197, "mrr": 0.912},
    "xapian": {"docs_per_s": 3_000, "disk_mb": 194, "or": 758, "phrase": 721, "mrr": 0.915},
    "bm25s": {"docs_per_s": 7_900, "disk_mb": 34, "or": 137, "phrase": None, "mrr": 0.914},
}


# ---- data ----------------------------------------------------------------

def prepare(config):
    common.progress("  reading GCIDE")
    entries = gcide.load_entries(config.text_n)
    texts = [text for _, text in entries]
    token_lists = [gcide.tokens(text) for text in texts]
    frequencies = gcide.doc_freq(token_lists)
    words, weights = gcide.vocabulary(frequencies)
    queries = config.text_queries
    term = gcide.term_queries(words, weights, [(name, count) for name, count, _ in KINDS], queries)
    data = {
        "texts": texts,
        "or": term[("common", "or2")],
        "phrase": gcide.phrase_queries(token_lists, set(words), queries),
        "kinds": term,
        "known": gcide.known_items(entries, config.text_known),
    }
    common.progress(f"  {len(texts):,} entries, {len(words):,} query words, {len(data['known'])} known items; "
                    "vectors from words100")
    embed = Embedder(frequencies, len(texts))
    data["vectors"] = embed(token_lists)
    data["query_vectors"] = embed([words for _, words in data["known"]])
    data["exact"] = common.exact_neighbours(data["vectors"], data["query_vectors"], FETCH, "cosine")
    return data


class Embedder:
    """The idf-weighted mean of the words100 vectors of a text's words, unit length; a text with no
    known word gets the mean of all word vectors."""

    def __init__(self, frequencies, docs):
        self.base = np.load(os.path.join(common.WORDS_DIR, "base.npy")).astype(np.float32)
        with open(os.path.join(common.WORDS_DIR, "words.txt"), encoding="utf-8") as f:
            names = [line.rstrip("\n") for line in f]
        self.index = {}
        self.idf = np.zeros(len(names), dtype=np.float64)
        for number, name in enumerate(names):
            df = frequencies.get(name)
            if df and name not in self.index:
                self.index[name] = number
                self.idf[number] = np.log(1.0 + docs / df)
        self.fallback = self.base.mean(axis=0)

    def __call__(self, token_lists):
        rows, cols = [], []
        for row, toks in enumerate(token_lists):
            for t in toks:
                col = self.index.get(t)
                if col is not None:
                    rows.append(row)
                    cols.append(col)
        rows = np.asarray(rows, dtype=np.int64)
        cols = np.asarray(cols, dtype=np.int64)
        weights = self.idf[cols]
        n = len(token_lists)
        out = np.empty((n, self.base.shape[1]), dtype=np.float32)
        for dim in range(self.base.shape[1]):
            out[:, dim] = np.bincount(rows, weights=weights * self.base[cols, dim], minlength=n)
        empty = np.bincount(rows, weights=weights, minlength=n) == 0
        out[empty] = self.fallback
        out /= np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-30)
        return out


# ---- measuring -----------------------------------------------------------

def timed(search, queries, passes=None):
    """QPS of the fastest of `passes` passes over queries on this thread, and the mean number of hits."""
    seconds = float("inf")
    for _ in range(passes or PASSES):
        hits = 0
        started = time.perf_counter()
        for query in queries:
            hits += len(search(query))
        seconds = min(seconds, time.perf_counter() - started)
    return {"qps": len(queries) / seconds, "hits": hits / max(1, len(queries))}


def settle(folder, quiet_s=5.0, limit_s=120.0):
    """Waits until no file of folder has changed for quiet_s seconds (at most limit_s): the merges
    that an index's last commit started run in the background, writing new segments. Returns the
    seconds waited."""
    started = time.perf_counter()
    while time.perf_counter() - started < limit_s:
        newest = 0.0
        for name in os.listdir(folder):
            try:
                newest = max(newest, os.path.getmtime(os.path.join(folder, name)))
            except OSError:  # a file a merge just removed
                newest = time.time()
        if time.time() - newest >= quiet_s:
            break
        time.sleep(0.5)
    return time.perf_counter() - started


def mrr(ranked, targets, k=K):
    total = 0.0
    for found, target in zip(ranked, targets):
        for rank, doc in enumerate(found[:k]):
            if doc == target:
                total += 1.0 / (rank + 1)
                break
    return total / max(1, len(targets))


def fuse(vector_ids, text_ids, alpha, rrf_k, limit=K):
    """Weighted reciprocal rank fusion as the store computes it: alpha weighs the vector list,
    1 - alpha the text list, rank r (from 1) adds weight / (rrf_k + r); ties keep first-seen order."""
    a = np.float32(alpha)
    b = np.float32(1.0) - a
    scores = {}
    for weight, ids in ((a, vector_ids), (b, text_ids)):
        for rank, doc in enumerate(ids, 1):
            scores[doc] = scores.get(doc, np.float32(0.0)) + (np.float32(1.0) / np.float32(rrf_k + rank)) * weight
    return [doc for doc, _ in sorted(scores.items(), key=lambda item: -item[1])[:limit]]


def hybrid_sweep(score):
    """{(alpha, rrf_k): MRR} of score(alpha, rrf_k) over the sweep."""
    return {(alpha, rrf_k): score(alpha, rrf_k) for alpha in ALPHAS for rrf_k in RRF_KS}


def best(sweep):
    (alpha, rrf_k), value = max(sweep.items(), key=lambda item: item[1])
    return {"mrr": value, "alpha": alpha, "rrf_k": rrf_k}


def pipeline_mrr(data, text_ranked):
    """A peer's text top-FETCH fused with exact vector search: MRR at alpha 0.5 (rrf_k 60) and the sweep's best."""
    targets = [number for number, _ in data["known"]]
    exact = [[int(i) for i in row] for row in data["exact"]]

    def score(alpha, rrf_k):
        return mrr([fuse(v, t, alpha, rrf_k) for v, t in zip(exact, text_ranked)], targets)

    return {"half": score(0.5, 60), "best": best(hybrid_sweep(score))}


def issue19_lists(data):
    return {f"{distribution}/{name}": (data["kinds"][(distribution, name)], op)
            for distribution in DISTRIBUTIONS for name, _, op in KINDS}


# ---- engines -------------------------------------------------------------

def text_segments(folder):
    """The number of segments the text index's meta.json lists; None when it cannot be read."""
    try:
        with open(os.path.join(folder, "meta.json")) as f:
            return len(json.load(f)["segments"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def run_ours(config, data):
    import ruvonex
    texts, vectors = data["texts"], data["vectors"]
    # the database's files lie beside its path (main file, log, vectors), its
    # text index below it: a folder of its own holds them all
    folder = common.fresh_dir(config.work_dir, "ruvonex_text")
    path = os.path.join(folder, "db")
    db = ruvonex.open(path, dimensions=vectors.shape[1], metric="cosine")
    common.progress(f"  ruvonex: set, lists of {BATCH:,} with vector and text, then flush")
    started = time.perf_counter()
    for start in range(0, len(texts), BATCH):
        end = min(len(texts), start + BATCH)
        db.set([{"id": str(i), "vector": vectors[i], "text": texts[i]} for i in range(start, end)])
    db.flush()
    out = {"index_s": time.perf_counter() - started}
    out["settle_s"] = settle(os.path.join(path, "text_index"))
    out["disk_mb"] = common.disk_mb(os.path.join(path, "text_index"))
    out["database_mb"] = common.disk_mb(folder)
    out["segments"] = text_segments(os.path.join(path, "text_index"))

    def ids(hits):
        return [int(hit["id"]) for hit in hits]

    def text(query, k=K):
        return ids(db.search_text(query, k))

    # the known-item queries run first, untimed, for every engine: they warm
    # its caches (and let the merges our commit started finish) before the
    # timed lists
    targets = [number for number, _ in data["known"]]
    query_texts = [" ".join(words) for _, words in data["known"]]
    out["text_ranked"] = [text(query, FETCH) for query in query_texts]
    common.progress("  ruvonex: queries")
    out["qps"] = {
        "or": timed(lambda words: text(" ".join(words)), data["or"]),
        "phrase": timed(lambda words: text('"' + " ".join(words) + '"'), data["phrase"]),
    }
    for name, (queries, op) in issue19_lists(data).items():
        joined = (lambda words: " ".join("+" + w for w in words)) if op == "and" else " ".join
        out["qps"][name] = timed(lambda words: text(joined(words)), queries)
    out["mrr_vector"] = mrr([ids(db.search(q, K)) for q in data["query_vectors"]], targets)
    out["mrr_vector_wide"] = mrr([ids(db.search(q, K, ef=WIDE_EF)) for q in data["query_vectors"]], targets)

    def hybrid(alpha, rrf_k):
        return mrr([ids(db.search_hybrid(q, query_text=t, k=K, alpha=alpha, rrf_k=rrf_k))
                    for q, t in zip(data["query_vectors"], query_texts)], targets)

    common.progress("  ruvonex: hybrid sweep")
    out["hybrid"] = {"half": hybrid(0.5, 60), "best": best(hybrid_sweep(hybrid))}
    db.close()
    return out


FTS5_QUERY = "SELECT rowid - 1 FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?"


def fts5_match(words, op):
    quoted = ['"' + w + '"' for w in words]
    if op == "phrase":
        return '"' + " ".join(words) + '"'
    return (" AND " if op == "and" else " OR ").join(quoted)


def run_fts5(config, data):
    path = os.path.join(config.work_dir, "fts5.sqlite")
    common.progress("  fts5: one transaction")
    started = time.perf_counter()
    db = sqlite3.connect(path)
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(text)")
    with db:
        db.executemany("INSERT INTO docs(rowid, text) VALUES (?, ?)", enumerate(data["texts"], 1))
    out = {"index_s": time.perf_counter() - started, "disk_mb": common.disk_mb(path)}

    def search(words, op, k=K):
        return [row[0] for row in db.execute(FTS5_QUERY, (fts5_match(words, op), k))]

    common.progress("  fts5: queries (its OR queries are slow)")
    out["text_ranked"] = [search(words, "or", FETCH) for _, words in data["known"]]
    out["qps"] = {"or": timed(lambda words: search(words, "or"), data["or"]),
                  "phrase": timed(lambda words: search(words, "phrase"), data["phrase"])}
    db.close()
    return out


def xapian_python():
    """An interpreter that imports xapian: this one, else the system Python; None when neither does."""
    for python in (sys.executable, "/usr/bin/python3"):
        try:
            if subprocess.run([python, "-c", "import xapian"], capture_output=True).returncode == 0:
                return python
        except OSError:
            pass
    return None


def run_xapian(config, data, python):
    corpus = os.path.join(config.work_dir, "xapian_corpus.json")
    with open(corpus, "w") as f:
        json.dump(data["texts"], f)
    timed_lists = {"or": {"queries": data["or"], "op": "or"}, "phrase": {"queries": data["phrase"], "op": "phrase"}}
    for name, (queries, op) in issue19_lists(data).items():
        timed_lists[name] = {"queries": queries, "op": op}
    job = {
        "corpus": corpus,
        "db": os.path.join(config.work_dir, "xapian_db"),
        "k": K,
        "passes": PASSES,
        "timed": timed_lists,
        "ranked": {"known": {"queries": [words for _, words in data["known"]], "op": "or", "k": FETCH}},
    }
    job_path = os.path.join(config.work_dir, "xapian_job.json")
    result_path = os.path.join(config.work_dir, "xapian_result.json")
    with open(job_path, "w") as f:
        json.dump(job, f)
    common.progress(f"  xapian: TermGenerator, one transaction, in {python}")
    subprocess.run([python, os.path.join(common.SUITE_DIR, "xapian_peer.py"), job_path, result_path], check=True)
    with open(result_path) as f:
        result = json.load(f)
    os.remove(corpus)
    return {"index_s": result["index_s"], "disk_mb": result["disk_mb"], "qps": result["qps"],
            "text_ranked": result["ranked"]["known"], "version": result["version"]}


def run_bm25s(config, data):
    import bm25s
    common.progress("  bm25s: tokenize and index")
    started = time.perf_counter()
    tokenized = bm25s.tokenize(data["texts"], token_pattern=gcide.TOKEN_PATTERN, stopwords=None, show_progress=False)
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(tokenized, show_progress=False)
    out = {"index_s": time.perf_counter() - started}
    del tokenized
    path = os.path.join(config.work_dir, "bm25s")
    retriever.save(path)
    out["disk_mb"] = common.disk_mb(path)

    def search(words, k=K):
        documents, _ = retriever.retrieve([words], k=k, show_progress=False, n_threads=1)
        return [int(doc) for doc in documents[0]]

    def conjunction(words, k=K):
        # bm25s scores every document that holds any word; a conjunction keeps
        # those whose every term scores (emulated: bm25s has no AND)
        per_word = [retriever.get_scores([w]) for w in words]
        total = np.sum(per_word, axis=0)
        total[np.any(np.asarray(per_word) <= 0, axis=0)] = 0
        top = np.argpartition(-total, k)[:k]
        top = top[np.argsort(-total[top], kind="stable")]
        return [int(doc) for doc in top if total[doc] > 0]

    common.progress("  bm25s: queries")
    out["text_ranked"] = [search(words, FETCH) for _, words in data["known"]]
    out["qps"] = {"or": timed(search, data["or"])}
    for name, (queries, op) in issue19_lists(data).items():
        out["qps"][name] = timed(conjunction if op == "and" else search, queries)
    return out


def engine_indexing(binary):
    """{workers: {"docs_per_s", "disk_mb"}} of the C++ indexing benchmark's runs of the engine alone
    (IndexWriter, every entry, one commit); None when the binary is missing or fails."""
    if not binary or not os.path.exists(binary):
        return None
    common.progress(f"  the engine alone: {binary}")
    try:
        run = subprocess.run([binary, "--benchmark_filter=BM_index/ours/", "--benchmark_format=json"],
                             capture_output=True, text=True, check=True)
        out = {}
        for bench in json.loads(run.stdout)["benchmarks"]:
            workers = bench["name"].split("threads:")[1].split("/")[0]
            out[workers] = {"docs_per_s": bench["docs/s"], "disk_mb": bench["disk_MB"] * 1e6 / 2**20}
        return out or None
    except (OSError, subprocess.CalledProcessError, ValueError, KeyError, IndexError) as error:
        common.progress(f"  the engine's indexing benchmark failed: {error!r}")
        return None


# ---- stage ---------------------------------------------------------------

def run(config, unavailable):
    if not gcide.available():
        unavailable["gcide"] = f"the text stage needs dict-gcide ({gcide.GCIDE_TEXT})"
        return {"error": unavailable["gcide"]}
    common.progress("text stage: GCIDE against FTS5, Xapian, bm25s")
    data = prepare(config)
    targets = [number for number, _ in data["known"]]
    engines = {}
    runners = {"ruvonex": lambda: run_ours(config, data), "fts5": lambda: run_fts5(config, data)}
    python = xapian_python()
    if python is None:
        unavailable["xapian"] = "python3-xapian imports under neither this Python nor /usr/bin/python3"
    else:
        runners["xapian"] = lambda: run_xapian(config, data, python)
    if "bm25s" not in unavailable:
        runners["bm25s"] = lambda: run_bm25s(config, data)
    for name, runner in runners.items():
        try:
            result = runner()
        except Exception as error:  # one engine's failure is reported, the others still run
            common.progress(f"  {name} failed: {error!r}")
            engines[name] = {"error": repr(error)}
            continue
        result["docs_per_s"] = len(data["texts"]) / result["index_s"]
        ranked = result.pop("text_ranked")
        result["mrr_text"] = mrr(ranked, targets)
        if name != "ruvonex":
            result["hybrid"] = pipeline_mrr(data, ranked)
        engines[name] = result
        _print_engine(name, result, engines.get("ruvonex"))
    exact = mrr([[int(i) for i in row] for row in data["exact"]], targets)
    out = {"docs": len(data["texts"]), "queries": len(data["or"]), "phrases": len(data["phrase"]),
           "known": len(targets), "mrr_vector_exact": exact, "engines": engines,
           # the C++ benchmark always indexes every entry
           "engine_indexing": engine_indexing(config.indexing_bench) if config.text_n is None else None}
    shutil.rmtree(os.path.join(config.work_dir, "ruvonex_text"), ignore_errors=True)
    return out


def _print_engine(name, result, ours):
    qps = result["qps"]
    line = (f"  {name}: {result['docs_per_s']:,.0f} docs/s, {result['disk_mb']:.1f} MB, "
            f"OR {qps['or']['qps']:,.0f} QPS")
    if "phrase" in qps:
        line += f", phrase {qps['phrase']['qps']:,.0f} QPS"
    line += f", MRR@10 {result['mrr_text']:.3f}"
    if ours and "error" not in ours and name != "ruvonex":
        line += (f"; ruvonex / {name}: indexing {ours['docs_per_s'] / result['docs_per_s']:.2f}x, "
                 f"OR {ours['qps']['or']['qps'] / qps['or']['qps']:.2f}x")
        if "phrase" in qps:
            line += f", phrase {ours['qps']['phrase']['qps'] / qps['phrase']['qps']:.2f}x"
        line += f", size {ours['disk_mb'] / result['disk_mb']:.2f}x"
    common.progress(line)


# ---- figures for the targets and the report ----------------------------------

def _ok(results):
    engines = results.get("engines", {})
    return {name: value for name, value in engines.items() if "error" not in value}


def figures(results):
    """The target figures: ratios of ours to the best peer, MRR differences; None where missing."""
    engines = _ok(results)
    ours = engines.get("ruvonex")
    peers = {name: value for name, value in engines.items() if name != "ruvonex"}
    out = dict.fromkeys(("indexing", "or", "phrase", "size", "mrr_text", "mrr_vector", "mrr_hybrid"))
    if not ours or not peers:
        return out

    def best_peer(value):
        values = [v for v in (value(p) for p in peers.values()) if v is not None]
        return max(values) if values else None

    alone = (results.get("engine_indexing") or {}).get("1")
    out["indexing"] = common.ratio(alone["docs_per_s"] if alone else ours["docs_per_s"],
                                   best_peer(lambda p: p["docs_per_s"]))
    out["indexing_source"] = "the engine alone, one worker" if alone else "`set` from Python"
    out["or"] = common.ratio(ours["qps"]["or"]["qps"], best_peer(lambda p: p["qps"]["or"]["qps"]))
    out["phrase"] = common.ratio(ours["qps"]["phrase"]["qps"],
                                 best_peer(lambda p: p["qps"].get("phrase", {}).get("qps")))
    out["size"] = common.ratio(ours["disk_mb"], min(p["disk_mb"] for p in peers.values()))
    out["mrr_text"] = ours["mrr_text"] - best_peer(lambda p: p["mrr_text"])
    out["mrr_vector"] = ours["mrr_vector"] - results["mrr_vector_exact"]
    out["mrr_hybrid"] = ours["hybrid"]["best"]["mrr"] - best_peer(lambda p: p["hybrid"]["best"]["mrr"])
    return out


def _qps(engine, key):
    entry = engine.get("qps", {}).get(key)
    return entry["qps"] if entry else None


def _with_baseline(value, base):
    return None if value is None else (f"{value:,.0f}" if base is None else f"{value:,.0f} ({base:,})")


def report(results):
    if "error" in results:
        text = f"## Text search (GCIDE)\n\nNot run: {results['error']}.\n"
        return text, text
    engines = results["engines"]
    ours = _ok(results).get("ruvonex")
    lines = [
        "## Text search (GCIDE) against SQLite FTS5, Xapian and bm25s",
        "",
        f"{results['docs']:,} entries, one document each, unstemmed, BM25 k1 1.2, b 0.75 where settable; "
        f"{results['queries']:,} two-word OR queries (common words), {results['phrases']:,} two-word phrases, "
        f"{results['known']:,} known-item queries; top {K}, one thread. In brackets: the issue's figures "
        "of the peers. ruvonex indexes through `set` from Python (lists of 1,000 with a 100-d vector and "
        "the text, then one flush); its index size is the \"text_index\" folder, the whole database beside it. "
        "Every query list runs twice and counts its faster pass, after the known-item queries have run "
        "untimed; ruvonex first waits for the merges of its last commit"
        + (f" ({ours['settle_s']:.0f} s; its text index then held {ours.get('segments')} segments)"
           if ours else "") + ".",
        "",
    ]
    rows = []
    for name in ENGINES:
        engine = engines.get(name)
        if engine is None:
            continue
        if "error" in engine:
            rows.append([name, engine["error"]] + [None] * 5)
            continue
        base = BASELINE.get(name, {})
        size = f"{engine['disk_mb']:.1f}" + (f" ({base['disk_mb']})" if base else "")
        if "database_mb" in engine:
            size += f"; database {engine['database_mb']:.1f}"
        rows.append([
            name,
            _with_baseline(engine["docs_per_s"], base.get("docs_per_s")),
            size,
            _with_baseline(_qps(engine, "or"), base.get("or")),
            _with_baseline(_qps(engine, "phrase"), base.get("phrase")) if name != "bm25s" else "n/a",
            f"{engine['mrr_text']:.3f}" + (f" ({base['mrr']})" if base else ""),
            None if ours is None or name == "ruvonex" else
            "indexing {}, OR {}, phrase {}, size {}".format(
                common.fmt_ratio(common.ratio(ours["docs_per_s"], engine["docs_per_s"])),
                common.fmt_ratio(common.ratio(_qps(ours, "or"), _qps(engine, "or"))),
                common.fmt_ratio(common.ratio(_qps(ours, "phrase"), _qps(engine, "phrase"))),
                common.fmt_ratio(common.ratio(ours["disk_mb"], engine["disk_mb"]))),
        ])
    lines.append(common.table(["engine", "docs/s", "index MB", "OR QPS", "phrase QPS", "text MRR@10",
                               "ruvonex / engine"], rows))
    alone = results.get("engine_indexing")
    if alone:
        lines += ["", "The engine alone (C++ bench/indexing_bench: IndexWriter over every entry, one commit): "
                  + "; ".join(f"{workers} worker{'s' if workers != '1' else ''} {value['docs_per_s']:,.0f} docs/s, "
                              f"{value['disk_mb']:.1f} MB" for workers, value in alone.items()) + "."]
    lines += ["", "Known-item MRR@10 by vector and hybrid. Vector: exact search over the idf-weighted mean "
              f"vectors gives {results['mrr_vector_exact']:.3f}"
              + (f"; ruvonex's own vector search {ours['mrr_vector']:.3f} at its default search width, "
                 f"{ours['mrr_vector_wide']:.3f} at ef {WIDE_EF}." if ours else "."),
              "Hybrid: ruvonex through `search_hybrid`; a peer: its top-20 text hits fused with the exact "
              "top-20 vector hits by the same weighted reciprocal rank fusion (alpha weighs the vector list). "
              f"Sweep: alpha {', '.join(map(str, ALPHAS))}, rrf_k {', '.join(map(str, RRF_KS))}.", ""]
    rows = []
    for name in ENGINES:
        engine = engines.get(name)
        if engine is None or "error" in engine:
            continue
        hybrid = engine["hybrid"]
        rows.append([name, hybrid["half"], hybrid["best"]["mrr"],
                     f"alpha {hybrid['best']['alpha']}, rrf_k {hybrid['best']['rrf_k']}"])
    lines.append(common.table(["pipeline", "MRR@10 at alpha 0.5, rrf_k 60", "best MRR@10", "best at"], rows))
    lines += ["", "### The C++ text benchmark's query lists from Python", "",
              "Top-10 QPS on one thread, 1 term, OR of 2, 3 and 5, AND of 2, words drawn as "
              "bench/text_query_bench draws them (uniform: mostly rare words; common: in proportion to "
              "their entries); bm25s has no AND: its per-word scores are summed where every word scores. "
              "Set these against `text_query_bench --benchmark_filter='copies:1'` (C++, no Python in the loop).",
              ""]
    rows = []
    for distribution in DISTRIBUTIONS:
        for name, _, _ in KINDS:
            key = f"{distribution}/{name}"
            row = [key] + [_qps(engines.get(engine, {}), key) for engine in ("ruvonex", "xapian", "bm25s")]
            row.append(common.fmt_ratio(common.ratio(row[1], row[3])) if row[1] and row[3] else None)
            rows.append(row)
    lines.append(common.table(["queries", "ruvonex (Python)", "xapian (Python)", "bm25s", "ruvonex / bm25s"], rows))
    text = "\n".join(lines) + "\n"
    return text, text
