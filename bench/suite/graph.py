"""Stage 5: graph queries over WordNet's typed pointers, against networkx.

Runs the WordNet part of the C++ features_bench (built with
-DRUVONEX_BENCH=ON) and bench/graph_bench_networkx.py, which time the same
queries on the same graph: reach to depth 2 and 3 over both directions, the
hypernym chain, and shortest paths over both directions.
"""
import os
import re
import subprocess
import sys

import common

WORDNET_DIR = "/usr/share/wordnet"
QUERIES = (
    ("traverse depth 2", "traverse depth 2, both directions"),
    ("traverse depth 3", "traverse depth 3, both directions"),
    ("hypernym chain", "hypernym chain (type '@', outgoing)"),
    ("shortest path", "shortest path, both directions"),
)
_LINE = re.compile(r"^\s*(.+?):\s+([0-9.]+) QPS")


def _qps(output):
    figures = {}
    for line in output.splitlines():
        match = _LINE.match(line)
        if match:
            figures[match.group(1).strip()] = float(match.group(2))
    return {key: figures.get(label) for key, label in QUERIES}


def run(config, unavailable):
    binary = config.features_bench
    if not os.path.exists(os.path.join(WORDNET_DIR, "data.noun")):
        return {"skipped": f"no WordNet data in {WORDNET_DIR} (apt-get install wordnet-base)"}
    if not os.path.exists(binary):
        return {"skipped": f"{binary} is missing (build with -DRUVONEX_BENCH=ON)"}
    if "networkx" in unavailable:
        return {"skipped": "networkx is unavailable"}
    common.progress("[5/5 graph] WordNet graph queries: ruvonex (features_bench), then networkx")
    # the smallest sparse and multi-vector parts: only the WordNet figures are read
    ours = subprocess.run([binary, "1000", "100", WORDNET_DIR], check=True, capture_output=True,
                          text=True).stdout
    script = os.path.join(common.BENCH_DIR, "graph_bench_networkx.py")
    theirs = subprocess.run([sys.executable, script, WORDNET_DIR], check=True, capture_output=True,
                            text=True).stdout
    return {"ruvonex": _qps(ours), "networkx": _qps(theirs)}


def ratios(stage):
    """{query: ruvonex QPS / networkx QPS}, or None when the stage was skipped."""
    if "skipped" in stage:
        return None
    return {key: common.ratio(stage["ruvonex"][key], stage["networkx"][key]) for key, _ in QUERIES}


def report(stage):
    if "skipped" in stage:
        text = f"## 5. Graph queries\n\nSkipped: {stage['skipped']}.\n"
        return text, f"### Graph queries (WordNet)\n\nSkipped: {stage['skipped']}.\n"
    rows = [[label, stage["ruvonex"][key], stage["networkx"][key],
             common.fmt_ratio(ratios(stage)[key])] for key, label in QUERIES]
    table = common.table(["query", "ruvonex QPS", "networkx QPS", "ruvonex / networkx"], rows)
    text = "\n".join([
        "## 5. Graph queries",
        "",
        "WordNet's typed pointers as a directed multigraph; the C++ edge store (features_bench) against "
        "networkx (bench/graph_bench_networkx.py) on the same queries. Higher is better.",
        "",
        table,
        "",
    ])
    return text, "### Graph queries (WordNet; QPS, higher is better)\n\n" + table + "\n"
