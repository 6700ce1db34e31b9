"""Smoke run: the installed module imports and every function answers one small
call correctly. Needs nothing but NumPy and pytest, so it also runs in the
small venvs of other Python and NumPy versions (`make test-smoke`)."""

import importlib.metadata
import inspect
import re
import sqlite3
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import _dolvi

# In the order the module adds them.
FUNCTIONS = [
    "fused_matmul_reduce",
    "fused_matmul_reduce_f32",
    "score_complete",
    "scan_motifs_fwd",
    "svd_pass",
    "svd_layout",
    "svd_pass_source",
    "svd_layout_rule",
    "leiden_csr",
    "chrom_sizes",
    "known_genomes",
]


def test_module_is_the_installed_wheel():
    module = Path(_dolvi.__file__).resolve()
    installed = Path(sysconfig.get_path("platlib")).resolve()
    assert module.is_relative_to(Path(sys.prefix).resolve()), (module, sys.prefix)
    assert module.parent == installed, (module, installed)
    assert module.name == "_dolvi.abi3.so"
    for typed in ("_dolvi.pyi", "py.typed", "_dolvi-stubs/__init__.pyi"):
        assert (installed / typed).is_file(), typed


def test_installed_from_one_abi3_wheel():
    distribution = importlib.metadata.distribution("dolvi-kernels")
    wheel = distribution.read_text("WHEEL")
    assert re.findall(r"^Tag: (.*)$", wheel, flags=re.M) == ["cp312-abi3-linux_x86_64"], wheel
    files = sorted(str(f) for f in distribution.files if not str(f).startswith("dolvi_kernels-"))
    assert files == ["_dolvi-stubs/__init__.pyi", "_dolvi.abi3.so", "_dolvi.pyi", "py.typed"]
    assert distribution.locate_file("_dolvi.abi3.so").resolve() == Path(_dolvi.__file__).resolve()


def test_functions_in_table_order():
    names = [name for name, value in vars(_dolvi).items() if callable(value)]
    assert names == FUNCTIONS
    assert str(inspect.signature(_dolvi.svd_layout)) == "(talmer_path, matrix_name, snapshot=True)"


def test_known_genomes_and_chrom_sizes(tmp_path):
    assert "hg38" in _dolvi.known_genomes()
    hg38 = _dolvi.chrom_sizes("hg38")
    assert hg38[0] == ("chr1", 248956422)
    path = tmp_path / "toy.chrom.sizes"
    path.write_text("chr2\t20\nchrM\t16\nchr1\t10\nchr1_random\t5\n")
    assert _dolvi.chrom_sizes(str(path)) == [("chr1", 10), ("chr2", 20)]


def test_error_path_message_and_note():
    with pytest.raises(ValueError) as error:
        _dolvi.svd_layout_rule(3, 4, True, False, want="CSR")
    assert str(error.value) == 'layout must be auto, csr or csc, got "CSR"'
    with pytest.raises(TypeError) as error:
        _dolvi.leiden_csr(np.zeros(2, np.int32), np.zeros(0, np.int32), np.zeros(0), 1)
    assert getattr(error.value, "__notes__", None) == ["while processing 'indptr'"]


def test_layout_rule():
    assert _dolvi.svd_layout_rule(100, 100, True, True) == "csc"
    assert _dolvi.svd_layout_rule(101, 100, True, True) == "csr"


def test_scan_motifs():
    # One matrix of width 2 scoring 1 per matching base of "AC".
    pssm = np.zeros((5, 2))
    pssm[0, 0] = pssm[1, 1] = 1.0
    codes = np.array([0, 1, 0, 1, 2, 0], np.uint8)  # ACACGA
    best, hits = _dolvi.scan_motifs_fwd(pssm.ravel(), [2], [2.0], codes, [0, 6, 6])
    assert best.dtype == np.float32 and hits.dtype == np.int32
    assert best[0, 0] == 2.0 and hits.tolist() == [[2, 0]]
    assert np.isnan(best[0, 1])


def test_leiden_two_cliques():
    # Two triangles joined by one edge.
    edges = [(0, 1), (0, 2), (1, 2), (3, 4), (3, 5), (4, 5), (2, 3)]
    dense = np.zeros((6, 6))
    for a, b in edges:
        dense[a, b] = dense[b, a] = 1.0
    rows, cols = np.nonzero(dense)
    indptr = np.searchsorted(rows, np.arange(7)).astype(np.int64)
    labels, modularity = _dolvi.leiden_csr(indptr, cols.astype(np.int32), dense[rows, cols], 6)
    assert labels.tolist() in ([0, 0, 0, 1, 1, 1], [1, 1, 1, 0, 0, 0])
    assert modularity == pytest.approx(5 / 14)


