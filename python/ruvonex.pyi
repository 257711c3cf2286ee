"""Embedded vector database: records with a string id, a float32 vector,
JSON metadata and optional text; k-nearest-neighbour search under the L2,
cosine or inner-product metric with metadata filters; BM25 full-text search
and hybrid (vector and text) search; sparse vectors, typed edges, named
collections and durable storage."""

import os
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Literal, TypedDict, Union

import numpy as np
import numpy.typing as npt

__all__ = ["open", "VectorDatabase", "VectorDatabaseIdIterator"]

JSON = Union[None, bool, int, float, str, list["JSON"], dict[str, "JSON"]]
Metadata = dict[str, JSON]
# A metadata filter: {"field": value}, {"field": {"$gte": 3}},
# {"$and": [...]}, {"$or": [...]}, {"$not": {...}}.
Filter = Mapping[str, Any]
Vector = Union[Sequence[float], npt.NDArray[np.float32]]
Matrix = Union[Sequence[Sequence[float]], npt.NDArray[np.float32]]
SparseQuery = Union[Sequence[int], Mapping[int, float]]
Direction = Literal["outgoing", "incoming", "both"]
EmbeddingFn = Callable[[list[str]], Any]

class RecordDict(TypedDict):
    id: str
    vector: list[float]
    metadata: Metadata | None

class SearchHit(TypedDict):
    id: str
    distance: float
    score: float
    metadata: Metadata | None

class ScoredHit(TypedDict):
    id: str
    score: float
    metadata: Metadata | None

# A hybrid hit with subscores=True: the text side's BM25 score and the
# vector side's distance, None where that side did not find the record.
class SubscoredHit(ScoredHit):
    keyword_score: float | None
    semantic_score: float | None

class EdgeDict(TypedDict):
    from_id: str
    to_id: str
    edge_type: str
    weight: float
    metadata: Metadata | None

class TraversalStep(TypedDict):
    id: str
    depth: int
    edge: EdgeDict

class Subgraph(TypedDict):
    node_ids: list[str]
    edges: list[EdgeDict]

class StoreInfo(TypedDict):
    vector_count: int
    deleted_count: int
    dimensions: int
    metric: Literal["L2", "Cosine", "InnerProduct"]
    frozen_segment_count: int
    mutable_segment_vectors: int
    vector_bytes: int
    graph_bytes: int
    total_memory_bytes: int
    wal_entries: int
    is_persistent: bool
    hnsw_m: int
    hnsw_ef_construction: int
    hnsw_ef_search: int
    quantization: bool
    segment_capacity: int

class StoreStats(TypedDict):
    dimensions: int
    count: int
    path: str

def open(
    path: str | os.PathLike[str],
    dimensions: int = 0,
    m: int | None = None,
    ef_construction: int | None = None,
    ef_search: int | None = None,
    quantization: bool | str | None = None,
    metric: str | None = None,
    multi_vector: bool | Mapping[str, Any] | None = None,
    config: Mapping[str, Any] | None = None,
    embedding_fn: EmbeddingFn | None = None,
    rescore: bool | None = None,
    oversample: float | None = None,
) -> VectorDatabase:
    """Open or create a vector database.

    path: ":memory:" for an in-memory database, else the database path (a str
    or an os.PathLike such as a pathlib.Path). dimensions: vector length; 0
    means 128. m: HNSW neighbours per node, 4 to 64. ef_construction: HNSW
    build width, at least m. ef_search: default search width. quantization:
    True, "sq8" or "scalar" for SQ8 vectors (L2 only). metric: "l2" or
    "euclidean", "cosine", "dot" or "ip". multi_vector: True or a dict with
    repetitions, partition_bits, d_proj, seed and pool_factor. config:
    deprecated {"hnsw": {...}}. embedding_fn: turns a list of str into
    vectors. rescore, oversample: full-precision rescoring of SQ8 hits.
    """

class VectorDatabaseIdIterator(Iterator[str]):
    """Lazy iterator for VectorDatabase IDs.

    Holds only the ids of the records live when it was made; ids deleted
    during the iteration are skipped.
    """

    def __iter__(self) -> VectorDatabaseIdIterator: ...
    def __next__(self) -> str: ...

