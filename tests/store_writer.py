"""Writes chunked matrix stores for the tests, the demo and the benchmarks.

A store is an SQLite file with three tables: `matrix_meta` (one row per
matrix), `matrix_chunks` (row-major chunks) and `matrix_csc_chunks`
(column-major chunks). Each chunk is a CSR (or CSC) piece over a range of
rows (or columns) whose indices are global, stored as three blobs (values,
32-bit indices, 32-bit line offsets), each compressed on its own.

Not installed with the package; import it from tests/.
"""

import sqlite3
import zlib

import lz4.block
import numpy as np
import scipy.sparse as sp
import zstandard

DTYPES = ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "float32", "float64")

# How a blob may be stored: the name of the form and the compression text
# written beside it.
FORMS = {
    "none": "none",
    "empty": "",
    "lz4": "lz4",
    "zlib": "zlib",
    "zstd": "zstd",
    "zstd-unsized": "zstd",  # a frame that does not declare its content size
    "zstd-zlib": "zstd",  # zlib data under the zstd label
    "zstd-lz4": "zstd",  # size-prefixed LZ4 under the zstd label
}

SCHEMA = """
CREATE TABLE IF NOT EXISTS matrix_meta (
    matrix_name TEXT PRIMARY KEY, n_rows INTEGER, n_cols INTEGER, dtype TEXT,
    n_chunks INTEGER, has_csc INTEGER);
CREATE TABLE IF NOT EXISTS matrix_chunks (
    matrix_name TEXT, chunk_idx INTEGER, row_start INTEGER, row_end INTEGER,
    n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB,
    compression TEXT, PRIMARY KEY (matrix_name, chunk_idx));
CREATE TABLE IF NOT EXISTS matrix_csc_chunks (
    matrix_name TEXT, chunk_idx INTEGER, col_start INTEGER, col_end INTEGER,
    n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB,
    compression TEXT, PRIMARY KEY (matrix_name, chunk_idx));
"""


def compress(raw, form):
    """The blob of `raw` bytes in one of FORMS."""
    raw = bytes(raw)
    if form in ("none", "empty"):
        return raw
    if form in ("lz4", "zstd-lz4"):
        return lz4.block.compress(raw, store_size=True)
    if form in ("zlib", "zstd-zlib"):
        return zlib.compress(raw)
    if form == "zstd":
        return zstandard.ZstdCompressor(write_content_size=True).compress(raw)
    if form == "zstd-unsized":
        out = zstandard.ZstdCompressor(write_content_size=False).compress(raw)
        assert zstandard.frame_content_size(out) == -1
        return out
    raise ValueError(f"unknown blob form {form!r}")


def create_tables(connection):
    connection.executescript(SCHEMA)


def _chunk_row(piece, start, end, dtype, forms):
    """The columns of one chunk row after chunk_idx, from a CSR/CSC piece;
    `forms` gives the form of the data, indices and indptr blobs."""
    piece.sort_indices()
    data = np.ascontiguousarray(piece.data).astype(np.dtype(dtype).newbyteorder("<"))
    indices = np.ascontiguousarray(piece.indices, dtype="<i4")
    indptr = np.ascontiguousarray(piece.indptr, dtype="<i4")
    labels = {FORMS[form] for form in forms}
    assert len(labels) == 1, f"one compression text per chunk, got {forms}"
    return (
        start,
        end,
        int(piece.nnz),
        compress(data.tobytes(), forms[0]),
        compress(indices.tobytes(), forms[1]),
        compress(indptr.tobytes(), forms[2]),
        labels.pop(),
    )


def _forms(form, layout, idx):
    chosen = form(layout, idx) if callable(form) else form
    return (chosen,) * 3 if isinstance(chosen, str) else tuple(chosen)


def write_matrix(connection, name, matrix, *, dtype=None, layouts=("csr",), chunk_size=100, form="zstd"):
    """Writes `matrix` (any SciPy sparse matrix) as matrix `name` into a
    store whose tables exist (see create_tables), inside the caller's
    transaction.

    layouts: any of "csr" (row-major chunks of `chunk_size` rows) and "csc"
    (column-major chunks of `chunk_size` columns). form: one of FORMS for
    every blob, or a function (layout, chunk_idx) returning one of FORMS or
    a triple of them (data, indices, indptr blobs; the three must share a
    compression text, as "zstd", "zstd-unsized", "zstd-zlib" and "zstd-lz4"
    do).
    """
    dtype = np.dtype(dtype or matrix.dtype).name
    assert dtype in DTYPES, dtype
    n_rows, n_cols = matrix.shape
    n_chunks = 0
    if "csr" in layouts:
        csr = sp.csr_matrix(matrix)
        for idx, start in enumerate(range(0, n_rows, chunk_size)):
            end = min(start + chunk_size, n_rows)
            row = _chunk_row(csr[start:end], start, end, dtype, _forms(form, "csr", idx))
            connection.execute("INSERT INTO matrix_chunks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", (name, idx, *row))
            n_chunks += 1
    has_csc = 0
    if "csc" in layouts:
        csc = sp.csc_matrix(matrix)
        for idx, start in enumerate(range(0, n_cols, chunk_size)):
            end = min(start + chunk_size, n_cols)
            row = _chunk_row(csc[:, start:end], start, end, dtype, _forms(form, "csc", idx))
            connection.execute(
                "INSERT INTO matrix_csc_chunks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", (name, idx, *row)
            )
        has_csc = 1
    connection.execute(
        "INSERT OR REPLACE INTO matrix_meta VALUES (?, ?, ?, ?, ?, ?)",
        (name, n_rows, n_cols, dtype, n_chunks, has_csc),
    )


def write_store(path, matrices, **options):
    """A new store at `path` holding {name: matrix}; options as write_matrix."""
    connection = sqlite3.connect(path)
    try:
        create_tables(connection)
        with connection:
            for name, matrix in matrices.items():
                write_matrix(connection, name, matrix, **options)
    finally:
        connection.close()


def random_matrix(n_rows, n_cols, density=0.05, dtype="float32", seed=0):
    """A random sparse matrix with small non-negative counts."""
    rng = np.random.default_rng(seed)
    matrix = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng, dtype=np.float64)
    matrix.data = np.floor(matrix.data * 20) + 1
    return matrix.astype(dtype)
