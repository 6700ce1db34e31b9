"""Forward PSSM scan: scan_motifs_fwd against vectorised NumPy and MOODS.

All contenders get the same matrices, thresholds and sequences. Workload 1:
200 PSSMs of widths 8-20 and 2,000 random sequences of 500 bp; workload 2:
50 PSSMs against one random 10 Mbp sequence. Prints windows per second
(median of several repeats) and the ratios measured in this run, and checks
that hit counts agree where the contenders are comparable.

    python bench/bench_motif.py [--quick] [--json PATH]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import _dolvi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402

try:
    import MOODS.scan
    import MOODS.tools
except ImportError:  # listed in bench/requirements.txt; the bench runs without it
    MOODS = None

# The NumPy contenders work through the flat buffer in chunks that stay in cache.
CHUNK = 1 << 16
P_VALUE = 1e-4


def random_pssm(rng, width):
    """Log-odds of a random count matrix, rows A, C, G, T and an N row (column minimum)."""
    freqs = rng.dirichlet(np.full(4, 0.5), size=width).T
    log_odds = np.log2(freqs * 0.96 + 0.01) - np.log2(0.25)
    return np.vstack([log_odds, log_odds.min(axis=0, keepdims=True)])


def threshold_for_p(block, p=P_VALUE, grid=1e-3):
    """The score reached with probability about p under a uniform background,
    from the exact distribution of the scores rounded to `grid`."""
    steps = np.rint(block[:4] / grid).astype(np.int64)
    lowest = steps.min(axis=0)
    dist = np.ones(1)
    for j in range(block.shape[1]):
        column = np.zeros(steps[:, j].max() - lowest[j] + 1)
        np.add.at(column, steps[:, j] - lowest[j], 0.25)
        dist = np.convolve(dist, column)
    tail = np.cumsum(dist[::-1])[::-1]  # P(score >= k)
    k = int(np.argmax(tail <= p))
    return float((k + lowest.sum()) * grid)


def make_workload(seed, n_pssm, lengths):
    rng = np.random.default_rng(seed)
    widths = [int(w) for w in rng.integers(8, 21, size=n_pssm)]
    blocks = [random_pssm(rng, w) for w in widths]
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    codes = rng.integers(0, 4, size=int(offsets[-1]), dtype=np.uint8)
    return dict(
        blocks=blocks,
        widths=widths,
        pssms=np.concatenate([b.ravel() for b in blocks]),
        thresholds=[threshold_for_p(b) for b in blocks],
        codes=codes,
        offsets=offsets,
        windows=sum(int(np.maximum(np.asarray(lengths) - w + 1, 0).sum()) for w in widths),
    )


def run_dolvi(work, n_threads):
    def run():
        best, hits = _dolvi.scan_motifs_fwd(work["pssms"], work["widths"], work["thresholds"],
                                            work["seq_bytes"], work["offsets_list"],
                                            n_threads=n_threads)
        return hits
    return run


def segment_results(score, valid, starts, theta):
    """Hits and best per sequence from the scores of all window starts of the
    flat buffer; windows that cross a sequence end are masked out."""
    hit = (score >= theta) & valid
    masked = np.where(valid, score, -np.inf)
    return np.add.reduceat(hit, starts), np.maximum.reduceat(masked, starts)


def valid_starts(work):
    """Per width, True for the window starts whose window lies inside one
    sequence (set-up, like a scanner's preprocessing: not timed)."""
    offsets, n = work["offsets"], len(work["codes"])
    masks = {}
    for width in set(work["widths"]):
        valid = np.zeros(n - width + 1, dtype=bool)
        for begin, end in zip(offsets[:-1], offsets[1:] - width + 1):
            if end > begin:
                valid[begin:end] = True
        masks[width] = valid
    return masks


def numpy_gather(work):
    """Per position, one gather from the position's five entries over all window starts."""
    codes = work["codes"].astype(np.intp)
    offsets = work["offsets"]
    n = len(codes)
    starts = offsets[:-1]
    masks = valid_starts(work)

    def run():
        hits = []
        for block, w, theta in zip(work["blocks"], work["widths"], work["thresholds"]):
            m = n - w + 1
            score = np.empty(m)
            part = np.empty(CHUNK)
            for lo in range(0, m, CHUNK):
                hi = min(lo + CHUNK, m)
                out = score[lo:hi]
                out[:] = 0.0
                for j in range(w):
                    np.take(block[:, j], codes[lo + j:hi + j], out=part[:hi - lo])
                    out += part[:hi - lo]
            h, _ = segment_results(score, masks[w], starts, theta)
            hits.append(h)
        return np.array(hits)
    return run


def numpy_kmer(work):
    """4-mer tables: each group of four positions is one gather from its 625
    precomputed partial sums (the grouping changes the rounding slightly)."""
    codes = work["codes"].astype(np.intp)
    offsets = work["offsets"]
    n = len(codes)
    starts = offsets[:-1]
    masks = valid_starts(work)
    kmer = codes[:n - 3] * 125 + codes[1:n - 2] * 25 + codes[2:n - 1] * 5 + codes[3:]
    grid = np.indices((5, 5, 5, 5)).reshape(4, -1)

    def run():
        hits = []
        for block, w, theta in zip(work["blocks"], work["widths"], work["thresholds"]):
            tables = [sum(block[grid[k], g + k] for k in range(4)) for g in range(0, w - 3, 4)]
            tail = range(4 * len(tables), w)
            m = n - w + 1
            score = np.empty(m)
            part = np.empty(CHUNK)
            for lo in range(0, m, CHUNK):
                hi = min(lo + CHUNK, m)
                out = score[lo:hi]
                out[:] = 0.0
                for g, table in enumerate(tables):
                    np.take(table, kmer[lo + 4 * g:hi + 4 * g], out=part[:hi - lo])
                    out += part[:hi - lo]
                for j in tail:
                    np.take(block[:, j], codes[lo + j:hi + j], out=part[:hi - lo])
                    out += part[:hi - lo]
            h, _ = segment_results(score, masks[w], starts, theta)
            hits.append(h)
        return np.array(hits)
    return run


def moods(work):
    letters = np.frombuffer(b"ACGT", dtype=np.uint8)
    text = letters[work["codes"]].tobytes().decode()
    offsets = work["offsets"]
    sequences = [text[a:b] for a, b in zip(offsets[:-1], offsets[1:])]
    matrices = [block[:4].tolist() for block in work["blocks"]]
    scanner = MOODS.scan.Scanner(7)
    scanner.set_motifs(matrices, MOODS.tools.flat_bg(4), work["thresholds"])

    def run():
        per_sequence = [[len(found) for found in scanner.scan(seq)] for seq in sequences]
        return np.array(per_sequence, dtype=np.int64).T
    return run


def timed(run, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return times, result


def bench(title, work, repeats, out):
    work["seq_bytes"] = work["codes"].tobytes()
    work["offsets_list"] = work["offsets"].tolist()
    contenders = [
        ("scan_motifs_fwd, 1 thread", run_dolvi(work, 1), repeats),
        ("scan_motifs_fwd, 2 threads", run_dolvi(work, 2), repeats),
        ("NumPy, per-position gather", numpy_gather(work), 3),
        ("NumPy, 4-mer tables", numpy_kmer(work), 3),
    ]
    if MOODS is not None:
        contenders.append(("MOODS (forward matrices)", moods(work), 3))
    print(f"\n== {title}: {work['windows'] / 1e6:.0f} M windows")
    rates, hits, times_of = {}, {}, {}
    for name, run, n in contenders:
        times_of[name], result = timed(run, n)
        seconds = statistics.median(times_of[name])
        rates[name] = work["windows"] / seconds
        hits[name] = np.asarray(result, dtype=np.int64)
        print(f"{name:36s} {seconds * 1e3:9.1f} ms  {rates[name] / 1e6:8.1f} M windows/s")

    reference = hits["scan_motifs_fwd, 1 thread"]
    print(f"hits: {int(reference.sum())} in total")
    for name, found in hits.items():
        differing = int(np.count_nonzero(found != reference))
        out.timing(title, name, statistics.median(times_of[name]), runs=times_of[name],
                   quality=differing,
                   quality_name="hit counts differing from scan_motifs_fwd",
                   reference=name == "scan_motifs_fwd, 2 threads",
                   threads=2 if name.endswith("2 threads") else 1,
                   extra={"M windows/s": rates[name] / 1e6})
        note = "identical" if differing == 0 else (
            f"{differing} of {reference.size} (PSSM, sequence) counts differ, "
            f"{int(found.sum())} hits in total")
        print(f"  {name:36s} {note}")

    one, two = rates["scan_motifs_fwd, 1 thread"], rates["scan_motifs_fwd, 2 threads"]
    best_numpy = max(rate for name, rate in rates.items() if name.startswith("NumPy"))
    ratios = [("2 threads / best NumPy", two / best_numpy), ("2 threads / 1 thread", two / one)]
    if MOODS is not None:
        m = rates["MOODS (forward matrices)"]
        ratios += [("1 thread / MOODS (per thread)", one / m), ("2 threads / MOODS", two / m)]
    for label, ratio in ratios:
        print(f"ratio {label:30s} {ratio:6.2f}x")
        out.ratio(title, label, ratio, "speed ratio")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a fortieth of the sequences")
    parser.add_argument("--json", help="write the measurements to this JSON file")
    options = parser.parse_args()
    share = 40 if options.quick else 1
    out = records.Records("motif", quick=options.quick)
    out.note("Hit counts are compared per (PSSM, sequence) with scan_motifs_fwd on one thread; "
             "the 4-mer tables group additions differently, so a score at the threshold may "
             "round to the other side. NumPy and MOODS run on one thread.")
    if MOODS is None:
        print("MOODS-python is not installed: skipping that contender", file=sys.stderr)
    bench(f"200 PSSMs x {2000 // share:,} sequences of 500 bp",
          make_workload(1, 200, [500] * (2000 // share)), 7, out)
    bench(f"50 PSSMs x one {10_000 // share:,} kbp sequence",
          make_workload(2, 50, [10_000_000 // share]), 5, out)
    out.write(options.json)


if __name__ == "__main__":
    main()
