"""svd_pass and svd_pass_source: one streaming pass of a TF-IDF-weighted
product over a chunked store, against a float64 NumPy computation, bit for
bit across threads and knobs, and the chunk-source protocol."""

import os
import re
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import _dolvi
import store_writer

N_ROWS, N_COLS, CHUNK = 61, 47, 7


def _matrix(dtype):
    matrix = store_writer.random_matrix(N_ROWS, N_COLS, density=0.15, dtype="float64", seed=3).tolil()
    matrix[5, :] = 0  # an empty row and column
    matrix[:, 9] = 0
    matrix = matrix.tocsr()
    matrix.eliminate_zeros()
    if dtype in ("float32", "float64"):
        matrix.data = matrix.data * 0.37
    return matrix.astype(dtype)


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """{dtype: (path, matrix)} with both layouts of matrix "m"."""
    folder = tmp_path_factory.mktemp("svd_pass")
    made = {}
    for dtype in ("float32", "uint16", "float64"):
        path = str(folder / f"{dtype}.talmer")
        matrix = _matrix(dtype)
        store_writer.write_store(path, {"m": matrix}, layouts=("csr", "csc"), chunk_size=CHUNK, form="zstd")
        made[dtype] = (path, matrix)
    return made


class StoreSource:
    """A chunk source that serves a store's blobs, recording every fetch."""

    def __init__(self, path, name="m"):
        self.connection = sqlite3.connect(path)
        self.name = name
        self.matrix_name = name
        self.calls = []

    def meta(self):
        n_rows, n_cols, dtype, n_chunks, has_csc = self.connection.execute(
            "SELECT n_rows, n_cols, dtype, n_chunks, has_csc FROM matrix_meta WHERE matrix_name = ?", (self.name,)
        ).fetchone()
        return (n_rows, n_cols, dtype, bool(n_chunks), bool(has_csc))

    def _table(self, layout):
        return "matrix_chunks" if layout == "csr" else "matrix_csc_chunks"

    def chunks(self, layout):
        prefix = "row" if layout == "csr" else "col"
        rows = self.connection.execute(
            f"SELECT chunk_idx, {prefix}_start, {prefix}_end, n_nonzero FROM {self._table(layout)} "
            "WHERE matrix_name = ? ORDER BY chunk_idx",
            (self.name,),
        ).fetchall()
        columns = np.array(rows, dtype=np.int64).reshape(-1, 4).T
        return tuple(np.ascontiguousarray(c) for c in columns)

    def fetch(self, layout, idx, next_idx):
        self.calls.append((layout, list(idx), None if next_idx is None else list(next_idx)))
        out = []
        for i in idx:
            out.append(
                self.connection.execute(
                    f"SELECT data_blob, indices_blob, indptr_blob, compression FROM {self._table(layout)} "
                    "WHERE matrix_name = ? AND chunk_idx = ?",
                    (self.name, i),
                ).fetchone()
            )
        return out


def oracle(matrix, mode, dense, col_remap, row_map=None, n_out_rows=None, cell_depth=None, idf=None, scale=1e4):
    coo = sp.coo_matrix(matrix)
    r, c, v = coo.row, coo.col, coo.data.astype(np.float64)
    if cell_depth is not None and idf is not None and len(cell_depth):
        d = cell_depth[r].copy()
        d[~(d >= 1)] = 1.0
        v = idf[c].astype(np.float64) * np.log1p(v / d * scale)
    o_r = r if row_map is None else row_map[r]
    o_c = col_remap[c]
    kept = (o_r >= 0) & (o_c >= 0)
    o_r, o_c, v = o_r[kept], o_c[kept], v[kept]
    n_out_rows = matrix.shape[0] if n_out_rows is None else n_out_rows
    if mode == "xb":
        out = np.zeros((n_out_rows, dense.shape[1]))
        np.add.at(out, o_r, v[:, None] * dense[o_c])
    else:
        out = np.zeros((int(col_remap.max(initial=-1)) + 1, dense.shape[1]))
        np.add.at(out, o_c, v[:, None] * dense[o_r])
    return out


