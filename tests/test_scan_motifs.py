"""scan_motifs_fwd on its Python surface, against a plain NumPy oracle."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from numpy.lib.stride_tricks import sliding_window_view

import _dolvi

SIZE_ERROR = ("scan_motifs_fwd: pssms, thresholds or seq_offsets do not match widths "
              "and seq_codes")
CODE_ERROR = "scan_motifs_fwd: seq_codes must be 0..=4 (A, C, G, T, N)"
WIDTH_ERROR = "scan_motifs_fwd: window size must be non-zero"


def oracle(pssms, widths, thresholds, seq_codes, seq_offsets):
    """The definition: each window summed from 0.0 in position order in
    float64, hits where threshold <= score, the best score over the non-NaN
    windows rounded to float32 (NaN when there is none above -inf)."""
    codes = np.frombuffer(bytes(seq_codes), dtype=np.uint8)
    pssms = np.asarray(pssms, dtype=np.float64)
    n_seq = max(len(seq_offsets) - 1, 0)
    best = np.full((len(widths), n_seq), np.nan, dtype=np.float32)
    hits = np.zeros((len(widths), n_seq), dtype=np.int32)
    start = 0
    for p, w in enumerate(widths):
        block = pssms[start:start + 5 * w].reshape(5, w)
        theta = float(thresholds[p])
        start += 5 * w
        for i in range(n_seq):
            seq = codes[seq_offsets[i]:seq_offsets[i + 1]]
            if len(seq) < w:
                continue
            windows = sliding_window_view(seq, w)
            score = np.zeros(len(windows))
            with np.errstate(invalid="ignore", over="ignore"):
                for j in range(w):
                    score = score + block[windows[:, j], j]
                hits[p, i] = np.count_nonzero(theta <= score)
            scores = score[~np.isnan(score)]
            if scores.size and scores.max() > -np.inf:
                best[p, i] = np.float32(scores.max())
    return best, hits


def assert_same(expected, actual):
    best, hits = actual
    assert best.dtype == np.float32 and hits.dtype == np.int32
    assert best.shape == expected[0].shape and hits.shape == expected[1].shape
    np.testing.assert_array_equal(best.view(np.uint32), expected[0].view(np.uint32))
    np.testing.assert_array_equal(hits, expected[1])


def random_case(rng, n_pssm, lengths, specials=0.0):
    widths = [int(w) for w in rng.integers(1, 25, size=n_pssm)]
    pssms = np.round(rng.normal(0.0, 2.0, size=5 * sum(widths)), 3)
    mask = rng.random(pssms.size) < specials
    pssms[mask] = rng.choice([np.nan, np.inf, -np.inf], size=mask.sum())
    codes = rng.choice(5, size=sum(lengths) + 40, p=[0.24, 0.24, 0.24, 0.24, 0.04])
    offsets = [0, *np.cumsum(lengths).tolist()]
    thresholds = [float(t) for t in rng.normal(4.0, 3.0, size=n_pssm)]
    return dict(pssms=pssms.tolist(), widths=widths, thresholds=thresholds,
                seq_codes=codes.astype(np.uint8).tobytes(), seq_offsets=offsets)


def test_worked_example():
    best, hits = _dolvi.scan_motifs_fwd([1, 0, 0, 1, -1, -1, -1, -1, -1, -1], [2], [2.0],
                                        bytes([0, 1, 0, 1]), [0, 4])
    assert best.tolist() == [[2.0]] and hits.tolist() == [[2]]


@pytest.mark.parametrize("specials", [0.0, 0.02])
def test_matches_oracle_for_any_thread_count(specials):
    rng = np.random.default_rng(17)
    lengths = [int(x) for x in rng.integers(0, 600, size=40)] + [0, 3, 24, 9000]
    case = random_case(rng, 12, lengths, specials)
    expected = oracle(**case)
    for n_threads in (1, 2, 3):
        assert_same(expected, _dolvi.scan_motifs_fwd(**case, n_threads=n_threads))


def test_n_codes_and_infinite_matrices():
    # N scores the N-fill row; all -inf scores NaN and no hit unless the
    # threshold is -inf, when every window is a hit.
    n_row = dict(pssms=[0, 0, 0, 0, 7.5], widths=[1], thresholds=[7.5],
                 seq_codes=bytes([4, 0, 4]), seq_offsets=[0, 3])
    best, hits = _dolvi.scan_motifs_fwd(**n_row)
    assert best.tolist() == [[7.5]] and hits.tolist() == [[2]]
    for threshold, expected_hits in ((0.0, 0), (-np.inf, 3)):
        best, hits = _dolvi.scan_motifs_fwd([-np.inf] * 10, [2], [threshold],
                                            bytes([0, 1, 2, 3]), [0, 4])
        assert np.isnan(best[0, 0]) and hits[0, 0] == expected_hits


def test_short_and_exact_length_sequences():
    best, hits = _dolvi.scan_motifs_fwd([1.0] * 15, [3], [0.0], bytes([0, 1, 2, 3, 0]),
                                        [0, 2, 5])
    assert np.isnan(best[0, 0]) and hits[0, 0] == 0
    assert best[0, 1] == 3.0 and hits[0, 1] == 1


@pytest.mark.parametrize("widths, offsets, shape", [
    ([], [0, 2, 4], (0, 2)),
    ([2], [], (1, 0)),
    ([2], [3], (1, 0)),
    ([], [], (0, 0)),
])
def test_empty_shapes(widths, offsets, shape):
    best, hits = _dolvi.scan_motifs_fwd([1.0] * 10, widths, [0.0], bytes(4), offsets)
    assert best.shape == shape and hits.shape == shape
    assert best.dtype == np.float32 and hits.dtype == np.int32


@pytest.mark.parametrize("change, error, message", [
    (dict(pssms=[1.0] * 9), ValueError, SIZE_ERROR),
    (dict(thresholds=[]), ValueError, SIZE_ERROR),
    (dict(seq_offsets=[0, 4, 7]), ValueError, SIZE_ERROR),
    (dict(seq_codes=bytes([0, 1, 2, 3, 0, 1, 5])), ValueError, CODE_ERROR),
    # Size before code, both before the width check.
    (dict(seq_codes=bytes([9, 1, 2, 3]), pssms=[1.0]), ValueError, SIZE_ERROR),
    (dict(seq_codes=bytes([0, 1, 2, 3, 0, 1, 5]), widths=[0]), ValueError, CODE_ERROR),
    (dict(widths=[0]), RuntimeError, WIDTH_ERROR),
    (dict(widths=[2, 0], thresholds=[0.0, 0.0]), RuntimeError, WIDTH_ERROR),
])
def test_errors(change, error, message):
    case = dict(pssms=[1.0] * 10, widths=[2], thresholds=[0.0],
                seq_codes=bytes([0, 1, 2, 3, 0, 1]), seq_offsets=[0, 4, 6])
    with pytest.raises(error) as raised:
        _dolvi.scan_motifs_fwd(**{**case, **change})
    assert str(raised.value) == message


def test_longer_thresholds_and_pssms_are_accepted():
    best, hits = _dolvi.scan_motifs_fwd([1.0] * 12, [2], [2.0, 99.0], bytes([0, 1, 0]), [0, 3])
    assert best.tolist() == [[2.0]] and hits.tolist() == [[2]]


@pytest.mark.parametrize("offsets", [[0, 5, 3, 6], [0, 9, 6]])
def test_bad_inner_offsets(offsets):
    with pytest.raises(RuntimeError, match=r"^scan_motifs_fwd: \S"):
        _dolvi.scan_motifs_fwd([1.0] * 10, [2], [0.0], bytes(6), offsets)


def test_width_zero_without_sequences_is_fine():
    best, hits = _dolvi.scan_motifs_fwd([], [0], [0.0], b"", [0])
    assert best.shape == (1, 0)


def test_seq_codes_kinds():
    codes = [0, 1, 2, 3, 4, 0]
    args = ([0.5, 1.0, -1.0, 2.0, 0.0, 1.0, 1.0, 1.0, 1.0, 3.0], [2], [1.5])
    expected = oracle(*args, bytes(codes), [0, 6])
    for kind in (bytes, bytearray, list):
        assert_same(expected, _dolvi.scan_motifs_fwd(*args, kind(codes), [0, 6]))
    with pytest.raises(TypeError):
        _dolvi.scan_motifs_fwd(*args, "\x00\x01\x02\x03\x04\x00", [0, 6])


def test_ctrl_c_interrupts_a_long_scan():
    child = textwrap.dedent("""
        import sys
        import numpy as np
        import _dolvi
        rng = np.random.default_rng(1)
        widths = [12] * 400
        pssms = rng.normal(size=5 * sum(widths)).tolist()
        codes = rng.integers(0, 5, size=20000 * 2500, dtype=np.uint8).tobytes()
        offsets = list(range(0, 20000 * 2500 + 1, 2500))
        print("ready", flush=True)
        try:
            _dolvi.scan_motifs_fwd(pssms, widths, [0.0] * 400, codes, offsets, n_threads=1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            print("finished", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert out.strip() == "interrupted"


def test_scan_in_forked_child():
    rng = np.random.default_rng(3)
    case = random_case(rng, 4, [300] * 20)
    expected = oracle(**case)
    assert_same(expected, _dolvi.scan_motifs_fwd(**case, n_threads=2))
    pid = os.fork()
    if pid == 0:
        try:
            best, hits = _dolvi.scan_motifs_fwd(**case, n_threads=2)
            ok = (np.array_equal(best.view(np.uint32), expected[0].view(np.uint32))
                  and np.array_equal(hits, expected[1]))
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_two_python_threads_scan_at_once():
    rng = np.random.default_rng(5)
    cases = [random_case(rng, 30, [800] * 300) for _ in range(2)]
    expected = [oracle(**case) for case in cases]
    results = [None, None]

    def work(k):
        results[k] = _dolvi.scan_motifs_fwd(**cases[k], n_threads=2)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        assert_same(expected[k], results[k])


values = st.one_of(st.floats(width=64), st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5]))


