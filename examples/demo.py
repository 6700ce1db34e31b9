"""One story told with `_dolvi`: generated scATAC-like cells at scale, from
the genome to clusters and motifs, then 700 real blood cells next to scanpy.

Run through `make demo` (which installs scanpy and matplotlib into .venv);
everything it writes goes under build/demo.
"""

import os
import sys
import time

sys.dont_write_bytecode = True  # the demo leaves nothing in the repository outside build/

import numpy as np  # noqa: E402

import _dolvi  # noqa: E402
import lsi  # noqa: E402
import motifs  # noqa: E402
import pbmc  # noqa: E402
import scatac_store  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "build", "demo")
N_THREADS = 2


class Story:
    """Prints one line per step: its time and what it found."""

    def __init__(self):
        self.start = time.perf_counter()

    def step(self, title, work):
        start = time.perf_counter()
        result, line = work()
        print(f"[{time.perf_counter() - start:6.2f} s] {title}: {line}", flush=True)
        return result

    @staticmethod
    def detail(text):
        print("           " + text, flush=True)

    def end(self):
        print(f"[{time.perf_counter() - self.start:6.2f} s] in all", flush=True)


def ari(truth, labels):
    from sklearn.metrics import adjusted_rand_score

    return adjusted_rand_score(truth, labels)


def generated_cells(story):
    design = scatac_store.Design()
    print(f"== Generated scATAC-like cells: {design.n_cells:,} cells x {design.n_regions:,} regions, "
          f"{design.n_types} planted cell types")

    def genome():
        hg38 = _dolvi.chrom_sizes("hg38")
        total = sum(size for _, size in hg38)
        chroms, starts = motifs.place_regions(hg38, design.n_regions, design.seed)
        return (chroms, starts), (f"hg38 has {len(hg38)} chromosomes, {total / 1e9:.2f} Gbp "
                                  f"({hg38[0][0]} .. {hg38[-1][0]}); the regions are laid on them, "
                                  f"{chroms[0]}:{starts[0]:,} .. {chroms[-1]}:{starts[-1]:,}")

    regions = story.step("chromosome sizes", genome)

    def store():
        path, seconds = scatac_store.cached_store(OUT, design)
        how = f"generated in {seconds:.1f} s" if seconds else "cached"
        size = os.path.getsize(path) / 2**20
        return path, f"{os.path.relpath(path)} ({how}, {size:.0f} MiB, {design.n_chunks} zstd chunks of " \
                     f"{design.chunk_rows:,} cells)"

    path = story.step("store", store)
    matrix = lsi.Store.open(path, "X", n_threads=N_THREADS)

    def sums():
        depth, openness = lsi.row_and_column_sums(matrix)
        return (depth, openness), (f"two passes X·1 and Xᵀ·1 over {int(depth.sum()):,} entries: "
                                   f"a cell opens {np.median(depth):,.0f} regions (median), a region is open "
                                   f"in {np.median(openness):,.0f} cells")

    depth, openness = story.step("depth and openness", sums)

    def embedding():
        keep = openness >= 0.002 * design.n_cells  # drop regions too rare to shape the components
        col_remap, n_selected = lsi.select_columns(keep)
        idf = np.log1p(design.n_cells / (1.0 + openness)).astype(np.float32)
        tfidf = {"cell_depth": depth.astype(np.float64), "idf": idf}
        before = matrix.passes
        u, s, _ = lsi.randomized_svd(matrix, 12, col_remap, n_selected, tfidf, seed=design.seed)
        coords = lsi.lsi_embedding(u, s)
        return coords, (f"TF-IDF LSI of {n_selected:,} regions by randomized SVD, {matrix.passes - before} passes: "
                        f"singular values {', '.join(f'{v:.0f}' for v in s[:5])}, ...; "
                        f"{coords.shape[1]} components kept")

    coords = story.step("LSI", embedding)

    def neighbours():
        graph = lsi.knn_graph(coords)
        return graph, f"15 nearest neighbours of every cell, {graph[1].size:,} entries in the symmetric graph"

    graph = story.step("kNN graph", neighbours)

    def clusters():
        labels, modularity = _dolvi.leiden_csr(*graph, n_threads=N_THREADS)
        return labels, (f"leiden_csr: {labels.max() + 1} clusters, modularity {modularity:.4f}, adjusted Rand "
                        f"index {ari(design.cell_type, labels):.3f} against the planted types")

    labels = story.step("Leiden", clusters)

    def motif_scan():
        n_top, n_motifs = 2000, 200
        top = np.argsort(-openness, kind="stable")[:n_top]
        # The motif sits in the regions the biggest planted type opens more often.
        kind = int(np.bincount(design.cell_type).argmax())
        carriers = design.specific[kind, top]
        planted, widths, pssms, thresholds = motifs.motif_library(design.seed, n_motifs)
        codes, offsets = motifs.region_sequences(top, carriers, planted, design.seed)
        _, hits = _dolvi.scan_motifs_fwd(pssms, widths, thresholds, codes, offsets, n_threads=N_THREADS)
        found = hits > 0
        pvalues = motifs.enrichment(found, carriers)
        ranked = np.argsort(pvalues, kind="stable")
        names = ["the planted motif" if p == 0 else f"PSSM {p}" for p in ranked[:2]]
        chroms, starts = regions
        first = top[0]
        return None, (f"{n_motifs} PSSMs over the {n_top:,} most open regions (500 bp each, the first "
                      f"{chroms[first]}:{starts[first]:,}); the motif planted in the {int(carriers.sum())} of "
                      f"them that type {kind} opens more often hits {found[0, carriers].mean():.0%} of those and "
                      f"{found[0, ~carriers].mean():.0%} of the others; most enriched: {names[0]} "
                      f"(p = {pvalues[ranked[0]]:.1e}), next {names[1]} (p = {pvalues[ranked[1]]:.1e})")

    story.step("motif scan", motif_scan)
    return coords, labels


