"""The demo's fast store generator: the stores it writes read back, through
svd_pass, as the matrix it generated, and equal the reference writer's."""

import os
import sqlite3
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import _dolvi
import store_writer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import scatac_store  # noqa: E402

# 230 cells in chunks of 50: the last chunk is short.
DESIGN = scatac_store.Design(n_cells=230, n_regions=70, n_types=3, mean_open=20, chunk_rows=50, seed=5)


def generated_matrix(design):
    pieces = [design.chunk(i) for i in range(design.n_chunks)]
    for i, piece in enumerate(pieces):
        assert (piece.row_start, piece.row_end) == (i * design.chunk_rows,
                                                    min((i + 1) * design.chunk_rows, design.n_cells))
    return sp.vstack([sp.csr_matrix((p.data, p.indices, p.indptr), shape=(p.row_end - p.row_start, design.n_regions))
                      for p in pieces]).tocsr()


def chunk_rows(path):
    with sqlite3.connect(path) as connection:
        return connection.execute("SELECT * FROM matrix_chunks ORDER BY chunk_idx").fetchall()


def test_generated_rows_are_sorted_binary_and_typed():
    x = generated_matrix(DESIGN)
    assert x.dtype == np.uint8 and (x.data == 1).all()
    assert x.has_sorted_indices and x.has_canonical_format  # ascending, no repeats within a row
    assert np.diff(x.indptr).min() > 0

    # Cells open a larger share of their own type's regions than of another type's.
    design = scatac_store.Design(n_cells=300, n_regions=2000, n_types=4, mean_open=200, chunk_rows=100, seed=6)
    x = generated_matrix(design).astype(np.float64)
    specific = design.specific.astype(np.float64)
    share = (x @ specific.T) / specific.sum(axis=1)  # cells x types
    own = share[np.arange(design.n_cells), design.cell_type]
    other = share[np.arange(design.n_cells), (design.cell_type + 1) % design.n_types]
    assert (own > other).mean() > 0.98


@pytest.mark.parametrize("codec", ["zstd", "lz4"])
def test_passes_over_the_store_equal_scipy_products(tmp_path, codec):
    path = str(tmp_path / "cells.talmer")
    DESIGN.write(path, codec=codec)
    x = generated_matrix(DESIGN).astype(np.float64)
    assert _dolvi.svd_layout(path, "X") == ("csr", True, False, DESIGN.n_cells, DESIGN.n_regions)

    rng = np.random.default_rng(0)
    b = rng.standard_normal((DESIGN.n_regions, 3))
    y = rng.standard_normal((DESIGN.n_cells, 3))
    every = np.arange(DESIGN.n_regions, dtype=np.int32)
    xb = _dolvi.svd_pass(path, "X", "xb", b, every, DESIGN.n_regions)
    xty = _dolvi.svd_pass(path, "X", "xty", y, every, DESIGN.n_regions)
    np.testing.assert_allclose(xb, x @ b, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(xty, x.T @ y, rtol=1e-13, atol=1e-13)


def test_same_bits_as_the_reference_writer(tmp_path):
    fast, reference = str(tmp_path / "fast.talmer"), str(tmp_path / "reference.talmer")
    DESIGN.write(fast)
    x = generated_matrix(DESIGN)
    store_writer.write_store(reference, {"X": x}, layouts=("csr",), chunk_size=DESIGN.chunk_rows, form="zstd")

    depth = np.asarray(x.sum(axis=1), dtype=np.float64).ravel()
    idf = np.log1p(DESIGN.n_cells / (1.0 + np.asarray(x.sum(axis=0)).ravel())).astype(np.float32)
    col_remap = np.where(np.arange(DESIGN.n_regions) % 4 == 0, -1, np.arange(DESIGN.n_regions)).astype(np.int32)
    col_remap[col_remap >= 0] = np.arange((col_remap >= 0).sum())
    n_selected = int((col_remap >= 0).sum())
    rng = np.random.default_rng(1)
    for mode, dense in (("xb", rng.standard_normal((n_selected, 4))), ("xty", rng.standard_normal((DESIGN.n_cells, 4)))):
        ours, theirs = (_dolvi.svd_pass(p, "X", mode, dense, col_remap, n_selected, cell_depth=depth, idf=idf)
                        for p in (fast, reference))
        assert ours.tobytes() == theirs.tobytes(), mode


def test_chunks_do_not_depend_on_the_writer_threads(tmp_path):
    written = []
    for n_workers in (1, 3):
        path = str(tmp_path / f"w{n_workers}.talmer")
        DESIGN.write(path, n_workers=n_workers)
        written.append(chunk_rows(path))
    assert written[0] == written[1]
    assert not os.path.exists(str(tmp_path / "w1.talmer.partial"))
