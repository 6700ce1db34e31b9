"""Latent semantic indexing of a stored cells x regions matrix, every product
with the matrix one streaming pass (`svd_pass`), the rest small dense NumPy."""

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

import _dolvi


@dataclass
class Store:
    """A matrix in a chunk store and the facts every pass over it needs."""

    path: str
    name: str
    n_rows: int
    n_cols: int
    n_threads: int = 0
    passes: int = 0

    @classmethod
    def open(cls, path, name, n_threads=0):
        _, _, _, n_rows, n_cols = _dolvi.svd_layout(path, name)
        return cls(path, name, n_rows, n_cols, n_threads)

    def xb(self, b, col_remap, n_selected, **tfidf):
        self.passes += 1
        return _dolvi.svd_pass(self.path, self.name, "xb", np.ascontiguousarray(b, dtype=np.float64),
                               col_remap, n_selected, n_threads=self.n_threads, **tfidf)

    def xty(self, y, col_remap, n_selected, **tfidf):
        self.passes += 1
        return _dolvi.svd_pass(self.path, self.name, "xty", np.ascontiguousarray(y, dtype=np.float64),
                               col_remap, n_selected, n_threads=self.n_threads, **tfidf)


def every_column(n_cols):
    return np.arange(n_cols, dtype=np.int32)


def row_and_column_sums(store):
    """X·1 and Xᵀ·1 in two passes: for a binary matrix, the regions open in
    each cell and the cells in which each region is open."""
    all_cols = every_column(store.n_cols)
    depth = store.xb(np.ones((store.n_cols, 1)), all_cols, store.n_cols)[:, 0]
    openness = store.xty(np.ones((store.n_rows, 1)), all_cols, store.n_cols)[:, 0]
    return depth, openness


def select_columns(keep):
    """col_remap and n_selected for the columns where `keep` holds."""
    col_remap = np.full(keep.size, -1, dtype=np.int32)
    col_remap[keep] = np.arange(int(keep.sum()), dtype=np.int32)
    return col_remap, int(keep.sum())


def randomized_svd(store, k, col_remap, n_selected, tfidf, *, oversample=10, power_iterations=2, seed=0):
    """The top k singular triplets of the (TF-IDF-weighted, column-selected)
    stored matrix: a range finder with power iterations, each product with
    the matrix one pass. Returns (U, S, Vt) of shapes (n_rows, k), (k,),
    (k, n_selected)."""
    rng = np.random.default_rng(seed)
    sketch = rng.standard_normal((n_selected, k + oversample))
    q, _ = np.linalg.qr(store.xb(sketch, col_remap, n_selected, **tfidf))
    for _ in range(power_iterations):
        z, _ = np.linalg.qr(store.xty(q, col_remap, n_selected, **tfidf))
        q, _ = np.linalg.qr(store.xb(z, col_remap, n_selected, **tfidf))
    small = store.xty(q, col_remap, n_selected, **tfidf).T  # Qᵀ X, (k + oversample) x n_selected
    u_small, s, vt = np.linalg.svd(small, full_matrices=False)
    return (q @ u_small)[:, :k], s[:k], vt[:k]


def lsi_embedding(u, s, drop_first=True):
    """Cell coordinates U·S, without the first component (it follows the
    depth in TF-IDF LSI), each row scaled to unit length."""
    coords = u * s
    if drop_first:
        coords = coords[:, 1:]
    norms = np.linalg.norm(coords, axis=1, keepdims=True)
    return coords / np.maximum(norms, 1e-12)


def knn_graph(coords, n_neighbors=15, n_jobs=2):
    """The symmetric kNN graph of the points as CSR arrays for `leiden_csr`:
    an edge of weight 1 for a one-sided neighbour pair, 2 for a mutual one."""
    from sklearn.neighbors import NearestNeighbors

    # Exact search: at this size and dimension, brute force beats the trees.
    finder = NearestNeighbors(n_neighbors=n_neighbors + 1, algorithm="brute", n_jobs=n_jobs).fit(coords)
    _, neighbours = finder.kneighbors(coords)
    n = coords.shape[0]
    rows = np.repeat(np.arange(n), n_neighbors)
    cols = neighbours[:, 1:].ravel()
    one_sided = sp.csr_matrix((np.ones(rows.size), (rows, cols)), shape=(n, n))
    return csr_arrays(one_sided + one_sided.T)


def csr_arrays(matrix):
    """(indptr, indices, data, n_nodes) as `leiden_csr` takes them."""
    m = sp.csr_matrix(matrix)
    m.sort_indices()
    return (m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data.astype(np.float64), m.shape[0])
