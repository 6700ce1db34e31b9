"""Assembles the benchmark report: reads the JSON records the bench scripts
wrote (records.py) and writes a Markdown file with tables and PNG plots
(time against size, one line per contender; seconds per phase from the
profile lines).

    python bench/report.py build/bench_results --markdown BENCHMARKS.md --plots docs/bench
"""

import argparse
import glob
import math
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402

# Sections in the order the report shows them.
TITLES = {
    "leiden": "Leiden clustering: `leiden_csr`",
    "scoring": "Gene-set scoring: `score_complete`",
    "svd_pass": "Streaming pass: `svd_pass`",
    "motif": "Forward PSSM scan: `scan_motifs_fwd`",
    "chunk_decode": "Chunk decoding (C++ micro-benchmark)",
    "leiden_level": "Leiden level phases (C++ micro-benchmark)",
}
WHAT = {
    "leiden": "Modularity clustering with 2 iterations on kNN and planted-partition graphs, "
              "against python-igraph, leidenalg and scanpy on the same graphs in the same run.",
    "scoring": "50 gene sets of 20-200 genes, 200 control sets each, a 50-neighbour gene table, "
               "20,000 genes with about 1,500 entries per cell, at several cell counts.",
    "svd_pass": "One pass of a randomized SVD (k = 50) over a synthetic scATAC-like matrix "
                "stored in SQLite, against SciPy's products on the matrix held in memory and "
                "against reading and decoding every chunk.",
    "motif": "Forward log-odds scan of random PSSMs over random DNA, against vectorised NumPy "
             "and MOODS.",
    "chunk_decode": "decode_chunk against the codec libraries decompressing the same blobs.",
    "leiden_level": "Entries per second of local moving, refinement and aggregation.",
}


def load(folder):
    documents = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        document = records.read(path)
        documents.setdefault(document["bench"], []).append(document)
    return documents


def of_kind(documents, kind):
    return [r for d in documents for r in d["records"] if r["kind"] == kind]


def seconds_text(s):
    if s is None or (isinstance(s, float) and math.isnan(s)):
        return "-"
    return f"{s:.3g}" if s < 100 else f"{s:.0f}"


def number_text(value, name=None):
    if value is None:
        return "-"
    if isinstance(value, float) and math.isnan(value):
        return "-"
    if name == "modularity":
        return f"{value:.4f}"
    if isinstance(value, int) or float(value).is_integer() and abs(value) < 1e15 and name != "max abs difference":
        return f"{int(value):,}"
    if name == "max abs difference" or abs(value) < 1e-3:
        return f"{value:.2e}"
    return f"{value:.3g}" if abs(value) < 1000 else f"{value:,.0f}"


def slug(text):
    return "".join(c if c.isalnum() else "_" for c in text.lower()).strip("_")


# --- tables -------------------------------------------------------------------


def timing_tables(timings):
    lines = []
    workloads = list(dict.fromkeys(r["workload"] for r in timings))
    for workload in workloads:
        rows = [r for r in timings if r["workload"] == workload]
        reference = next((r for r in rows if r["reference"]), None)
        quality_name = next((r["quality_name"] for r in rows if r.get("quality_name")), None)
        extra_names = list(dict.fromkeys(k for r in rows for k in r.get("extra", {})))
        header = ["contender", "threads", "seconds (median)", "seconds of each run", "peak MB"] + extra_names
        if reference:
            header.append(f"time / {reference['contender']}")
        if quality_name:
            header.append(quality_name)
        lines += [f"**{workload}**", "", "| " + " | ".join(header) + " |",
                  "|" + "---|" * len(header)]
        for r in rows:
            runs = r.get("runs") or []
            cells = [r["contender"] + (" (ours)" if r["reference"] else ""),
                     number_text(r.get("threads")), seconds_text(r["seconds"]),
                     ", ".join(seconds_text(t) for t in runs) if runs else "-",
                     number_text(r.get("peak_mb") and round(r["peak_mb"]))]
            cells += [number_text(r.get("extra", {}).get(name)) for name in extra_names]
            if reference:
                cells.append(f"{r['seconds'] / reference['seconds']:.2f}x")
            if quality_name:
                cells.append(number_text(r.get("quality"), r.get("quality_name") or quality_name))
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def ratio_tables(ratios):
    lines = []
    for workload in dict.fromkeys(r["workload"] for r in ratios):
        lines += [f"**{workload}**", "", "| figure | value | detail |", "|---|---|---|"]
        for r in ratios:
            if r["workload"] == workload:
                value = r["value"]
                text = f"{value:.2f}" if isinstance(value, float) else number_text(value)
                lines.append(f"| {r['label']} | {text} | {r.get('detail') or ''} |")
        lines.append("")
    return lines


