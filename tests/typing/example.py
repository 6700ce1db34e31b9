"""Calls every function of `_dolvi` as a user would; `mypy --strict` must pass
on it against the installed stub (tests/test_typing.py)."""

import numpy as np
from numpy.typing import NDArray

import _dolvi


class Source:
    matrix_name = "m"

    def meta(self) -> tuple[int, int, str, bool, bool]:
        return (2, 2, "float32", True, False)

    def chunks(self, layout: str) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]]:
        one = np.zeros(1, np.int64)
        return one, one, one + 2, one

    def fetch(self, layout: str, idx: list[int], next_idx: list[int] | None) -> list[tuple[bytes, bytes, bytes, str]]:
        return [(b"", b"", bytes(12), "none") for _ in idx]


def calls(path: str) -> float:
    i32 = np.zeros(3, np.int32)
    f64 = np.zeros(3)
    f32 = np.zeros(3, np.float32)
    means, pvalues = _dolvi.fused_matmul_reduce(f64, i32, i32, 2, 3, f64, i32, i32, 1, f64, 1, 1, 0, 0, True)
    means32, _ = _dolvi.fused_matmul_reduce_f32(f32, i32, i32, np.int64(2), 3, f32, i32, i32, 1, f64, 1, 1, 0, 0, np.bool_(False))
    scores, raw, factors, p = _dolvi.score_complete(
        f64, i32, i32, 2, 3, np.zeros(6, np.int64), 2, i32, i32, f64, i32, 10, 0, 1000, 0, False)
    best, hits = _dolvi.scan_motifs_fwd([0.5] * 10, [2], [1.0], b"\x00\x01\x02", np.array([0, 3]), n_threads=2)
    dense = np.ones((2, 4))
    xb = _dolvi.svd_pass(path, "m", "xb", dense, i32, 2, row_map=None, scale=1e4, layout="auto", snapshot=True)
    layout, has_rows, has_columns, n_rows, n_cols = _dolvi.svd_layout(path, "m")
    xty = _dolvi.svd_pass_source(Source(), "xty", dense, i32, 2, cell_depth=f64, idf=f32, n_threads=1)
    rule: str = _dolvi.svd_layout_rule(n_rows, n_cols, has_rows, has_columns, want=layout)
    labels, modularity = _dolvi.leiden_csr(
        np.zeros(3, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32), 2, resolution=0.5, seed=None)
    sizes: list[tuple[str, int]] = _dolvi.chrom_sizes("hg38")
    genomes: list[str] = _dolvi.known_genomes()
    total = float(means.sum() + means32.sum() + scores.sum() + raw.sum() + factors.sum() + best.sum())
    total += float(hits.sum() + xb.sum() + xty.sum() + labels.sum()) + modularity + len(rule + genomes[0])
    if pvalues is not None and p is not None:
        total += float(pvalues.sum() + p.sum())
    return total + sizes[0][1]
