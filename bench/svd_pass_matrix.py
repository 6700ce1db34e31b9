"""A synthetic scATAC-like count matrix for the pass benchmark, generated and
written into chunk stores fast.

Cells x features, float32 counts 1-4, features drawn from one skewed
(Pareto) accessibility profile so that a few features are open in most cells
and most in few. Every row chunk is a pure function of the seed and its
index, so chunks are generated on several threads and the same parameters
always give the same matrix. A store holds both layouts (row chunks and
column chunks) compressed with one codec; it appears under its name only
once complete.
"""

import math
import os
import sqlite3
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from functools import cached_property

import lz4.block
import numpy as np
import scipy.sparse as sp
import zstandard

# The store's tables, as the tests' store writer creates them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from store_writer import SCHEMA  # noqa: E402

WORKERS = 2


def _compress(raw, codec):
    if codec == "zstd":
        return zstandard.ZstdCompressor(write_content_size=True).compress(raw)
    return lz4.block.compress(raw, store_size=True)


@dataclass(frozen=True)
class Design:
    """The parameters of one generated matrix; everything else follows."""

    n_cells: int
    n_features: int
    per_cell: int  # distinct features per cell, on average
    chunk_rows: int = 250
    chunk_cols: int = 500
    seed: int = 0

    def cache_name(self, codec):
        return (f"counts-{self.n_cells}x{self.n_features}-e{self.per_cell}-r{self.chunk_rows}"
                f"-c{self.chunk_cols}-s{self.seed}-{codec}.talmer")

    @cached_property
    def _profile(self):
        """The cumulative feature profile and the draws per cell that give
        per_cell distinct features on average (duplicates are dropped)."""
        rng = np.random.default_rng([self.seed, 0])
        weights = rng.pareto(1.5, self.n_features) + 0.05
        weights /= weights.sum()
        cdf = np.cumsum(weights)
        cdf /= cdf[-1]

        def distinct(draws):
            return float(np.sum(-np.expm1(draws * np.log1p(-weights))))

        low, high = float(self.per_cell), float(self.per_cell)
        while distinct(high) < self.per_cell:
            high *= 2
        for _ in range(40):
            middle = (low + high) / 2
            low, high = (middle, high) if distinct(middle) < self.per_cell else (low, middle)
        return cdf, int(math.ceil(high))

    @property
    def n_chunks(self):
        return -(-self.n_cells // self.chunk_rows)

    def row_chunk(self, idx):
        """Rows of chunk `idx` as a CSR matrix with ascending column indices."""
        cdf, draws = self._profile
        start = idx * self.chunk_rows
        n = min(start + self.chunk_rows, self.n_cells) - start
        rng = np.random.default_rng([self.seed, 1, idx])
        row = np.repeat(np.arange(n, dtype=np.int64), draws)
        # Uniform draws sorted within each row (row + u sorts row by row) give
        # features that ascend within each row: no sort of the result.
        u = np.sort(rng.random(row.size) + row) - row
        feature = np.minimum(np.searchsorted(cdf, u, side="right"), self.n_features - 1)
        first = np.ones(row.size, dtype=bool)
        first[1:] = (feature[1:] != feature[:-1]) | (row[1:] != row[:-1])
        rows, cols = row[first], feature[first].astype(np.int32)
        indptr = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
        counts = rng.integers(1, 5, size=cols.size).astype(np.float32)
        return sp.csr_matrix((counts, cols, indptr), shape=(n, self.n_features))

    def matrix(self):
        """The whole matrix in memory, CSR float32."""
        with ThreadPoolExecutor(WORKERS) as pool:
            return sp.vstack(list(pool.map(self.row_chunk, range(self.n_chunks))), format="csr")


def _blobs(piece, start, end, codecs):
    data = np.ascontiguousarray(piece.data, dtype="<f4").tobytes()
    indices = np.ascontiguousarray(piece.indices, dtype="<i4").tobytes()
    indptr = np.ascontiguousarray(piece.indptr, dtype="<i4").tobytes()
    return {codec: (start, end, int(piece.nnz), _compress(data, codec), _compress(indices, codec),
                    _compress(indptr, codec), codec) for codec in codecs}


def write_stores(design, folder, codecs=("zstd", "lz4"), x=None):
    """{codec: path} of the design's stores under `folder`, writing the
    missing ones (each blob is compressed on WORKERS threads, rows inserted
    in order in one transaction, the file renamed into place when done).
    `x`: the design's matrix if the caller holds it already."""
    os.makedirs(folder, exist_ok=True)
    paths = {codec: os.path.join(folder, design.cache_name(codec)) for codec in codecs}
    missing = [codec for codec, path in paths.items() if not os.path.exists(path)]
    if not missing:
        return paths
    x = design.matrix() if x is None else x
    connections = {}
    for codec in missing:
        partial = paths[codec] + ".partial"
        if os.path.exists(partial):
            os.remove(partial)
        connections[codec] = sqlite3.connect(partial)
        connections[codec].executescript(SCHEMA)
    try:
        with ThreadPoolExecutor(WORKERS) as pool:
            for table, matrix, size, n_lines in (("matrix_chunks", x, design.chunk_rows, design.n_cells),
                                                 ("matrix_csc_chunks", None, design.chunk_cols, design.n_features)):
                if matrix is None:
                    matrix = x.tocsc()
                starts = range(0, n_lines, size)

                def piece(start, matrix=matrix, size=size, n_lines=n_lines, table=table):
                    end = min(start + size, n_lines)
                    part = matrix[start:end] if table == "matrix_chunks" else matrix[:, start:end]
                    return _blobs(part, start, end, missing)

                for idx, rows in enumerate(pool.map(piece, starts)):
                    for codec, row in rows.items():
                        connections[codec].execute(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                                   ("X", idx, *row))
                del matrix
        for codec, connection in connections.items():
            connection.execute("INSERT INTO matrix_meta VALUES ('X', ?, ?, 'float32', ?, 1)",
                               (design.n_cells, design.n_features, design.n_chunks))
            connection.commit()
    finally:
        for connection in connections.values():
            connection.close()
    for codec in missing:
        os.replace(paths[codec] + ".partial", paths[codec])
    return paths


if __name__ == "__main__":
    design = Design(*map(int, sys.argv[1:4]))
    start = time.perf_counter()
    x = design.matrix()
    print(f"{x.shape[0]} x {x.shape[1]}, {x.nnz:,} entries, generated in {time.perf_counter() - start:.1f} s")
    for codec, path in write_stores(design, sys.argv[4], x=x).items():
        print(codec, path, f"{os.path.getsize(path) / 2**20:.0f} MiB")
    print(f"done in {time.perf_counter() - start:.1f} s")
