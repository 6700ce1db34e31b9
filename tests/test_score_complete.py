"""score_complete against the slow oracle: sampling, control matrix, set
scores and final scores bit for bit; the edge cases; refused inputs."""


import numpy as np
import pytest

import _dolvi
import scoring_oracle as oracle


def internal_error():
    try:
        _dolvi.fused_matmul_reduce(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), 0,
                                   0, np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32),
                                   6, np.zeros(0), 2, 4, 0, 1, False)
    except BaseException as error:  # noqa: BLE001 - the type is what we want
        return type(error)
    raise AssertionError("no internal error")


def random_case(rng, n_rows=20, n_cols=30, knn_k=4, set_sizes=(3, 5, 1, 4), n_ctrl_set=7,
                density=0.3, integer_weights=False):
    def values(n):
        return rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, size=n)

    a_data, a_indices, a_indptr = oracle.random_csr(rng, n_rows, n_cols, density, values)
    knn = rng.integers(0, n_cols, size=n_cols * knn_k)
    flat = np.concatenate([[]] + [rng.choice(n_cols, size=n, replace=False) for n in set_sizes])
    offsets = np.concatenate([[0], np.cumsum(set_sizes)])
    if integer_weights == "ones":  # unweighted sets
        weights = np.ones(flat.size)
    elif integer_weights:
        weights = rng.integers(1, 5, size=flat.size).astype(np.float64)
    else:
        weights = rng.random(flat.size) + 0.1
    return dict(a_data=a_data, a_indices=a_indices, a_indptr=a_indptr, n_rows=n_rows,
                n_cols=n_cols, knn_idx=knn.astype(np.int64), knn_k=knn_k,
                gene_sets_flat=flat.astype(np.int32), gene_sets_offsets=offsets.astype(np.int32),
                weights_flat=weights, weights_offsets=offsets.astype(np.int32),
                n_ctrl_set=n_ctrl_set, random_seed=int(rng.integers(2**63)) * 2 + 1,
                chunk_size=3, n_threads=2, compute_pvalues=True)


def expected(case):
    keys = ["a_data", "a_indices", "a_indptr", "n_rows", "n_cols", "knn_idx", "knn_k",
            "gene_sets_flat", "gene_sets_offsets", "weights_flat", "n_ctrl_set", "random_seed",
            "compute_pvalues"]
    return oracle.score_complete(*(case[k] for k in keys))


def assert_same(got, want):
    assert len(got) == 4
    oracle.assert_results_identical(got, want)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("integer_weights", [False, True, "ones"])  # float64, float32 controls
@pytest.mark.parametrize("compute_pvalues", [True, False])
def test_matches_the_oracle(seed, integer_weights, compute_pvalues):
    rng = np.random.default_rng(seed)
    shapes = [dict(), dict(n_rows=45, n_cols=12, knn_k=1, set_sizes=(2, 2, 6), n_ctrl_set=3),
              dict(n_rows=8, n_cols=50, knn_k=9, set_sizes=(10,), n_ctrl_set=25, density=0.6),
              dict(n_rows=30, n_cols=20, knn_k=3, set_sizes=(1, 1, 1, 1, 1, 1), n_ctrl_set=1),
              dict(n_rows=1, n_cols=5, knn_k=5, set_sizes=(5, 4), n_ctrl_set=40),
              dict(n_rows=25, n_cols=40, knn_k=2, set_sizes=(7, 3), n_ctrl_set=11, density=0.05)]
    case = random_case(rng, integer_weights=integer_weights, **shapes[seed])
    case["compute_pvalues"] = compute_pvalues
    assert_same(_dolvi.score_complete(**case), expected(case))


def test_results_do_not_depend_on_threads_or_block_size():
    rng = np.random.default_rng(9)
    case = random_case(rng, n_rows=150, n_cols=60, knn_k=6, set_sizes=(4, 9, 2), n_ctrl_set=30)
    baseline = _dolvi.score_complete(**{**case, "n_threads": 1, "chunk_size": 0})
    assert_same(baseline, expected(case))
    for n_threads in (2, 3, 8):
        for chunk_size in (1, 7, 150, 1000):
            got = _dolvi.score_complete(**{**case, "n_threads": n_threads, "chunk_size": chunk_size})
            assert_same(got, baseline)