def _csr(dense, values):
    rows, cols = np.nonzero(dense)
    indptr = np.searchsorted(rows, np.arange(dense.shape[0] + 1)).astype(np.int32)
    return dense[rows, cols].astype(values), cols.astype(np.int32), indptr


@pytest.mark.parametrize("function, values", [("fused_matmul_reduce", np.float64), ("fused_matmul_reduce_f32", np.float32)])
def test_fused_matmul_reduce(function, values):
    a = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    b = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])  # one set, two controls
    query = np.array([2.0, 4.0])
    means, pvalues = getattr(_dolvi, function)(
        *_csr(a, values), 2, 3, *_csr(b, values), 2, query, 1, 2, 1, 1, True)
    product = a @ b
    assert means.tolist() == product.mean(axis=1).tolist()
    assert pvalues.tolist() == [((product[i] >= query[i]).sum() + 1) / 3 for i in range(2)]


def test_score_complete_shapes():
    a = np.arange(1.0, 13.0).reshape(3, 4)
    knn = np.array([[1, 2], [0, 2], [3, 1], [2, 0]], np.int64)
    scores, raw, factors, pvalues = _dolvi.score_complete(
        *_csr(a, np.float64), 3, 4, knn.ravel(), 2, np.array([0, 1], np.int32), np.array([0, 2], np.int32),
        np.array([1.0, 1.0]), np.array([0, 2], np.int32), 4, 7, 2, 1, True)
    assert raw.tolist() == (a[:, 0] + a[:, 1]).tolist()
    assert factors.tolist() == [2.0]
    assert scores.shape == pvalues.shape == (3,)
    assert np.all((pvalues > 0) & (pvalues <= 1))


MATRIX = np.array([[1, 0, 2, 0], [0, 0, 3, 1], [4, 5, 0, 0]], np.float32)


def _chunk(piece, start, end):
    rows, cols = np.nonzero(piece)
    indptr = np.searchsorted(rows, np.arange(piece.shape[0] + 1)).astype("<i4")
    data = piece[rows, cols].astype("<f4")
    return (start, end, len(data), data.tobytes(), cols.astype("<i4").tobytes(), indptr.tobytes(), "none")


@pytest.fixture
def store(tmp_path):
    """MATRIX as a store of uncompressed row chunks of two rows."""
    path = str(tmp_path / "smoke store.talmer")
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE matrix_meta (matrix_name TEXT, n_rows INTEGER, n_cols INTEGER, dtype TEXT,"
                   " n_chunks INTEGER, has_csc INTEGER)")
        db.execute("CREATE TABLE matrix_chunks (matrix_name TEXT, chunk_idx INTEGER, row_start INTEGER,"
                   " row_end INTEGER, n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB,"
                   " compression TEXT)")
        db.execute("INSERT INTO matrix_meta VALUES ('m', 3, 4, 'float32', 2, 0)")
        for idx, start in enumerate((0, 2)):
            end = min(start + 2, 3)
            db.execute("INSERT INTO matrix_chunks VALUES ('m', ?, ?, ?, ?, ?, ?, ?, ?)",
                       (idx, *_chunk(MATRIX[start:end], start, end)))
    db.close()
    return path


class Source:
    """Serves the store's blobs through the chunk-source protocol."""

    def __init__(self, path):
        self.db = sqlite3.connect(path)
        self.matrix_name = "m"

    def meta(self):
        return (3, 4, "float32", True, False)

    def chunks(self, layout):
        rows = self.db.execute("SELECT chunk_idx, row_start, row_end, n_nonzero FROM matrix_chunks"
                               " ORDER BY chunk_idx").fetchall()
        return tuple(np.ascontiguousarray(column) for column in np.array(rows, np.int64).T)

    def fetch(self, layout, idx, next_idx):
        query = "SELECT data_blob, indices_blob, indptr_blob, compression FROM matrix_chunks WHERE chunk_idx = ?"
        return [self.db.execute(query, (i,)).fetchone() for i in idx]


@pytest.mark.parametrize("mode", ["xb", "xty"])
def test_svd_pass_from_store_and_source(store, mode):
    assert _dolvi.svd_layout(store, "m") == ("csr", True, False, 3, 4)
    col_remap = np.array([0, -1, 1, 2], np.int32)  # column 1 left out
    selected = MATRIX[:, [0, 2, 3]].astype(np.float64)
    dense = np.arange(6.0).reshape(3, 2) + 0.5
    stored = _dolvi.svd_pass(store, "m", mode, dense, col_remap, 3, snapshot=True)
    served = _dolvi.svd_pass_source(Source(store), mode, dense, col_remap, 3)
    expected = selected @ dense if mode == "xb" else selected.T @ dense
    assert stored.tolist() == expected.tolist()  # small integers times halves: exact
    assert served.tobytes() == stored.tobytes()
