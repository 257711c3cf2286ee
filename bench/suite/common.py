"""What every stage of the suite shares: peers, data, recall, timing, child processes, the report.

Each measurement that needs its own peak memory or its own thread limit runs in
a fresh child process (`in_child`), so one library's allocations or thread
pools never colour another's figures.
"""
import concurrent.futures
import importlib
import importlib.metadata
import multiprocessing
import os
import platform
import shutil
import subprocess
import sys
import time

import numpy as np

SUITE_DIR = os.path.dirname(os.path.abspath(__file__))
BENCH_DIR = os.path.dirname(SUITE_DIR)
REPO_DIR = os.path.dirname(BENCH_DIR)
# the checkout's sibling shared/ unless RUVONEX_WORDS100 names the folder (a
# work tree kept elsewhere)
WORDS_DIR = os.environ.get("RUVONEX_WORDS100",
                           os.path.join(os.path.dirname(REPO_DIR), "shared", "data", "words100"))
K = 10

# import name -> pip name of the peers the suite installs when they are missing
PEERS = {
    "hnswlib": "hnswlib",
    "faiss": "faiss-cpu",
    "usearch": "usearch",
    "chromadb": "chromadb",
    "sqlite_vec": "sqlite-vec",
    "networkx": "networkx",
    "matplotlib": "matplotlib",
    "bm25s": "bm25s",
}
# distribution names whose versions the report states
VERSIONS = ("ruvonex", "numpy", "hnswlib", "faiss-cpu", "usearch", "chromadb", "sqlite-vec",
            "pysqlite3-binary", "matplotlib", "bm25s")


def progress(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def ensure_peers():
    """Installs the missing peers with pip; returns {import name: why it is unavailable}."""
    missing = [name for name in PEERS if not _importable(name)]
    if not sqlite_can_load_extensions():
        missing.append("pysqlite3")
    if missing:
        packages = [PEERS.get(name, "pysqlite3-binary") for name in missing]
        progress(f"installing missing peers with pip: {' '.join(packages)}")
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *packages], check=False)
        importlib.invalidate_caches()
    unavailable = {}
    for name in PEERS:
        if not _importable(name):
            unavailable[name] = f"{PEERS[name]} could not be installed or imported"
    if not sqlite_can_load_extensions():
        unavailable["sqlite_vec"] = ("no sqlite3 module here can load extensions "
                                     "(the standard one is built without, pysqlite3-binary is missing)")
    return unavailable


def _importable(name):
    try:
        importlib.import_module(name)
        return True
    except Exception:  # a peer that fails to import is reported, not fatal
        return False


def sqlite_module():
    """A DB-API sqlite module that can load extensions: the standard one, else pysqlite3."""
    import sqlite3
    if hasattr(sqlite3.Connection, "enable_load_extension"):
        return sqlite3
    try:
        import pysqlite3
        return pysqlite3
    except ImportError:
        return None


def sqlite_can_load_extensions():
    return sqlite_module() is not None


