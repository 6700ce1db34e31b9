"""Real cells: the 700 PBMCs that ship inside scanpy (pbmc68k_reduced), with
their neighbourhood graph and cell-type labels, against scanpy's own tools."""

import numpy as np
import scipy.sparse as sp

import _dolvi

# Marker genes of four kinds of blood cells, as far as the data set's 765
# genes hold them (CD14, CD19 and KLRD1 are not among them).
MARKERS = {
    "T cells": ["CD3D", "CD3E", "CD2", "IL7R"],
    "B cells": ["MS4A1", "CD79A", "CD79B", "BANK1"],
    "NK cells": ["GNLY", "NKG7", "GZMB", "PRF1"],
    "monocytes": ["LYZ", "S100A8", "S100A9", "FCN1"],
}

# The data set's labels that make up each kind.
LABELS = {
    "T cells": ["CD4+/CD25 T Reg", "CD4+/CD45RO+ Memory", "CD4+/CD45RA+/CD25- Naive T", "CD8+ Cytotoxic T",
                "CD8+/CD45RA+ Naive Cytotoxic"],
    "B cells": ["CD19+ B"],
    "NK cells": ["CD56+ NK"],
    "monocytes": ["CD14+ Monocyte"],
}


def load():
    import scanpy as sc

    return sc.datasets.pbmc68k_reduced()


def graph_arrays(adata):
    """scanpy's neighbourhood graph as `leiden_csr` takes it."""
    m = sp.csr_matrix(adata.obsp["connectivities"])
    m.sort_indices()
    return m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data.astype(np.float64), m.shape[0]


def modularity_of(graph, labels):
    """The modularity of a given partition, as `leiden_csr` measures it:
    start from the partition and run no level."""
    return _dolvi.leiden_csr(*graph, initial=np.asarray(labels, dtype=np.int64), max_levels=0)[1]


def scanpy_leiden(adata, seed=0):
    import scanpy as sc

    sc.tl.leiden(adata, flavor="igraph", n_iterations=2, directed=False, random_state=seed, key_added="scanpy_leiden")
    return adata.obs["scanpy_leiden"].astype(int).to_numpy()


def expression_neighbours(expression, k):
    """For every gene, the k genes closest to it in mean expression (itself
    included): a window of k ranks around its own, kept inside the ranks."""
    means = np.asarray(expression.mean(axis=0)).ravel()
    order = np.argsort(means, kind="stable")
    rank = np.empty(order.size, dtype=np.int64)
    rank[order] = np.arange(order.size)
    first = np.clip(rank - k // 2, 0, order.size - k)
    return order[first[:, None] + np.arange(k)[None, :]].astype(np.int64)


def score_markers(adata, n_ctrl_set=100, knn_k=50, seed=0, n_threads=0):
    """`score_complete` of the marker sets on the log-normalised values in
    .raw: (scores, p-values), each cells x sets, columns in MARKERS order."""
    x = sp.csr_matrix(adata.raw.X, dtype=np.float64)
    x.sort_indices()
    genes = adata.raw.var_names
    flat = np.concatenate([genes.get_indexer(names) for names in MARKERS.values()]).astype(np.int32)
    assert (flat >= 0).all(), "a marker gene is missing"
    sizes = [len(names) for names in MARKERS.values()]
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    knn = expression_neighbours(x, knn_k)
    scores, _, _, pvalues = _dolvi.score_complete(
        x.data, x.indices.astype(np.int32), x.indptr.astype(np.int32), x.shape[0], x.shape[1], knn.ravel(), knn_k,
        flat, offsets, np.ones(flat.size), offsets, n_ctrl_set, seed, 64, n_threads, True)
    n_sets = len(MARKERS)
    return scores.reshape(-1, n_sets), pvalues.reshape(-1, n_sets)


def scanpy_scores(adata, seed=0):
    """scanpy's score_genes of the marker sets, cells x sets."""
    import scanpy as sc

    columns = []
    for name, genes in MARKERS.items():
        key = "score " + name
        sc.tl.score_genes(adata, genes, score_name=key, random_state=seed, use_raw=True)
        columns.append(adata.obs[key].to_numpy())
    return np.column_stack(columns)


def kind_masks(adata):
    labels = adata.obs["bulk_labels"].astype(str).to_numpy()
    return {kind: np.isin(labels, names) for kind, names in LABELS.items()}
