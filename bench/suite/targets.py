"""The performance targets of the vector store, each against its figure of this run.

Every figure is a ratio of ruvonex to its peers measured in the same run;
rows whose stage did not run (or whose peers failed) show a dash.
"""
import ann
import common
import filtered
import graph
import text

PEERS = ("hnswlib", "faiss", "usearch")


def _ann_rows(results):
    rows = [row for row in results.get("ann", {}).get("rows", []) if "error" not in row]
    groups = {}
    for row in rows:
        groups.setdefault((row["dataset"], row["metric"]), {})[row["library"]] = row
    return groups


def _qps_ratio(group, mode):
    """ruvonex's best QPS at the target recall over the best of the peers' (the smallest ratio)."""
    ours = group.get("ruvonex")
    if ours is None:
        return None
    our_qps, _ = ann.best_qps(ours[mode])
    ratios = [common.ratio(our_qps, ann.best_qps(group[peer][mode])[0]) for peer in PEERS if peer in group]
    ratios = [value for value in ratios if value is not None]
    return min(ratios) if ratios and our_qps else None


def _time_ratio(group, field):
    """ruvonex's time over the fastest peer's (lower is better)."""
    ours = group.get("ruvonex", {}).get(field)
    theirs = [group[peer][field] for peer in PEERS if peer in group and group[peer].get(field)]
    return common.ratio(ours, min(theirs)) if ours is not None and theirs else None


def _worst(values, higher_is_better=True):
    values = [value for value in values if value is not None]
    if not values:
        return None
    return min(values) if higher_is_better else max(values)


def rows(results):
    """[figure, ratio text, target text, met] for every target."""
    groups = _ann_rows(results)
    cosine = [group for (dataset, metric), group in groups.items() if dataset == "words100" and metric == "cosine"]
    others = [group for (dataset, metric), group in groups.items()
              if not (dataset == "words100" and metric == "cosine")]
    out = []

    def add(figure, value, target, met, fmt=common.fmt_ratio):
        out.append([figure, fmt(value) if value is not None else None, target,
                    None if value is None else ("yes" if met(value) else "no")])

    add("single-query QPS at recall@10 >= 0.95, cosine words100 / every peer",
        _worst(_qps_ratio(g, "single") for g in cosine), ">= 1.3x", lambda v: v >= 1.3)
    add("same, L2 / inner product / synthetic L2 / every peer",
        _worst(_qps_ratio(g, "single") for g in others), ">= 1.3x", lambda v: v >= 1.3)
    add("batch QPS on all cores / every peer",
        _worst(_qps_ratio(g, "batch") for g in groups.values()), ">= 1x", lambda v: v >= 1.0)
    add("build on one core / fastest peer",
        _worst((_time_ratio(g, "build_1t_s") for g in groups.values()), False), "<= 1.5x",
        lambda v: v <= 1.5)
    add("build on all cores / fastest peer",
        _worst((_time_ratio(g, "build_s") for g in groups.values()), False), "<= 1x", lambda v: v <= 1.0)
    memory = [common.ratio(g["ruvonex"]["memory_mb"], g["hnswlib"]["memory_mb"])
              for g in groups.values() if "ruvonex" in g and "hnswlib" in g]
    add("peak memory of a built index / hnswlib", _worst(memory, False), "<= 1.5x", lambda v: v <= 1.5)
    add("reopen + first query / fastest peer",
        _worst((_time_ratio(g, "reopen_s") for g in groups.values()), False), "<= 1x", lambda v: v <= 1.0)

    stage = results.get("filtered", {}).get("results", {})
    ours, exact = stage.get("ruvonex"), stage.get("exact (numpy, 1 thread)")
    for share in filtered.SELECTIVITIES:
        value = common.ratio(ours[share][1], exact[share][1]) if ours and exact else None
        recall = ours[share][0] if ours else None
        out.append([f"filtered QPS at {share:.1%} / exact NumPy (recall {recall if recall is not None else '-'})",
                    common.fmt_ratio(value) if value is not None else None, ">= 1x, recall 1.0",
                    None if value is None else ("yes" if value >= 1.0 and recall >= 1.0 else "no")])

    durable = results.get("durability")
    value = common.ratio(durable["ruvonex"]["rate"], durable["sqlite"]["rate"]) if durable else None
    add("durable single inserts / SQLite (WAL, FULL)", value, ">= 1x", lambda v: v >= 1.0)

    graph_ratios = graph.ratios(results["graph"]) if "graph" in results else None
    for key, label in graph.QUERIES:
        value = graph_ratios.get(key) if graph_ratios else None
        add(f"WordNet {label} / networkx", value, ">= 3x faster", lambda v: v >= 3.0)
    figures = text.figures(results.get("text", {}))
    add(f"text: indexing ({figures.get('indexing_source') or 'the engine alone, one worker'}) / fastest peer",
        figures["indexing"], ">= 1.5x", lambda v: v >= 1.5)
    add("text: two-word OR QPS / best peer", figures["or"], ">= 2x", lambda v: v >= 2.0)
    add("text: two-word phrase QPS / best peer", figures["phrase"], ">= 1.2x", lambda v: v >= 1.2)
    add("text: index size / smallest peer", figures["size"], "< 1x", lambda v: v < 1.0)
    add("text: known-item MRR@10 - best peer", figures["mrr_text"], ">= -0.005", lambda v: v >= -0.005, _diff)
    add("vector: known-item MRR@10 - exact search", figures["mrr_vector"], ">= -0.005", lambda v: v >= -0.005,
        _diff)
    add("hybrid: best MRR@10 of the sweep - best peer pipeline", figures["mrr_hybrid"], ">= -0.005",
        lambda v: v >= -0.005, _diff)
    return out


def _diff(value):
    return f"{value:+.3f}"


def report(results):
    table = common.table(["figure", "ruvonex / peer", "target", "met"], rows(results))
    return ("### Targets (ratios of this run)\n\n" + table +
            "\n\nA ratio over several data sets or peers is the least favourable one.\n")
