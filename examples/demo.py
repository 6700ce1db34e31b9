"""A short tour of what `_dolvi` does today."""

import os
import tempfile
import time

import numpy as np

import _dolvi


def chromosome_sizes():
    print("== Chromosome sizes")
    print("built-in assemblies:", ", ".join(_dolvi.known_genomes()))
    hg38 = _dolvi.chrom_sizes("hg38")
    print(f"hg38: {len(hg38)} chromosomes, {hg38[0][0]} = {hg38[0][1]:,} bp ... "
          f"{hg38[-1][0]} = {hg38[-1][1]:,} bp")

    lines = ["# a small assembly, as a chrom.sizes file",
             "chr10\t5000", "chr2\t7000", "chrY\t1000", "chrX\t2000",
             "chr1_random\t900", "chrUn_x\t300", "chrM\t16569", "chrEBV\t100"]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "toy.chrom.sizes")
        with open(path, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        toy = _dolvi.chrom_sizes(path)
    print("a chrom.sizes file (unplaced, random and mitochondrial names left out):")
    print("   ", ", ".join(f"{name}={size}" for name, size in toy))


def random_pssm(rng, width):
    counts = rng.dirichlet(np.ones(4) * 0.5, size=width).T  # 4 x width
    log_odds = np.log2(counts + 1e-3) - np.log2(0.25)
    n_fill = log_odds.min(axis=0, keepdims=True)
    return np.vstack([log_odds, n_fill])  # rows A, C, G, T, N


def motif_scan():
    print("\n== Motif scanning (forward strand)")
    rng = np.random.default_rng(7)
    widths = rng.integers(8, 21, size=200)
    blocks = [random_pssm(rng, w) for w in widths]
    pssms = np.concatenate([b.ravel() for b in blocks])
    thresholds = [0.8 * b[:4].max(axis=0).sum() for b in blocks]
    lengths = np.full(2000, 500)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    codes = rng.integers(0, 4, size=offsets[-1], dtype=np.uint8).tobytes()

    windows = int(sum(int(np.maximum(lengths - w + 1, 0).sum()) for w in widths))
    for n_threads in (1, 2):
        start = time.perf_counter()
        best, hits = _dolvi.scan_motifs_fwd(pssms, widths, thresholds, codes, offsets,
                                            n_threads=n_threads)
        seconds = time.perf_counter() - start
        print(f"{len(widths)} PSSMs x {len(lengths)} sequences of 500 bp, "
              f"{n_threads} thread(s): {seconds * 1e3:.1f} ms, "
              f"{windows / seconds / 1e6:.0f} M windows/s")
    print("first PSSMs (width, best score over all sequences, total hits):")
    for p in range(5):
        print(f"    PSSM {p}: width {widths[p]:2d}, best {np.nanmax(best[p]):6.2f}, "
              f"hits {int(hits[p].sum())}")


def gene_set_scoring():
    print("\n== Gene-set scoring against sampled control sets")
    rng = np.random.default_rng(11)
    n_cells, n_genes, n_sets, set_size = 2000, 3000, 6, 40
    group_b = np.arange(n_cells) >= n_cells // 2
    rates = rng.gamma(0.6, 1.5, size=n_genes)
    sets = [rng.choice(n_genes, size=set_size, replace=False) for _ in range(n_sets)]
    planted = [0, 2, 4]  # up-regulated threefold in group B
    lift = np.ones((2, n_genes))
    for s in planted:
        lift[1, sets[s]] = 3.0
    counts = rng.poisson(rates * lift[group_b.astype(int)])
    expression = np.log1p(counts)
    rows, cols = np.nonzero(expression)
    a_indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n_cells))])

    # Control genes: the 50 genes closest in mean expression.
    order = np.argsort(expression.mean(axis=0), kind="stable")
    rank = np.empty(n_genes, int)
    rank[order] = np.arange(n_genes)
    window = np.clip(rank[:, None] + np.arange(-25, 25)[None, :], 0, n_genes - 1)
    knn = order[window].astype(np.int64)

    flat = np.concatenate(sets).astype(np.int32)
    offsets = (np.arange(n_sets + 1) * set_size).astype(np.int32)
    start = time.perf_counter()
    scores, raw, factors, pvalues = _dolvi.score_complete(
        expression[rows, cols], cols.astype(np.int32), a_indptr.astype(np.int32), n_cells,
        n_genes, knn.ravel(), 50, flat, offsets, np.ones(flat.size), offsets, 200, 7, 64, 2, True)
    seconds = time.perf_counter() - start
    scores, pvalues = scores.reshape(n_cells, n_sets), pvalues.reshape(n_cells, n_sets)
    print(f"{n_cells} cells x {n_genes} genes, {n_sets} sets of {set_size} genes, "
          f"200 controls each: {seconds * 1e3:.0f} ms on 2 threads")
    print("set  planted  mean score A  mean score B  p<0.05 in A  p<0.05 in B")
    for s in range(n_sets):
        print(f"{s:3d}  {'yes' if s in planted else 'no ':>7s}  "
              f"{scores[~group_b, s].mean():12.4f}  {scores[group_b, s].mean():12.4f}  "
              f"{(pvalues[~group_b, s] < 0.05).mean():11.1%}  "
              f"{(pvalues[group_b, s] < 0.05).mean():11.1%}")


def csr_arrays(matrix):
    m = matrix.tocsr()
    m.sort_indices()
    return m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data, m.shape[0]


