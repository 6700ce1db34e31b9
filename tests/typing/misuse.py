"""Calls the stub must refuse: mypy reports each line marked below."""

import numpy as np

import _dolvi

_dolvi.leiden_csr(np.zeros(3), np.zeros(0, np.int32), np.zeros(0), 2)  # E: float64 indptr
_dolvi.svd_layout_rule(3, 4, 1, True)  # E: int for a bool
_dolvi.chrom_sizes(b"hg38")  # E: bytes for a str
_dolvi.known_genomes("hg38")  # E: no arguments
_dolvi.scan_motifs_fwd([0.5], [1], [1.0], "ACGT", [0, 4])  # E: a str is not byte codes
labels: str = _dolvi.leiden_csr(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0), 0)[0]  # E: an array
