"""The benchmark report reads the profile lines the module writes: the
parsers must take every figure of the lines as they stand, and must keep
up with what the module really prints."""

import os
import subprocess
import sys
import textwrap

import pytest

import store_writer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import records  # noqa: E402

LEIDEN_LINES = (
    "leiden order [0.21 GB]: 0.35s, integer copy 0.12s, symmetry check 0.05s, 2 threads\n"
    "  move 200000 [0.25 GB]: before 0.010s, rounds 1.200s = propose 0.90 one-way 0.10 "
    "ahead 0.10 apply 0.05 next 0.05; per node: visited 3.10, proposed 0.50, moved 0.40\n"
    "leiden level [0.25 GB]: 200000 nodes -> 9000 communities, 9500 refined; "
    "move 1.21s (14 rounds) refine 0.30s aggregate 0.20s\n"
    "leiden total: move 1.50s refine 0.40s aggregate 0.25s, 30 rounds, 3.00s in all\n")


def test_leiden_phases_take_every_figure_and_leave_the_rest_as_other():
    found = records.leiden_phases(LEIDEN_LINES)
    assert found["threads"] == 2 and found["rounds"] == 30 and found["seconds"] == 3.0
    assert found["phases"] == pytest.approx({
        "order": 0.35, "integer copy": 0.12, "symmetry check": 0.05, "move": 1.5,
        "refine": 0.4, "aggregate": 0.25, "other": 0.33})
    assert list(found["phases"]) == ["order", "integer copy", "symmetry check", "move", "refine",
                                     "aggregate", "other"]


@pytest.mark.parametrize("line, name, wall, threads, phases, per", [
    ("svd_pass xb owned: wall 1.5s on 2 threads; thread-seconds read+decompress 1.2 (of which "
     "sqlite fetch 1.0), bucket 0.3, multiply 1.1; per entry per thread 35 ns",
     "xb owned", 1.5, 2, {"sqlite fetch": 1.0, "read+decompress (rest)": 0.2, "bucket": 0.3,
                          "multiply": 1.1, "idle": 0.4}, 35),
    ("svd_pass xty owner-computes, chunks handed over: wall 0.0s on 1 threads; thread-seconds "
     "read+decompress 0.0 (of which sqlite fetch 0.1), bucket 0.0, multiply 0.0; per entry per "
     "thread 0 ns",
     "xty owner-computes, chunks handed over", 0.0, 1,
     {"sqlite fetch": 0.1, "read+decompress (rest)": 0.0, "bucket": 0.0, "multiply": 0.0,
      "idle": 0.0}, 0),
])
def test_pass_phases_take_every_figure(line, name, wall, threads, phases, per):
    found = records.svd_pass_phases("unrelated line\n" + line + "\n")
    assert (found["name"], found["wall"], found["threads"], found["ns_per_entry"]) == (
        name, wall, threads, per)
    assert found["phases"] == pytest.approx(phases)


@pytest.mark.parametrize("parse", [records.leiden_phases, records.svd_pass_phases])
def test_parsers_say_none_without_their_lines(parse):
    assert parse("") is None
    assert parse("leiden order [0.21 GB]: 0.35s, integer copy 0.12s\n") is None


def test_parsers_read_what_the_module_prints(tmp_path):
    path = str(tmp_path / "m.talmer")
    store_writer.write_store(path, {"X": store_writer.random_matrix(300, 200)}, layouts=("csr",))
    program = textwrap.dedent(f"""
        import numpy as np, scipy.sparse as sp, _dolvi
        rng = np.random.default_rng(0)
        a = sp.random(2000, 2000, density=0.005, random_state=0, format="csr")
        m = sp.csr_matrix(a + a.T)
        m.sort_indices()
        _dolvi.leiden_csr(m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data, 2000)
        _dolvi.svd_pass({path!r}, "X", "xb", rng.standard_normal((200, 3)),
                        np.arange(200, dtype=np.int32), 200, n_threads=2)
        """)
    env = dict(os.environ, DOLVI_LEIDEN_PROFILE="", DOLVI_SVD_PROFILE="")
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True,
                          text=True, check=True)
    leiden = records.leiden_phases(done.stderr)
    assert leiden is not None and leiden["threads"] == 1, done.stderr  # small graphs: one thread
    found = records.svd_pass_phases(done.stderr)
    assert found is not None and found["name"] == "xb owned" and found["threads"] == 2, done.stderr