# --- plots --------------------------------------------------------------------


def plot_times(bench, timings, folder):
    """One panel per series that has at least two sizes; None when none has."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = {}
    for r in timings:
        if r.get("series") and r.get("size") and r.get("seconds"):
            series.setdefault(r["series"], []).append(r)
    series = {name: rows for name, rows in series.items()
              if len({r["size"] for r in rows}) >= 2}
    if not series:
        return None
    figure, axes = plt.subplots(1, len(series), figsize=(6.5 * len(series), 4.5), squeeze=False)
    for axis, (name, rows) in zip(axes[0], series.items()):
        for contender in dict.fromkeys(r["contender"] for r in rows):
            points = sorted((r["size"], r["seconds"]) for r in rows if r["contender"] == contender)
            ours = any(r["reference"] for r in rows if r["contender"] == contender) or \
                contender.startswith(("leiden_csr", "score_complete", "svd_pass", "scan_motifs"))
            axis.plot([p[0] for p in points], [p[1] for p in points], marker="o",
                      linewidth=2.5 if ours else 1.2, linestyle="-" if ours else "--",
                      label=contender)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xlabel(rows[0].get("size_unit") or "size")
        axis.set_ylabel("seconds (median)")
        axis.set_title(name)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=7, loc="best")
    figure.suptitle(f"{TITLES.get(bench, bench)} - time against size".replace("`", ""))
    figure.tight_layout()
    path = os.path.join(folder, f"{bench}_time.png")
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return path


def plot_phases(bench, profiles, folder):
    """A stacked horizontal bar per profiled call, one colour per phase."""
    if not profiles:
        return None
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    phases = list(dict.fromkeys(p for r in profiles for p in r["phases"]))
    labels = [f"{r['workload']}\n{r['contender']}" for r in profiles]
    figure, axis = plt.subplots(figsize=(10, 1.6 + 0.6 * len(profiles)))
    left = [0.0] * len(profiles)
    colours = plt.get_cmap("tab10")
    for i, phase in enumerate(phases):
        widths = [r["phases"].get(phase, 0.0) for r in profiles]
        axis.barh(range(len(profiles)), widths, left=left, label=phase, color=colours(i % 10))
        left = [a + b for a, b in zip(left, widths)]
    axis.set_yticks(range(len(profiles)))
    axis.set_yticklabels(labels, fontsize=7)
    axis.invert_yaxis()
    axis.set_xlabel(profiles[0].get("unit", "seconds"))
    axis.legend(fontsize=7, loc="center left", bbox_to_anchor=(1.01, 0.5))
    axis.set_title(f"{TITLES.get(bench, bench)} - time per phase".replace("`", ""))
    figure.tight_layout()
    path = os.path.join(folder, f"{bench}_phases.png")
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return path


def profile_table(profiles):
    phases = list(dict.fromkeys(p for r in profiles for p in r["phases"]))
    lines = ["| call | " + " | ".join(phases) + " |", "|" + "---|" * (len(phases) + 1)]
    for r in profiles:
        lines.append(f"| {r['workload']}: {r['contender']} | "
                     + " | ".join(f"{r['phases'].get(p, 0.0):.2f}" for p in phases) + " |")
    return lines + [""]


# --- the report ---------------------------------------------------------------


def environment_lines(documents):
    all_documents = [d for ds in documents.values() for d in ds]
    first = min(all_documents, key=lambda d: d["environment"]["date"])["environment"]
    last = max(all_documents, key=lambda d: d["environment"]["date"])["environment"]
    lines = [
        f"- Date: {first['date']}" + (f" to {last['date']}" if last["date"] != first["date"] else ""),
        f"- CPU: {first['cpu']}; {first['logical_cpus']} logical CPUs, {first['usable_cpus']} usable "
        f"by the benchmarks" + (f"; DOLVI_NUM_THREADS={first['DOLVI_NUM_THREADS']}"
                                if first.get("DOLVI_NUM_THREADS") else ""),
        f"- Python {first['python']}; commit {first.get('commit') or 'unknown'}",
        "- Load average (1 min) when each bench started and ended: "
        + "; ".join(f"{d['bench']} {d['environment']['load_average'][0]:.1f} -> "
                    f"{d['load_average_at_end'][0]:.1f}" for d in all_documents),
    ]
    if any(d.get("quick") for d in all_documents):
        lines.append("- **Quick run** (reduced sizes): the figures prove the pipeline, "
                     "not the speed.")
    lines += ["", "| library | version |", "|---|---|"]
    versions = {}
    for d in all_documents:
        versions.update({k: v for k, v in d["environment"]["versions"].items() if v})
    lines += [f"| {name} | {version} |" for name, version in sorted(versions.items())]
    return lines + [""]


def section(bench, docs, plots_folder, markdown_folder):
    lines = [f"## {TITLES.get(bench, bench)}", ""]
    if bench in WHAT:
        lines += [WHAT[bench], ""]
    for note in of_kind(docs, "note"):
        if not note.get("verbatim"):
            lines += [note["text"], ""]
    timings = of_kind(docs, "timing")
    profiles = of_kind(docs, "profile")
    ratios = of_kind(docs, "ratio")
    for path in (plot_times(bench, timings, plots_folder), None):
        if path:
            lines += [f"![{bench}: time against size]({os.path.relpath(path, markdown_folder)})", ""]
    lines += timing_tables(timings)
    if ratios:
        lines += ratio_tables(ratios)
    if profiles:
        path = plot_phases(bench, profiles, plots_folder)
        lines += [f"Time per phase ({profiles[0].get('unit', 'seconds')}), from the profile lines:",
                  "", f"![{bench}: time per phase]({os.path.relpath(path, markdown_folder)})", ""]
        lines += profile_table(profiles)
    for note in of_kind(docs, "note"):
        if note.get("verbatim"):
            lines += ["```", note["text"], "```", ""]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results", help="folder of the JSON files the benches wrote")
    parser.add_argument("--markdown", required=True, help="the report to write")
    parser.add_argument("--plots", required=True, help="folder for the PNG plots")
    options = parser.parse_args()
    documents = load(options.results)
    if not documents:
        sys.exit(f"no benchmark records in {options.results}")
    os.makedirs(options.plots, exist_ok=True)
    markdown_folder = os.path.dirname(os.path.abspath(options.markdown))
    lines = ["# Benchmarks", "",
             "Written by `make bench` (bench/report.py) from one run of every benchmark; each "
             "contender ran on the same data in the same run. Times are medians of the runs "
             "listed; a \"time / ...\" column is a contender's time over ours, so above 1 "
             "means ours is faster; the lists of figures name what they divide. The machine is "
             "shared: read the ratios, not the absolute times.", ""]
    lines += environment_lines(documents)
    order = [b for b in TITLES if b in documents] + [b for b in documents if b not in TITLES]
    for bench in order:
        lines += section(bench, documents[bench], options.plots, markdown_folder)
    with open(options.markdown, "w") as f:
        f.write("\n".join(lines).rstrip() + "\n")
    print(f"wrote {options.markdown} and the plots under {options.plots}")


if __name__ == "__main__":
    main()