def machine():
    """CPU model, cores, memory, load and library versions for the report's header."""
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory_gb = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    versions = {}
    for name in VERSIONS:
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    try:
        commit = subprocess.run(["git", "-C", REPO_DIR, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return {
        "commit": commit,
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gb": round(memory_gb, 1),
        "python": platform.python_version(),
        "os": platform.platform(),
        "load_at_start": os.getloadavg(),
        "versions": versions,
    }


# ---- data ----------------------------------------------------------------

def load_words():
    """words100: base [72565, 100], queries [1000, 100] and exact neighbours per metric."""
    data = {name: np.load(os.path.join(WORDS_DIR, f"{name}.npy"))
            for name in ("base", "queries", "gt_cosine", "gt_l2", "gt_ip")}
    return data


def synthetic(n, dim, queries, seed):
    """A clustered float32 set: Gaussian blobs around random centres, queries from the same law."""
    rng = np.random.default_rng(seed)
    clusters = max(16, min(4096, n // 250))
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    spread = rng.uniform(0.3, 0.8, size=(clusters, 1)).astype(np.float32)

    def draw(count):
        labels = rng.integers(0, clusters, size=count)
        points = np.empty((count, dim), dtype=np.float32)
        for start in range(0, count, 100_000):
            part = labels[start:start + 100_000]
            noise = rng.standard_normal((len(part), dim), dtype=np.float32)
            points[start:start + len(part)] = centres[part] + spread[part] * noise
        return points

    return draw(n), draw(queries)


def exact_neighbours(base, queries, k, metric):
    """Exact top-k ids of every query by brute force over blocks of the base (ids int32)."""
    if metric == "cosine":
        base = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
        queries = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-30)
    best_ids = np.empty((len(queries), 0), dtype=np.int64)
    best_scores = np.empty((len(queries), 0), dtype=np.float32)
    block = 65_536
    for start in range(0, len(base), block):
        part = base[start:start + block]
        # smaller is closer for every metric; the query's own norm does not change the order
        scores = -(queries @ part.T)
        if metric == "l2":
            scores = 2 * scores + np.einsum("ij,ij->i", part, part)[None, :]
        take = min(k, scores.shape[1])
        top = np.argpartition(scores, take - 1, axis=1)[:, :take]
        best_ids = np.hstack([best_ids, top + start])
        best_scores = np.hstack([best_scores, np.take_along_axis(scores, top, axis=1)])
        keep = np.argsort(best_scores, axis=1, kind="stable")[:, :k]
        best_ids = np.take_along_axis(best_ids, keep, axis=1)
        best_scores = np.take_along_axis(best_scores, keep, axis=1)
    return best_ids.astype(np.int32)


def synthetic_files(cache_dir, n, dim, queries, seed=12345):
    """Paths of the cached synthetic set (base, queries, L2 ground truth), made on first use."""
    directory = os.path.join(cache_dir, f"synthetic_{n}x{dim}_q{queries}_s{seed}")
    paths = {name: os.path.join(directory, f"{name}.npy") for name in ("base", "queries", "gt_l2")}
    if all(os.path.exists(path) for path in paths.values()):
        return paths
    os.makedirs(directory, exist_ok=True)
    base, query_set = synthetic(n, dim, queries, seed)
    progress(f"  ground truth of the synthetic set by exact search ({n} x {dim}, {queries} queries)")
    truth = exact_neighbours(base, query_set, 100, "l2")
    for name, array in (("base", base), ("queries", query_set), ("gt_l2", truth)):
        np.save(paths[name] + ".tmp.npy", array)
        os.replace(paths[name] + ".tmp.npy", paths[name])
    return paths


# ---- measuring -------------------------------------------------------------

def recall(found, truth, k=K):
    """Mean share of each query's k true neighbours among its k results; found may hold -1 pads."""
    hits = 0
    for row, true_row in zip(found, truth):
        hits += len(set(int(i) for i in row[:k]) & set(int(i) for i in true_row[:k]))
    return hits / (k * len(truth))


class Timer:
    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start


def rss_mb():
    """Resident memory of this process now, in MiB."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_rss_mb():
    """Peak resident memory of this process, in MiB.

    VmHWM rather than ru_maxrss: the latter survives exec, so a spawned child
    would start from its parent's peak.
    """
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def disk_mb(path):
    """Bytes under path (a file or a directory), in MiB."""
    if os.path.isfile(path):
        return os.path.getsize(path) / 2**20
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total / 2**20


def pin_to_one_core():
    """Limits this process, and every thread pool it starts later, to one core."""
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})


def in_child(function, *args, env=None):
    """Runs function(*args) in a fresh spawned interpreter and returns its result.

    A child of its own gives each measurement its own peak memory and keeps
    thread pools (OpenMP, oneTBB) from being shared between libraries. env
    adds variables to the child's environment only.
    """
    context = multiprocessing.get_context("spawn")
    saved = dict(os.environ)
    os.environ.update(env or {})
    try:
        with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
            return pool.submit(function, *args).result()
    finally:
        os.environ.clear()
        os.environ.update(saved)


def fresh_dir(parent, name):
    path = os.path.join(parent, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# ---- report ----------------------------------------------------------------

def table(headers, rows):
    """A Markdown table; None cells print as a dash."""
    def cell(value):
        if value is None:
            return "-"
        if isinstance(value, float):
            return f"{value:,.3g}" if abs(value) < 100 else f"{value:,.0f}"
        return str(value)
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(cell(value) for value in row) + " |" for row in rows]
    return "\n".join(lines)


def ratio(ours, theirs):
    if ours is None or not theirs:
        return None
    return ours / theirs


def fmt_ratio(value):
    if value is None:
        return "-"
    return f"{value:.2f}x" if value >= 0.1 else f"{value:.3f}x"
