"""One small adapter per approximate nearest-neighbour library, so the stages call them alike.

Every adapter takes the same HNSW parameters (m, ef_construction) and stores its
index under `directory`. `search` and `search_batch` return what the library's
call returns, so that a timing holds the library's work alone; `ids` and
`batch_ids` turn those results into int64 id arrays (-1 where a library found
fewer than k) after the timing. Ids are the row numbers of the base array.
"""
import os

import numpy as np

ANN_LIBRARIES = ("ruvonex", "hnswlib", "faiss", "usearch")


def normalised(x):
    return x / np.maximum(np.linalg.norm(x, axis=-1, keepdims=True), 1e-30)


def create(name, dim, metric, m, ef_construction, directory):
    return {"ruvonex": Ruvonex, "hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch}[name](
        dim, metric, m, ef_construction, directory)


class Ruvonex:
    """The database under test. Batch insert and search_batch run on oneTBB's pool (all cores)."""
    name = "ruvonex"
    METRICS = {"cosine": "cosine", "l2": "l2", "ip": "ip"}

    def __init__(self, dim, metric, m, ef_construction, directory):
        import ruvonex
        self.module = ruvonex
        self.path = os.path.join(directory, "db")
        self.files = directory
        self.db = ruvonex.open(self.path, dimensions=dim, metric=self.METRICS[metric], m=m,
                               ef_construction=ef_construction)

    def build(self, base, threads):
        # no thread argument: the caller limits oneTBB through the process's CPU affinity
        self.db.set(ids=[str(i) for i in range(len(base))], vectors=base)

    def save(self):
        self.db.flush()

    def reopen(self):
        self.db.close()
        self.db = self.module.open(self.path)

    def search(self, query, k, ef):
        return self.db.search(query, k=k, ef=ef)

    def search_batch(self, queries, k, ef):
        return self.db.search_batch(queries, k=k, ef=ef)

    @staticmethod
    def ids(hits):
        return np.array([int(hit["id"]) for hit in hits], dtype=np.int64)

    @staticmethod
    def batch_ids(results, k):
        return _pad([[int(hit["id"]) for hit in hits] for hits in results], k)

    def close(self):
        self.db.close()


class Hnswlib:
    name = "hnswlib"
    METRICS = {"cosine": "cosine", "l2": "l2", "ip": "ip"}

    def __init__(self, dim, metric, m, ef_construction, directory):
        import hnswlib
        self.module = hnswlib
        self.space = self.METRICS[metric]
        self.dim = dim
        self.m, self.ef_construction = m, ef_construction
        self.path = os.path.join(directory, "index.bin")
        self.files = self.path
        self.index = None

    def build(self, base, threads):
        self.index = self.module.Index(space=self.space, dim=self.dim)
        self.index.init_index(max_elements=len(base), M=self.m, ef_construction=self.ef_construction)
        self.index.add_items(base, np.arange(len(base)), num_threads=threads)

    def save(self):
        self.index.save_index(self.path)

    def reopen(self):
        self.index = self.module.Index(space=self.space, dim=self.dim)
        self.index.load_index(self.path)

    def search(self, query, k, ef, filter=None):
        self.index.set_ef(ef)
        labels, _ = self.index.knn_query(query, k=k, num_threads=1, filter=filter)
        return labels[0]

    def search_batch(self, queries, k, ef):
        self.index.set_ef(ef)
        labels, _ = self.index.knn_query(queries, k=k, num_threads=-1)
        return labels

    @staticmethod
    def ids(labels):
        return labels.astype(np.int64)

    @staticmethod
    def batch_ids(labels, k):
        return labels.astype(np.int64)

    def close(self):
        self.index = None


class Faiss:
    """faiss IndexHNSWFlat; cosine is inner product over vectors normalised by the adapter."""
    name = "faiss"

    def __init__(self, dim, metric, m, ef_construction, directory):
        import faiss
        self.module = faiss
        self.metric = metric
        kind = faiss.METRIC_L2 if metric == "l2" else faiss.METRIC_INNER_PRODUCT
        self.index = faiss.IndexHNSWFlat(dim, m, kind)
        self.index.hnsw.efConstruction = ef_construction
        self.path = os.path.join(directory, "index.faiss")
        self.files = self.path

    def _prepare(self, x):
        x = normalised(x) if self.metric == "cosine" else x
        return np.ascontiguousarray(x, dtype=np.float32)

    def build(self, base, threads):
        self.module.omp_set_num_threads(threads)
        self.index.add(self._prepare(base))

    def save(self):
        self.module.write_index(self.index, self.path)

    def reopen(self):
        self.index = self.module.read_index(self.path)

    def search(self, query, k, ef, selector=None):
        self.module.omp_set_num_threads(1)
        params = self.module.SearchParametersHNSW(efSearch=ef)
        if selector is not None:
            params.sel = selector
        _, labels = self.index.search(self._prepare(query[None, :]), k, params=params)
        return labels[0]

    def search_batch(self, queries, k, ef):
        self.module.omp_set_num_threads(os.cpu_count())
        self.index.hnsw.efSearch = ef
        _, labels = self.index.search(self._prepare(queries), k)
        return labels

    @staticmethod
    def ids(labels):
        return labels

    @staticmethod
    def batch_ids(labels, k):
        return labels

    def close(self):
        self.index = None


class Usearch:
    name = "usearch"
    METRICS = {"cosine": "cos", "l2": "l2sq", "ip": "ip"}

    def __init__(self, dim, metric, m, ef_construction, directory):
        from usearch.index import Index
        self.index_type = Index
        self.index = Index(ndim=dim, metric=self.METRICS[metric], dtype="f32", connectivity=m,
                           expansion_add=ef_construction)
        self.path = os.path.join(directory, "index.usearch")
        self.files = self.path

    def build(self, base, threads):
        self.index.add(np.arange(len(base)), base, threads=threads)

    def save(self):
        self.index.save(self.path)

    def reopen(self):
        self.index = self.index_type.restore(self.path)

    def search(self, query, k, ef):
        self.index.expansion_search = ef
        return self.index.search(query, k, threads=1).keys

    def search_batch(self, queries, k, ef):
        self.index.expansion_search = ef
        return self.index.search(queries, k, threads=0).keys

    @staticmethod
    def ids(keys):
        return np.asarray(keys, dtype=np.int64)

    @staticmethod
    def batch_ids(keys, k):
        return np.asarray(keys, dtype=np.int64)

    def close(self):
        self.index = None


def _pad(rows, k):
    out = np.full((len(rows), k), -1, dtype=np.int64)
    for i, row in enumerate(rows):
        out[i, :len(row)] = row[:k]
    return out
