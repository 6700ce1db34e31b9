"""Benchmark graphs for bench_leiden.py, generated once and cached under
build/leiden_graphs (never in git). Run directly to generate them all."""

import os
import sys
import time

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, "..", "build", "leiden_graphs")


def symmetric_knn(points, k, algorithm):
    from sklearn.neighbors import NearestNeighbors

    index = NearestNeighbors(n_neighbors=k, algorithm=algorithm, n_jobs=-1).fit(points)
    a = index.kneighbors_graph(mode="connectivity")  # each point's own k, itself left out
    return (a + a.T).tocsr()  # mutual neighbours weigh 2


def gaussian_mixture_knn(n, seed=0, dims=50, clusters=30, k=15):
    """Exact 15-NN graph of a 50-dimensional mixture of 30 Gaussians."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 2.0, (clusters, dims))
    points = centres[rng.integers(0, clusters, n)] + rng.normal(0.0, 1.0, (n, dims))
    return symmetric_knn(points.astype(np.float32), k, "brute")


def blobs_knn(n, seed=0, blobs=300, k=15):
    """The fast kNN-like graph: exact neighbours of 2-D Gaussian blobs."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 20.0, (blobs, 2))
    points = centres[rng.integers(0, blobs, n)] + rng.normal(0.0, 1.0, (n, 2))
    return symmetric_knn(points, k, "kd_tree")


def planted_partition(n, seed=0, block=200, degree=24, p_in=0.7):
    """Communities of `block` nodes, mean degree `degree`, a fraction p_in of
    each node's edges inside its community; weights 1."""
    rng = np.random.default_rng(seed)
    a = np.repeat(np.arange(n), degree // 2)
    start = a // block * block
    inside = rng.random(a.size) < p_in
    b = np.where(inside, start + rng.integers(0, block, a.size), rng.integers(0, n, a.size))
    b = np.minimum(b, n - 1)
    keep = a != b
    m = sp.coo_matrix((np.ones(keep.sum()), (a[keep], b[keep])), shape=(n, n)).tocsr()
    m = m + m.T
    m.data[:] = 1.0
    return m


GRAPHS = {
    "knn-10k": lambda: gaussian_mixture_knn(10_000),
    "knn-20k": lambda: gaussian_mixture_knn(20_000),
    "knn-50k": lambda: gaussian_mixture_knn(50_000),
    "planted-200k": lambda: planted_partition(200_000),
    "knn-200k": lambda: gaussian_mixture_knn(200_000),
    "blobs-1m": lambda: blobs_knn(1_000_000),
}


def path_of(name):
    return os.path.join(CACHE, name + ".npz")


def load(name, generate=True):
    """(indptr int64, indices int32, data float64, n), or None when the graph
    is not cached and generate is false."""
    path = path_of(name)
    if not os.path.exists(path):
        if not generate:
            return None
        os.makedirs(CACHE, exist_ok=True)
        started = time.perf_counter()
        m = sp.csr_matrix(GRAPHS[name]())
        m.sort_indices()
        tmp = path + ".tmp.npz"
        np.savez(tmp, indptr=m.indptr.astype(np.int64), indices=m.indices.astype(np.int32),
                 data=m.data.astype(np.float64))
        os.replace(tmp, path)
        print(f"  generated {name} in {time.perf_counter() - started:.0f}s", flush=True)
    f = np.load(path)
    return f["indptr"], f["indices"], f["data"], len(f["indptr"]) - 1


if __name__ == "__main__":
    for name in sys.argv[1:] or GRAPHS:
        load(name)
