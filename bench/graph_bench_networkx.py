"""The graph queries of features_bench, run with networkx for comparison.

    python3 bench/graph_bench_networkx.py [wordnet_dir=/usr/share/wordnet]

Reads WordNet's typed pointers as features_bench does (a directed
multigraph keyed by pointer symbol) and times the same queries: breadth-first
reach to depth 2 and 3 over both directions, the hypernym chain ('@',
outgoing), and shortest paths over both directions.
"""
import random
import sys
import time

import networkx as nx


def read_wordnet(directory):
    graph = nx.MultiDiGraph()
    for part in ("noun", "verb", "adj", "adv"):
        with open(f"{directory}/data.{part}", encoding="latin-1") as data:
            for line in data:
                if not line or line[0] == " ":
                    continue
                fields = line.split("|", 1)[0].split()
                offset, _lex_file, kind, word_count = fields[:4]
                at = 4 + 2 * int(word_count, 16)
                pointers = int(fields[at])
                at += 1
                source = ("a" if kind == "s" else kind) + offset
                for _ in range(pointers):
                    symbol, target, pos = fields[at], fields[at + 1], fields[at + 2]
                    at += 4
                    graph.add_edge(source, ("a" if pos == "s" else pos) + target, key=symbol)
    return graph


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/wordnet"
    start = time.perf_counter()
    graph = read_wordnet(directory)
    print(f"networkx wordnet: {graph.number_of_nodes()} nodes, {graph.number_of_edges()} "
          f"typed edges: loaded in {time.perf_counter() - start:.2f} s")
    nodes = sorted(graph.nodes)
    undirected = graph.to_undirected(as_view=True)
    hypernyms = nx.DiGraph((u, v) for u, v, k in graph.edges(keys=True) if k == "@")
    rng = random.Random(3)
    queries = 2000
    for depth in (2, 3):
        reached = 0
        start = time.perf_counter()
        for _ in range(queries):
            reached += len(nx.single_source_shortest_path_length(
                undirected, rng.choice(nodes), cutoff=depth)) - 1
        secs = time.perf_counter() - start
        print(f"  traverse depth {depth}, both directions:   {queries / secs:9.0f} QPS "
              f"({reached / queries:.0f} nodes/query)")
    reached = 0
    start = time.perf_counter()
    for _ in range(queries):
        node = rng.choice(nodes)
        if node in hypernyms:
            reached += len(nx.descendants(hypernyms, node))
    secs = time.perf_counter() - start
    print(f"  hypernym chain (type '@', outgoing):  {queries / secs:9.0f} QPS "
          f"({reached / queries:.1f} nodes/query)")
    paths = 200
    found = 0
    length = 0
    start = time.perf_counter()
    for _ in range(paths):
        a, b = rng.choice(nodes), rng.choice(nodes)
        try:
            length += len(nx.shortest_path(undirected, a, b)) - 1
            found += 1
        except nx.NetworkXNoPath:
            pass
    secs = time.perf_counter() - start
    print(f"  shortest path, both directions:       {paths / secs:9.1f} QPS "
          f"({found}/{paths} found, {length / max(found, 1):.1f} edges)")


if __name__ == "__main__":
    main()
