"""Generated scATAC-like data for the demo, written fast into a chunk store.

The matrix is cells x regions, binary (a region is open in a cell or not), of
a few cell types that each open regions of their own on top of a shared
background. Every chunk of cells is a pure function of the seed and the
chunk's index, so chunks are generated and compressed on several threads and
the same parameters always give the same bytes.

The store has the tables and blob format that `svd_pass` reads (row chunks
only): each chunk is a CSR piece over a range of rows, with global column
indices, stored as three little-endian blobs (values, int32 indices, int32
row starts), each compressed on its own.
"""

import os
import sqlite3
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from functools import cached_property

import lz4.block
import numpy as np
import zstandard

SCHEMA = """
CREATE TABLE matrix_meta (
    matrix_name TEXT PRIMARY KEY, n_rows INTEGER, n_cols INTEGER, dtype TEXT,
    n_chunks INTEGER, has_csc INTEGER);
CREATE TABLE matrix_chunks (
    matrix_name TEXT, chunk_idx INTEGER, row_start INTEGER, row_end INTEGER,
    n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB,
    compression TEXT, PRIMARY KEY (matrix_name, chunk_idx));
CREATE TABLE matrix_csc_chunks (
    matrix_name TEXT, chunk_idx INTEGER, col_start INTEGER, col_end INTEGER,
    n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB,
    compression TEXT, PRIMARY KEY (matrix_name, chunk_idx));
"""


@dataclass(frozen=True)
class Chunk:
    """A CSR piece over rows row_start .. row_end - 1 with global column indices."""

    row_start: int
    row_end: int
    indptr: np.ndarray  # starts at 0
    indices: np.ndarray
    data: np.ndarray


def _compressor(codec):
    if codec == "zstd":
        return lambda raw: zstandard.ZstdCompressor(level=1, write_content_size=True).compress(raw)
    if codec == "lz4":
        return lambda raw: lz4.block.compress(raw, store_size=True)
    raise ValueError(f"unknown codec {codec!r}")


def _chunk_row(name, idx, chunk, dtype, compress, codec):
    data = np.ascontiguousarray(chunk.data, dtype=np.dtype(dtype).newbyteorder("<"))
    indices = np.ascontiguousarray(chunk.indices, dtype="<i4")
    indptr = np.ascontiguousarray(chunk.indptr, dtype="<i4")
    return (name, idx, chunk.row_start, chunk.row_end, int(indices.size), compress(data.tobytes()),
            compress(indices.tobytes()), compress(indptr.tobytes()), codec)


def write_store(path, name, n_rows, n_cols, dtype, make_chunk, n_chunks, codec="zstd", n_workers=2):
    """Writes matrix `name` into a new store at `path`: chunk i is
    make_chunk(i), a Chunk. Chunks are made and compressed on `n_workers`
    threads (NumPy and the codecs release the interpreter lock) and inserted
    in order in one transaction. The file appears under `path` only once it
    is complete."""
    compress = _compressor(codec)
    partial = path + ".partial"
    if os.path.exists(partial):
        os.remove(partial)
    connection = sqlite3.connect(partial)
    try:
        connection.executescript(SCHEMA)

        def row_of(idx):
            return _chunk_row(name, idx, make_chunk(idx), dtype, compress, codec)

        with connection, ThreadPoolExecutor(n_workers) as pool:
            for row in pool.map(row_of, range(n_chunks)):
                connection.execute("INSERT INTO matrix_chunks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", row)
            connection.execute("INSERT INTO matrix_meta VALUES (?, ?, ?, ?, ?, 0)",
                               (name, n_rows, n_cols, np.dtype(dtype).name, n_chunks))
    finally:
        connection.close()
    os.replace(partial, path)


@dataclass(frozen=True)
class Design:
    """The parameters of a generated data set; everything else follows from them."""

    n_cells: int = 50_000
    n_regions: int = 60_000
    n_types: int = 10
    mean_open: int = 1_200  # regions drawn per cell on average (before duplicates)
    specific_share: float = 0.03  # share of regions that each type opens more often
    specific_lift: float = 12.0
    chunk_rows: int = 1_000
    seed: int = 2024

    @property
    def n_chunks(self):
        return -(-self.n_cells // self.chunk_rows)

    def cache_name(self):
        return (f"scatac-{self.n_cells}x{self.n_regions}-t{self.n_types}-m{self.mean_open}"
                f"-c{self.chunk_rows}-s{self.seed}.talmer")

    @cached_property
    def _global(self):
        rng = np.random.default_rng([self.seed, 0])
        shares = rng.dirichlet(np.full(self.n_types, 3.0))
        cell_type = rng.choice(self.n_types, size=self.n_cells, p=shares)
        background = rng.pareto(1.5, size=self.n_regions) + 0.1
        specific = rng.random((self.n_types, self.n_regions)) < self.specific_share
        weights = background * np.where(specific, self.specific_lift, 1.0)
        cdf = np.cumsum(weights, axis=1)
        cdf /= cdf[:, -1:]
        cdf[:, -1] = 1.0
        # One sorted table for all types: type t's CDF shifted by t, so that a
        # single search of u + t finds a region of type t.
        stacked = (cdf + np.arange(self.n_types)[:, None]).ravel()
        return cell_type, specific, stacked

    @property
    def cell_type(self):
        """The planted type of every cell."""
        return self._global[0]

    @property
    def specific(self):
        """n_types x n_regions: the regions each type opens more often."""
        return self._global[1]

    def chunk(self, idx):
        """Chunk `idx` of the binary matrix, as uint8 ones."""
        cell_type, _, stacked = self._global
        start = idx * self.chunk_rows
        end = min(start + self.chunk_rows, self.n_cells)
        n = end - start
        rng = np.random.default_rng([self.seed, 1, idx])
        draws = np.maximum(rng.lognormal(np.log(self.mean_open), 0.35, size=n), 50).astype(np.int64)
        row = np.repeat(np.arange(n, dtype=np.int64), draws)
        # Uniform draws sorted within each row (row + u sorts row by row) give
        # region numbers that ascend within each row: no sort of the result.
        u = np.sort(rng.random(row.size) + row) - row
        kind = cell_type[start:end][row]
        slot = np.searchsorted(stacked, u + kind, side="right")
        region = np.minimum(slot - kind * self.n_regions, self.n_regions - 1)
        first = np.ones(row.size, dtype=bool)  # drop a region drawn twice in a cell
        first[1:] = (region[1:] != region[:-1]) | (row[1:] != row[:-1])
        rows, cols = row[first], region[first]
        indptr = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
        return Chunk(start, end, indptr, cols, np.ones(cols.size, dtype=np.uint8))

    def write(self, path, codec="zstd", n_workers=2):
        write_store(path, "X", self.n_cells, self.n_regions, "uint8", self.chunk, self.n_chunks,
                    codec=codec, n_workers=n_workers)


def cached_store(folder, design):
    """The path of the design's store under `folder`, written on first use;
    returns (path, seconds spent writing, 0.0 when it was cached)."""
    import time

    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, design.cache_name())
    if os.path.exists(path):
        return path, 0.0
    start = time.perf_counter()
    design.write(path)
    return path, time.perf_counter() - start
