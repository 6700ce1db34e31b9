"""Streaming pass: svd_pass against SciPy's in-memory products and against
reading and decoding every chunk.

A synthetic scATAC-like matrix (float32 counts, cells x features, a fixed
number of entries per cell) is written once per codec (zstd, lz4) with both
layouts and cached under build/bench_svd_pass/. In one run the bench times
(median of several repeats, 2 threads):
- TF-IDF passes with k = 50 in both modes and both layouts, through svd_pass;
- the same without TF-IDF, and a pass with k = 1;
- SciPy on the matrix held in RAM: X @ B and X.T @ Y on float64 values, and
  the TF-IDF transform followed by X @ B;
- reading and decoding every blob of one layout on one thread (sqlite3 plus
  the codec libraries), the physical floor of a pass;
and the peak RSS of a pass in a fresh process at two matrix sizes.

    python bench/bench_svd_pass.py            # 2,500 and 10,000 x 50,000, 1,000 per cell
    python bench/bench_svd_pass.py --full     # 50,000 x 100,000, 2,000 per cell
"""

import argparse
import os
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import time

import lz4.block
import numpy as np
import scipy.sparse as sp
import zstandard

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import store_writer  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
import records  # noqa: E402

import _dolvi  # noqa: E402

CACHE = ROOT / "build" / "bench_svd_pass"
THREADS = 2
K = 50


def matrix(n_cells, n_features, per_cell, seed=0):
    """Counts 1-4 at about per_cell distinct features per cell, a few
    features far more often than others (a skewed accessibility profile)."""
    rng = np.random.default_rng(seed)
    weights = rng.pareto(1.5, n_features) + 0.05
    weights /= weights.sum()
    rows = np.repeat(np.arange(n_cells, dtype=np.int32), per_cell)
    cols = rng.choice(n_features, size=n_cells * per_cell, p=weights).astype(np.int32)
    counts = rng.integers(1, 5, size=rows.size).astype(np.float32)
    x = sp.csr_matrix((counts, (rows, cols)), shape=(n_cells, n_features), dtype=np.float32)
    x.sum_duplicates()
    return x


def store_for(x, codec, tag):
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"{tag}-{codec}.talmer"
    if not path.exists():
        partial = path.with_suffix(".partial")
        partial.unlink(missing_ok=True)
        # Chunks of a few hundred thousand entries, as the package writes them.
        store_writer.write_store(str(partial), {"X": x}, layouts=("csr", "csc"), chunk_size=500, form=codec)
        partial.rename(path)
    return str(path)


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def read_and_decode(path, layout, codec):
    table = "matrix_chunks" if layout == "csr" else "matrix_csc_chunks"
    connection = sqlite3.connect(path)
    total = 0
    if codec == "zstd":
        decompressor = zstandard.ZstdDecompressor()
        unpack = decompressor.decompress
    else:
        unpack = lz4.block.decompress
    for data, indices, indptr in connection.execute(f"SELECT data_blob, indices_blob, indptr_blob FROM {table}"):
        values = np.frombuffer(unpack(data), np.float32)
        np.frombuffer(unpack(indices), np.int32)
        np.frombuffer(unpack(indptr), np.int32)
        total += values.size
    connection.close()
    return total


def peak_rss_of_pass(path, mode, layout, n_rows, n_cols, batch_bytes=0):
    """Peak RSS (MiB) of a fresh process before and after one TF-IDF pass
    (batch_bytes 0: the pass's own budget, 512 MiB of bucketed entries)."""
    program = f"""
import numpy as np, _dolvi
def peak():  # the high-water mark of this process image (ru_maxrss survives exec)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
rng = np.random.default_rng(0)
col = np.arange({n_cols}, dtype=np.int32)
depth = np.full({n_rows}, 2000.0); idf = np.ones({n_cols}, np.float32)
dense = rng.standard_normal(({n_cols} if "{mode}" == "xb" else {n_rows}, {K}))
before = peak()
_dolvi.svd_pass({path!r}, "X", "{mode}", dense, col, {n_cols}, cell_depth=depth, idf=idf, layout="{layout}",
                n_threads={THREADS}, batch_bytes={batch_bytes})
print(before, peak())
"""
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True).stdout
    before, after = map(float, out.split())
    return before, after


