"""leiden_csr on its Python surface: refusals, output contract, determinism,
iterations, profile lines, Ctrl-C and concurrent changes to the input."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

import _dolvi
from leiden_graphs import csr_from_edges, planted

ASYMMETRIC = ("the graph is not symmetric: the weights between nodes {} and {} differ in the "
              "two directions. Leiden clusters an undirected graph; pass the connectivities, "
              "or A + A.T")
NOT_FLAT = "The given array is not contiguous or is misaligned."
BAD_INITIAL = "initial must hold one non-negative label per node"
BAD_THETA = "theta must be positive and resolution not negative"
BAD_INDPTR = "indptr is not a valid CSR index"


def two_triangles(dtype=np.float64):
    """Triangles 0-1-2 and 3-4-5 joined by the edge 2-3."""
    edges = [(0, 1, 1), (0, 2, 1), (1, 2, 1), (3, 4, 1), (3, 5, 1), (4, 5, 1), (2, 3, 0.5)]
    return csr_from_edges(6, edges, dtype)


def call(indptr, indices, data, n_nodes, **kw):
    return _dolvi.leiden_csr(indptr, indices, data, n_nodes, **kw)


def gapped(array):
    """The same values, not contiguous."""
    doubled = np.repeat(array, 2)
    return doubled[::2]


def i64(*values):
    return np.array(values, dtype=np.int64)


def i32(*values):
    return np.array(values, dtype=np.int32)


def f64(*values):
    return np.array(values, dtype=np.float64)


OK = (i64(0, 1, 2), i32(1, 0), f64(1.0, 1.0), 2)

REFUSALS = [
    # (arguments, keywords, exception, message)
    pytest.param((i64(0, 1, 2).astype(np.int32), *OK[1:]), {}, TypeError, None, id="indptr-int32"),
    pytest.param((OK[0], i32(1, 0).astype(np.int64), *OK[2:]), {}, TypeError, None, id="indices-int64"),
    pytest.param((gapped(OK[0]), *OK[1:]), {}, TypeError, NOT_FLAT, id="indptr-gapped"),
    pytest.param((OK[0], gapped(OK[1]), *OK[2:]), {}, TypeError, NOT_FLAT, id="indices-gapped"),
    pytest.param((*OK[:2], gapped(OK[2]), 2), {}, TypeError, NOT_FLAT, id="data-gapped"),
    pytest.param((*OK[:2], gapped(OK[2].astype(np.float32)), 2), {}, TypeError, NOT_FLAT,
                 id="data32-gapped"),
    pytest.param(OK, {"initial": gapped(i64(0, 1))}, TypeError, NOT_FLAT, id="initial-gapped"),
    pytest.param(OK, {"initial": i64(0)}, ValueError, BAD_INITIAL, id="initial-short"),
    pytest.param(OK, {"initial": i64(0, -1)}, ValueError, BAD_INITIAL, id="initial-negative"),
    pytest.param(OK, {"theta": 0.0}, ValueError, BAD_THETA, id="theta-0"),
    pytest.param(OK, {"theta": float("nan")}, ValueError, BAD_THETA, id="theta-nan"),
    pytest.param(OK, {"resolution": -1.0}, ValueError, BAD_THETA, id="resolution-negative"),
    pytest.param(OK, {"resolution": float("nan")}, ValueError, BAD_THETA, id="resolution-nan"),
    pytest.param((i64(0, 1), *OK[1:]), {}, ValueError, "indptr has 2 entries for 2 nodes",
                 id="indptr-length"),
    pytest.param((*OK[:2], f64(1.0), 2), {}, ValueError, "indices and data differ in length",
                 id="lengths"),
    pytest.param((i64(0, 2, 1), *OK[1:]), {}, ValueError, BAD_INDPTR, id="indptr-descending"),
    pytest.param((i64(1, 1, 2), *OK[1:]), {}, ValueError, BAD_INDPTR, id="indptr-first"),
    pytest.param((i64(0, 1, 3), *OK[1:]), {}, ValueError, BAD_INDPTR, id="indptr-past-end"),
    pytest.param((OK[0], i32(1, 2), *OK[2:]), {}, ValueError, "column index 2 out of range",
                 id="column-high"),
    pytest.param((OK[0], i32(-3, 0), *OK[2:]), {}, ValueError, "column index -3 out of range",
                 id="column-negative"),
    pytest.param((*OK[:2], f64(1.0, -1.0), 2), {}, ValueError,
                 "edge weight -1 is negative or not finite", id="weight-negative"),
    pytest.param((*OK[:2], f64(np.inf, 1.0), 2), {}, ValueError,
                 "edge weight inf is negative or not finite", id="weight-inf"),
    pytest.param((*OK[:2], f64(1.0, -np.inf), 2), {}, ValueError,
                 "edge weight -inf is negative or not finite", id="weight-minus-inf"),
    pytest.param((*OK[:2], np.array([-0.1, 1], np.float32), 2), {}, ValueError,
                 "edge weight -0.10000000149011612 is negative or not finite", id="weight-float32"),
    pytest.param((*OK[:2], f64(-3.0000000000000004e-07, 1.0), 2), {}, ValueError,
                 "edge weight -0.00000030000000000000004 is negative or not finite",
                 id="weight-no-exponent"),
    pytest.param((*OK[:2], f64(-1.5e22, 1.0), 2), {}, ValueError,
                 "edge weight -15000000000000000000000 is negative or not finite",
                 id="weight-large"),
    pytest.param((*OK[:2], f64(1.0, 1.00002), 2), {}, ValueError, ASYMMETRIC.format(1, 0),
                 id="asymmetric-reordered"),
    pytest.param((*OK[:2], f64(1.0, 1.00002), 2), {"reorder": False}, ValueError,
                 ASYMMETRIC.format(0, 1), id="asymmetric-identity"),
    # The order of the checks: the earlier one is reported.
    pytest.param((i64(0, 2, 1), *OK[1:]), {"initial": i64(0)}, ValueError, BAD_INITIAL,
                 id="initial-before-indptr"),
    pytest.param((i64(0, 1), *OK[1:]), {"theta": -1.0}, ValueError, BAD_THETA,
                 id="theta-before-lengths"),
    pytest.param((gapped(OK[0]), *OK[1:3], 2), {"initial": i64(0)}, TypeError, NOT_FLAT,
                 id="flat-before-initial"),
    pytest.param((i64(0, 1), OK[1], f64(1.0), 2), {}, ValueError,
                 "indptr has 2 entries for 2 nodes", id="indptr-length-before-data-length"),
    pytest.param((i64(0, 2, 1), i32(5, 0), f64(-1.0, 1.0), 2), {}, ValueError, BAD_INDPTR,
                 id="indptr-before-columns"),
    pytest.param((OK[0], i32(1, 9), f64(-1.0, 1.0), 2), {}, ValueError,
                 "column index 9 out of range", id="columns-before-weights"),
]


@pytest.mark.parametrize("args, kw, error, message", REFUSALS)
def test_refusals(args, kw, error, message, note_of):
    with pytest.raises(error) as raised:
        call(*args, **kw)
    if message is not None:
        assert str(raised.value) == message
        assert note_of(raised.value) is None


@pytest.mark.parametrize("name", ["indptr", "indices", "initial"])
def test_wrong_dtype_names_the_parameter(name, note_of):
    args = {"indptr": i64(0, 1, 2), "indices": i32(1, 0), "data": f64(1, 1), "n_nodes": 2,
            "initial": i64(0, 1)}
    args[name] = args[name].astype(np.float64)
    with pytest.raises(TypeError) as raised:
        _dolvi.leiden_csr(**args)
    assert note_of(raised.value) == f"while processing '{name}'"


@pytest.mark.parametrize("data", [np.array([1, 1], np.int64), [1.0, 1.0], np.ones((1, 2))])
def test_data_of_the_wrong_kind(data, note_of):
    with pytest.raises(TypeError, match="is not an instance of") as raised:
        call(OK[0], OK[1], data, 2)
    assert note_of(raised.value) is None


def test_first_bad_weight_in_storage_order_whatever_threads():
    indptr, indices, data, n = planted(40000, 100, 10, 0.9, 1)[0]
    data = data.copy()
    data[len(data) // 2 + 5] = np.nan
    data[len(data) // 2 + 3] = -2.0
    data[-1] = -5.0
    for threads in (1, 2, 16):
        with pytest.raises(ValueError, match=r"^edge weight -2 is negative or not finite$"):
            call(indptr, indices, data, n, n_threads=threads)


def test_symmetry_tolerance_is_inclusive():
    labels, q = call(*OK[:2], f64(1.0, 1.00001), 2)
    assert labels.tolist() == [0, 0]


def test_refused_large_index_past_rows():
    # Entries past the last row belong to no row but are still checked.
    with pytest.raises(ValueError, match="column index 7 out of range"):
        call(i64(0, 1, 1), i32(1, 0, 7), f64(1, 1, 1), 2)
    with pytest.raises(ValueError, match="edge weight -1 is"):
        call(i64(0, 1, 1), i32(1, 0, 0), f64(1, 1, -1), 2)


def test_entries_past_the_last_row_set_the_scale():
    # A large weight past the rows makes the others round to 0 units: nobody joins.
    labels, q = call(i64(0, 1, 2), i32(1, 0, 0), f64(1e-12, 1e-12, 1.0), 2)
    assert labels.tolist() == [0, 1] and q == 0.0


def test_empty_graph():
    labels, q = call(i64(0), i32(), f64(), 0)
    assert labels.dtype == np.int64 and labels.shape == (0,) and q == 0.0
    with pytest.raises(ValueError, match="column index 0 out of range"):
        call(i64(0), i32(0), f64(1.0), 0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_no_positive_weight_leaves_everyone_alone(dtype):
    indptr, indices, data, n = two_triangles(dtype)
    data = np.where(np.arange(data.size) % 2 == 0, -0.0, 0.0).astype(dtype)
    labels, q = call(indptr, indices, data, n, initial=np.zeros(n, np.int64))
    assert labels.tolist() == list(range(n)) and q == 0.0


def test_two_triangles():
    labels, q = call(*two_triangles())
    assert labels.dtype == np.int64
    assert labels.tolist() == [0, 0, 0, 1, 1, 1]  # equal sizes: node 0's community first
    # Q from the definition: each triangle has inside 6, total 6.5, 2m = 13.
    assert q == pytest.approx(2 * (6 - 6.5 ** 2 / 13) / 13, rel=1e-6)


def test_read_only_arrays_and_float32():
    indptr, indices, data, n = two_triangles(np.float32)
    for a in (indptr, indices, data):
        a.flags.writeable = False
    labels, _ = call(indptr, indices, data, n)
    assert labels.tolist() == [0, 0, 0, 1, 1, 1]


def modularity(indptr, indices, data, labels, resolution=1.0):
    """Q from the float weights: (1/2m) sum_c (in_c - gamma tot_c^2 / 2m)."""
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    w = data[: indptr[-1]].astype(np.float64)
    two_m = w.sum()
    inside = w[labels[rows] == labels[indices[: indptr[-1]]]].sum()
    tot = np.bincount(labels[rows], weights=w)
    return (inside - resolution * (tot ** 2).sum() / two_m) / two_m


def assert_numbered_by_size(labels):
    sizes = np.bincount(labels)
    first = np.array([np.flatnonzero(labels == c)[0] for c in range(sizes.size)])
    keys = list(zip(-sizes, first))
    assert keys == sorted(keys)


@pytest.fixture(scope="module")
def big():
    """A planted-partition graph large enough for the parallel paths."""
    return planted(45000, 150, 16, 0.8, 7)[0]


def test_same_result_whatever_threads_and_order(big):
    first_labels, first_q = call(*big, n_threads=1)
    assert_numbered_by_size(first_labels)
    assert first_q == pytest.approx(modularity(*big[:3], first_labels), abs=1e-6)
    for threads in (2, 16):
        labels, q = call(*big, n_threads=threads)
        np.testing.assert_array_equal(labels, first_labels)
        assert np.float64(q).view(np.int64) == np.float64(first_q).view(np.int64)
    labels, q = call(*big, n_threads=2, reorder=False)
    np.testing.assert_array_equal(labels, first_labels)
    assert q == pytest.approx(first_q, abs=1e-12)


def test_seed_none_is_not_seed_zero_and_deterministic(big):
    greedy = call(*big, seed=None, n_threads=2)[0]
    np.testing.assert_array_equal(call(*big, seed=None, n_threads=1)[0], greedy)
    other = call(*big, seed=12345, n_threads=2)[0]
    assert_numbered_by_size(other)


def test_max_levels_zero_returns_the_start():
    indptr, indices, data, n = two_triangles()
    labels, q = call(indptr, indices, data, n, max_levels=0)
    assert labels.tolist() == list(range(n))
    assert q == pytest.approx(modularity(indptr, indices, data, labels), abs=1e-9)
    labels, q = call(indptr, indices, data, n, max_levels=0, initial=i64(9, 9, 1 << 40, 4, 4, 4))
    assert labels.tolist() == [1, 1, 2, 0, 0, 0]
    assert q == pytest.approx(modularity(indptr, indices, data, labels), abs=1e-9)


def test_initial_groups_nodes():
    # A path 0 - 1 - 2: node 2 alone in `initial` stays a valid partition.
    indptr, indices, data, n = csr_from_edges(3, [(0, 1, 1.0), (1, 2, 1.0)])
    labels, _ = call(indptr, indices, data, n, initial=i64(5, 5, 7), max_levels=0)
    assert labels.tolist() == [0, 0, 1]


def test_iterations(big):
    small = planted(3000, 60, 12, 0.6, 3)[0]
    once = call(*small, n_iterations=1)
    zero = call(*small, n_iterations=0)
    np.testing.assert_array_equal(once[0], zero[0])
    assert once[1] == zero[1]
    three = call(*small, n_iterations=3)
    until = call(*small, n_iterations=-1)
    for labels, q in (three, until):
        assert_numbered_by_size(labels)
        assert q == pytest.approx(modularity(*small[:3], labels), abs=1e-6)
    assert until[1] >= once[1] - 1e-3
    # Starting from a partition and iterating to a fixed point ends.
    again = call(*small, n_iterations=-1, initial=until[0])
    assert again[1] >= until[1] - 1e-3


def test_resolution_zero_joins_connected_parts():
    edges = [(0, 1, 1.0), (1, 2, 1.0), (3, 4, 2.0)]
    labels, q = call(*csr_from_edges(6, edges), resolution=0.0)
    assert labels.tolist() == [0, 0, 0, 1, 1, 2]


def test_self_loops_only():
    labels, q = call(*csr_from_edges(3, [(0, 0, 1.0), (1, 1, 2.0), (2, 2, 3.0)]))
    assert labels.tolist() == [0, 1, 2]
    assert q == pytest.approx((1 - 1 / 6 + 2 - 4 / 6 + 3 - 9 / 6) / 6)


PROFILE_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import _dolvi
    sys.path.insert(0, sys.argv[1])
    from leiden_graphs import planted
    which = sys.argv[2]
    if which == "graph":
        _dolvi.leiden_csr(*planted(2000, 50, 10, 0.8, 1)[0])
    elif which == "empty":
        _dolvi.leiden_csr(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0), 0)
    else:
        _dolvi.leiden_csr(np.array([0, 1, 2]), np.array([1, 0], np.int32), np.zeros(2), 2)
""")

