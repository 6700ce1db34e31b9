"""Compute kernels of the dolvi single-cell package.

Arrays are taken as they are: each array parameter accepts exactly one dtype
(nothing is converted), read-only arrays included; arrays read as flat buffers
must be contiguous unless empty. Integer parameters take ints or anything with
__index__ (NumPy integers too); bool parameters take True, False or a NumPy
bool, never 0 or 1.
"""

from collections.abc import Sequence
from typing import Any, Literal, Protocol, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import NDArray

_Int: TypeAlias = SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Bool: TypeAlias = bool | np.bool_
# Copied item by item: any sequence (a NumPy array included), never a str.
_Floats: TypeAlias = Sequence[_Float] | NDArray[np.floating[Any]] | NDArray[np.integer[Any]]
_Ints: TypeAlias = Sequence[_Int] | NDArray[np.integer[Any]]
_ByteCodes: TypeAlias = bytes | bytearray | Sequence[_Int] | NDArray[np.integer[Any]]

_F64: TypeAlias = NDArray[np.float64]
_F32: TypeAlias = NDArray[np.float32]
_I32: TypeAlias = NDArray[np.int32]
_I64: TypeAlias = NDArray[np.int64]

_Layout: TypeAlias = Literal["csr", "csc"]
_Blobs: TypeAlias = tuple[bytes, bytes, bytes, str]

class _ChunkSource(Protocol):
    """What svd_pass_source asks of its source. An attribute `matrix_name`
    (a str), if present, names the matrix in messages."""

    def meta(self) -> tuple[_Int, _Int, str, _Bool, _Bool]: ...
    def chunks(self, layout: _Layout, /) -> tuple[_I64, _I64, _I64, _I64]: ...
    def fetch(self, layout: _Layout, idx: list[int], next_idx: list[int] | None, /) -> Sequence[_Blobs]: ...

def fused_matmul_reduce(
    a_data: _F64,
    a_indices: _I32,
    a_indptr: _I32,
    n_rows: _Int,
    _n_cols: _Int,
    b_data: _F64,
    b_indices: _I32,
    b_indptr: _I32,
    b_n_cols: _Int,
    query_scores: _F64,
    n_sets: _Int,
    n_ctrl_set: _Int,
    chunk_size: _Int,
    n_threads: _Int,
    compute_pvalues: _Bool,
) -> tuple[_F64, _F64 | None]:
    """A (n_rows cells x genes, CSR) times B (genes x n_sets * n_ctrl_set, CSR),
    reduced at once to the mean control score of every cell and set and, with
    compute_pvalues, empirical p-values against query_scores (n_rows x n_sets,
    row-major). Returns (means, pvalues or None), flat float64 arrays."""

def fused_matmul_reduce_f32(
    a_data: _F32,
    a_indices: _I32,
    a_indptr: _I32,
    n_rows: _Int,
    _n_cols: _Int,
    b_data: _F32,
    b_indices: _I32,
    b_indptr: _I32,
    b_n_cols: _Int,
    query_scores: _F64,
    n_sets: _Int,
    n_ctrl_set: _Int,
    chunk_size: _Int,
    n_threads: _Int,
    compute_pvalues: _Bool,
) -> tuple[_F64, _F64 | None]:
    """fused_matmul_reduce with float32 values of A and B (sums in float64)."""

def score_complete(
    a_data: _F64,
    a_indices: _I32,
    a_indptr: _I32,
    n_rows: _Int,
    n_cols: _Int,
    knn_idx: _I64,
    knn_k: _Int,
    gene_sets_flat: _I32,
    gene_sets_offsets: _I32,
    weights_flat: _F64,
    weights_offsets: _I32,
    n_ctrl_set: _Int,
    random_seed: _Int,
    chunk_size: _Int,
    n_threads: _Int,
    compute_pvalues: _Bool,
) -> tuple[_F64, _F64, _F64, _F64 | None]:
    """Weighted gene-set scores of every cell against n_ctrl_set control sets
    drawn from each gene's knn_k expression neighbours. Returns (scores, raw,
    factors, pvalues or None): flat row-major n_rows x n_sets arrays, factors
    one per set."""

