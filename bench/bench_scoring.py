"""Gene-set scoring: score_complete against what a user writes with SciPy.

Workload: 20,000 cells x 20,000 genes with about 1,500 entries per cell,
50 gene sets of 20-200 genes, 200 control sets each, a 50-neighbour gene
table. The SciPy contenders build the same kind of control matrix (one
column per control set), multiply, reshape and reduce to means and
empirical p-values:
  - whole:   (A @ B).toarray() for all cells at once;
  - blocks:  the same for blocks of 2,000 cells;
  - per set: one product per gene set (its 200 control columns).
scanpy's score_genes runs too, once per gene set with its own control
sampling (genes of matching mean expression): a related score, not the same
one, so only its time and memory compare.
Each contender runs in its own process, so that peak memories are separate.
Prints wall time (median of the repeats), peak resident memory, the part of
it above the loaded inputs, and the ratios measured in this run.

    python bench/bench_scoring.py [--cells N ...] [--quick] [--json PATH]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

N_CELLS = 20_000
N_GENES = 20_000
PER_CELL = 1_500
N_SETS = 50
N_CTRL = 200
KNN_K = 50
BLOCK = 2_000
SEED = 0

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(ROOT, "build", "bench_scoring", "workload.npz")
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import records  # noqa: E402


def use_cells(n_cells):
    """Sets the workload's cell count (20,000 keeps the cached file's name)."""
    global N_CELLS, CACHE
    N_CELLS = n_cells
    name = "workload.npz" if n_cells == 20_000 else f"workload-{n_cells}.npz"
    CACHE = os.path.join(ROOT, "build", "bench_scoring", name)


def make_workload():
    rng = np.random.default_rng(SEED)
    genes = np.sort(rng.integers(0, N_GENES, size=(N_CELLS, PER_CELL), dtype=np.int32), axis=1)
    keep = np.ones(genes.shape, bool)
    keep[:, 1:] = genes[:, 1:] != genes[:, :-1]
    counts = keep.sum(axis=1)
    a_indices = genes[keep].astype(np.int32)
    a_indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    a_data = np.log1p(rng.geometric(0.4, size=a_indices.size)).astype(np.float64)
    sizes = rng.integers(20, 201, size=N_SETS)
    flat = np.concatenate([rng.choice(N_GENES, size=n, replace=False) for n in sizes])
    return dict(a_data=a_data, a_indices=a_indices, a_indptr=a_indptr,
                knn_idx=rng.integers(0, N_GENES, size=N_GENES * KNN_K).astype(np.int64),
                gene_sets_flat=flat.astype(np.int32),
                gene_sets_offsets=np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32),
                weights_flat=np.ones(flat.size))


def load_workload():
    if not os.path.exists(CACHE):
        os.makedirs(os.path.dirname(CACHE), exist_ok=True)
        np.savez(CACHE, **make_workload())
    with np.load(CACHE) as stored:
        return {name: stored[name] for name in stored.files}


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


# --- contenders (each runs in a child process) -------------------------------


def dolvi_runner(n_threads):
    import _dolvi

    def run(w):
        scores, raw, factors, pvalues = _dolvi.score_complete(
            w["a_data"], w["a_indices"], w["a_indptr"], N_CELLS, N_GENES, w["knn_idx"], KNN_K,
            w["gene_sets_flat"], w["gene_sets_offsets"], w["weights_flat"],
            w["gene_sets_offsets"], N_CTRL, SEED, 64, n_threads, True)
        return scores, pvalues
    return run


def scipy_inputs(w):
    import scipy.sparse as sp

    a = sp.csr_matrix((w["a_data"], w["a_indices"], w["a_indptr"]), shape=(N_CELLS, N_GENES))
    offsets = w["gene_sets_offsets"]
    sets = [(w["gene_sets_flat"][offsets[s]:offsets[s + 1]],
             w["weights_flat"][offsets[s]:offsets[s + 1]]) for s in range(N_SETS)]
    return a, sets


def set_matrices(w, sets):
    """Per set: its weights as one column, and its controls as N_CTRL columns."""
    import scipy.sparse as sp

    rng = np.random.default_rng(SEED)
    knn = w["knn_idx"].reshape(N_GENES, KNN_K)
    queries, controls = [], []
    for genes, weights in sets:
        queries.append(sp.csr_matrix((weights, (genes, np.zeros(genes.size, int))),
                                     shape=(N_GENES, 1)))
        slots = rng.integers(0, KNN_K, size=(N_CTRL, genes.size))
        rows = knn[genes[None, :], slots].ravel()
        cols = np.repeat(np.arange(N_CTRL), genes.size)
        controls.append(sp.csr_matrix((np.tile(weights, N_CTRL), (rows, cols)),
                                      shape=(N_GENES, N_CTRL)))
    return queries, controls


def reduce_block(c, raw, factors):
    """c: (cells, N_SETS * N_CTRL) dense control scores; raw: (cells, N_SETS)."""
    c = c.reshape(c.shape[0], N_SETS, N_CTRL)
    means = c.mean(axis=2)
    pvalues = ((c >= raw[:, :, None]).sum(axis=2) + 1) / (N_CTRL + 1)
    return raw / factors - means / factors, pvalues


def scipy_runner(kind):
    import scipy.sparse as sp

    def run(w):
        a, sets = scipy_inputs(w)
        queries, controls = set_matrices(w, sets)
        factors = np.array([g.size * np.median(wt) for g, wt in sets])
        raw = (a @ sp.hstack(queries, format="csr")).toarray()
        if kind == "per set":
            scores = np.empty((N_CELLS, N_SETS))
            pvalues = np.empty((N_CELLS, N_SETS))
            for s in range(N_SETS):
                c = (a @ controls[s]).toarray()
                scores[:, s] = raw[:, s] / factors[s] - c.mean(axis=1) / factors[s]
                pvalues[:, s] = ((c >= raw[:, s:s + 1]).sum(axis=1) + 1) / (N_CTRL + 1)
            return scores, pvalues
        b = sp.hstack(controls, format="csr")
        if kind == "whole":
            return reduce_block((a @ b).toarray(), raw, factors)
        parts = [reduce_block((a[i:i + BLOCK] @ b).toarray(), raw[i:i + BLOCK], factors)
                 for i in range(0, N_CELLS, BLOCK)]
        return np.vstack([p[0] for p in parts]), np.vstack([p[1] for p in parts])
    return run


def scanpy_runner():
    import anndata
    import scanpy as sc
    import scipy.sparse as sp

    def run(w):
        a = sp.csr_matrix((w["a_data"], w["a_indices"], w["a_indptr"]), shape=(N_CELLS, N_GENES))
        adata = anndata.AnnData(a)
        adata.var_names = [f"g{i}" for i in range(N_GENES)]
        offsets, names = w["gene_sets_offsets"], adata.var_names
        scores = np.empty((N_CELLS, N_SETS))
        for s in range(N_SETS):
            genes = names[w["gene_sets_flat"][offsets[s]:offsets[s + 1]]]
            sc.tl.score_genes(adata, list(genes), score_name="score", random_state=s)
            scores[:, s] = adata.obs["score"].to_numpy()
        return scores, None
    return run


CONTENDERS = {
    "dolvi, 2 threads": (lambda: dolvi_runner(2), 5),
    "dolvi, 1 thread": (lambda: dolvi_runner(1), 3),
    "SciPy whole product": (lambda: scipy_runner("whole"), 1),
    "SciPy blocks of 2,000 cells": (lambda: scipy_runner("blocks"), 1),
    "SciPy one product per set": (lambda: scipy_runner("per set"), 1),
    "scanpy score_genes (its own controls)": (scanpy_runner, 1),
}


def child(name):
    make, repeats = CONTENDERS[name]
    run = make()
    w = load_workload()
    loaded = rss_kib("VmRSS")
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        scores, pvalues = run(w)
        times.append(time.perf_counter() - start)
        del scores, pvalues
    print(json.dumps(dict(times=times, peak=rss_kib("VmHWM"), loaded=loaded)))


def measure(name):
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1",
           "MKL_NUM_THREADS": "1"}
    done = subprocess.run([sys.executable, __file__, "--child", name, str(N_CELLS)], env=env,
                          check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def multiply_adds(w):
    """Products the control scores need: sum over genes of cells expressing it
    times the number of control columns it appears in (one draw each)."""
    import scipy.sparse as sp

    _, sets = scipy_inputs(w)
    _, controls = set_matrices(w, sets)
    per_gene = np.asarray(np.diff(sp.hstack(controls, format="csr").indptr))
    cells_per_gene = np.bincount(w["a_indices"], minlength=N_GENES)
    return int((cells_per_gene * per_gene).sum())


def accuracy(w):
    """Largest absolute difference between score_complete's scores and a float64
    SciPy computation with the very same control matrix (built by the test
    oracle), and the fraction of p-values that differ. Not timed."""
    import scipy.sparse as sp
    import scoring_oracle

    scores, pvalues = dolvi_runner(2)(w)
    scores = np.asarray(scores).reshape(N_CELLS, N_SETS)
    pvalues = np.asarray(pvalues).reshape(N_CELLS, N_SETS)
    b = sp.csr_matrix(scoring_oracle.control_matrix(
        N_GENES, w["knn_idx"], KNN_K, w["gene_sets_flat"], w["gene_sets_offsets"],
        w["weights_flat"], N_CTRL, SEED), shape=(N_GENES, N_SETS * N_CTRL))
    a, sets = scipy_inputs(w)
    queries, _ = set_matrices(w, sets)
    raw = (a @ sp.hstack(queries, format="csr")).toarray()
    factors = np.array([g.size * np.median(wt) for g, wt in sets])
    worst, differing = 0.0, 0
    for i in range(0, N_CELLS, BLOCK):
        want, want_p = reduce_block((a[i:i + BLOCK] @ b).toarray(), raw[i:i + BLOCK], factors)
        worst = max(worst, float(np.max(np.abs(scores[i:i + BLOCK] - want))))
        differing += int(np.count_nonzero(pvalues[i:i + BLOCK] != want_p))
    return worst, differing / pvalues.size


def main(out):
    w = load_workload()
    print(f"{N_CELLS:,} cells x {N_GENES:,} genes, {w['a_data'].size / N_CELLS:,.0f} entries "
          f"per cell; {N_SETS} sets of {np.diff(w['gene_sets_offsets']).min()}-"
          f"{np.diff(w['gene_sets_offsets']).max()} genes, {N_CTRL} controls each, "
          f"{KNN_K} neighbours; {multiply_adds(w) / 1e9:.2f}e9 multiply-adds")
    del w
    results = {}
    for name in CONTENDERS:
        r = measure(name)
        results[name] = r
        extra = max(r["peak"] - r["loaded"], 0)
        print(f"{name:30s} {statistics.median(r['times']):8.2f} s (median of "
              f"{len(r['times'])})  peak {r['peak'] / 2**20:6.2f} GiB, "
              f"{extra / 2**20:6.3f} GiB above the inputs", flush=True)
    ours = results["dolvi, 2 threads"]
    ours_time = statistics.median(ours["times"])
    ours_extra = max(ours["peak"] - ours["loaded"], 1)
    print("ratios against score_complete on 2 threads (time; peak; memory above the inputs):")
    for name, r in results.items():
        if name == "dolvi, 2 threads":
            continue
        t = statistics.median(r["times"])
        print(f"  {name:30s} {t / ours_time:6.1f}x slower; {r['peak'] / ours['peak']:5.1f}x "
              f"peak; {max(r['peak'] - r['loaded'], 0) / ours_extra:7.1f}x above the inputs")

    worst, differing = accuracy(load_workload())
    print(f"score_complete against float64 SciPy with the same controls: scores differ by at most "
          f"{worst:.3g}, {differing:.3%} of p-values differ")
    workload = f"{N_CELLS:,} cells"
    for name, r in results.items():
        ours_row = name.startswith("dolvi")
        out.timing(workload, name.replace("dolvi", "score_complete"), statistics.median(r["times"]),
                   runs=r["times"], peak_mb=r["peak"] / 1024,
                   quality=worst if ours_row else None,
                   quality_name="max abs difference" if ours_row else None,
                   size=N_CELLS, size_unit="cells", series="scoring",
                   reference=name == "dolvi, 2 threads", threads=2 if name == "dolvi, 2 threads" else 1,
                   extra={"above inputs (MB)": max(r["peak"] - r["loaded"], 0) / 1024})
    out.ratio(workload, "share of p-values differing from float64 SciPy (same controls)", differing,
              f"{differing:.3%}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        use_cells(int(sys.argv[3]))
        child(sys.argv[2])
    else:
        parser = argparse.ArgumentParser()
        parser.add_argument("--cells", type=int, nargs="+", help="cell counts to run (a sweep)")
        parser.add_argument("--quick", action="store_true", help="500 and 1,000 cells")
        parser.add_argument("--json", help="write the measurements to this JSON file")
        options = parser.parse_args()
        sweep = options.cells or ([500, 1_000] if options.quick else [5_000, 10_000, 20_000])
        out = records.Records("scoring", quick=options.quick)
        out.note("scanpy's score_genes computes a related but not identical score: one gene "
                 "set at a time, one control set per gene set drawn from genes of similar mean "
                 "expression (its defaults: 25 bins, 50 genes per bin), no p-values; compare "
                 "its time and memory only. The SciPy contenders draw their "
                 "own control sets the same way as score_complete (neighbours of each gene) "
                 "with NumPy's generator. The quality figure of score_complete is its largest "
                 "absolute difference from a float64 SciPy computation with the very same "
                 "controls; the peers run on one thread.")
        for n_cells in sweep:
            use_cells(n_cells)
            main(out)
        out.write(options.json)
