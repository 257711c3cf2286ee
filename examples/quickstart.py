"""ruvonex on real word vectors: build an on-disk database, search it with and
without a metadata filter, link words by typed edges, close it and reopen it.

    python3 examples/quickstart.py [words100 directory] [database directory]

The words100 directory holds base.npy (one 100-dimensional fastText vector per
word) and words.txt (the words, one a line).
"""

import os
import sys
import tempfile
import time

import numpy as np

import ruvonex

DEFAULT_DATA = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "words100")


def load_words(directory):
    vectors = np.load(os.path.join(directory, "base.npy"))
    with open(os.path.join(directory, "words.txt"), encoding="utf-8") as lines:
        words = [line.rstrip("\n") for line in lines]
    return words, vectors


def show(title, hits):
    print(f"  {title}")
    for hit in hits:
        meta = hit["metadata"]
        print(f"    {hit['id']:14} score {hit['score']:.3f}  length {meta['length']}, rank {meta['rank']}")


def build(path, words, vectors):
    metadatas = [{"length": len(word), "initial": word[:1], "rank": rank}
                 for rank, word in enumerate(words)]
    started = time.perf_counter()
    db = ruvonex.open(path, dimensions=vectors.shape[1], metric="cosine")
    db.set(ids=words, vectors=vectors, metadatas=metadatas)
    db.flush()
    print(f"inserted and flushed {len(db):,} words in {time.perf_counter() - started:.1f} s")
    return db


def link_neighbours(db, seeds, vectors, index_of):
    # A few words and their neighbours each point to their three nearest words:
    # a small typed graph beside the vectors.
    edges, frontier, linked = [], list(seeds), set()
    for _ in range(2):
        next_frontier = []
        for word in frontier:
            if word in linked:
                continue
            linked.add(word)
            for hit in db.search(vectors[index_of[word]], k=4)[1:]:
                edges.append({"from_id": word, "to_id": hit["id"], "edge_type": "similar",
                              "weight": hit["score"]})
                next_frontier.append(hit["id"])
        frontier = next_frontier
    db.add_edges(edges)
    return len(edges)


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_DATA
    words, vectors = load_words(data)
    index_of = {word: i for i, word in enumerate(words)}
    with tempfile.TemporaryDirectory() as scratch:
        path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(scratch, "words")
        db = build(path, words, vectors)

        for word in ("king", "river", "music"):
            query = vectors[index_of[word]]
            print(f"\nnearest to {word!r}:")
            show("any word", db.search(query, k=5))
            show("words of at most 5 letters", db.search(query, k=5, filter={"length": {"$lte": 5}}))

        seeds = ["king", "river", "music"]
        print(f"\nadded {link_neighbours(db, seeds, vectors, index_of)} 'similar' edges")
        print(f"  king -> {db.neighbors('king', edge_type='similar')}")
        print(f"  two hops from river: {db.traverse('river', max_depth=2)}")
        target = db.neighbors("river")[0]
        target = db.neighbors(target)[-1]
        print(f"  path from river to {target}: {db.shortest_path('river', target)}")

        db.close()
        started = time.perf_counter()
        db = ruvonex.open(path)
        print(f"\nreopened {len(db):,} words with {db.edge_count()} edges "
              f"in {time.perf_counter() - started:.2f} s")
        show("nearest to 'king' after the reopen", db.search(vectors[index_of["king"]], k=3))
        db.close()


if __name__ == "__main__":
    main()
