"""Regions on a genome, their sequences and a motif library for the scan.

The sequences are generated (no genome is shipped): each region gets 500
random bases from its own seed, and the regions a chosen cell type opens more
often carry a planted instance of one motif, so a scan can find the motif
those regions share.
"""

import numpy as np

REGION_WIDTH = 500


def place_regions(chrom_sizes, n_regions, seed):
    """(chromosome names, starts) of n_regions regions laid at random on the
    chromosomes in proportion to their sizes, in canonical chromosome order
    and by position within each."""
    rng = np.random.default_rng([seed, 2])
    names = [name for name, _ in chrom_sizes]
    sizes = np.array([size for _, size in chrom_sizes], dtype=np.int64)
    chrom = np.sort(rng.choice(len(sizes), size=n_regions, p=sizes / sizes.sum()))
    starts = (rng.random(n_regions) * (sizes[chrom] - REGION_WIDTH)).astype(np.int64)
    order = np.lexsort((starts, chrom))
    return [names[c] for c in chrom[order]], starts[order]


def motif_probabilities(rng, width):
    """A width x 4 matrix of base probabilities (A, C, G, T) with a clear
    preferred base at most positions."""
    return rng.dirichlet(np.full(4, 0.2), size=width)


def log_odds_pssm(probabilities):
    """The 5 x width block the scan takes: log2 odds against uniform bases
    for rows A, C, G, T, and the worst of them as the N row."""
    log_odds = np.log2(probabilities.T + 1e-3) - np.log2(0.25)
    return np.vstack([log_odds, log_odds.min(axis=0, keepdims=True)])


def motif_library(seed, n_motifs, planted_width=12):
    """n_motifs PSSMs, the first being the planted motif's; returns (the
    planted motif's probabilities, widths, flat PSSMs, thresholds). A
    window is a hit when it scores at least 60% of the PSSM's best score."""
    rng = np.random.default_rng([seed, 3])
    planted = motif_probabilities(rng, planted_width)
    probabilities = [planted] + [motif_probabilities(rng, int(w)) for w in rng.integers(8, 17, n_motifs - 1)]
    blocks = [log_odds_pssm(p) for p in probabilities]
    widths = np.array([b.shape[1] for b in blocks])
    thresholds = np.array([0.6 * b[:4].max(axis=0).sum() for b in blocks])
    return planted, widths, np.concatenate([b.ravel() for b in blocks]), thresholds


def region_sequences(regions, carriers, planted, seed):
    """Base codes (0..3 = A, C, G, T; a few 4 = N) of the given regions,
    concatenated, and their offsets. Regions in `carriers` hold one instance
    of the planted motif, drawn base by base from its probabilities, at a
    random place."""
    n = len(regions)
    codes = np.empty((n, REGION_WIDTH), dtype=np.uint8)
    width = planted.shape[0]
    cumulative = np.cumsum(planted, axis=1)
    for i, region in enumerate(regions):
        rng = np.random.default_rng([seed, 4, int(region)])
        codes[i] = rng.choice(4, size=REGION_WIDTH, p=[0.29, 0.21, 0.21, 0.29])
        codes[i, rng.random(REGION_WIDTH) < 0.002] = 4
        if carriers[i]:
            at = rng.integers(0, REGION_WIDTH - width + 1)
            codes[i, at:at + width] = np.minimum((rng.random((width, 1)) > cumulative).sum(axis=1), 3)
    offsets = np.arange(n + 1, dtype=np.int64) * REGION_WIDTH
    return codes.tobytes(), offsets


def enrichment(found, carriers):
    """One-sided hypergeometric p-value, per PSSM, of finding it in as many
    carrier regions as it does (found: PSSMs x regions, True where a
    region holds at least one hit)."""
    from scipy.stats import hypergeom

    n_regions, n_carriers = found.shape[1], int(carriers.sum())
    with_hit = found.sum(axis=1)
    in_carriers = found[:, carriers].sum(axis=1)
    return hypergeom.sf(in_carriers - 1, n_regions, with_hit, n_carriers)
