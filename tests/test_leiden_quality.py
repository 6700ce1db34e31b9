"""leiden_csr against an independent library: python-igraph's modularity of
the returned membership and its own Leiden clustering."""

import random

import igraph
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components
from sklearn.datasets import load_digits
from sklearn.neighbors import kneighbors_graph

import _dolvi
from leiden_graphs import planted, triple


def digits_knn():
    """15-NN graph of scikit-learn's bundled digit images, symmetrised."""
    x, _ = load_digits(return_X_y=True)
    a = kneighbors_graph(x, 15, mode="connectivity")
    return triple(((a + a.T) > 0).astype(np.float64))


def to_igraph(indptr, indices, data, n):
    m = sp.csr_matrix((data, indices, indptr), shape=(n, n))
    upper = sp.triu(m, k=1).tocoo()
    g = igraph.Graph(n=n, edges=np.column_stack([upper.row, upper.col]).tolist())
    g.es["weight"] = upper.data.tolist()
    return g


GRAPHS = {
    "digits-knn": digits_knn,
    "planted": lambda: planted(20000, 250, 20, 0.6, 4)[0],
}


@pytest.mark.parametrize("name", sorted(GRAPHS))
def test_quality_against_igraph(name):
    indptr, indices, data, n = GRAPHS[name]()
    labels, q = _dolvi.leiden_csr(indptr, indices, data, n)
    g = to_igraph(indptr, indices, data, n)

    # The reported modularity is the modularity of the partition (up to the
    # rounding of the weights to integer units).
    assert q == pytest.approx(g.modularity(labels.tolist(), weights="weight"), abs=1e-6)

    random.seed(1)
    theirs = g.community_leiden(objective_function="modularity", weights="weight",
                                n_iterations=-1)
    assert q >= theirs.modularity - 0.005, (q, theirs.modularity)

    m = sp.csr_matrix((data, indices, indptr), shape=(n, n))
    for c in range(labels.max() + 1):
        members = np.flatnonzero(labels == c)
        parts, _ = connected_components(m[members][:, members], directed=False)
        assert parts == 1, f"community {c} falls apart"