def test_a_different_seed_draws_different_controls():
    rng = np.random.default_rng(1)
    case = random_case(rng, n_rows=40, n_ctrl_set=10)
    one = _dolvi.score_complete(**case)
    other = _dolvi.score_complete(**{**case, "random_seed": case["random_seed"] + 1})
    assert np.array_equal(one[1], other[1]) and np.array_equal(one[2], other[2])
    assert not np.array_equal(one[0], other[0])
    assert_same(other, expected({**case, "random_seed": case["random_seed"] + 1}))


def test_the_same_set_twice_gets_the_same_controls():
    rng = np.random.default_rng(2)
    case = random_case(rng, set_sizes=(4,), n_ctrl_set=15)
    flat, weights = case["gene_sets_flat"], case["weights_flat"]
    case.update(gene_sets_flat=np.tile(flat, 2), weights_flat=np.tile(weights, 2),
                gene_sets_offsets=np.array([0, 4, 8], np.int32))
    scores, raw, factors, pvalues = (x.reshape(20, 2) if x.size == 40 else x
                                     for x in _dolvi.score_complete(**case))
    assert np.array_equal(scores[:, 0], scores[:, 1], equal_nan=True)
    assert np.array_equal(pvalues[:, 0], pvalues[:, 1]) and factors[0] == factors[1]


def test_median_and_factor():
    case = dict(a_data=np.zeros(0), a_indices=np.zeros(0, np.int32),
                a_indptr=np.zeros(1, np.int32), n_rows=0, n_cols=10,
                knn_idx=np.arange(10, dtype=np.int64), knn_k=1,
                gene_sets_flat=np.array([0, 1, 2, 3, 4, 5, 6, 7], np.int32),
                gene_sets_offsets=np.array([0, 4, 7, 8], np.int32),
                weights_flat=np.array([1.0, 3.0, 2.0, 10.0, 5.0, -1.0, 2.0, np.nan]),
                weights_offsets=np.zeros(0, np.int32), n_ctrl_set=2, random_seed=0,
                chunk_size=0, n_threads=1, compute_pvalues=True)
    scores, raw, factors, pvalues = _dolvi.score_complete(**case)
    # 1, 3, 2, 10: median 2.5, four genes; 5, -1, 2: median 2; a lone NaN weight.
    assert factors[:2].tolist() == [10.0, 6.0] and np.isnan(factors[2])
    assert scores.size == raw.size == pvalues.size == 0


def test_no_controls():
    rng = np.random.default_rng(3)
    case = random_case(rng, n_ctrl_set=0, knn_k=0)
    case["knn_idx"] = np.zeros(0, np.int64)  # nothing is drawn, so nothing is read
    scores, raw, factors, pvalues = _dolvi.score_complete(**case)
    assert np.isnan(scores).all() and (pvalues == 1.0).all()
    assert_same((scores, raw, factors, pvalues), expected({**case, "knn_k": 1}))


def test_pvalues_off_leaves_the_rest_unchanged():
    rng = np.random.default_rng(4)
    case = random_case(rng)
    with_p = _dolvi.score_complete(**case)
    without = _dolvi.score_complete(**{**case, "compute_pvalues": False})
    assert without[3] is None
    assert_same(without, (*with_p[:3], None))


def test_a_gene_that_is_its_only_neighbour_is_its_own_control():
    rng = np.random.default_rng(5)
    case = random_case(rng, n_rows=30, n_cols=10, knn_k=3, set_sizes=(3,), n_ctrl_set=9)
    knn = case["knn_idx"].reshape(10, 3)
    for g in case["gene_sets_flat"]:
        knn[g] = g
    scores, raw, factors, pvalues = _dolvi.score_complete(**case)
    assert (pvalues == 1.0).all()  # every control scores exactly the set's own score
    # The mean of equal control scores differs from them by rounding at most.
    assert (np.abs(scores) <= 1e-15 * np.abs(raw / factors)).all()


