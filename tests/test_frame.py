"""The module frame: module attributes, signatures, binding and conversion of
arguments, and released-lock execution, seen through the functions present."""

import inspect
import operator
import os
import signal
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

import _dolvi
from test_smoke import FUNCTIONS  # in the order the module adds them

FUSED_PARAMETERS = (
    "(a_data, a_indices, a_indptr, n_rows, _n_cols, b_data, b_indices, b_indptr, b_n_cols, "
    "query_scores, n_sets, n_ctrl_set, chunk_size, n_threads, compute_pvalues)"
)

SIGNATURES = {
    "fused_matmul_reduce": FUSED_PARAMETERS,
    "fused_matmul_reduce_f32": FUSED_PARAMETERS,
    "score_complete": (
        "(a_data, a_indices, a_indptr, n_rows, n_cols, knn_idx, knn_k, gene_sets_flat, "
        "gene_sets_offsets, weights_flat, weights_offsets, n_ctrl_set, random_seed, chunk_size, "
        "n_threads, compute_pvalues)"
    ),
    "scan_motifs_fwd": "(pssms, widths, thresholds, seq_codes, seq_offsets, n_threads=0)",
    "svd_pass": (
        "(talmer_path, matrix_name, mode, dense, col_remap, n_selected, row_map=None, n_out_rows=None, "
        'cell_depth=None, idf=None, scale=1e4, n_threads=0, block_rows=0, batch_bytes=0, layout="auto", '
        "snapshot=False)"
    ),
    "svd_layout": "(talmer_path, matrix_name, snapshot=True)",
    "svd_pass_source": (
        "(source, mode, dense, col_remap, n_selected, row_map=None, n_out_rows=None, cell_depth=None, "
        'idf=None, scale=1e4, n_threads=0, block_rows=0, batch_bytes=0, layout="auto")'
    ),
    "svd_layout_rule": '(n_rows, n_cols, has_row_chunks, has_column_chunks, want="auto")',
    "leiden_csr": "(indptr, indices, data, n_nodes, resolution=1.0, n_iterations=2, "
                  "initial=None, max_levels=1000, reorder=True, seed=..., theta=0.01, n_threads=0)",
    "chrom_sizes": "(genome)",
    "known_genomes": "()",
}

# One PSSM of width 2 (rows A, C, G, T, N) and two sequences, ACAC and CA.
SCAN = dict(
    pssms=[1.0, 0.0, 0.0, 1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0],
    widths=[2],
    thresholds=[2.0],
    seq_codes=b"\x00\x01\x00\x01\x01\x00",
    seq_offsets=[0, 4, 6],
)


def scan(**changes):
    return _dolvi.scan_motifs_fwd(**{**SCAN, **changes})


def same_result(got, want):
    for g, w in zip(got, want, strict=True):
        assert g.dtype == w.dtype and g.shape == w.shape
        assert g.tobytes() == w.tobytes()


BASELINE = scan()


# --- the module ------------------------------------------------------------


def test_module_holds_exactly_the_functions_in_table_order():
    standard = set(vars(types.ModuleType("m"))) | {"__file__"}
    names = [name for name in vars(_dolvi) if name not in standard]
    assert names == FUNCTIONS
    assert _dolvi.__doc__ == ""
    for name in FUNCTIONS:
        function = getattr(_dolvi, name)
        assert isinstance(function, types.BuiltinFunctionType)
        assert function.__self__ is _dolvi
        assert function.__module__ == "_dolvi"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_starts_with_the_signature(name):
    function = getattr(_dolvi, name)
    assert function.__text_signature__ == SIGNATURES[name]
    if name.startswith("fused_"):
        assert function.__doc__ is None  # the signature block alone
    else:
        assert function.__doc__.strip()  # a description follows the signature block
    parameters = inspect.signature(function).parameters.values()
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters)


def test_scan_signature_reports_the_n_threads_default():
    n_threads = inspect.signature(_dolvi.scan_motifs_fwd).parameters["n_threads"]
    assert n_threads.default == 0


def test_importing_starts_no_thread():
    code = "import os, _dolvi; print(len(os.listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["1"]


# --- binding -----------------------------------------------------------------

S = "scan_motifs_fwd()"
POSITIONAL = list(SCAN.values())

