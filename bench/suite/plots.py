"""PNG figures of the suite's results (matplotlib, no display needed)."""
import os
import re


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _slug(text):
    return re.sub(r"[^a-z0-9]+", "_", text.lower()).strip("_")


def recall_qps(ann_rows, out_dir):
    """One figure per data set and metric: recall@10 against QPS, single-query and batch."""
    plt = _pyplot()
    files = []
    groups = {}
    for row in ann_rows:
        if "error" not in row:
            groups.setdefault((row["dataset"], row["metric"]), []).append(row)
    for (dataset, metric), rows in groups.items():
        figure, axes = plt.subplots(1, 2, figsize=(12, 4.5))
        for ax, mode, title in ((axes[0], "single", "one query per call, 1 thread"),
                                (axes[1], "batch", "batch, all cores")):
            for row in rows:
                points = sorted(row[mode], key=lambda point: point[1])
                ax.plot([p[1] for p in points], [p[2] for p in points], marker="o",
                        linewidth=2.5 if row["library"] == "ruvonex" else 1.2, label=row["library"])
            ax.set_yscale("log")
            ax.set_xlabel("recall@10")
            ax.set_ylabel("queries per second")
            ax.set_title(f"{dataset}, {metric}: {title}")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend()
        figure.tight_layout()
        name = f"recall_qps_{_slug(dataset)}_{metric}.png"
        figure.savefig(os.path.join(out_dir, name), dpi=110)
        plt.close(figure)
        files.append(name)
    return files


def build_times(ann_rows, out_dir):
    """Grouped bars of build seconds per library, for every data set and thread setting."""
    plt = _pyplot()
    series = []
    for row in ann_rows:
        if "error" in row:
            continue
        series.append((f"{row['dataset']} {row['metric']}\nall cores", row["library"], row["build_s"]))
        if row.get("build_1t_s") is not None:
            series.append((f"{row['dataset']} {row['metric']}\n1 core", row["library"], row["build_1t_s"]))
    if not series:
        return []
    groups = list(dict.fromkeys(group for group, _, _ in series))
    libraries = list(dict.fromkeys(library for _, library, _ in series))
    width = 0.8 / len(libraries)
    figure, ax = plt.subplots(figsize=(max(6, 2.2 * len(groups)), 4.5))
    for i, library in enumerate(libraries):
        values = {group: seconds for group, lib, seconds in series if lib == library}
        xs = [g + i * width for g, group in enumerate(groups) if group in values]
        ax.bar(xs, [values[group] for group in groups if group in values], width, label=library)
    ax.set_xticks([g + width * (len(libraries) - 1) / 2 for g in range(len(groups))])
    ax.set_xticklabels(groups, fontsize=8)
    ax.set_ylabel("build seconds (lower is better)")
    ax.set_yscale("log")
    ax.legend()
    ax.grid(True, axis="y", which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(os.path.join(out_dir, "build_times.png"), dpi=110)
    plt.close(figure)
    return ["build_times.png"]


def filtered(results, selectivities, out_dir):
    """Recall@10 and QPS against the share of records that pass the filter."""
    plt = _pyplot()
    figure, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    for name, figures in results.items():
        xs = [s * 100 for s in selectivities]
        axes[0].plot(xs, [figures[s][0] for s in selectivities], marker="o", label=name)
        axes[1].plot(xs, [figures[s][1] for s in selectivities], marker="o", label=name)
    for ax, label in ((axes[0], "recall@10"), (axes[1], "queries per second")):
        ax.set_xscale("log")
        ax.set_xlabel("records passing the filter (%)")
        ax.set_ylabel(label)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    axes[1].set_yscale("log")
    figure.tight_layout()
    figure.savefig(os.path.join(out_dir, "filtered.png"), dpi=110)
    plt.close(figure)
    return ["filtered.png"]
