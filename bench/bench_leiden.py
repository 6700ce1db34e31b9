"""leiden_csr against the Leiden clusterings users reach for today:
python-igraph's community_leiden, leidenalg and scanpy's tl.leiden (igraph
flavour), on the same graphs in the same run. Prints wall time (median),
peak memory of the call (graph construction excluded for all; scanpy's call
builds its igraph graph from the adjacency itself), modularity (computed the
same way for all, by igraph's Graph.modularity of the membership) and the
ratios.

Usage: bench_leiden.py [--quick] [--json PATH] [graph ...]
(default: the graphs the targets name; see leiden_graphs.py; --quick: the two smallest)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import leiden_graphs  # noqa: E402
import records  # noqa: E402

REPEATS = {"knn-10k": 3, "knn-20k": 3, "knn-50k": 5, "planted-200k": 3, "knn-200k": 3, "blobs-1m": 1}
FULL_GRAPHS = ["knn-50k", "planted-200k", "knn-200k", "blobs-1m"]
QUICK_GRAPHS = ["knn-10k", "knn-20k"]
# leidenalg takes minutes on the million-node graph.
SKIP = {("leidenalg", "blobs-1m")}
METHODS = ["dolvi-2t", "dolvi-1t", "igraph", "leidenalg", "scanpy"]


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Makes the peak resident size start again from the current one."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def to_igraph(indptr, indices, data, n):
    import igraph
    import scipy.sparse as sp

    upper = sp.triu(sp.csr_matrix((data, indices, indptr), shape=(n, n)), k=1).tocoo()
    g = igraph.Graph(n=n, edges=np.column_stack([upper.row, upper.col]))
    g.es["weight"] = upper.data
    return g


def measure(method, name, repeats):
    """Runs in a child process: one method on one graph."""
    indptr, indices, data, n = leiden_graphs.load(name)
    if method.startswith("dolvi"):
        import _dolvi

        threads = int(method.split("-")[1][:-1])
        call = lambda: _dolvi.leiden_csr(indptr, indices, data, n, n_threads=threads)[0]
    elif method == "igraph":
        g = to_igraph(indptr, indices, data, n)
        call = lambda: g.community_leiden(objective_function="modularity", weights="weight",
                                          n_iterations=2).membership
    elif method == "scanpy":
        import anndata
        import scanpy as sc
        import scipy.sparse as sp

        adjacency = sp.csr_matrix((data, indices, indptr), shape=(n, n))
        adata = anndata.AnnData(obs={"i": np.arange(n)})

        def call():
            sc.tl.leiden(adata, adjacency=adjacency, flavor="igraph", n_iterations=2,
                         directed=False, use_weights=True, random_state=0)
            return adata.obs["leiden"].astype(int).to_numpy()
    else:
        import leidenalg

        g = to_igraph(indptr, indices, data, n)
        call = lambda: leidenalg.find_partition(g, leidenalg.ModularityVertexPartition,
                                                weights="weight", n_iterations=2).membership
    times, peaks = [], []
    for _ in range(repeats):
        before = status_kb("VmRSS")
        measured = reset_peak()
        started = time.perf_counter()
        membership = call()
        times.append(time.perf_counter() - started)
        peaks.append((status_kb("VmHWM") - before) / 1024 if measured else float("nan"))
    graph = to_igraph(indptr, indices, data, n)
    membership = np.asarray(membership)
    q = graph.modularity(membership.tolist(), weights="weight")
    return {"seconds": statistics.median(times), "all": times, "peak_mb": max(peaks),
            "modularity": q, "communities": int(membership.max()) + 1,
            "edges": int(len(indices) // 2)}


def run_child(method, name):
    done = subprocess.run([sys.executable, __file__, "--one", method, name],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


CONTENDERS = {"dolvi-2t": "leiden_csr, 2 threads", "dolvi-1t": "leiden_csr, 1 thread",
              "igraph": "igraph community_leiden", "leidenalg": "leidenalg find_partition",
              "scanpy": "scanpy tl.leiden (igraph)"}


def profile_child(name):
    """Phases of one 2-thread call, from its profile lines (a run of its own,
    so that the timed runs stay free of profiling)."""
    env = {**os.environ, "DOLVI_LEIDEN_PROFILE": "1"}
    done = subprocess.run([sys.executable, __file__, "--one", "dolvi-2t", name, "1"],
                          capture_output=True, text=True, env=env)
    return records.leiden_phases(done.stderr) if done.returncode == 0 else None


def record(out, name, results):
    with np.load(leiden_graphs.path_of(name)) as stored:
        n = len(stored["indptr"]) - 1
    series = "planted partition" if name.startswith("planted") else "kNN graphs"
    edges = next((r["edges"] for r in results.values() if "edges" in r), 0)
    workload = f"{name} ({n:,} nodes, {edges:,} edges)"
    for method, r in results.items():
        if "seconds" in r:
            out.timing(workload, CONTENDERS[method], r["seconds"], runs=r["all"], peak_mb=r["peak_mb"],
                       quality=r["modularity"], quality_name="modularity", size=n,
                       size_unit="nodes", series=series, reference=method == "dolvi-2t",
                       threads=1 if method != "dolvi-2t" else 2)
    profile = profile_child(name)
    if profile:
        out.profile(workload, CONTENDERS["dolvi-2t"], profile["phases"])


def main(names, out):
    print("Leiden (modularity, 2 iterations); median seconds, peak MB of the call, modularity")
    for name in names:
        leiden_graphs.load(name)  # generated once, cached under build/
        results = {}
        for method in METHODS:
            if (method, name) in SKIP:
                continue
            results[method] = run_child(method, name)
        first = next(iter(results.values()))
        print(f"\n== {name}: {int(first.get('edges', 0)):,} edges")
        record(out, name, results)
        for method, r in results.items():
            if "error" in r:
                print(f"  {method:10s} failed: {r['error']}")
                continue
            print(f"  {method:10s} {r['seconds']:8.2f}s  {r['peak_mb']:8.0f} MB  "
                  f"Q {r['modularity']:.4f}  {r['communities']:6d} communities  "
                  f"(runs: {', '.join(f'{t:.2f}' for t in r['all'])})")
        ours = results.get("dolvi-2t", {})
        if "seconds" not in ours:
            continue
        for peer in ("igraph", "leidenalg", "scanpy"):
            r = results.get(peer, {})
            if "seconds" not in r:
                continue
            print(f"  vs {peer:9s}: {r['seconds'] / ours['seconds']:6.1f}x faster (2 threads), "
                  f"{r['seconds'] / results['dolvi-1t']['seconds']:6.1f}x (1 thread), "
                  f"memory {ours['peak_mb'] / max(r['peak_mb'], 1e-9):.2f}x, "
                  f"modularity {ours['modularity'] - r['modularity']:+.4f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        method, name = sys.argv[2], sys.argv[3]
        repeats = int(sys.argv[4]) if len(sys.argv) > 4 else REPEATS[name]
        print(json.dumps(measure(method, name, repeats)))
    else:
        parser = argparse.ArgumentParser()
        parser.add_argument("graphs", nargs="*", help="graph names (leiden_graphs.GRAPHS)")
        parser.add_argument("--quick", action="store_true", help="two small graphs only")
        parser.add_argument("--json", help="write the measurements to this JSON file")
        options = parser.parse_args()
        out = records.Records("leiden", quick=options.quick)
        out.note("Modularity of every contender computed the same way (igraph's Graph.modularity "
                 "of the returned membership); peak is the growth of resident memory during the "
                 "call, graph construction excluded for all (scanpy's tl.leiden builds its igraph "
                 "graph from the adjacency inside the call, as its users pay it). The peers run "
                 "on one thread.")
        main(options.graphs or (QUICK_GRAPHS if options.quick else FULL_GRAPHS), out)
        out.write(options.json)