BINDING = [
    # (function, args, kwargs, message); the interpreter's own wording
    ("scan_motifs_fwd", POSITIONAL + [0, 1], {},
     f"{S} takes from 5 to 6 positional arguments but 7 were given"),
    ("chrom_sizes", ["hg38", "mm10"], {},
     "chrom_sizes() takes 1 positional argument but 2 were given"),
    ("scan_motifs_fwd", POSITIONAL, {"threads": 1},
     f"{S} got an unexpected keyword argument 'threads'"),
    # keywords are checked before the positional count, as for Python functions
    ("scan_motifs_fwd", POSITIONAL + [0, 1], {"threads": 1},
     f"{S} got an unexpected keyword argument 'threads'"),
    ("scan_motifs_fwd", POSITIONAL, {"pssms": []},
     f"{S} got multiple values for argument 'pssms'"),
    ("scan_motifs_fwd", POSITIONAL + [0], {"n_threads": 0},
     f"{S} got multiple values for argument 'n_threads'"),
    ("scan_motifs_fwd", POSITIONAL[:4], {},
     f"{S} missing 1 required positional argument: 'seq_offsets'"),
    ("scan_motifs_fwd", POSITIONAL[:3], {"n_threads": 1},
     f"{S} missing 2 required positional arguments: 'seq_codes' and 'seq_offsets'"),
    ("scan_motifs_fwd", [], {"widths": [], "pssms": []},
     f"{S} missing 3 required positional arguments: 'thresholds', 'seq_codes', and 'seq_offsets'"),
    ("scan_motifs_fwd", [], {},
     f"{S} missing 5 required positional arguments: 'pssms', 'widths', 'thresholds', "
     "'seq_codes', and 'seq_offsets'"),
    ("chrom_sizes", [], {}, "chrom_sizes() missing 1 required positional argument: 'genome'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING)
def test_binding_errors_are_worded_as_the_interpreter_words_them(name, args, kwargs, message, note_of):
    with pytest.raises(TypeError) as caught:
        getattr(_dolvi, name)(*args, **kwargs)
    assert str(caught.value) == message
    assert note_of(caught.value) is None


def test_binding_matches_a_python_function_of_the_same_signature():
    namespace = {}
    exec("def scan_motifs_fwd(pssms, widths, thresholds, seq_codes, seq_offsets, n_threads=0): pass",
         namespace)
    oracle = namespace["scan_motifs_fwd"]
    for name, args, kwargs, _ in BINDING:
        if name != "scan_motifs_fwd" or "threads" in kwargs:
            continue  # newer interpreters append a suggestion to unknown keywords
        with pytest.raises(TypeError) as ours:
            _dolvi.scan_motifs_fwd(*args, **kwargs)
        with pytest.raises(TypeError) as theirs:
            oracle(*args, **kwargs)
        assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"genome": "hg38"})])
def test_known_genomes_takes_no_arguments_at_all(args, kwargs):
    with pytest.raises(TypeError, match=r"known_genomes\(\) takes no"):
        _dolvi.known_genomes(*args, **kwargs)


def test_arguments_bind_by_keyword_in_any_order():
    same_result(_dolvi.scan_motifs_fwd(n_threads=1, **dict(reversed(SCAN.items()))), BASELINE)
    same_result(_dolvi.scan_motifs_fwd(*POSITIONAL, 2), BASELINE)


# --- conversion --------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


CONVERSION_FAILURES = [
    # (changed arguments, exception, message or None for the interpreter's own, parameter)
    ({"n_threads": -1}, OverflowError, None, "n_threads"),
    ({"pssms": "1.0"}, TypeError, None, "pssms"),
    ({"pssms": [1.0, "x"]}, TypeError, None, "pssms"),
    ({"thresholds": None}, TypeError, "'None' is not an instance of 'Sequence'", "thresholds"),
    ({"thresholds": 2.0}, TypeError, "'float' object is not an instance of 'Sequence'", "thresholds"),
    ({"widths": [-1]}, OverflowError, None, "widths"),
    ({"widths": [2.0]}, TypeError, None, "widths"),
    ({"seq_offsets": [0, 2**64]}, OverflowError, None, "seq_offsets"),
    ({"seq_codes": "ACAC"}, TypeError, None, "seq_codes"),
    ({"seq_codes": [0, 1, 256]}, OverflowError, None, "seq_codes"),
    ({"seq_codes": [0, -1]}, OverflowError, None, "seq_codes"),
    ({"seq_codes": [0, 1.0]}, TypeError, None, "seq_codes"),
    # parameters convert in order: the first that fails is reported
    ({"seq_codes": "ACAC", "pssms": "x", "n_threads": -1}, TypeError, None, "pssms"),
]


@pytest.mark.parametrize("changes, error, message, parameter", CONVERSION_FAILURES)
def test_conversion_failure_keeps_its_type_and_names_the_parameter(changes, error, message, parameter, note_of):
    with pytest.raises(error) as caught:
        scan(**changes)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert note_of(caught.value) == f"while processing '{parameter}'"


@pytest.mark.parametrize("genome, message", [
    (None, "'None' is not an instance of 'str'"),
    (b"hg38", "'bytes' object is not an instance of 'str'"),
    (["hg38"], "'list' object is not an instance of 'str'"),
])
def test_str_parameter_takes_only_str(genome, message, note_of):
    with pytest.raises(TypeError) as caught:
        _dolvi.chrom_sizes(genome)
    assert str(caught.value) == message
    assert note_of(caught.value) == "while processing 'genome'"