def clustering():
    import scipy.sparse as sp
    from sklearn.datasets import load_digits
    from sklearn.metrics import adjusted_rand_score
    from sklearn.neighbors import kneighbors_graph

    print("\n== Leiden clustering")
    x, digit = load_digits(return_X_y=True)
    knn = kneighbors_graph(x, 15, mode="connectivity")
    graph = csr_arrays(knn + knn.T)  # symmetric: mutual neighbours weigh 2
    start = time.perf_counter()
    labels, modularity = _dolvi.leiden_csr(*graph)
    seconds = time.perf_counter() - start
    print(f"digits 15-NN graph ({graph[3]} images): {seconds * 1e3:.0f} ms, "
          f"{labels.max() + 1} communities, modularity {modularity:.4f}, "
          f"adjusted Rand index vs the digit labels {adjusted_rand_score(digit, labels):.3f}")

    rng = np.random.default_rng(0)
    n, block = 200_000, 200
    a = np.repeat(np.arange(n), 12)
    inside = rng.random(a.size) < 0.7
    b = np.where(inside, a // block * block + rng.integers(0, block, a.size),
                 rng.integers(0, n, a.size))
    keep = a != b
    planted = sp.coo_matrix((np.ones(keep.sum()), (a[keep], b[keep])), shape=(n, n))
    graph = csr_arrays(planted + planted.T)
    for n_threads in (1, 2):
        start = time.perf_counter()
        labels, modularity = _dolvi.leiden_csr(*graph, n_threads=n_threads)
        seconds = time.perf_counter() - start
        print(f"planted partition, {n:,} nodes in {n // block} groups, {n_threads} thread(s): "
              f"{seconds:.2f} s, {labels.max() + 1} communities, modularity {modularity:.4f}, "
              f"adjusted Rand index vs the groups {adjusted_rand_score(np.arange(n) // block, labels):.3f}")


def scatac_matrix(rng, n_cells, n_features, per_cell, n_types=6):
    """Counts of a few cell types, each with accessible regions of its own."""
    import scipy.sparse as sp

    profiles = rng.pareto(1.2, size=(n_types, n_features)) + 0.05
    profiles /= profiles.sum(axis=1, keepdims=True)
    kinds = rng.integers(0, n_types, n_cells)
    cols = np.concatenate([rng.choice(n_features, per_cell, p=profiles[t]) for t in kinds])
    rows = np.repeat(np.arange(n_cells), per_cell)
    counts = rng.integers(1, 4, rows.size).astype(np.float32)
    x = sp.csr_matrix((counts, (rows, cols)), shape=(n_cells, n_features), dtype=np.float32)
    x.sum_duplicates()
    return x


def latent_semantic_indexing():
    print("\n== Latent semantic indexing over a chunked store (svd_pass)")
    import sys

    import scipy.sparse.linalg

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import store_writer

    rng = np.random.default_rng(3)
    n_cells, n_features, k = 4000, 20000, 6  # one component per cell type
    x = scatac_matrix(rng, n_cells, n_features, 400)
    depth = np.asarray(x.sum(axis=1)).ravel().astype(np.float64)
    idf = np.log1p(n_cells / (1.0 + np.asarray((x > 0).sum(axis=0)).ravel())).astype(np.float32)
    col_remap = np.arange(n_features, dtype=np.int32)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "cells.talmer")
        store_writer.write_store(path, {"X": x}, layouts=("csr", "csc"), chunk_size=500, form="zstd")
        layout = _dolvi.svd_layout(path, "X")
        print(f"{n_cells} cells x {n_features} features, {x.nnz:,} entries; a pass reads {layout[0]} chunks")

        timings = []

        def product(mode, dense):
            start = time.perf_counter()
            out = _dolvi.svd_pass(path, "X", mode, np.ascontiguousarray(dense), col_remap, n_features,
                                  cell_depth=depth, idf=idf, n_threads=2)
            timings.append((mode, time.perf_counter() - start))
            return out

        # Randomized truncated SVD: a range finder with two power iterations;
        # every product with X is one pass, the rest is small dense algebra.
        sketch = rng.standard_normal((n_features, k + 10))
        q, _ = np.linalg.qr(product("xb", sketch))
        for _ in range(2):
            z, _ = np.linalg.qr(product("xty", q))
            q, _ = np.linalg.qr(product("xb", z))
        small = product("xty", q).T  # (k + 10) x features
        singular = np.linalg.svd(small, compute_uv=False)[:k]

    rows = np.repeat(np.arange(n_cells), np.diff(x.indptr))
    tfidf = x.astype(np.float64)
    tfidf.data = idf[x.indices] * np.log1p(x.data / np.maximum(depth[rows], 1) * 1e4)
    start = time.perf_counter()
    reference = np.sort(scipy.sparse.linalg.svds(tfidf, k=k, return_singular_vectors=False))[::-1]
    svds_seconds = time.perf_counter() - start
    print("passes:", ", ".join(f"{mode} {seconds * 1e3:.0f} ms" for mode, seconds in timings))
    print(f"SciPy svds on the TF-IDF matrix in memory: {svds_seconds * 1e3:.0f} ms")
    print("top singular values, randomized over svd_pass vs svds:")
    for i, (ours, theirs) in enumerate(zip(singular, reference)):
        print(f"    {i + 1:2d}: {ours:12.4f} {theirs:12.4f}  (rel. diff {abs(ours - theirs) / theirs:.1e})")


if __name__ == "__main__":
    chromosome_sizes()
    motif_scan()
    gene_set_scoring()
    clustering()
    latent_semantic_indexing()