ORDER_LINE = re.compile(r"^leiden order \[\d+\.\d\d GB\]: \d+\.\d\ds, integer copy \d+\.\d\ds, "
                        r"symmetry check \d+\.\d\ds, 1 threads$")
TOTAL_LINE = re.compile(r"^leiden total: move \d+\.\d\ds refine \d+\.\d\ds aggregate \d+\.\d\ds, "
                        r"\d+ rounds, \d+\.\d\ds in all$")


def profile_of(which, profile):
    env = dict(os.environ)
    env.pop("DOLVI_LEIDEN_PROFILE", None)
    if profile is not None:
        env["DOLVI_LEIDEN_PROFILE"] = profile
    here = os.path.dirname(__file__)
    done = subprocess.run([sys.executable, "-c", PROFILE_CHILD, here, which], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stderr.splitlines()


def test_profile_lines():
    lines = profile_of("graph", "")
    assert ORDER_LINE.match(lines[0]), lines
    assert TOTAL_LINE.match(lines[-1]), lines
    assert all(line.startswith("leiden level [") for line in lines[1:-1]), lines
    assert profile_of("graph", None) == []
    assert profile_of("empty", "1") == []
    assert profile_of("zeros", "1") == []


def test_profile_switch_read_before_the_lock_is_released():
    # Another thread rewrites the environment all through the clustering.
    indptr, indices, data, n = planted(120000, 200, 8, 0.8, 2)[0]
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            os.environ[f"DOLVI_CHURN_{i % 50}"] = "x" * (i % 300)
            i += 1

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        labels, _ = call(indptr, indices, data, n, n_threads=2)
    finally:
        stop.set()
        thread.join()
        for i in range(50):
            os.environ.pop(f"DOLVI_CHURN_{i}", None)
    assert labels.shape == (n,)


INTERRUPT_CHILD = textwrap.dedent("""
    import sys
    import _dolvi
    sys.path.insert(0, sys.argv[1])
    from leiden_graphs import planted
    graph = planted(60000, 100, 12, 0.7, 5)[0]
    print("ready", flush=True)
    try:
        _dolvi.leiden_csr(*graph, n_iterations=1 << 40, n_threads=2)
        print("finished")
    except KeyboardInterrupt:
        labels, q = _dolvi.leiden_csr(*planted(500, 50, 10, 0.8, 1)[0])
        print("interrupted", len(labels))
""")


def test_ctrl_c_during_a_long_clustering():
    here = os.path.dirname(__file__)
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPT_CHILD, here],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
        waited = time.monotonic() - sent
    finally:
        proc.kill()
    assert out.strip() == "interrupted 500"
    assert waited < 30