def uint64_like_interpreter(value):
    operator.index(value).to_bytes(8, "little")


@pytest.mark.parametrize("value", [-1, 2**64, 1.5, None, "3"])
def test_unsigned_integer_messages_are_the_interpreters_own(value, note_of):
    with pytest.raises((TypeError, OverflowError)) as ours:
        scan(n_threads=value)
    with pytest.raises((TypeError, OverflowError)) as theirs:
        uint64_like_interpreter(value)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)
    assert note_of(ours.value) == "while processing 'n_threads'"


@pytest.mark.parametrize("n_threads", [
    np.int64(2), np.uint8(1), np.int32(3), Index(2), True, 3,
])
def test_unsigned_integer_accepts_index_objects(n_threads):
    same_result(scan(n_threads=n_threads), BASELINE)


CODES = list(SCAN["seq_codes"])


@pytest.mark.parametrize("changes", [
    {"seq_codes": bytearray(SCAN["seq_codes"])},
    {"seq_codes": CODES},
    {"seq_codes": tuple(CODES)},
    {"seq_codes": np.array(CODES, dtype=np.uint8)},
    {"seq_codes": np.array(CODES, dtype=np.int64)},
    {"seq_codes": [np.int16(c) for c in CODES]},
    {"seq_codes": memoryview(SCAN["seq_codes"])},
    {"pssms": tuple(SCAN["pssms"])},
    {"pssms": np.array(SCAN["pssms"])},
    {"pssms": np.array(SCAN["pssms"], dtype=np.float32)},
    {"pssms": np.array(SCAN["pssms"], dtype=">f8")},
    {"pssms": np.repeat(np.array(SCAN["pssms"]), 2)[::2]},  # strided view
    {"pssms": [int(v) for v in SCAN["pssms"]]},
    {"pssms": np.array(SCAN["pssms"], dtype=np.int8)},
    {"pssms": [np.float32(v) for v in SCAN["pssms"]]},
    {"thresholds": [Index(2)]},
    {"pssms": np.array(SCAN["pssms"][::-1])[::-1]},  # negative stride
    {"widths": np.array([2], dtype=np.int32)},
    {"widths": np.array([2], dtype=np.uint64)},
    {"widths": [np.uint16(2)]},
    {"seq_offsets": np.array([0, 4, 6], dtype=np.int64)},
    {"seq_offsets": np.array([0, 4, 6], dtype=np.int64).view(np.ma.MaskedArray)},
    {"seq_offsets": [0, Index(4), np.int64(6)]},
])
def test_sequences_are_accepted_in_every_form(changes):
    same_result(scan(**changes), BASELINE)


@pytest.mark.parametrize("changes, error", [
    ({"seq_codes": np.array([0, 1, 256], dtype=np.int64)}, OverflowError),
    ({"seq_codes": np.array([0, -1], dtype=np.int8)}, OverflowError),
    ({"seq_codes": np.array([0.0, 1.0])}, TypeError),
    ({"widths": np.array([-2], dtype=np.int64)}, OverflowError),
    ({"widths": np.array([2.0])}, TypeError),
    ({"seq_offsets": np.array([[0, 4, 6]])}, TypeError),
])
def test_numpy_arrays_fail_exactly_as_lists_of_their_items(changes, error, note_of):
    with pytest.raises(error) as from_array:
        scan(**changes)
    (name, array), = changes.items()
    with pytest.raises(error) as from_items:
        scan(**{name: list(array)})
    assert str(from_array.value) == str(from_items.value)
    assert note_of(from_array.value) == note_of(from_items.value) == f"while processing '{name}'"


def test_items_that_change_the_sequence_while_converting_fail_cleanly():
    codes = [0, 1, 0, 1, 1, 0]

    class Shrinking:
        def __index__(self):
            codes.clear()
            return 0

    codes[1] = Shrinking()
    with pytest.raises(IndexError):
        scan(seq_codes=codes)


@pytest.mark.parametrize("name", ["pssms", "seq_codes"])
def test_a_sequence_claiming_a_huge_length_fails_as_a_conversion(name, note_of):
    class Claims:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 3:
                return 0
            raise IndexError(i)

    with pytest.raises(IndexError) as caught:
        scan(**{name: Claims()})
    assert note_of(caught.value) == f"while processing '{name}'"


# --- results -------------------------------------------------------------------


