"""One streaming pass as Dask tasks over groups of chunks, checked against the
single-process pass.

Each task serves its group of chunks through the chunk-source protocol
(`meta`, `chunks`, `fetch`) to `_dolvi.svd_pass_source` on its worker. The
groups' results come back in chunk order and are combined in that order:

- when the output rows follow the chunks (X @ B over row chunks, X.T @ Y over
  column chunks), each group computes its own rows only: the result is the
  single-process result to the bit;
- otherwise (X.T @ Y over row chunks, X @ B over column chunks) each group
  returns a partial sum of the whole result and the partials are added in
  group order: equal to the single-process result within rounding, and the
  same bits on every run whatever worker finishes first.

Here every worker reads the one store file; on a real cluster each worker
would keep its groups of chunks on its own disks and serve them from there.

    python examples/dask_pass.py STORE MATRIX [MATRIX ...] [--workers 2] [--groups 8] [--k 16]
"""

import argparse
import sqlite3
import sys
import time
from pathlib import Path

import numpy as np

import _dolvi

TABLES = {"csr": ("matrix_chunks", "row"), "csc": ("matrix_csc_chunks", "col")}


def read_only(path):
    """A read-only SQLite connection to the store (any path: the URI is encoded)."""
    return sqlite3.connect(Path(path).resolve().as_uri() + "?mode=ro", uri=True)


def store_meta(path, matrix_name):
    """(n_rows, n_cols, dtype, has_row_chunks, has_column_chunks) of a stored matrix."""
    with read_only(path) as db:
        row = db.execute(
            "SELECT n_rows, n_cols, dtype, COALESCE(n_chunks, 0), COALESCE(has_csc, 0) FROM matrix_meta"
            " WHERE matrix_name = ?", (matrix_name,)).fetchone()
    db.close()
    if row is None:
        raise ValueError(f"matrix {matrix_name}: not in {path}")
    n_rows, n_cols, dtype, n_chunks, has_csc = row
    return n_rows, n_cols, dtype, n_chunks > 0, has_csc != 0


def list_chunks(path, matrix_name, layout):
    """The chunks of one layout in chunk order, as (chunk_idx, start, end, n_nonzero) tuples."""
    table, axis = TABLES[layout]
    with read_only(path) as db:
        rows = db.execute(
            f"SELECT chunk_idx, {axis}_start, {axis}_end, COALESCE(n_nonzero, 0) FROM {table}"
            " WHERE matrix_name = ? ORDER BY chunk_idx", (matrix_name,)).fetchall()
    db.close()
    return [tuple(row) for row in rows]


def group_chunks(chunks, n_groups):
    """Consecutive groups of chunks holding about the same number of entries."""
    weights = np.maximum(np.array([c[3] for c in chunks], dtype=np.float64), 1.0)
    bounds = np.searchsorted(np.cumsum(weights), np.linspace(0, weights.sum(), n_groups + 1)[1:-1])
    cuts = [0, *sorted(set(int(b) + 1 for b in bounds if 0 <= b < len(chunks) - 1)), len(chunks)]
    return [chunks[a:b] for a, b in zip(cuts, cuts[1:])]


class GroupSource:
    """Serves one group of a stored matrix's chunks through the chunk-source protocol."""

    def __init__(self, path, matrix_name, meta, group):
        self.path, self.matrix_name, self.facts, self.group = path, matrix_name, meta, group
        self.db = read_only(path)

    def meta(self):
        return self.facts

    def chunks(self, layout):
        columns = np.array(self.group, dtype=np.int64).reshape(-1, 4).T
        return tuple(np.ascontiguousarray(column) for column in columns)

    def fetch(self, layout, idx, next_idx):
        table, _ = TABLES[layout]
        query = (f"SELECT data_blob, indices_blob, indptr_blob, compression FROM {table}"
                 " WHERE matrix_name = ? AND chunk_idx = ?")
        return [self.db.execute(query, (self.matrix_name, i)).fetchone() for i in idx]

    def close(self):
        self.db.close()


def owns_output_rows(mode, layout):
    """Whether each output row comes from the chunks of one group alone."""
    return (mode, layout) in (("xb", "csr"), ("xty", "csc"))


def kept_before(col_remap):
    """Entry j: how many selected columns lie below column j."""
    return np.concatenate([[0], np.cumsum(col_remap >= 0)])


def pass_group(path, matrix_name, meta, layout, group, mode, dense, col_remap, n_selected,
               cell_depth, idf, scale, n_threads):
    """One task: the pass over one group of chunks. Returns (first output row,
    rows) when the group owns its output rows, else the whole partial result."""
    # Arrays unpickled from the network may sit at any byte offset; the module
    # reads aligned, contiguous memory only.
    dense, col_remap, cell_depth, idf = (
        None if a is None else np.require(a, requirements=("C", "A")) for a in (dense, col_remap, cell_depth, idf))
    source = GroupSource(path, matrix_name, meta, group)
    lo, hi = group[0][1], group[-1][2]
    options = dict(cell_depth=cell_depth, idf=idf, scale=scale, n_threads=n_threads, layout=layout)
    try:
        if not owns_output_rows(mode, layout):
            return 0, _dolvi.svd_pass_source(source, mode, dense, col_remap, n_selected, **options)
        if mode == "xb":
            # Rows outside the group are left out; the group's rows fill the output from 0.
            row_map = np.full(meta[0], -1, dtype=np.int32)
            row_map[lo:hi] = np.arange(hi - lo, dtype=np.int32)
            part = _dolvi.svd_pass_source(source, mode, dense, col_remap, n_selected,
                                          row_map=row_map, n_out_rows=hi - lo, **options)
            return lo, part
        # X.T @ Y over column chunks: the group's selected columns, renumbered from 0.
        below = kept_before(col_remap)
        own = np.full_like(col_remap, -1)
        own[lo:hi] = np.where(col_remap[lo:hi] >= 0, col_remap[lo:hi] - below[lo], -1)
        part = _dolvi.svd_pass_source(source, mode, dense, own, int(below[hi] - below[lo]), **options)
        return int(below[lo]), part
    finally:
        source.close()