class VectorDatabase:
    """High-performance embedded vector database.

    Use it as a context manager to flush on exit. After close(), every call
    except close() raises ValueError "Database is closed". A database that is
    freed or still open at interpreter exit is flushed then; a failure there
    is reported as a RuntimeWarning.
    """

    @property
    def dimensions(self) -> int:
        """The vector dimension."""
    @property
    def embedding_fn(self) -> EmbeddingFn | None:
        """The embedding function given to open(), or None."""
    @property
    def is_multi_vector(self) -> bool:
        """True for a multi-vector database."""
    @property
    def ef_search(self) -> int:
        """Default search width of searches that give no ef (read and write)."""
    @ef_search.setter
    def ef_search(self, value: int) -> None: ...

    # Records
    def set(
        self,
        id_or_items: str | Sequence[Mapping[str, Any]] | None = None,
        vector: Vector | Matrix | None = None,
        metadata: Metadata | None = None,
        *,
        ids: Sequence[str] | None = None,
        vectors: Matrix | None = None,
        metadatas: Sequence[Metadata | None] | None = None,
        document: str | None = None,
        documents: Sequence[str] | None = None,
    ) -> int:
        """Insert or replace records; returns the number of records written."""
    def get(self, id: str) -> RecordDict | None:
        """Get a record by id: a dict with "id", "vector" and "metadata", or None."""
    def get_batch(self, ids: Sequence[str]) -> list[RecordDict | None]:
        """Get many records by id: one record dict or None per id, in input order."""
    def exists(self, id: str) -> bool:
        """True when a live record has this id."""
    def update(
        self,
        id: str,
        vector: Vector | None = None,
        metadata: Metadata | None = None,
        text: str | None = None,
    ) -> None:
        """Update a record's vector, metadata and/or text."""
    def delete(self, ids: str | Sequence[str]) -> int:
        """Delete one id (a str) or many (a list); returns how many records were deleted."""
    def delete_by_filter(self, filter: Filter) -> int:
        """Delete every record whose metadata matches the filter dict; returns the count."""
    def count(self, filter: Filter | None = None) -> int:
        """Number of live records, or of those whose metadata matches the filter dict."""
    def is_empty(self) -> bool:
        """True when the database holds no live record."""
    def ids(self) -> VectorDatabaseIdIterator:
        """Iterate over all vector IDs (without loading vector data)."""
    def items(self) -> list[RecordDict]:
        """Get all items as list of dicts."""
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __iter__(self) -> Iterator[RecordDict]: ...
    def __bool__(self) -> bool: ...

    # Search
    def search(
        self,
        query: Vector | Matrix | str,
        k: int,
        ef: int | None = None,
        filter: Filter | None = None,
        max_distance: float | None = None,
        rerank: bool | None = None,
        rerank_factor: int | None = None,
    ) -> list[SearchHit]:
        """Search for k nearest neighbors (single query)."""
    def search_batch(
        self,
        queries: Matrix,
        k: int,
        ef: int | None = None,
        filter: Filter | None = None,
        max_distance: float | None = None,
    ) -> list[list[SearchHit]]:
        """Batch search multiple queries with parallel execution."""
    def _debug_search_timing(
        self, query: Vector, k: int, n_iterations: int = 100
    ) -> dict[str, float]:
        """Debug timing search - returns timing breakdown in microseconds"""

    # Sparse vectors
    def enable_sparse(self) -> None:
        """Create the sparse index if there is none."""
    def has_sparse(self) -> bool:
        """True when the database has a sparse index."""
    def set_sparse(
        self,
        id: str,
        indices_or_dict: SparseQuery,
        values: Sequence[float] | None = None,
        metadata: Metadata | None = None,
    ) -> None:
        """Store a sparse vector for an id."""
    def set_hybrid_sparse(
        self,
        id: str,
        vector: Vector,
        indices_or_dict: SparseQuery,
        values: Sequence[float] | None = None,
        metadata: Metadata | None = None,
    ) -> None:
        """Store a record with both a dense vector and a sparse vector."""
    def sparse_search(
        self,
        indices_or_dict: SparseQuery,
        values: Sequence[float] | None = None,
        k: int = 10,
        filter: Filter | None = None,
    ) -> list[ScoredHit]:
        """The k records with the highest dot product with the sparse query."""
    def hybrid_sparse_search(
        self,
        query_vector: Vector,
        sparse_indices_or_dict: SparseQuery,
        sparse_values: Sequence[float] | None = None,
        k: int = 10,
        alpha: float = 0.5,
        filter: Filter | None = None,
    ) -> list[ScoredHit]:
        """Fuse dense and sparse rankings by weighted reciprocal rank fusion."""

    # Full-text and hybrid search
    def enable_text_search(self, buffer_mb: int | None = None) -> None:
        """Create the full-text index if there is none."""
    def has_text_search(self) -> bool:
        """True when the database has a full-text index."""
    def search_text(self, query: str, k: int) -> list[ScoredHit]:
        """Full-text search of the records' text, ranked by BM25."""
    def search_hybrid(
        self,
        query_vector: Vector | str,
        query_text: str | None = None,
        k: int = 10,
        filter: Filter | None = None,
        alpha: float | None = None,
        rrf_k: int | None = None,
        subscores: bool | None = None,
    ) -> list[ScoredHit] | list[SubscoredHit]:
        """Fuse a vector search and a text search by weighted reciprocal rank fusion."""

    # Edges and graph queries
    def add_edge(
        self,
        from_id: str,
        to_id: str,
        edge_type: str,
        weight: float = 1.0,
        metadata: Metadata | None = None,
    ) -> None:
        """Add a typed directed edge between two document IDs."""
    def add_edges(self, edges: Sequence[Mapping[str, Any]]) -> int:
        """Batch add edges with a single WAL sync."""
    def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool:
        """Remove the edge of the given type between two nodes."""
    def get_edge(self, from_id: str, to_id: str, edge_type: str) -> EdgeDict | None:
        """Look up a single edge by endpoints and type."""
    def get_edges(
        self, id: str, direction: Direction = "both", edge_type: str | None = None
    ) -> list[EdgeDict]:
        """Get all edges for a node in the given direction."""
    def neighbors(
        self, id: str, direction: Direction = "outgoing", edge_type: str | None = None
    ) -> list[str]:
        """Get neighbor IDs for a node."""
    def expand(
        self, ids: Sequence[str], direction: Direction = "outgoing", edge_type: str | None = None
    ) -> list[str]:
        """Expand a list of IDs by following their edges (depth=1)."""
    def traverse(
        self,
        start_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 1,
        edge_type: str | None = None,
    ) -> list[str]:
        """BFS traversal from a starting node."""
    def traverse_edges(
        self,
        start_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 1,
        edge_type: str | None = None,
    ) -> list[TraversalStep]:
        """BFS traversal returning discovery edges."""
    def shortest_path(
        self,
        from_id: str,
        to_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 10,
        edge_type: str | None = None,
    ) -> list[str] | None:
        """Find shortest path between two nodes."""
    def has_path(
        self,
        from_id: str,
        to_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 10,
        edge_type: str | None = None,
    ) -> bool:
        """Check if a path exists between two nodes."""
    def subgraph(
        self,
        id: str,
        max_depth: int = 1,
        direction: Direction = "outgoing",
        edge_type: str | None = None,
    ) -> Subgraph:
        """Extract ego-graph around a node."""
    def node_degree(
        self, id: str, direction: Direction = "both", edge_type: str | None = None
    ) -> int:
        """Count edges for a node without allocating."""
    def edge_types(self) -> list[str]:
        """Get all unique edge types."""
    def edge_count(self) -> int:
        """Number of edges in the graph."""
    def node_ids(self) -> list[str]:
        """Get all node IDs with edges."""

    # Collections
    def collection(self, name: str, embedding_fn: EmbeddingFn | None = None) -> VectorDatabase:
        """Create or get a named collection within this database."""
    def collections(self) -> list[str]:
        """List all collections in this database."""
    def delete_collection(self, name: str) -> None:
        """Delete a collection from this database."""

    # Lifecycle and information
    def flush(self) -> None:
        """Flush pending changes to disk."""
    def close(self) -> None:
        """Close the database and release file locks."""
    def compact(self) -> int:
        """Compact the database by removing deleted records and reclaiming space."""
    def optimize(self) -> int:
        """Optimize index for cache-efficient search."""
    def merge_from(self, other: VectorDatabase, key_prefix: str | None = None) -> int:
        """Merge vectors from another database into this one."""
    def info(self) -> StoreInfo:
        """Statistics of the store: counts, dimension, metric, segments, memory, log
        length and HNSW parameters."""
    def stats(self) -> StoreStats:
        """A dict with "dimensions", "count" and "path"."""
    def __enter__(self) -> VectorDatabase:
        """Return the database itself."""
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Literal[False]:
        """Flush the database; an exception of the block propagates unchanged."""