def test_results_are_new_arrays_that_own_their_memory():
    best, hits = BASELINE
    assert type(BASELINE) is tuple
    for array, dtype in ((best, np.float32), (hits, np.int32)):
        assert type(array) is np.ndarray and array.dtype == dtype
        assert array.shape == (1, 2) and array.flags.owndata and array.flags.c_contiguous
        assert array.flags.writeable
    assert best.tolist() == [[2.0, 0.0]] and hits.tolist() == [[2, 0]]


def test_each_call_returns_new_objects():
    first, second = scan(), scan()
    assert first[0] is not second[0]
    assert _dolvi.known_genomes() is not _dolvi.known_genomes()


# --- released-lock execution -----------------------------------------------------


def test_a_failure_inside_the_work_raises_runtime_error_with_the_label(capfd):
    with pytest.raises(RuntimeError) as caught:
        scan(seq_codes=b"\x00" * 6, seq_offsets=[0, 4, 2, 6])
    assert str(caught.value).startswith("scan_motifs_fwd: ")
    assert len(str(caught.value)) > len("scan_motifs_fwd: ")
    err = capfd.readouterr().err
    assert "scan_motifs_fwd" in err and str(caught.value)[len("scan_motifs_fwd: "):] in err


def test_a_pool_that_cannot_be_built_raises_runtime_error():
    # No upper bound applies to n_threads; the system refuses this many.
    with pytest.raises(RuntimeError, match=r"^scan_motifs_fwd: thread pool: ."):
        scan(n_threads=2**62)


def test_a_refused_argument_runs_nothing(capfd):
    with pytest.raises(ValueError):
        scan(seq_codes=b"\x05")
    assert capfd.readouterr().err == ""


def long_scan_input(n_seq=200_000, length=200, width=24, n_pssm=32):
    rng = np.random.default_rng(7)
    return dict(
        pssms=rng.standard_normal(5 * width * n_pssm),
        widths=[width] * n_pssm,
        thresholds=[1e9] * n_pssm,
        seq_codes=rng.integers(0, 5, n_seq * length, dtype=np.uint8).tobytes(),
        seq_offsets=np.arange(0, n_seq * length + 1, length, dtype=np.int64),
    )


def test_ctrl_c_stops_a_running_scan():
    # The scan would run for many seconds on one thread; the interrupt comes
    # long before and must end it with KeyboardInterrupt, not a result.
    big = long_scan_input()
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            _dolvi.scan_motifs_fwd(**big, n_threads=1)
    finally:
        timer.cancel()


def test_other_python_threads_run_while_a_scan_works():
    big = long_scan_input(n_seq=20_000)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = len(ticks)
        _dolvi.scan_motifs_fwd(**big, n_threads=1)
        during = len(ticks) - before
    finally:
        stop.set()
        ticker.join()
    assert during > 0


def test_no_thread_outlives_a_call():
    before = set(os.listdir("/proc/self/task"))
    scan(n_threads=3)
    with pytest.raises(RuntimeError):
        scan(seq_codes=b"\x00" * 6, seq_offsets=[0, 4, 2, 6], n_threads=3)
    assert set(os.listdir("/proc/self/task")) <= before


def test_concurrent_calls_from_python_threads_each_complete():
    inputs = [long_scan_input(n_seq=500 + 100 * i, n_pssm=2) for i in range(4)]
    expected = [_dolvi.scan_motifs_fwd(**x, n_threads=1) for x in inputs]
    results = [None] * len(inputs)

    def run(i):
        results[i] = _dolvi.scan_motifs_fwd(**inputs[i], n_threads=2)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for got, want in zip(results, expected, strict=True):
        same_result(got, want)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_process_scans_after_fork():
    same_result(scan(n_threads=2), BASELINE)
    pid = os.fork()
    if pid == 0:  # the child: any failure shows as the exit status
        status = 1
        try:
            got = scan(n_threads=2)
            status = 0 if all(g.tobytes() == w.tobytes() for g, w in zip(got, BASELINE)) else 2
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_a_daemon_thread_inside_a_scan_at_exit_ends_the_process_cleanly():
    # The interpreter ends a daemon thread that wants the lock back during
    # finalization; that must not abort the process.
    code = "\n".join([
        "import threading, time, numpy as np, _dolvi",
        "rng = np.random.default_rng(7)",
        "n_seq, length, width, n_pssm = 200_000, 200, 24, 32",
        "args = dict(pssms=rng.standard_normal(5 * width * n_pssm), widths=[width] * n_pssm,",
        "            thresholds=[1e9] * n_pssm,",
        "            seq_codes=rng.integers(0, 5, n_seq * length, dtype=np.uint8).tobytes(),",
        "            seq_offsets=np.arange(0, n_seq * length + 1, length, dtype=np.int64))",
        "threading.Thread(target=lambda: _dolvi.scan_motifs_fwd(**args, n_threads=1),",
        "                 daemon=True).start()",
        "time.sleep(0.3)",
    ])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