def selection(kind):
    """(col_remap, n_selected, row_map, n_out_rows) for an exclusion kind."""
    col_remap = np.arange(N_COLS, dtype=np.int32)
    row_map = None
    if kind in ("cols", "both"):
        dropped = np.zeros(N_COLS, bool)
        dropped[[0, 3, 7, 8, 9, 10, 11, 12, 13, 30, 46]] = True
        col_remap = np.where(dropped, -1, np.cumsum(~dropped) - 1).astype(np.int32)
    if kind in ("rows", "both"):
        dropped = np.zeros(N_ROWS, bool)
        dropped[[1, 2, 14, 15, 16, 17, 18, 19, 20, 40, 60]] = True
        row_map = np.where(dropped, -1, np.cumsum(~dropped) - 1).astype(np.int32)
    n_selected = int((col_remap >= 0).sum())
    n_out_rows = None if row_map is None else int((row_map >= 0).sum())
    return col_remap, n_selected, row_map, n_out_rows


def dense_for(mode, n_selected, n_out_rows, k=5, seed=0):
    rows = n_selected if mode == "xb" else (N_ROWS if n_out_rows is None else n_out_rows)
    return np.random.default_rng(seed).standard_normal((rows, k))


def tfidf_arrays(seed=1):
    rng = np.random.default_rng(seed)
    depth = rng.uniform(0.2, 300.0, N_ROWS)
    depth[3] = np.nan
    idf = rng.uniform(0.1, 4.0, N_COLS).astype(np.float32)
    return depth, idf