def test_concurrent_changes_never_crash():
    """Another thread scribbles over the arrays during calls: each call ends
    with a result or a refusal, never a crash or a read out of bounds."""
    indptr, indices, data, n = planted(40000, 100, 10, 0.8, 9)[0]
    stop = threading.Event()
    rng = np.random.default_rng(0)

    def scribble():
        while not stop.is_set():
            k = rng.integers(0, indices.size, 256)
            # Mostly values that pass the checks, now and then ones that do not.
            indices[k] = rng.integers(0, n, 256).astype(np.int32)
            data[k] = rng.uniform(0.5, 1.5, 256)
            if rng.random() < 0.05:
                indices[k[0]] = rng.choice([-5, n, n + 1000])
                data[k[1]] = rng.choice([-1.0, np.nan, 1e300])
            r = int(rng.integers(1, n))
            kept = indptr[r]
            indptr[r] = rng.integers(-3, indices.size + 3)  # briefly broken
            indptr[r] = kept

    thread = threading.Thread(target=scribble)
    thread.start()
    outcomes = []
    try:
        for _ in range(8):
            try:
                labels, q = call(indptr, indices, data, n, n_threads=2)
                assert labels.shape == (n,) and 0 <= labels.min() and labels.max() < n
                outcomes.append("result")
            except ValueError as refused:
                outcomes.append(str(refused).split(":")[0].split(" ")[0])
    finally:
        stop.set()
        thread.join()
    assert len(outcomes) == 8