def test_weights_offsets_is_never_read_but_must_be_contiguous():
    rng = np.random.default_rng(6)
    case = random_case(rng)
    baseline = _dolvi.score_complete(**case)
    for anything in (np.zeros(0, np.int32), np.array([-5, 2**31 - 1, 7], np.int32)):
        assert_same(_dolvi.score_complete(**{**case, "weights_offsets": anything}), baseline)
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        _dolvi.score_complete(**{**case, "weights_offsets": np.arange(6, dtype=np.int32)[::2]})


ARRAYS = ["a_data", "a_indices", "a_indptr", "knn_idx", "gene_sets_flat", "gene_sets_offsets",
          "weights_flat", "weights_offsets"]


@pytest.mark.parametrize("name", ARRAYS)
def test_strided_arrays_are_refused(name):
    case = random_case(np.random.default_rng(7))
    view = np.repeat(case[name], 2)[::2]
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        # Contiguity comes before the checks of the sets (the offsets are empty).
        _dolvi.score_complete(**{**case, name: view, "gene_sets_flat": np.zeros(0, np.int32)}
                              if name != "gene_sets_flat" else {**case, name: view})


@pytest.mark.parametrize("n_sets", [0, 3])
def test_no_rows(n_sets):
    rng = np.random.default_rng(8)
    case = random_case(rng, n_rows=0, set_sizes=(2, 3, 4)[:n_sets])
    case["a_indptr"] = np.zeros(0, np.int32)
    scores, raw, factors, pvalues = _dolvi.score_complete(**case)
    assert scores.shape == raw.shape == pvalues.shape == (0,)
    assert factors.shape == (n_sets,)
    assert_same((scores, raw, factors, pvalues), expected({**case, "a_indptr": [0]}))


def small_case():
    return dict(a_data=np.array([1.0, 2.0]), a_indices=np.array([0, 3], np.int32),
                a_indptr=np.array([0, 1, 2], np.int32), n_rows=2, n_cols=4,
                knn_idx=np.array([1, 2, 3, 0, 0, 1, 3, 3], np.int64), knn_k=2,
                gene_sets_flat=np.array([0, 1, 3], np.int32),
                gene_sets_offsets=np.array([0, 2, 3], np.int32),
                weights_flat=np.array([1.0, 2.0, 0.5]), weights_offsets=np.zeros(0, np.int32),
                n_ctrl_set=3, random_seed=42, chunk_size=1, n_threads=2, compute_pvalues=True)


def test_the_small_case_matches_the_oracle():
    assert_same(_dolvi.score_complete(**small_case()), expected(small_case()))


@pytest.mark.parametrize("change, message", [
    (dict(gene_sets_offsets=np.zeros(0, np.int32)), "gene_sets_offsets must hold at least one"),
    (dict(gene_sets_offsets=np.array([0, 2, 2], np.int32)), "gene set 1 has no genes"),
    (dict(gene_sets_offsets=np.array([0, 3, 2], np.int32)), "gene_sets_offsets decrease at gene set 1"),
    (dict(gene_sets_offsets=np.array([-1, 2, 3], np.int32)), "gene set 0 spans positions -1..2"),
    (dict(gene_sets_offsets=np.array([0, 2, 4], np.int32)), "gene set 1 spans positions 2..4"),
    (dict(weights_flat=np.array([1.0, 2.0])), "outside gene_sets_flat .* or weights_flat"),
    (dict(gene_sets_flat=np.array([0, 4, 3], np.int32)), "gene set 0 holds gene 4, not below n_cols"),
    (dict(gene_sets_flat=np.array([0, 1, -3], np.int32)), "gene set 1 holds gene -3"),
    (dict(knn_k=0), "knn_k is 0 but control genes are to be drawn"),
    (dict(knn_idx=np.arange(7, dtype=np.int64)), "knn_idx holds 7 values, too few"),
    (dict(knn_idx=np.array([1, 2, 3, 0, 0, 1, 4, 4], np.int64)), "knn_idx holds 4 at position [67]"),
    (dict(knn_idx=np.array([-1] * 8, np.int64)), "knn_idx holds -1 at position"),
    (dict(weights_flat=np.array([1.0, np.nan, 0.5])), "gene set 0 has a NaN weight"),
    (dict(n_ctrl_set=2**30), "too many controls"),
])
def test_bad_sets_and_neighbours_are_value_errors(change, message):
    with pytest.raises(ValueError, match=message):
        _dolvi.score_complete(**{**small_case(), **change})


