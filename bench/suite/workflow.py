"""Stage 3: the embedded-database workflow against chromadb and sqlite-vec.

Each library, in a child process of its own, runs the same steps on the same
records (clustered 128-d vectors with three metadata fields): insert them all
until they are on disk, query with a metadata filter, delete 30% and query
again, close and reopen (until the first answer), and the size on disk.
"""
import os

import numpy as np

import common

LIBRARIES = ("ruvonex", "chromadb", "sqlite-vec")
DIM = 128
SEED = 2024
CATEGORIES = 10
M, EF_CONSTRUCTION, EF_SEARCH = 16, 100, 100


def records(n):
    """Vectors, then the metadata columns: category ("c0".."c9"), year (2000..2024), price."""
    vectors, queries = common.synthetic(n, DIM, 1000, SEED)
    rng = np.random.default_rng(SEED + 1)
    category = rng.integers(0, CATEGORIES, size=n)
    year = rng.integers(2000, 2025, size=n)
    price = np.round(rng.uniform(1, 500, size=n), 2)
    return vectors, queries, category, year, price


def query_filters(count):
    """(category, minimum year) of each query: about 5% of the records pass."""
    return [(i % CATEGORIES, 2012) for i in range(count)]


def deleted_mask(n):
    return np.arange(n) % 10 < 3


def exact(vectors, queries, category, year, filters, alive):
    rows = []
    for query, (cat, min_year) in zip(queries, filters):
        ids = np.flatnonzero((category == cat) & (year >= min_year) & alive)
        distances = np.einsum("ij,ij->i", vectors[ids] - query, vectors[ids] - query)
        take = min(common.K, len(ids))
        top = np.argpartition(distances, take - 1)[:take]
        rows.append(ids[top[np.argsort(distances[top])]])
    return rows


def measure(name, n, query_count, directory):
    """Child: every step of the workflow for one library; returns seconds, recall and MiB."""
    vectors, queries, category, year, price = records(n)
    queries = queries[:query_count]
    filters = query_filters(query_count)
    dead = deleted_mask(n)
    truth_before = exact(vectors, queries, category, year, filters, np.ones(n, dtype=bool))
    truth_after = exact(vectors, queries, category, year, filters, ~dead)
    db = {"ruvonex": Ruvonex, "chromadb": Chroma, "sqlite-vec": SqliteVec}[name](directory)
    out = {}
    with common.Timer() as timer:
        db.insert(vectors, category, year, price)
    out["insert_s"] = timer.seconds

    def run_queries():
        found = []
        with common.Timer() as timer:
            for query, (cat, min_year) in zip(queries, filters):
                found.append(db.query(query, f"c{cat}", int(min_year)))
        return found, timer.seconds / len(queries)

    found, out["query_ms"] = run_queries()
    out["query_ms"] *= 1e3
    out["query_recall"] = common.recall(found, truth_before)
    gone = np.flatnonzero(dead)
    with common.Timer() as timer:
        db.delete(gone)
    out["delete_s"] = timer.seconds
    found, out["requery_ms"] = run_queries()
    out["requery_ms"] *= 1e3
    out["requery_recall"] = common.recall(found, truth_after)
    out["deleted_returned"] = int(sum(dead[np.asarray(row, dtype=np.int64)].sum() for row in found if len(row)))
    with common.Timer() as timer:
        db.close()
        db.reopen()
        db.query(queries[0], "c0", 2012)
    out["reopen_s"] = timer.seconds
    db.close()
    out["disk_mb"] = common.disk_mb(directory)
    return out


class Ruvonex:
    """Insert is one `set` call plus `flush`: the batch insert is durable once flushed."""

    def __init__(self, directory):
        import ruvonex
        self.module = ruvonex
        self.path = os.path.join(directory, "db")
        self.db = ruvonex.open(self.path, dimensions=DIM, metric="l2", m=M, ef_construction=EF_CONSTRUCTION,
                               ef_search=EF_SEARCH)

    def insert(self, vectors, category, year, price):
        metadatas = [{"category": f"c{c}", "year": int(y), "price": float(p)}
                     for c, y, p in zip(category, year, price)]
        self.db.set(ids=[str(i) for i in range(len(vectors))], vectors=vectors, metadatas=metadatas)
        self.db.flush()

    def query(self, vector, category, min_year):
        hits = self.db.search(vector, k=common.K, filter={"category": category, "year": {"$gte": min_year}})
        return [int(hit["id"]) for hit in hits]

    def delete(self, ids):
        self.db.delete([str(i) for i in ids])
        self.db.flush()

    def close(self):
        self.db.close()

    def reopen(self):
        self.db = self.module.open(self.path)


class Chroma:
    """PersistentClient; adds go in batches of the client's maximum batch size."""

    def __init__(self, directory):
        import chromadb
        from chromadb.api.shared_system_client import SharedSystemClient
        self.module = chromadb
        self.cache = SharedSystemClient
        self.directory = directory
        self.client = chromadb.PersistentClient(path=directory)
        self.collection = self.client.create_collection(
            "workflow", embedding_function=None,
            configuration={"hnsw": {"space": "l2", "max_neighbors": M, "ef_construction": EF_CONSTRUCTION,
                                    "ef_search": EF_SEARCH}})

    def insert(self, vectors, category, year, price):
        step = self.client.get_max_batch_size()
        for start in range(0, len(vectors), step):
            end = min(start + step, len(vectors))
            self.collection.add(
                ids=[str(i) for i in range(start, end)], embeddings=vectors[start:end],
                metadatas=[{"category": f"c{c}", "year": int(y), "price": float(p)}
                           for c, y, p in zip(category[start:end], year[start:end], price[start:end])])

    def query(self, vector, category, min_year):
        result = self.collection.query(
            query_embeddings=vector[None, :], n_results=common.K, include=[],
            where={"$and": [{"category": category}, {"year": {"$gte": min_year}}]})
        return [int(i) for i in result["ids"][0]]

    def delete(self, ids):
        step = self.client.get_max_batch_size()
        for start in range(0, len(ids), step):
            self.collection.delete(ids=[str(i) for i in ids[start:start + step]])

    def close(self):
        self.collection = None
        self.client = None
        # the client is cached per path inside the process; dropping the cache is what closes it
        self.cache.clear_system_cache()

    def reopen(self):
        self.client = self.module.PersistentClient(path=self.directory)
        self.collection = self.client.get_collection("workflow")


