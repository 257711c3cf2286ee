"""ruvonex against the libraries its users would otherwise pick, in one run on one machine.

    python3 bench/suite/run.py [--quick] [--synthetic-n N] [--text-n N]
                               [--stages ann,filtered,workflow,durability,graph,text] [--features-bench PATH]

Installs missing peers with pip (hnswlib, faiss-cpu, usearch, chromadb,
sqlite-vec, networkx, matplotlib, bm25s), then runs the six stages and writes
report.md, results.json and PNG plots to bench/results/, with a short
SUMMARY.md beside them. Every figure of ruvonex is set against peers measured
in the same run, on the same data.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402

STAGES = ("ann", "filtered", "workflow", "durability", "graph", "text")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a small run of a few minutes: cosine only, smaller sets, fewer queries")
    parser.add_argument("--synthetic-n", type=int, default=None,
                        help="rows of the clustered 128-d set of stage 1 (default 300,000; quick 50,000; "
                             "0 leaves it out)")
    parser.add_argument("--workflow-n", type=int, default=None,
                        help="records of the workflow stage (default 100,000; quick 10,000)")
    parser.add_argument("--durable-n", type=int, default=None,
                        help="durable single inserts of stage 4 (default 2,000; quick 200)")
    parser.add_argument("--text-n", type=int, default=None,
                        help="GCIDE entries of the text stage (default every entry, about 126,000; quick 20,000)")
    parser.add_argument("--stages", default=",".join(STAGES), help="comma-separated subset of " + ",".join(STAGES))
    parser.add_argument("--features-bench",
                        default=os.path.join(common.REPO_DIR, "build", "bench", "bench", "features_bench"),
                        help="the C++ features_bench whose WordNet figures the graph stage reads "
                             "(build/bench/bench/features_bench)")
    parser.add_argument("--indexing-bench",
                        default=os.path.join(common.REPO_DIR, "build", "bench", "bench", "indexing_bench"),
                        help="the C++ indexing_bench whose runs of the text engine alone the text stage reads "
                             "(build/bench/bench/indexing_bench; only when the stage indexes every entry)")
    parser.add_argument("--out", default=os.path.join(common.BENCH_DIR, "results"),
                        help="directory of the report and plots (bench/results)")
    parser.add_argument("--work-dir", default=None,
                        help="where the indexes are written (a new directory under /tmp, removed at the end)")
    args = parser.parse_args(argv)
    stages = [stage.strip() for stage in args.stages.split(",") if stage.strip()]
    unknown = [stage for stage in stages if stage not in STAGES]
    if unknown:
        parser.error(f"unknown stage(s): {', '.join(unknown)}")
    quick = args.quick

    def pick(value, full, small):
        return value if value is not None else (small if quick else full)

    return argparse.Namespace(
        quick=quick,
        stages=stages,
        out=args.out,
        work_parent=args.work_dir,
        cache_dir=os.path.join(args.out, "cache"),
        words_metrics=["cosine"] if quick else ["cosine", "l2", "ip"],
        synthetic_n=pick(args.synthetic_n, 300_000, 50_000),
        synthetic_queries=500 if quick else 1000,
        filtered_queries=100 if quick else 300,
        workflow_n=pick(args.workflow_n, 100_000, 10_000),
        workflow_queries=100 if quick else 200,
        durable_n=pick(args.durable_n, 2_000, 200),
        text_n=pick(args.text_n, None, 20_000),
        text_queries=200 if quick else 1000,
        text_known=200 if quick else 1000,
        features_bench=args.features_bench,
        indexing_bench=args.indexing_bench,
        argv=list(argv),
    )


def main(argv):
    config = parse_args(argv)
    try:
        import ruvonex  # noqa: F401
    except ImportError:
        sys.exit("the ruvonex module is not installed: run `python3 -m pip install .` (or ./dev bench) first")
    os.makedirs(config.out, exist_ok=True)
    started = time.perf_counter()
    common.progress("checking peers")
    unavailable = common.ensure_peers()
    for name, why in unavailable.items():
        common.progress(f"skipping {name}: {why}")
    # imported after the peers are in place: the stage modules import nothing of theirs at the top
    import ann
    import durability
    import filtered
    import graph
    import text
    import workflow
    modules = {"ann": ann, "filtered": filtered, "workflow": workflow, "durability": durability,
               "graph": graph, "text": text}

    config.work_dir = tempfile.mkdtemp(prefix="ruvonex_suite_", dir=config.work_parent)
    results = {"machine": common.machine(), "argv": " ".join(config.argv), "unavailable": unavailable}
    try:
        for stage in config.stages:
            results[stage] = modules[stage].run(config, unavailable)
    finally:
        shutil.rmtree(config.work_dir, ignore_errors=True)
    results["machine"]["load_at_end"] = os.getloadavg()
    results["minutes"] = (time.perf_counter() - started) / 60
    write(config, results, modules)
    common.progress(f"done in {results['minutes']:.1f} min: {os.path.join(config.out, 'report.md')}")


def write(config, results, modules):
    import plots
    files = []
    if "ann" in results:
        files += plots.recall_qps(results["ann"]["rows"], config.out)
        files += plots.build_times(results["ann"]["rows"], config.out)
    if "filtered" in results:
        import filtered
        files += plots.filtered(results["filtered"]["results"], filtered.SELECTIVITIES, config.out)
    import targets
    header = _header(config, results)
    body, summary = [header, targets.report(results)], [header, targets.report(results)]
    for stage in config.stages:
        text, short = modules[stage].report(results[stage])
        body.append(text)
        summary.append(short)
    body.append("## Plots\n\n" + "\n".join(f"![{name}]({name})" for name in files) + "\n")
    summary.append("The full report with every table and the plots is written beside this file as "
                   "report.md (not committed: run the suite to get it).\n")
    if os.path.exists(os.path.join(config.out, "CHANGE_COSTS.md")):
        summary.append("The costs of small changes (flush, search_text and close after one write, "
                       "the memory a closed database keeps) and of getting records in beside hnswlib "
                       "and SQLite, against their targets, are in [CHANGE_COSTS.md](CHANGE_COSTS.md), "
                       "written by `./dev bench` before the suite.\n")
    with open(os.path.join(config.out, "report.md"), "w") as out:
        out.write("\n".join(body))
    with open(os.path.join(config.out, "SUMMARY.md"), "w") as out:
        out.write("\n".join(summary))
    with open(os.path.join(config.out, "results.json"), "w") as out:
        json.dump(results, out, indent=1, default=str)


def _header(config, results):
    machine = results["machine"]
    versions = ", ".join(f"{name} {version}" for name, version in machine["versions"].items())
    lines = [
        "# ruvonex against its peers",
        "",
        f"One run of `{' '.join(['python3 bench/suite/run.py', *config.argv])}` on "
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
        f"{results['minutes']:.1f} minutes.",
        "",
        f"- Machine: {machine['cpu']}, {machine['cores']} cores, {machine['memory_gb']} GiB, {machine['os']}, "
        f"Python {machine['python']}.",
        f"- Load average (1, 5, 15 min) at start {_load(machine['load_at_start'])}, at end "
        f"{_load(machine['load_at_end'])}: other work shared the machine when this was above 1 "
        "per core, and every figure is then lower than on an idle machine (for all libraries alike, "
        "but not evenly).",
        f"- Versions: {versions}; the repository was at commit {machine['commit']}.",
        "- Ratios are ruvonex / peer; the text says which direction is better.",
    ]
    for name, why in results["unavailable"].items():
        lines.append(f"- Skipped {name}: {why}.")
    return "\n".join(lines) + "\n"


def _load(values):
    return ", ".join(f"{value:.1f}" for value in values)


if __name__ == "__main__":
    main(sys.argv[1:])