@pytest.mark.parametrize("dtype", ["float32", "uint16", "float64"])
@pytest.mark.parametrize("mode", ["xb", "xty"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("kind", ["none", "rows", "cols", "both"])
@pytest.mark.parametrize("tfidf", [False, True])
def test_matches_float64_oracle(stores, dtype, mode, layout, kind, tfidf):
    path, matrix = stores[dtype]
    col_remap, n_selected, row_map, n_out_rows = selection(kind)
    dense = dense_for(mode, n_selected, n_out_rows)
    depth, idf = tfidf_arrays() if tfidf else (None, None)
    got = _dolvi.svd_pass(path, "m", mode, dense, col_remap, n_selected, row_map=row_map, n_out_rows=n_out_rows,
                          cell_depth=depth, idf=idf, scale=1e4, layout=layout, n_threads=2)
    expected = oracle(matrix, mode, dense, col_remap, row_map, n_out_rows, depth, idf)
    assert got.dtype == np.float64 and got.shape == expected.shape
    # Single-precision TF-IDF rounds each transformed entry to float32.
    tolerance = 1e-6 if tfidf and dtype != "float64" else 1e-12
    np.testing.assert_allclose(got, expected, rtol=tolerance, atol=tolerance * np.abs(expected).max(initial=1))


@pytest.mark.parametrize("mode", ["xb", "xty"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_bit_identical_across_knobs_and_sources(stores, mode, layout):
    path, _ = stores["float32"]
    col_remap, n_selected, row_map, n_out_rows = selection("both")
    dense = dense_for(mode, n_selected, n_out_rows, k=6)
    depth, idf = tfidf_arrays()
    common = dict(row_map=row_map, n_out_rows=n_out_rows, cell_depth=depth, idf=idf, layout=layout)
    reference = _dolvi.svd_pass(path, "m", mode, dense, col_remap, n_selected, n_threads=1, **common)
    for n_threads in (1, 2, 5):
        for block_rows in (1, 0, 7):
            for batch_bytes in (16, 0):
                knobs = dict(n_threads=n_threads, block_rows=block_rows, batch_bytes=batch_bytes, **common)
                got = _dolvi.svd_pass(path, "m", mode, dense, col_remap, n_selected, **knobs)
                assert np.array_equal(got, reference), knobs
                handed = _dolvi.svd_pass_source(StoreSource(path), mode, dense, col_remap, n_selected, **knobs)
                assert np.array_equal(handed, reference), knobs


@pytest.mark.parametrize("dtype", ["uint16", "float64"])
@pytest.mark.parametrize("mode, layout", [("xb", "csr"), ("xty", "csc"), ("xb", "csc"), ("xty", "csr")])
def test_narrow_and_wide_dense_give_the_same_bits(stores, dtype, mode, layout):
    """An element's additions do not depend on k: narrow passes (each line
    added in stored order where lines are output rows) and a wide one (its
    dense rows beyond 1 MiB: lines walked in tiles of dense rows where lines
    are output rows, sorted into blocks otherwise) agree to the bit on their
    common columns."""
    path, _ = stores[dtype]
    col_remap, n_selected, row_map, n_out_rows = selection("both")
    depth, idf = tfidf_arrays()
    rows = n_selected if mode == "xb" else n_out_rows
    wide = np.random.default_rng(4).standard_normal((rows, 2**17 // rows + 1))
    common = dict(row_map=row_map, n_out_rows=n_out_rows, cell_depth=depth, idf=idf, layout=layout, n_threads=2)
    got_wide = _dolvi.svd_pass(path, "m", mode, wide, col_remap, n_selected, **common)
    for k in (1, 3):
        narrow = np.ascontiguousarray(wide[:, :k])
        got = _dolvi.svd_pass(path, "m", mode, narrow, col_remap, n_selected, **common)
        assert np.array_equal(got.view(np.uint64), np.ascontiguousarray(got_wide[:, :k]).view(np.uint64)), k


@pytest.mark.parametrize("dtype", ["uint16", "float64"])
@pytest.mark.parametrize("mode, layout", [("xb", "csc"), ("xty", "csr")])
def test_long_runs_read_in_place_give_the_sorted_bits(tmp_path, dtype, mode, layout):
    """Where each block takes long runs of each line (one column, long
    lines, few blocks), blocks read the chunks in place; small blocks sort
    them first. Same bits either way, and the oracle's values."""
    rng = np.random.default_rng(7)
    n_rows, n_cols = (300, 1600) if layout == "csr" else (1600, 300)  # lines of ~960 entries, 40 per chunk
    matrix = sp.random(n_rows, n_cols, density=0.6, format="csr", random_state=rng,
                       data_rvs=lambda n: rng.integers(1, 12, n)).astype(dtype)
    path = str(tmp_path / "long.talmer")
    store_writer.write_store(path, {"m": matrix}, layouts=("csr", "csc"), chunk_size=40)
    col_remap = np.arange(n_cols, dtype=np.int32)
    col_remap[::7] = -1
    col_remap[col_remap >= 0] = np.arange(int((col_remap >= 0).sum()), dtype=np.int32)
    row_map = np.where(np.arange(n_rows) % 5 == 3, -1, np.cumsum(np.arange(n_rows) % 5 != 3) - 1).astype(np.int32)
    n_selected, n_out_rows = int((col_remap >= 0).sum()), int((row_map >= 0).sum())
    depth = rng.uniform(0.5, 900.0, n_rows)
    idf = rng.uniform(0.1, 4.0, n_cols).astype(np.float32)
    dense = rng.standard_normal((n_selected if mode == "xb" else n_out_rows, 1))
    common = dict(row_map=row_map, n_out_rows=n_out_rows, cell_depth=depth, idf=idf, layout=layout)
    in_place = _dolvi.svd_pass(path, "m", mode, dense, col_remap, n_selected, n_threads=2, **common)
    for knobs in (dict(n_threads=1), dict(n_threads=2, block_rows=7), dict(n_threads=5, batch_bytes=16)):
        got = _dolvi.svd_pass(path, "m", mode, dense, col_remap, n_selected, **common, **knobs)
        assert np.array_equal(got.view(np.uint64), in_place.view(np.uint64)), knobs
    want = oracle(matrix, mode, dense, col_remap, row_map, n_out_rows, depth, idf)
    tolerance = 1e-6 if dtype != "float64" else 1e-12  # single-precision TF-IDF below float64
    np.testing.assert_allclose(in_place, want, rtol=tolerance, atol=tolerance * np.abs(want).max())


def test_non_contiguous_dense_and_snapshot(stores, tmp_path):
    path, matrix = stores["float64"]
    col_remap, n_selected, _, _ = selection("none")
    wide = np.random.default_rng(4).standard_normal((4, n_selected)).T  # a transposed view
    assert not wide.flags.c_contiguous
    got = _dolvi.svd_pass(path, "m", "xb", wide, col_remap, n_selected)
    assert np.array_equal(got, _dolvi.svd_pass(path, "m", "xb", np.ascontiguousarray(wide), col_remap, n_selected))
    spaced = tmp_path / "a store with spaces.talmer"
    spaced.write_bytes(open(path, "rb").read())
    snap = _dolvi.svd_pass(str(spaced), "m", "xb", wide, col_remap, n_selected, snapshot=True)
    assert np.array_equal(snap, got)


def test_nan_in_dense_propagates_through_zero_values(tmp_path):
    matrix = sp.csr_matrix(np.array([[0.0, 1.0], [2.0, 0.0]]))
    matrix.data[:] = 0.0  # stored zeros
    path = str(tmp_path / "z.talmer")
    store_writer.write_store(path, {"m": matrix}, layouts=("csr",), chunk_size=1)
    dense = np.array([[np.nan], [1.0]])
    got = _dolvi.svd_pass(path, "m", "xb", dense, np.arange(2, dtype=np.int32), 2)
    assert np.isnan(got[1, 0]) and got[0, 0] == 0.0


# --- argument checks -------------------------------------------------------

def _args(path, **changes):
    col_remap, n_selected, _, _ = selection("none")
    args = dict(mode="xb", dense=np.zeros((n_selected, 2)), col_remap=col_remap, n_selected=n_selected)
    args.update(changes)
    return (path, "m"), args


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(col_remap=np.zeros(3, np.int32), mode="XB"), "col_remap has 3 entries, matrix has 47 columns"),
        (dict(row_map=np.zeros(2, np.int32), mode="XB"), "row_map has 2 entries, matrix has 61 rows"),
        (dict(cell_depth=np.ones(60), idf=np.ones(N_COLS, np.float32), mode="XB"), "cell_depth / idf length mismatch"),
        (dict(cell_depth=np.ones(N_ROWS), idf=np.ones(2, np.float32), mode="XB"), "cell_depth / idf length mismatch"),
        (dict(mode="XB", dense=np.zeros((1, 2))), 'mode must be \'xb\' or \'xty\', got "XB"'),
        (dict(mode='x"b'), 'mode must be \'xb\' or \'xty\', got "x\\"b"'),
        (dict(dense=np.zeros((5, 2))), "dense has 5 rows, expected 47"),
        (dict(mode="xty", dense=np.zeros((47, 2))), "dense has 47 rows, expected 61"),
        (dict(mode="xty", n_out_rows=4, dense=np.zeros((5, 2))), "dense has 5 rows, expected 4"),
    ],
)
def test_argument_checks_in_order(stores, changes, message):
    path, _ = stores["float32"]
    positional, args = _args(path, **changes)
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_pass(*positional, **args)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_pass_source(StoreSource(path), **args)
    assert str(raised.value) == message


def test_lenient_tfidf_arguments(stores):
    path, matrix = stores["float32"]
    positional, args = _args(path)
    plain = _dolvi.svd_pass(*positional, **args)
    for extra in (dict(cell_depth=np.ones(3)), dict(idf=np.ones(2, np.float32)),
                  dict(cell_depth=np.ones(0), idf=np.ones(7, np.float32))):
        assert np.array_equal(_dolvi.svd_pass(*positional, **args, **extra), plain)


def test_flat_buffer_check_comes_after_the_store(stores, tmp_path):
    path, _ = stores["float32"]
    strided = np.arange(2 * N_COLS, dtype=np.int32)[::2]
    positional, args = _args(path, col_remap=strided, mode="XB")
    with pytest.raises(TypeError, match="not contiguous"):
        _dolvi.svd_pass(*positional, **args)
    missing = str(tmp_path / "missing.talmer")
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_pass(missing, "m", **args)
    assert str(raised.value).startswith(f"open {missing}: ")
    with pytest.raises(ValueError, match="^matrix nope: "):
        _dolvi.svd_pass(path, "nope", **args)


def test_signatures():
    import inspect

    assert str(inspect.signature(_dolvi.svd_pass)) == (
        "(talmer_path, matrix_name, mode, dense, col_remap, n_selected, row_map=None, n_out_rows=None, "
        "cell_depth=None, idf=None, scale=10000.0, n_threads=0, block_rows=0, batch_bytes=0, layout='auto', "
        "snapshot=False)"
    )
    assert str(inspect.signature(_dolvi.svd_pass_source)).startswith("(source, mode, dense, col_remap, n_selected,")


# --- what is read ----------------------------------------------------------

def _corrupt(path, table, chunk_idx):
    connection = sqlite3.connect(path)
    with connection:
        connection.execute(f"UPDATE {table} SET data_blob = 5 WHERE chunk_idx = ?", (chunk_idx,))
    connection.close()


@pytest.fixture
def broken(stores, tmp_path):
    """A copy of the float32 store whose csr chunk 2 (rows 14-20) and csc
    chunk 1 (columns 7-13) cannot be read."""
    path, matrix = stores["float32"]
    copy = str(tmp_path / "broken.talmer")
    with open(path, "rb") as source, open(copy, "wb") as target:
        target.write(source.read())
    _corrupt(copy, "matrix_chunks", 2)
    _corrupt(copy, "matrix_csc_chunks", 1)
    return copy, matrix


@pytest.mark.parametrize("mode", ["xb", "xty"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_failing_chunk_raises_its_text(broken, mode, layout):
    path, _ = broken
    col_remap, n_selected, _, _ = selection("none")
    dense = dense_for(mode, n_selected, None)
    for n_threads in (1, 3):
        with pytest.raises(ValueError, match=r"^chunk (2|1): "):
            _dolvi.svd_pass(path, "m", mode, dense, col_remap, n_selected, layout=layout, n_threads=n_threads)


@pytest.mark.parametrize("mode", ["xb", "xty"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_excluded_chunks_are_never_read(broken, mode, layout):
    path, matrix = broken
    col_remap, n_selected, row_map, n_out_rows = selection("rows" if layout == "csr" else "cols")
    dense = dense_for(mode, n_selected, n_out_rows)
    got = _dolvi.svd_pass(path, "m", mode, dense, col_remap, n_selected, row_map=row_map, n_out_rows=n_out_rows,
                          layout=layout, n_threads=2)
    np.testing.assert_allclose(got, oracle(matrix, mode, dense, col_remap, row_map, n_out_rows), rtol=1e-12)


@pytest.mark.parametrize(
    "mode, n_selected, n_out_rows, k, shape",
    [("xb", 0, None, 3, (61, 3)), ("xb", 47, 0, 3, (0, 3)), ("xty", 47, None, 0, (47, 0)), ("xty", 0, None, 2, (0, 2))],
)
def test_zero_size_results_read_nothing(broken, mode, n_selected, n_out_rows, k, shape):
    path, _ = broken
    col_remap = np.arange(N_COLS, dtype=np.int32)
    rows = n_selected if mode == "xb" else (N_ROWS if n_out_rows is None else n_out_rows)
    got = _dolvi.svd_pass(path, "m", mode, np.zeros((rows, k)), col_remap, n_selected, n_out_rows=n_out_rows)
    assert got.shape == shape and not got.any()


# --- the chunk source ------------------------------------------------------

def test_fetch_names_each_batch_and_the_next(stores):
    path, _ = stores["float32"]
    col_remap, n_selected, _, _ = selection("none")
    n_chunks = -(-N_ROWS // CHUNK)
    for mode, expected_batches in (("xty", [[i] for i in range(n_chunks)]), ("xb", [[i] for i in range(n_chunks)])):
        source = StoreSource(path)
        dense = dense_for(mode, n_selected, None)
        _dolvi.svd_pass_source(source, mode, dense, col_remap, n_selected, layout="csr", n_threads=1, batch_bytes=16)
        nexts = [*expected_batches[1:], None]
        assert source.calls == [("csr", b, n) for b, n in zip(expected_batches, nexts)]
    source = StoreSource(path)
    _dolvi.svd_pass_source(source, "xty", dense_for("xty", n_selected, None), col_remap, n_selected,
                           layout="csr", n_threads=4)
    assert source.calls == [("csr", list(range(n_chunks)), None)]


class Faulty(StoreSource):
    def __init__(self, path, **replace):
        super().__init__(path)
        for name, value in replace.items():
            setattr(self, name, value)


@pytest.mark.parametrize(
    "replace, error, message",
    [
        (dict(meta=lambda: [1, 2, "float32", True, True]), TypeError, None),
        (dict(meta=lambda: (1, 2, "float32", True)), ValueError, "expected tuple of length 5, but got tuple of length 4"),
        (dict(meta=lambda: (1, 2, 3, True, True)), TypeError, None),
        (dict(chunks=lambda layout: (np.zeros(2, np.int64),) * 3), ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        (dict(chunks=lambda layout: (np.zeros(2, np.int32),) * 4), TypeError, None),
        (dict(chunks=lambda layout: (np.zeros(4, np.int64)[::2],) * 4), TypeError,
         "The given array is not contiguous or is misaligned."),
        (dict(fetch=lambda layout, idx, next_idx: "abc"), TypeError, None),
        (dict(fetch=lambda layout, idx, next_idx: [(b"", b"", b"", "zstd")] * (len(idx) - 1)), ValueError,
         "chunk source returned 8 chunks for 9 asked"),
        (dict(fetch=lambda layout, idx, next_idx: [(b"", "x", b"", "zstd")] * len(idx)), TypeError, None),
        (dict(fetch=lambda layout, idx, next_idx: [(b"", b"", b"")] * len(idx)), ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        (dict(fetch=lambda layout, idx, next_idx: {}[0]), KeyError, None),
    ],
)
def test_protocol_errors(stores, replace, error, message):
    path, _ = stores["float32"]
    col_remap, n_selected, _, _ = selection("none")
    source = Faulty(path, **replace)
    with pytest.raises(error) as raised:
        _dolvi.svd_pass_source(source, "xb", np.zeros((n_selected, 2)), col_remap, n_selected, layout="csr",
                               n_threads=2)
    if message is not None:
        assert str(raised.value) == message


def test_source_without_chunks_or_name(stores):
    path, _ = stores["float32"]
    col_remap, n_selected, _, _ = selection("none")
    empty = (np.zeros(0, np.int64),) * 4
    source = Faulty(path, chunks=lambda layout: empty)
    del source.matrix_name
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_pass_source(source, "xb", np.zeros((n_selected, 2)), col_remap, n_selected, layout="csr")
    assert str(raised.value) == "matrix  has no row chunks"
    source.matrix_name = "cells"
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_pass_source(source, "xb", np.zeros((n_selected, 2)), col_remap, n_selected, layout="csc")
    assert str(raised.value) == "matrix cells has no column chunks"


def test_source_failing_chunk_raises_its_text(stores):
    path, _ = stores["float32"]
    col_remap, n_selected, _, _ = selection("none")
    source = Faulty(path)
    source.meta = lambda: (N_ROWS, N_COLS, "complex", True, True)
    with pytest.raises(ValueError, match="complex"):
        _dolvi.svd_pass_source(source, "xb", np.zeros((n_selected, 2)), col_remap, n_selected, layout="csr")


# --- profile ---------------------------------------------------------------

PROFILE_LINE = re.compile(
    r"svd_pass (xb|xty) (owned|owner-computes)(, chunks handed over)?: wall \d+\.\ds on 2 threads; "
    r"thread-seconds read\+decompress \d+\.\d \(of which sqlite fetch \d+\.\d\), bucket \d+\.\d, "
    r"multiply \d+\.\d; per entry per thread \d+ ns"
)


@pytest.mark.parametrize("value", [None, "", "1"])
def test_profile_line(stores, value):
    path, _ = stores["float32"]
    program = textwrap.dedent(
        f"""
        import sys
        import numpy as np
        import _dolvi
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_svd_pass import StoreSource
        col = np.arange({N_COLS}, dtype=np.int32)
        _dolvi.svd_pass({path!r}, "m", "xb", np.ones(({N_COLS}, 2)), col, {N_COLS}, layout="csr", n_threads=2)
        _dolvi.svd_pass_source(StoreSource({path!r}), "xty", np.ones(({N_ROWS}, 2)), col, {N_COLS},
                               layout="csr", n_threads=2)
        _dolvi.svd_pass({path!r}, "m", "xb", np.ones((0, 2)), col, 0, n_threads=2)  # zero size: no line
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "DOLVI_SVD_PROFILE"}
    if value is not None:
        env["DOLVI_SVD_PROFILE"] = value
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, check=True)
    lines = done.stderr.splitlines()
    if value is None:
        assert lines == []
        return
    assert len(lines) == 2, lines
    assert all(PROFILE_LINE.fullmatch(line) for line in lines), lines
    assert lines[0].startswith("svd_pass xb owned: ")
    assert lines[1].startswith("svd_pass xty owner-computes, chunks handed over: ")


def test_profile_line_when_every_line_is_excluded(stores):
    path, _ = stores["float32"]
    program = textwrap.dedent(
        f"""
        import numpy as np
        import _dolvi
        col = np.arange({N_COLS}, dtype=np.int32)
        rows = np.full({N_ROWS}, -1, dtype=np.int32)
        out = _dolvi.svd_pass({path!r}, "m", "xb", np.ones(({N_COLS}, 2)), col, {N_COLS}, row_map=rows,
                              n_out_rows=3, layout="csr", n_threads=2)
        assert out.shape == (3, 2) and not out.any()
        """
    )
    env = dict(os.environ, DOLVI_SVD_PROFILE="")
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, check=True)
    (line,) = done.stderr.splitlines()
    assert PROFILE_LINE.fullmatch(line), line