class SqliteVec:
    """A vec0 virtual table with metadata columns; one transaction for the insert and the delete."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "workflow.sqlite")
        self.connection = None
        self.reopen()
        self.connection.execute(
            f"CREATE VIRTUAL TABLE items USING vec0(id INTEGER PRIMARY KEY, embedding float[{DIM}], "
            "category TEXT, year INTEGER, price FLOAT)")

    def insert(self, vectors, category, year, price):
        with self.connection:
            self.connection.executemany(
                "INSERT INTO items (id, embedding, category, year, price) VALUES (?, ?, ?, ?, ?)",
                ((i, vectors[i].tobytes(), f"c{category[i]}", int(year[i]), float(price[i]))
                 for i in range(len(vectors))))

    def query(self, vector, category, min_year):
        rows = self.connection.execute(
            "SELECT id FROM items WHERE embedding MATCH ? AND k = ? AND category = ? AND year >= ? "
            "ORDER BY distance", (vector.tobytes(), common.K, category, min_year)).fetchall()
        return [row[0] for row in rows]

    def delete(self, ids):
        with self.connection:
            self.connection.executemany("DELETE FROM items WHERE id = ?", ((int(i),) for i in ids))

    def close(self):
        self.connection.close()

    def reopen(self):
        import sqlite_vec
        self.connection = common.sqlite_module().connect(self.path)
        self.connection.enable_load_extension(True)
        sqlite_vec.load(self.connection)
        self.connection.enable_load_extension(False)


def run(config, unavailable):
    results, errors = {}, {}
    for name in LIBRARIES:
        if name.replace("-", "_") in unavailable:
            continue
        common.progress(f"[3/5 workflow] {name}: insert {config.workflow_n:,} records, filtered queries, "
                        "delete 30%, re-query, close and reopen")
        directory = common.fresh_dir(config.work_dir, f"workflow_{name}")
        try:
            results[name] = common.in_child(measure, name, config.workflow_n, config.workflow_queries,
                                            directory)
        except Exception as error:  # a peer that breaks is skipped with a line in the report
            common.progress(f"[3/5 workflow] {name} failed: {error!r}")
            errors[name] = repr(error)
    return {"results": results, "errors": errors, "n": config.workflow_n, "queries": config.workflow_queries}


STEPS = (
    ("insert_s", "insert all, durable (s)"),
    ("query_ms", "filtered query (ms)"),
    ("query_recall", "filtered recall@10"),
    ("delete_s", "delete 30% (s)"),
    ("requery_ms", "query after delete (ms)"),
    ("requery_recall", "recall@10 after delete"),
    ("deleted_returned", "deleted ids returned"),
    ("reopen_s", "close + reopen + 1st query (s)"),
    ("disk_mb", "disk (MiB)"),
)
LOWER_IS_BETTER = ("insert_s", "query_ms", "delete_s", "requery_ms", "reopen_s", "disk_mb")


def report(stage):
    results = stage["results"]
    names = list(results)
    lines = [
        "## 3. Embedded database workflow",
        "",
        f"{stage['n']:,} clustered 128-d records with three metadata fields (category of 10, year, "
        f"price), L2, HNSW M={M}, ef_construction={EF_CONSTRUCTION}, ef_search={EF_SEARCH} where the "
        f"library has one. {stage['queries']} queries, one at a time, filter category = c AND year >= "
        "2012 (about 5% of the records); recall against exact filtered search. Delete removes every "
        "id with id % 10 < 3. ruvonex inserts with one `set(ids=, vectors=, metadatas=)` and `flush`, "
        "and flushes after the delete (which compacts the store); chromadb adds in batches of its "
        "maximum batch size; sqlite-vec uses a vec0 table with metadata columns, one transaction per "
        "step (exact search, so its recall is 1).",
        "",
    ]
    rows = [[label] + [results[name].get(key) for name in names] for key, label in STEPS]
    ratio_lines = []
    if "ruvonex" in results:
        for peer in names:
            if peer == "ruvonex":
                continue
            parts = []
            for key, label in STEPS:
                if key in LOWER_IS_BETTER:
                    parts.append(f"{label.split(' (')[0]} {common.fmt_ratio(common.ratio(results['ruvonex'][key], results[peer][key]))}")
            ratio_lines.append(f"- ruvonex / {peer} (lower is better for all): {', '.join(parts)}")
    lines.append(common.table(["step"] + names, rows))
    for name, error in stage["errors"].items():
        lines.append(f"\n{name} failed and is left out: {error}")
    lines += [""] + ratio_lines + [""]
    summary = ["### Embedded workflow", "", common.table(["step"] + names, rows), ""] + ratio_lines
    return "\n".join(lines), "\n".join(summary) + "\n"
