"""The Xapian peer of the text stage, run as its own process:

    python3 xapian_peer.py JOB.json RESULT.json

python3-xapian is a Debian package that imports only under the system Python,
so the text stage starts this script under whichever interpreter imports
xapian. It needs nothing but the standard library and xapian. JOB.json names
the corpus (a JSON list of texts, one per entry), the database folder and the
query lists; RESULT.json receives the indexing time, the folder's size, the
QPS of every timed list (its fastest pass) and the top documents of the ranked lists (entry
numbers from 0).
"""
import json
import os
import sys
import time

import xapian

K1, B = 1.2, 0.75


def folder_mb(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, files in os.walk(path) for name in files) / 2**20


def build(texts, path):
    """Every text as one document, unstemmed, with positions (phrases need them); one transaction."""
    started = time.perf_counter()
    db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OVERWRITE)
    generator = xapian.TermGenerator()
    generator.set_stemming_strategy(xapian.TermGenerator.STEM_NONE)
    db.begin_transaction(False)
    for text in texts:
        document = xapian.Document()
        generator.set_document(document)
        generator.index_text(text)
        db.add_document(document)
    db.commit_transaction()
    db.close()
    return time.perf_counter() - started


OPS = {"or": xapian.Query.OP_OR, "and": xapian.Query.OP_AND, "phrase": xapian.Query.OP_PHRASE}


def search(enquire, words, op, k):
    enquire.set_query(xapian.Query(OPS[op], words))
    return [match.docid - 1 for match in enquire.get_mset(0, k)]


def main(job_path, result_path):
    with open(job_path) as f:
        job = json.load(f)
    with open(job["corpus"]) as f:
        texts = json.load(f)
    result = {"version": xapian.version_string(), "docs": len(texts)}
    result["index_s"] = build(texts, job["db"])
    del texts
    result["disk_mb"] = folder_mb(job["db"])
    db = xapian.Database(job["db"])
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight(K1, 0, 1, B, 0.5))
    # the ranked lists first, untimed: they warm the caches before the timed lists
    result["ranked"] = {name: [search(enquire, words, spec["op"], spec["k"]) for words in spec["queries"]]
                        for name, spec in job["ranked"].items()}
    result["qps"] = {}
    for name, spec in job["timed"].items():
        queries = spec["queries"]
        seconds = float("inf")
        for _ in range(job["passes"]):
            started = time.perf_counter()
            hits = 0
            for words in queries:
                hits += len(search(enquire, words, spec["op"], job["k"]))
            seconds = min(seconds, time.perf_counter() - started)
        result["qps"][name] = {"qps": len(queries) / seconds, "hits": hits / max(1, len(queries))}
    with open(result_path, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
