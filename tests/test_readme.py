"""The README's usage examples run as written, against the installed module."""

import re
import textwrap
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import _dolvi
import store_writer

README = Path(__file__).resolve().parents[1] / "README.md"


def reference_blocks():
    """The indented code blocks of the README's Reference section, in order."""
    text = README.read_text()
    section = text[text.index("## Reference\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"(?:\n\n)((?:    .*\n|\n)+)", section)
    return [textwrap.dedent(block) for block in blocks if block.strip()]


def test_reference_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x = store_writer.random_matrix(120, 300, density=0.05, seed=5)
    store_writer.write_store("cells.talmer", {"X": x}, layouts=("csr",), chunk_size=50)
    Path("my.chrom.sizes").write_text("chr2\t200\nchr1\t100\nchrM\t16569\nchr1_random\t10\n")
    blocks = reference_blocks()
    assert len(blocks) >= 7, blocks  # one per function family, at least
    namespace = {"np": np, "sp": sp, "_dolvi": _dolvi}
    for block in blocks:
        exec(compile(block, str(README), "exec"), namespace)
    # What the examples' comments claim.
    assert namespace["labels"].dtype == np.int64
    assert namespace["scores"].shape == namespace["pvalues"].shape == (500, 2)
    assert namespace["best"].dtype == np.float32 and namespace["hits"].dtype == np.int32
    assert namespace["XB"].shape == (120, 16) and namespace["XtY"].shape == (300, 16)
    assert np.allclose(namespace["depth"], np.asarray(x.sum(axis=1)).ravel())
    assert _dolvi.chrom_sizes("hg38")[:2] == [("chr1", 248956422), ("chr2", 242193529)]
    assert _dolvi.chrom_sizes("my.chrom.sizes") == [("chr1", 100), ("chr2", 200)]
    assert {"hg38", "mm10"} <= set(_dolvi.known_genomes())