CAPPED = ("leiden: a local move was stopped after 1000 rounds; the partition is valid, and may "
          "be improved by more iterations")


def test_round_cap_warns():
    # Along a path of geometrically growing weights every node keeps chasing
    # its heavier neighbour: local moving runs into its round cap.
    n = 3000
    graph = csr_from_edges(n, [(i, i + 1, 1.01 ** i) for i in range(n - 1)])
    with pytest.warns(RuntimeWarning) as caught:
        labels, q = call(*graph, n_iterations=1, max_levels=1)
    assert [str(w.message) for w in caught] == [CAPPED]
    assert_numbered_by_size(labels)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^" + re.escape(CAPPED) + "$"):
            call(*graph, n_iterations=1, max_levels=1)


RUNS_CHILD = textwrap.dedent("""
    import sys
    import _dolvi
    sys.path.insert(0, sys.argv[1])
    from leiden_graphs import planted
    _dolvi.leiden_csr(*planted(3000, 60, 12, 0.6, 3)[0], n_iterations=int(sys.argv[2]))
""")


@pytest.mark.parametrize("n_iterations, runs", [(0, [1]), (1, [1]), (3, [3]), (-1, range(2, 1001))])
def test_number_of_runs(n_iterations, runs):
    # Every run's first level starts on all 3000 nodes and prints one line.
    env = dict(os.environ, DOLVI_LEIDEN_PROFILE="")
    done = subprocess.run([sys.executable, "-c", RUNS_CHILD, os.path.dirname(__file__),
                           str(n_iterations)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    first_levels = [line for line in done.stderr.splitlines()
                    if re.match(r"^leiden level \[.*\]: 3000 nodes ->", line)]
    assert len(first_levels) in runs