@st.composite
def scan_inputs(draw):
    n_pssm = draw(st.integers(0, 4))
    widths = draw(st.lists(st.integers(0, 8), min_size=n_pssm, max_size=n_pssm))
    n_values = max(5 * sum(widths) + draw(st.sampled_from([0, 0, 0, 1, -1])), 0)
    pssms = draw(st.lists(values, min_size=n_values, max_size=n_values))
    n_thresholds = max(n_pssm + draw(st.sampled_from([0, 0, 0, 1, -1])), 0)
    thresholds = draw(st.lists(values, min_size=n_thresholds, max_size=n_thresholds))
    code = st.one_of(st.integers(0, 4), st.integers(0, 4), st.integers(0, 255))
    seq_codes = bytes(draw(st.lists(code, max_size=200)))
    if draw(st.booleans()):  # valid offsets
        cuts = sorted(draw(st.lists(st.integers(0, len(seq_codes)), max_size=6)))
        seq_offsets = draw(st.sampled_from([cuts, [0, *cuts], [*cuts, len(seq_codes)]]))
    else:  # anything, decreasing or beyond the codes
        seq_offsets = draw(st.lists(st.integers(0, len(seq_codes) + 3), max_size=6))
    return pssms, widths, thresholds, seq_codes, seq_offsets


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(scan_inputs(), st.integers(1, 3))
def test_fuzz(args, n_threads):
    pssms, widths, thresholds, seq_codes, seq_offsets = args
    n_seq = max(len(seq_offsets) - 1, 0)
    if (len(pssms) < 5 * sum(widths) or len(thresholds) < len(widths)
            or (seq_offsets and seq_offsets[-1] > len(seq_codes))):
        expected_error = (ValueError, SIZE_ERROR)
    elif any(c > 4 for c in seq_codes):
        expected_error = (ValueError, CODE_ERROR)
    elif n_seq and widths and (0 in widths or any(
            b > a for a, b in zip(seq_offsets[1:], seq_offsets))):
        expected_error = (RuntimeError, None)
    else:
        expected_error = None
    if expected_error is None:
        assert_same(oracle(*args), _dolvi.scan_motifs_fwd(*args, n_threads=n_threads))
        return
    error, message = expected_error
    with pytest.raises(error) as raised:
        _dolvi.scan_motifs_fwd(*args, n_threads=n_threads)
    if message is not None:
        assert str(raised.value) == message
    else:
        assert str(raised.value).startswith("scan_motifs_fwd: ")
        if 0 in widths and all(b <= a for a, b in zip(seq_offsets[1:], seq_offsets)):
            assert str(raised.value) == WIDTH_ERROR
