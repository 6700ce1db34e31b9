"""leiden_csr against the Leiden clusterings users reach for today:
python-igraph's community_leiden and leidenalg, on the same graphs in the
same run. Prints wall time (median), peak memory of the call (graph
construction excluded for all), modularity (computed the same way for all,
by igraph's Graph.modularity of the membership) and the ratios.

Usage: bench_leiden.py [graph ...]   (default: every graph; see leiden_graphs.py)
"""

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

REPEATS = {"knn-50k": 5, "planted-200k": 3, "knn-200k": 3, "blobs-1m": 1}
# leidenalg takes minutes on the million-node graph.
SKIP = {("leidenalg", "blobs-1m")}
METHODS = ["dolvi-2t", "dolvi-1t", "igraph", "leidenalg"]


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


def main(names):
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
        for peer in ("igraph", "leidenalg"):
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
        print(json.dumps(measure(method, name, REPEATS[name])))
    else:
        main(sys.argv[1:] or list(leiden_graphs.GRAPHS))
