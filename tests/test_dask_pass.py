"""examples/dask_pass.py: a pass as Dask tasks over groups of chunks on a
2-worker cluster agrees with the single-process pass (to the bit where the
groups own their output rows, within rounding and repeatably elsewhere)."""

import re
import sqlite3
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import store_writer

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "dask_pass.py"

pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """Two matrices, one cut into row chunks and one into column chunks,
    with chunks of uneven fill so that groups differ in size."""
    path = tmp_path_factory.mktemp("dask") / "a store.talmer"
    rows = store_writer.random_matrix(300, 80, density=0.1, seed=3)
    rows = rows.multiply((np.arange(300) >= 40)[:, None]).tocsr()  # an empty first chunk
    rows.eliminate_zeros()
    columns = store_writer.random_matrix(60, 250, density=0.1, dtype="int32", seed=4)
    connection = sqlite3.connect(path)
    store_writer.create_tables(connection)
    with connection:
        store_writer.write_matrix(connection, "rows", rows, layouts=("csr",), chunk_size=23, form="zstd")
        store_writer.write_matrix(connection, "columns", columns, layouts=("csc",), chunk_size=17, form="lz4")
    connection.close()
    return str(path)


def test_example_agrees_with_the_single_process_pass(store):
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), store, "rows", "columns", "--workers", "2", "--groups", "5", "--k", "7"],
        capture_output=True, text=True, timeout=600, cwd=Path(store).parent,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    lines = re.findall(r"^(xb|xty): (\d+) x 7, .*identical to the bit: (\w+); repeatable: (\w+)", run.stdout, re.M)
    # Row chunks: X @ B is owned by the groups, X.T @ Y added up; column chunks the other way round.
    assert lines == [
        ("xb", "300", "True", "True"),
        ("xty", lines[1][1], lines[1][2], "True"),
        ("xb", "60", lines[2][2], "True"),
        ("xty", lines[3][1], "True", "True"),
    ], run.stdout
    assert "FAILED" not in run.stdout