def test_a_lone_nan_weight_and_no_draws_without_controls_are_fine():
    case = {**small_case(), "weights_flat": np.array([1.0, 2.0, np.nan])}
    assert np.isnan(_dolvi.score_complete(**case)[2][1])
    _dolvi.score_complete(**{**small_case(), "knn_k": 0, "n_ctrl_set": 0})


@pytest.mark.parametrize("change", [
    dict(a_indices=np.array([0, 4], np.int32)),
    dict(a_indices=np.array([-1, 0], np.int32)),
    dict(a_indptr=np.array([0, 1], np.int32)),
    dict(a_indptr=np.array([0, 1, 3], np.int32)),
])
def test_bad_expression_indices_raise_the_internal_error(change):
    with pytest.raises(internal_error(), match="index out of range"):
        _dolvi.score_complete(**{**small_case(), **change})


def test_mutation_from_another_thread_never_reads_out_of_bounds():
    rng = np.random.default_rng(10)
    case = random_case(rng, n_rows=300, n_cols=80, knn_k=5, set_sizes=(6, 9, 3), n_ctrl_set=40)
    names = ["a_indices", "a_indptr", "knn_idx", "gene_sets_flat", "gene_sets_offsets"]
    arrays = [case[name] for name in names]
    outcomes = oracle.outcomes_while_scribbling(arrays, lambda: _dolvi.score_complete(**case),
                                                internal_error(), seed=11)
    assert outcomes


# While its columns (the controls, one per set for its own score, and a
# spare one) fit 16 bits the control matrix keeps them so, beyond in 32: one
# set on either side of that boundary, and further out.
@pytest.mark.parametrize("n_ctrl_set", [2**16 - 2, 2**16 - 1, 2**16, 2**16 + 1])
def test_the_most_controls_in_16_bits_and_one_more_match_the_oracle(n_ctrl_set):
    rng = np.random.default_rng(n_ctrl_set)
    case = random_case(rng, n_rows=4, n_cols=6, knn_k=3, set_sizes=(2,), n_ctrl_set=n_ctrl_set,
                       density=0.6, integer_weights=True)
    assert_same(_dolvi.score_complete(**case), expected(case))


# A gene listed more than once in a set adds its weights to the set's
# score once per position, in position order: weights far apart in size
# make any other order round differently.
@pytest.mark.parametrize("integer_weights", [False, True])
def test_a_gene_repeated_within_a_set_matches_the_oracle(integer_weights):
    rng = np.random.default_rng(5)
    case = random_case(rng, n_rows=30, n_cols=8, knn_k=3, set_sizes=(4, 3), n_ctrl_set=6,
                       density=0.7, integer_weights=integer_weights)
    case["gene_sets_flat"] = np.array([2, 5, 2, 2, 7, 7, 1], np.int32)
    if not integer_weights:
        case["weights_flat"] = np.array([1.0, 0.3, 1e-17, 3e16, 0.7, 1e-9, 2.0])
    assert_same(_dolvi.score_complete(**case), expected(case))


def test_the_first_set_with_a_bad_neighbour_is_reported_whatever_the_threads():
    # Sets are drawn in parallel; the report is still the first bad neighbour
    # in draw order: set 0 meets it at position 2 (gene 1, slot 0).
    case = {**small_case(), "knn_idx": np.array([1, 2, -7, -7, 0, 1, 9, 9], np.int64),
            "knn_k": 2, "gene_sets_flat": np.array([0, 1, 3], np.int32)}
    for n_threads in (1, 2, 3, 8):
        with pytest.raises(ValueError, match="knn_idx holds -7 at position 2,"):
            _dolvi.score_complete(**{**case, "n_threads": n_threads})
