"""Slow, obviously-correct gene-set scoring, in the order of operations the
module promises: Python floats are IEEE doubles, so every product and every
sum below is one rounding, exactly as in the kernels."""

import math
import threading

import numpy as np

NAN = float("nan")


def fused_reduce(a_data, a_indices, a_indptr, n_rows, b_data, b_indices, b_indptr,
                 query_scores, n_sets, n_ctrl_set, compute_pvalues):
    width = n_sets * n_ctrl_set
    means = np.empty(n_rows * n_sets)
    pvalues = np.empty(n_rows * n_sets) if compute_pvalues else None
    for r in range(n_rows):
        scratch = [0.0] * width
        for k in range(int(a_indptr[r]), int(a_indptr[r + 1])):
            gene, v = int(a_indices[k]), float(a_data[k])
            for m in range(int(b_indptr[gene]), int(b_indptr[gene + 1])):
                col = int(b_indices[m])
                scratch[col] = float(b_data[m]) * v + scratch[col]
        for s in range(n_sets):
            controls = scratch[s * n_ctrl_set:(s + 1) * n_ctrl_set]
            total = 0.0
            for value in controls:
                total += value
            means[r * n_sets + s] = total / n_ctrl_set if n_ctrl_set else NAN
            if compute_pvalues:
                q = float(query_scores[r * n_sets + s])
                count = sum(1 for value in controls if value >= q)
                pvalues[r * n_sets + s] = (count + 1) / (n_ctrl_set + 1)
    return means, pvalues


def draws(seed, n):
    """The first n 31-bit numbers of the 64-bit LCG started at seed."""
    state = seed
    out = []
    for _ in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        out.append(state >> 33)
    return out


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n % 2:
        return ordered[n // 2]
    return (ordered[n // 2 - 1] + ordered[n // 2]) * 0.5


def control_matrix(n_cols, knn_idx, knn_k, sets_flat, offsets, weights, n_ctrl_set, seed):
    """CSR rows per gene, columns s * n_ctrl_set + c, as lists."""
    rows = [[] for _ in range(n_cols)]
    for s in range(len(offsets) - 1):
        start, end = int(offsets[s]), int(offsets[s + 1])
        numbers = iter(draws(seed, n_ctrl_set * (end - start)))
        for c in range(n_ctrl_set):
            for i in range(start, end):
                slot = next(numbers) % knn_k
                gene = int(knn_idx[knn_k * int(sets_flat[i]) + slot])
                rows[gene].append((s * n_ctrl_set + c, float(weights[i])))
    indptr = [0]
    indices, data = [], []
    for row in rows:
        for col, w in row:  # appended in column order already
            indices.append(col)
            data.append(w)
        indptr.append(len(indices))
    return (np.array(data, dtype=np.float64), np.array(indices, dtype=np.int32),
            np.array(indptr, dtype=np.int32))


def score_complete(a_data, a_indices, a_indptr, n_rows, n_cols, knn_idx, knn_k, sets_flat,
                   offsets, weights, n_ctrl_set, seed, compute_pvalues):
    n_sets = len(offsets) - 1
    factors = np.empty(n_sets)
    for s in range(n_sets):
        start, end = int(offsets[s]), int(offsets[s + 1])
        factors[s] = float(end - start) * median([float(w) for w in weights[start:end]])
    b_data, b_indices, b_indptr = control_matrix(
        n_cols, knn_idx, knn_k, sets_flat, offsets, weights, n_ctrl_set, seed)

    queries = [[] for _ in range(n_cols)]
    for s in range(n_sets):
        for i in range(int(offsets[s]), int(offsets[s + 1])):
            queries[int(sets_flat[i])].append((s, float(weights[i])))
    raw = [0.0] * (n_rows * n_sets)
    for r in range(n_rows):
        for k in range(int(a_indptr[r]), int(a_indptr[r + 1])):
            v = float(a_data[k])
            for s, w in queries[int(a_indices[k])]:
                raw[r * n_sets + s] = w * v + raw[r * n_sets + s]
    raw = np.array(raw, dtype=np.float64)

    means, pvalues = fused_reduce(a_data, a_indices, a_indptr, n_rows, b_data, b_indices,
                                  b_indptr, raw, n_sets, n_ctrl_set, compute_pvalues)
    scores = np.empty(n_rows * n_sets)
    for r in range(n_rows):
        for s in range(n_sets):
            i = r * n_sets + s
            scores[i] = divide(raw[i], factors[s]) - divide(means[i], factors[s])
    return scores, raw, factors, pvalues


def divide(x, y):
    """IEEE division, with the infinities and NaN a zero divisor gives."""
    x, y = float(x), float(y)
    if y != 0.0:
        return x / y
    if x == 0.0 or math.isnan(x):
        return NAN
    return math.copysign(math.inf, x) * math.copysign(1.0, y)


def random_csr(rng, n_rows, n_cols, density, values):
    """A random CSR triple with int32 indices; `values(n)` draws the values."""
    mask = rng.random((n_rows, n_cols)) < density
    counts = mask.sum(axis=1)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    indices = np.nonzero(mask)[1].astype(np.int32)
    # Rows need not be sorted by column: shuffle within each row.
    for r in range(n_rows):
        rng.shuffle(indices[indptr[r]:indptr[r + 1]])
    return values(int(indptr[-1])), indices, indptr


def assert_results_identical(got, want):
    """Each result array is new, float64 and equal to the oracle's to the bit;
    an absent result (None) on one side is absent on the other."""
    for g, w in zip(got, want, strict=True):
        if w is None:
            assert g is None
            continue
        assert g.dtype == np.float64 and g.shape == w.shape and g.flags.owndata
        assert np.array_equal(g, w, equal_nan=True)
        # Also the sign of zeros; NaN bits are the hardware's, not the order's.
        assert np.where(np.isnan(g), np.nan, g).tobytes() == np.where(np.isnan(w), np.nan, w).tobytes()


def outcomes_while_scribbling(arrays, call, internal_error, seed, n_calls=60):
    """Runs call n_calls times while another Python thread writes random values
    into the given index arrays (now and then putting them back), and returns
    how the calls ended. Results may change; a read out of bounds would crash
    the process or fail the sanitizers instead of ending a call."""
    originals = [a.copy() for a in arrays]
    stop = threading.Event()

    def scribble():
        local = np.random.default_rng(seed)
        while not stop.is_set():
            target = arrays[local.integers(len(arrays))]
            info = np.iinfo(target.dtype)
            target[local.integers(target.size)] = local.integers(info.min, info.max)
            if local.random() < 0.1:
                for a, o in zip(arrays, originals):
                    a[:] = o

    worker = threading.Thread(target=scribble)
    worker.start()
    outcomes = set()
    try:
        for _ in range(n_calls):
            try:
                call()
                outcomes.add("result")
            except ValueError:
                outcomes.add("value error")
            except internal_error:
                outcomes.add("internal error")
    finally:
        stop.set()
        worker.join()
    return outcomes
