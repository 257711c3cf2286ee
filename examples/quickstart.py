"""ruvonex on real word vectors: build an on-disk database, search it with and
without a metadata filter, give the most frequent words their dictionary
definitions as text for full-text and hybrid search, link words by typed
edges, close it and reopen it.

    python3 examples/quickstart.py [words100 directory] [database directory]

The words100 directory holds base.npy (one 100-dimensional fastText vector per
word) and words.txt (the words, one a line). The definitions come from the
GCIDE dictionary of the Debian package dict-gcide; without it the text
searches are left out.
"""

import gzip
import os
import re
import sys
import tempfile
import time

import numpy as np

import ruvonex

DEFAULT_DATA = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "words100")
GCIDE_TEXT = "/usr/share/dictd/gcide.dict.dz"
GCIDE_INDEX = "/usr/share/dictd/gcide.index"
# Words (by frequency rank) that get their definitions as text. Each item with
# text is logged and synced on its own, so this stays small.
DEFINED_WORDS = 1500
DEFINITION_CHARS = 1500


def load_words(directory):
    vectors = np.load(os.path.join(directory, "base.npy"))
    with open(os.path.join(directory, "words.txt"), encoding="utf-8") as lines:
        words = [line.rstrip("\n") for line in lines]
    return words, vectors


def dictionary_number(digits):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    value = 0
    for digit in digits:
        value = value * 64 + alphabet.index(digit)
    return value


def load_definitions(wanted):
    """word -> the text of its dictionary entries (all senses, markup dropped),
    for the words of `wanted` that the dictionary holds; {} without it."""
    if not (os.path.exists(GCIDE_TEXT) and os.path.exists(GCIDE_INDEX)):
        return {}
    entries = {}
    with open(GCIDE_INDEX, encoding="utf-8", errors="replace") as index:
        for line in index:
            headword, offset, length = line.rstrip("\n").split("\t")
            if headword.lower() in wanted:
                entries.setdefault(headword.lower(), []).append(
                    (dictionary_number(offset), dictionary_number(length)))
    with gzip.open(GCIDE_TEXT) as compressed:
        text = compressed.read()
    definitions = {}
    for word, places in entries.items():
        raw = " ".join(text[offset:offset + length].decode("utf-8", errors="replace")
                       for offset, length in places)
        raw = re.sub(r"\\[^\\]*\\|\[1913 Webster\]|\[PJC\]|[{}]", " ", raw)
        definitions[word] = " ".join(raw.split())[:DEFINITION_CHARS]
    return definitions


def add_definitions(db, words, vectors):
    definitions = load_definitions(set(words[:DEFINED_WORDS]))
    if not definitions:
        return 0
    items = [{"id": word, "vector": vectors[rank],
              "metadata": {"length": len(word), "initial": word[:1], "rank": rank},
              "text": definitions[word]}
             for rank, word in enumerate(words[:DEFINED_WORDS]) if word in definitions]
    started = time.perf_counter()
    db.set(items)
    print(f"\nstored {len(items):,} words again with their dictionary definitions as text "
          f"in {time.perf_counter() - started:.1f} s (each logged and synced)")
    return len(items)


def show_hybrid(title, hits):
    print(f"  {title}")
    for hit in hits:
        bm25 = "-" if hit["keyword_score"] is None else f"{hit['keyword_score']:.2f}"
        distance = "-" if hit["semantic_score"] is None else f"{hit['semantic_score']:.3f}"
        print(f"    {hit['id']:14} fused {hit['score']:.5f}  BM25 {bm25:>6}  distance {distance}")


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

        if add_definitions(db, words, vectors):
            for query in ('"body of water"', "+musical +instrument", "wealth money -bank"):
                print(f"\ntext search for {query}:")
                show("by BM25", db.search_text(query, k=5))
            river = vectors[index_of["river"]]
            print("\nhybrid search: near 'river' by vector, 'fish' by text:")
            show_hybrid("alpha 0.5: both rankings weigh the same",
                        db.search_hybrid(river, "fish", k=5, subscores=True))
            show_hybrid("alpha 0.2: the text ranking weighs more",
                        db.search_hybrid(river, "fish", k=5, alpha=0.2, subscores=True))
            show_hybrid("words of at most 5 letters",
                        db.search_hybrid(river, "fish", k=5, filter={"length": {"$lte": 5}},
                                         subscores=True))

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
        if db.has_text_search():
            show("text search for 'crown' after the reopen", db.search_text("crown", k=3))
        db.close()


if __name__ == "__main__":
    main()