def real_cells(story):
    print("== Real cells: scanpy's pbmc68k_reduced, 700 PBMCs with cell-type labels")

    def load():
        import scanpy  # noqa: F401  (its import takes seconds: counted here, once)

        adata = pbmc.load()
        return adata, (f"{adata.n_obs} cells x {adata.n_vars} genes, "
                       f"{adata.obs['bulk_labels'].nunique()} labels, scanpy's neighbourhood graph of "
                       f"{adata.obsp['connectivities'].nnz:,} entries")

    adata = story.step("load", load)
    truth = adata.obs["bulk_labels"].astype(str).to_numpy()
    graph = pbmc.graph_arrays(adata)

    def ours():
        start = time.perf_counter()
        labels, modularity = _dolvi.leiden_csr(*graph, n_threads=N_THREADS)
        seconds = time.perf_counter() - start
        return labels, (f"leiden_csr {seconds * 1e3:.1f} ms: {labels.max() + 1} clusters, modularity "
                        f"{modularity:.4f}, adjusted Rand index {ari(truth, labels):.3f} against the labels")

    labels = story.step("Leiden, ours", ours)

    def theirs():
        start = time.perf_counter()
        found = pbmc.scanpy_leiden(adata)
        seconds = time.perf_counter() - start
        return found, (f"sc.tl.leiden (igraph) {seconds * 1e3:.1f} ms: {found.max() + 1} clusters, modularity "
                       f"{pbmc.modularity_of(graph, found):.4f}, adjusted Rand index {ari(truth, found):.3f}; "
                       f"{ari(labels, found):.3f} against ours")

    story.step("Leiden, scanpy", theirs)

    def scoring():
        start = time.perf_counter()
        scores, pvalues = pbmc.score_markers(adata, n_threads=N_THREADS)
        ours_seconds = time.perf_counter() - start
        seconds = []
        for _ in range(2):  # scanpy's first call pays for warming up
            start = time.perf_counter()
            reference = pbmc.scanpy_scores(adata)
            seconds.append(time.perf_counter() - start)
        masks = pbmc.kind_masks(adata)
        rows = []
        for s, kind in enumerate(pbmc.MARKERS):
            inside = masks[kind]
            r = np.corrcoef(scores[:, s], reference[:, s])[0, 1]
            rows.append(f"{kind:10s} {inside.sum():4d} {scores[inside, s].mean():7.3f} "
                        f"{reference[inside, s].mean():7.3f} {scores[~inside, s].mean():7.3f} "
                        f"{reference[~inside, s].mean():7.3f}  {(pvalues[inside, s] < 0.05).mean():6.0%} "
                        f"{(pvalues[~inside, s] < 0.05).mean():6.0%}   {r:.3f}")
        return rows, (f"score_complete {ours_seconds * 1e3:.0f} ms (4 marker sets, 100 control sets each, "
                      f"p-values) next to sc.tl.score_genes {seconds[1] * 1e3:.0f} ms "
                      f"({seconds[0] * 1e3:.0f} ms on its first call)")

    rows = story.step("marker scores", scoring)
    story.detail("                 mean score: the type   the others   p < 0.05: the type  others   r(ours, scanpy)")
    story.detail("set        cells    ours  scanpy    ours  scanpy")
    for row in rows:
        story.detail(row)
    return adata, labels


def figure(story, generated, real):
    def draw():
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        from sklearn.discriminant_analysis import LinearDiscriminantAnalysis

        coords, labels = generated
        adata, pbmc_labels = real
        # Linear views of the LSI components that best separate the clusters:
        # discriminants 1-2 and 3-4 (two dimensions cannot keep a dozen clusters apart).
        flat = LinearDiscriminantAnalysis(n_components=4).fit_transform(coords, labels)
        fig, (first, second, right) = plt.subplots(1, 3, figsize=(18, 6))
        for axis, (a, b) in ((first, (0, 1)), (second, (2, 3))):
            axis.scatter(flat[:, a], flat[:, b], c=labels, cmap="tab20", s=0.3, rasterized=True)
            axis.set_title(f"{coords.shape[0]:,} generated cells: LSI, linear discriminants {a + 1} and {b + 1}; "
                           f"leiden_csr clusters", fontsize=10)
        umap = adata.obsm["X_umap"]
        right.scatter(umap[:, 0], umap[:, 1], c=pbmc_labels, cmap="tab20", s=12)
        right.set_title("700 PBMCs: scanpy's UMAP; leiden_csr clusters", fontsize=10)
        for axis in (first, second, right):
            axis.set_xticks([])
            axis.set_yticks([])
        fig.tight_layout()
        path = os.path.join(OUT, "embedding.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        return path, os.path.relpath(path)

    story.step("embedding picture", draw)


def main():
    os.makedirs(OUT, exist_ok=True)
    story = Story()
    generated = generated_cells(story)
    real = real_cells(story)
    figure(story, generated, real)
    story.end()


if __name__ == "__main__":
    main()