def profile_of_pass(path, mode, layout, n_rows, n_cols, k, tfidf):
    """Thread-seconds per phase of one pass in a fresh process, from its
    profile line."""
    program = f"""
import numpy as np, _dolvi
rng = np.random.default_rng(0)
extra = dict(cell_depth=np.full({n_rows}, 2000.0), idf=np.ones({n_cols}, np.float32)) if {tfidf} else {{}}
dense = rng.standard_normal(({n_cols} if "{mode}" == "xb" else {n_rows}, {k}))
_dolvi.svd_pass({path!r}, "X", "{mode}", dense, np.arange({n_cols}, dtype=np.int32), {n_cols},
                layout="{layout}", n_threads={THREADS}, **extra)
"""
    env = {**os.environ, "DOLVI_SVD_PROFILE": "1"}
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env)
    return records.svd_pass_phases(done.stderr) if done.returncode == 0 else None


def main(n_cells, n_features, per_cell, repeats, out):
    tag = f"{n_cells}x{n_features}x{per_cell}"

    start = time.perf_counter()
    x = matrix(n_cells, n_features, per_cell)
    paths = {codec: store_for(x, codec, tag) for codec in ("zstd", "lz4")}
    nnz = x.nnz
    print(f"matrix {n_cells} x {n_features}, {nnz:,} entries (float32 counts); stores ready in "
          f"{time.perf_counter() - start:.1f} s under {CACHE}")

    rng = np.random.default_rng(1)
    depth = np.asarray(x.sum(axis=1)).ravel().astype(np.float64)
    idf = (np.log1p(n_cells / (1.0 + np.asarray((x > 0).sum(axis=0)).ravel()))).astype(np.float32)
    col = np.arange(n_features, dtype=np.int32)
    b = rng.standard_normal((n_features, K))
    y = rng.standard_normal((n_cells, K))
    r = repeats
    workload = f"{n_cells:,} x {n_features:,}, {nnz / 1e6:.1f} M entries"

    def timing(contender, seconds, plotted=True, quality=None):
        out.timing(workload, contender, seconds, size=nnz, size_unit="entries",
                   series="pass" if plotted else None, extra={"M entries/s": nnz / seconds / 1e6},
                   threads=1 if contender.startswith(("SciPy", "read")) else THREADS,
                   quality=quality, quality_name="max abs difference" if quality is not None else None)

    def run_pass(path, mode, layout, tfidf=True, k=K):
        dense = (b if mode == "xb" else y)[:, :k]
        extra = dict(cell_depth=depth, idf=idf) if tfidf else {}
        return lambda: _dolvi.svd_pass(path, "X", mode, np.ascontiguousarray(dense), col, n_features,
                                       layout=layout, n_threads=THREADS, **extra)

    x64 = x.astype(np.float64)

    def tfidf_then_xb():
        t = x64.copy()
        rows = np.repeat(np.arange(n_cells), np.diff(t.indptr))
        t.data = idf[t.indices].astype(np.float64) * np.log1p(t.data / np.maximum(depth[rows], 1) * 1e4)
        return t @ b

    scipy_xb = median_time(lambda: x64 @ b, r)
    scipy_xty = median_time(lambda: x64.T @ y, r)
    scipy_tfidf_xb = median_time(tfidf_then_xb, r)
    print(f"SciPy in memory (1 thread, float64): X @ B {scipy_xb:.2f} s, X.T @ Y {scipy_xty:.2f} s, "
          f"TF-IDF then X @ B {scipy_tfidf_xb:.2f} s")
    timing("SciPy X @ B (float64, in memory)", scipy_xb)
    timing("SciPy X.T @ Y (float64, in memory)", scipy_xty)
    timing("SciPy TF-IDF then X @ B", scipy_tfidf_xb)
    # What each pass should give, in float64, for the quality figure.
    t64 = x64.copy()
    t64.data = idf[t64.indices].astype(np.float64) * np.log1p(
        t64.data / np.maximum(depth[np.repeat(np.arange(n_cells), np.diff(t64.indptr))], 1) * 1e4)
    expected = {(mode, tfidf): (m @ b if mode == "xb" else m.T @ y)
                for mode in ("xb", "xty") for tfidf, m in ((True, t64), (False, x64))}

    print(f"{'pass':44s} {'seconds':>8s} {'Mentries/s':>11s} {'vs SciPy':>9s}")
    for codec, path in paths.items():
        floor = {layout: median_time(lambda: read_and_decode(path, layout, codec), r) for layout in ("csr", "csc")}
        for layout in ("csr", "csc"):
            print(f"  read+decode every {layout} chunk, 1 thread, {codec:5s}      {floor[layout]:8.2f} "
                  f"{nnz / floor[layout] / 1e6:11.1f}")
            timing(f"read+decode every {layout} chunk, {codec}, 1 thread", floor[layout],
                   plotted=(codec, layout) == ("zstd", "csr"))
            for mode in ("xb", "xty"):
                base = scipy_xb if mode == "xb" else scipy_xty
                for label, tfidf, k in (("TF-IDF k=50", True, K), ("no TF-IDF k=50", False, K),
                                        ("TF-IDF k=1", True, 1)):
                    t = median_time(run_pass(path, mode, layout, tfidf, k), r)
                    ratio = f"{base / t:8.1f}x" if k == K else f"{floor[layout] / t:5.2f}x rd"
                    print(f"  svd_pass {mode:3s} {layout} {codec:5s} {label:15s} {THREADS} thr    {t:8.2f} "
                          f"{nnz / t / 1e6:11.1f} {ratio:>9s}")
                    got = run_pass(path, mode, layout, tfidf, k)()
                    plotted = codec == "zstd" and layout == "csr" and k == K
                    timing(f"svd_pass {mode} {layout} {codec}, {label}", t, plotted=plotted,
                           quality=float(np.max(np.abs(got - expected[mode, tfidf][:, :k]))))
                    base_label = {"xb": "SciPy X @ B", "xty": "SciPy X.T @ Y"}[mode]
                    against, base_seconds = (base_label, base) if k == K else ("read+decode", floor[layout])
                    out.ratio(workload, f"speed of svd_pass {mode} {layout} {codec}, {label} over {against}",
                              base_seconds / t, f"{t:.3g} s against {base_seconds:.3g} s")

    # Peak memory: a pass at two sizes; the result and the batch bound it.
    del x64
    small = matrix(n_cells // 4, n_features, per_cell, seed=2)
    small_path = store_for(small, "zstd", f"{n_cells // 4}x{n_features}x{per_cell}")
    for label, path, rows in (("full", paths["zstd"], n_cells), ("quarter", small_path, n_cells // 4)):
        # The owner-computes schedule holds one batch of bucketed entries:
        # with a 32 MiB budget its peak stays put while the matrix grows.
        for mode, layout, budget in (("xb", "csr", 0), ("xty", "csr", 0), ("xb", "csc", 0),
                                     ("xty", "csr", 32 << 20), ("xb", "csc", 32 << 20)):
            before, after = peak_rss_of_pass(path, mode, layout, rows, n_features, budget)
            batch = f"batch {budget >> 20} MiB" if budget else "default batch"
            print(f"  peak RSS, {label:7s} ({rows:6d} cells) {mode:3s} {layout} {batch:14s}: {after:7.0f} MiB "
                  f"(process before the pass {before:.0f} MiB)")
            out.ratio(workload, f"peak RSS (MiB) of a pass, {rows:,} cells, {mode} {layout}", after,
                      f"process before the pass {before:.0f} MiB")

    for mode in ("xb", "xty"):
        for layout in ("csr", "csc"):
            found = profile_of_pass(paths["zstd"], mode, layout, n_cells, n_features, K, True)
            if found:
                out.profile(workload, f"svd_pass {mode} {layout} zstd, TF-IDF k=50 ({found['name']})",
                            found["phases"], unit="thread-seconds")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--full", action="store_true", help="50,000 x 100,000 with 2,000 entries per cell")
    parser.add_argument("--size", nargs="+",
                        help="cells,features,entries per cell (instead of the defaults); several for a sweep")
    parser.add_argument("--quick", action="store_true", help="small matrices (2,000 and 4,000 cells)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json", help="write the measurements to this JSON file")
    options = parser.parse_args()
    sizes = ["50000,100000,2000"] if options.full else ["2500,50000,1000", "10000,50000,1000"]
    if options.quick:
        sizes = ["2000,5000,200", "4000,5000,200"]
    out = records.Records("svd_pass", quick=options.quick)
    out.note("SciPy and the read+decode floor run on one thread, the passes on 2. Passes read "
             "float32 counts from SQLite stores (zstd or lz4 blobs); the quality figure is the "
             "largest absolute difference from the same product computed by SciPy in float64. "
             "Profile bars are thread-seconds from the pass profile line.")
    for size in options.size or sizes:
        main(*map(int, size.split(",")), options.repeats, out)
    out.write(options.json)
