"""The Markdown file in which the change-cost benchmarks set their rows against targets.

flush_close_bench.py and ingest_bench.py, given --markdown FILE, each append a
section to FILE; the first to write a file that is not there yet starts it with
a heading and the machine. `./dev bench` writes bench/results/CHANGE_COSTS.md
this way, and the suite's SUMMARY.md links to it.
"""
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "suite"))
import common  # noqa: E402


def _load(values):
    return ", ".join(f"{value:.1f}" for value in values)


def _shown(text):
    """text with the checkout's own directory left out, so the file reads the same from any clone."""
    return text.replace(common.REPO_DIR + os.sep, "")


def _header():
    machine = common.machine()
    versions = [f"{name} {version}" for name, version in machine["versions"].items()
                if name in ("ruvonex", "numpy", "hnswlib")]
    if "ruvonex" not in machine["versions"]:
        import ruvonex  # not installed with pip: say which build ran
        versions.insert(0, f"ruvonex from {_shown(os.path.dirname(ruvonex.__file__))}")
    versions = ", ".join(versions)
    return "\n".join([
        "# Costs of small changes, and ingest beside peers",
        "",
        "Written by `./dev bench` (its change-cost stage): bench/flush_close_bench.py and "
        "bench/ingest_bench.py with `--markdown`. Each section gives its command, when it ran and "
        "the machine's load; where the load was above 1 per core, other work shared the machine "
        "and the figures are worse than on an idle one.",
        "",
        f"- Machine: {machine['cpu']}, {machine['cores']} cores (this run on "
        f"{len(os.sched_getaffinity(0))}), {machine['memory_gb']} GiB, "
        f"{machine['os']}, Python {machine['python']}.",
        f"- Versions: {versions}, SQLite {sqlite3.sqlite_version}; the repository was at commit "
        f"{machine['commit']}.",
        "",
    ])


class Section:
    """One script's run: started when made, written with its rows at the end."""

    def __init__(self, script):
        self.command = " ".join(["python3", f"bench/{script}", *(_shown(arg) for arg in sys.argv[1:])])
        self.started = time.time()
        self.load_at_start = os.getloadavg()

    def write(self, path, heading, rows, notes=()):
        """Appends the section; rows are (figure, measured, target, met or None),
        notes Markdown lines (list items) below the table."""
        minutes = (time.time() - self.started) / 60
        lines = [
            f"## {heading}",
            "",
            f"`{self.command}` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(self.started))}, "
            f"{minutes:.1f} minutes; load average (1, 5, 15 min) at start {_load(self.load_at_start)}, "
            f"at end {_load(os.getloadavg())}.",
            "",
            "| figure | measured | target | met |",
            "|---|---|---|---|",
        ]
        for figure, measured, target, met in rows:
            verdict = "-" if met is None else ("yes" if met else "no")
            lines.append(f"| {figure} | {measured} | {target} | {verdict} |")
        lines.append("")
        lines += list(notes)
        if notes:
            lines.append("")
        new = not os.path.exists(path) or os.path.getsize(path) == 0
        with open(path, "a", encoding="utf-8") as out:
            if new:
                out.write(_header() + "\n")
            out.write("\n".join(lines) + "\n")