def dask_pass(client, path, matrix_name, mode, dense, col_remap, n_selected, *, cell_depth=None, idf=None,
              scale=1e4, layout="auto", n_groups=None, threads_per_task=1):
    """svd_pass over the store, as one Dask task per group of chunks.

    Without a row_map: every row of X is kept and row r is output row r. Maps
    that select the output axis (col_remap for X.T @ Y) must number the kept
    columns 0, 1, 2, ... in order, as for svd_pass."""
    meta = store_meta(path, matrix_name)
    layout = _dolvi.svd_layout_rule(meta[0], meta[1], meta[3], meta[4], want=layout)
    chunks = list_chunks(path, matrix_name, layout)
    if not chunks:
        raise ValueError(f"matrix {matrix_name} has no {'row' if layout == 'csr' else 'column'} chunks")
    groups = group_chunks(chunks, n_groups or 4 * len(client.scheduler_info()["workers"]))
    # The arrays go to every worker once, not once per task.
    shared = client.scatter([dense, col_remap, cell_depth, idf], broadcast=True, hash=False)
    futures = [
        client.submit(pass_group, path, matrix_name, meta, layout, group, mode, *shared[:2], n_selected,
                      *shared[2:], scale, threads_per_task, pure=False)
        for group in groups
    ]
    parts = client.gather(futures)  # in group order, whatever order they finished in
    k = dense.shape[1]
    out_rows = (meta[0] if mode == "xb" else n_selected)
    if owns_output_rows(mode, layout):
        out = np.zeros((out_rows, k))
        for first, rows in parts:
            out[first:first + len(rows)] = rows
        return out
    out = parts[0][1].copy()
    for _, partial in parts[1:]:
        out += partial
    return out


def check(client, path, matrix_name, k=16, n_groups=None, seed=0):
    """Both modes over the store through Dask against svd_pass; prints one line
    per mode and returns {mode: (distributed result, single-process result)}."""
    n_rows, n_cols, *_ = store_meta(path, matrix_name)
    rng = np.random.default_rng(seed)
    col_remap = np.where(rng.random(n_cols) < 0.9, 0, -1).astype(np.int32)
    n_selected = int((col_remap >= 0).sum())
    col_remap[col_remap >= 0] = np.arange(n_selected, dtype=np.int32)
    # TF-IDF on: depths from one pass with a column of ones, stand-in idf weights.
    cell_depth = _dolvi.svd_pass(path, matrix_name, "xb", np.ones((n_selected, 1)), col_remap, n_selected)[:, 0]
    idf = rng.uniform(0.5, 2.0, n_cols).astype(np.float32)
    results = {}
    for mode, rows in (("xb", n_selected), ("xty", n_rows)):
        dense = rng.standard_normal((rows, k))
        start = time.perf_counter()
        single = _dolvi.svd_pass(path, matrix_name, mode, dense, col_remap, n_selected,
                                 cell_depth=cell_depth, idf=idf)
        single_seconds = time.perf_counter() - start
        runs = []
        start = time.perf_counter()
        for _ in range(2):
            runs.append(dask_pass(client, path, matrix_name, mode, dense, col_remap, n_selected,
                                  cell_depth=cell_depth, idf=idf, n_groups=n_groups))
        dask_seconds = (time.perf_counter() - start) / 2
        same_bits = runs[0].tobytes() == single.tobytes()
        repeatable = runs[0].tobytes() == runs[1].tobytes()
        error = float(np.max(np.abs(runs[0] - single)) / max(np.max(np.abs(single)), 1e-300))
        print(f"{mode}: {single.shape[0]} x {k}, single process {single_seconds:.3f} s, Dask {dask_seconds:.3f} s;"
              f" identical to the bit: {same_bits}; repeatable: {repeatable}; largest relative difference {error:.1e}")
        results[mode] = (runs, single)
    return results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("store")
    parser.add_argument("matrices", nargs="+", metavar="matrix")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--groups", type=int, default=None, help="groups of chunks (default: 4 per worker)")
    parser.add_argument("--k", type=int, default=16, help="columns of the dense factor")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    failed = []
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        for matrix in args.matrices:
            layout = _dolvi.svd_layout(args.store, matrix)[0]
            print(f"== {matrix} ({layout} chunks) on {args.workers} workers")
            for mode, (runs, single) in check(client, args.store, matrix, k=args.k, n_groups=args.groups).items():
                if runs[0].tobytes() != runs[1].tobytes():
                    failed.append(f"{matrix} {mode}: two Dask runs differ")
                if owns_output_rows(mode, layout):
                    if runs[0].tobytes() != single.tobytes():
                        failed.append(f"{matrix} {mode}: not identical to the single-process pass")
                elif not np.allclose(runs[0], single, rtol=1e-12, atol=1e-12 * np.abs(single).max()):
                    failed.append(f"{matrix} {mode}: beyond rounding of the single-process pass")
    for line in failed:
        print("FAILED", line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