def scan_motifs_fwd(
    pssms: _Floats,
    widths: _Ints,
    thresholds: _Floats,
    seq_codes: _ByteCodes,
    seq_offsets: _Ints,
    n_threads: _Int = 0,
) -> tuple[_F32, _I32]:
    """Best window score (float32, NaN when the sequence is shorter) and hit
    count (int32) of every PSSM (5 rows A, C, G, T, N by its width, row-major,
    concatenated) over every sequence (codes 0..4, concatenated, n_seq + 1
    offsets); both arrays (n_pssm, n_seq). Stops on Ctrl-C."""

def svd_pass(
    talmer_path: str,
    matrix_name: str,
    mode: str,
    dense: _F64,
    col_remap: _I32,
    n_selected: _Int,
    row_map: _I32 | None = None,
    n_out_rows: _Int | None = None,
    cell_depth: _F64 | None = None,
    idf: _F32 | None = None,
    scale: _Float = 1e4,
    n_threads: _Int = 0,
    block_rows: _Int = 0,
    batch_bytes: _Int = 0,
    layout: str = "auto",
    snapshot: _Bool = False,
) -> _F64:
    """One streaming pass over a stored matrix X: X[:, sel] @ dense ("xb",
    result n_out_rows x k) or X[:, sel].T @ dense ("xty", result n_selected x
    k), X optionally TF-IDF-weighted (cell_depth and idf). The same bits
    whatever n_threads, block_rows and batch_bytes."""

def svd_layout(talmer_path: str, matrix_name: str, snapshot: _Bool = True) -> tuple[str, bool, bool, int, int]:
    """(layout, has_row_chunks, has_column_chunks, n_rows, n_cols): the layout
    a pass would read and what the store holds. snapshot opens it immutably."""

def svd_pass_source(
    source: _ChunkSource,
    mode: str,
    dense: _F64,
    col_remap: _I32,
    n_selected: _Int,
    row_map: _I32 | None = None,
    n_out_rows: _Int | None = None,
    cell_depth: _F64 | None = None,
    idf: _F32 | None = None,
    scale: _Float = 1e4,
    n_threads: _Int = 0,
    block_rows: _Int = 0,
    batch_bytes: _Int = 0,
    layout: str = "auto",
) -> _F64:
    """svd_pass over chunk blobs a Python object hands over (meta, chunks,
    fetch); the same result to the bit as svd_pass over the same blobs."""

def svd_layout_rule(
    n_rows: _Int,
    n_cols: _Int,
    has_row_chunks: _Bool,
    has_column_chunks: _Bool,
    want: str = "auto",
) -> str:
    """The layout ("csr" or "csc") a pass takes for a matrix of this shape
    with these chunks on disk, without opening a store."""

def leiden_csr(
    indptr: _I64,
    indices: _I32,
    data: _F32 | _F64,
    n_nodes: _Int,
    resolution: _Float = 1.0,
    n_iterations: _Int = 2,
    initial: _I64 | None = None,
    max_levels: _Int = 1000,
    reorder: _Bool = True,
    seed: _Int | None = ...,
    theta: _Float = 0.01,
    n_threads: _Int = 0,
) -> tuple[_I64, float]:
    """Leiden clustering (modularity) of a symmetric weighted CSR graph.
    Returns (labels, modularity): int64 labels, the largest community 0.
    seed defaults to 0; None refines without random choices. One graph and
    seed give one partition whatever n_threads and reorder. Stops on Ctrl-C."""

def chrom_sizes(genome: str) -> list[tuple[str, int]]:
    """(name, size) of the primary chromosomes of a built-in assembly or a
    chrom.sizes file, in canonical order."""

def known_genomes() -> list[str]:
    """Names of the built-in assemblies."""
