"""Graph fixtures for the clustering tests, as symmetric CSR triples."""

import numpy as np
import scipy.sparse as sp


def csr_from_edges(n, edges, dtype=np.float64):
    """Undirected (a, b, weight) edges; a == b is a self-loop stored once."""
    rows, cols, vals = [], [], []
    for a, b, w in edges:
        rows.append(a), cols.append(b), vals.append(w)
        if a != b:
            rows.append(b), cols.append(a), vals.append(w)
    m = sp.csr_matrix((np.array(vals, dtype=dtype), (rows, cols)), shape=(n, n))
    return triple(m)


def triple(matrix):
    m = sp.csr_matrix(matrix)
    m.sort_indices()
    return (m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data.copy(), m.shape[0])


def planted(n, block, degree, p_in, seed, dtype=np.float64):
    """Communities of `block` nodes; about `degree` neighbours per node, a
    fraction p_in of them inside the node's block; weights in (0.5, 1.5)."""
    rng = np.random.default_rng(seed)
    a = np.repeat(np.arange(n), degree // 2)
    inside = rng.random(a.size) < p_in
    start = a // block * block
    size = np.minimum(block, n - start)
    b = np.where(inside, start + rng.integers(0, 1 << 62, a.size) % size, rng.integers(0, n, a.size))
    keep = a != b
    a, b = a[keep], b[keep]
    w = rng.uniform(0.5, 1.5, a.size)
    m = sp.coo_matrix((w, (a, b)), shape=(n, n)).tocsr()
    m = m + m.T
    m.data = m.data.astype(dtype)
    return triple(m), n // block
