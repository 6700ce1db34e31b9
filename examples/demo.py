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
    latent_semantic_indexing()
