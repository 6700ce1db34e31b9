"""fused_matmul_reduce and fused_matmul_reduce_f32 against the slow oracle,
their checks in order, and invariance under the thread count and block size."""


import numpy as np
import pytest

import _dolvi
import scoring_oracle as oracle

FUNCTIONS = {np.float64: _dolvi.fused_matmul_reduce, np.float32: _dolvi.fused_matmul_reduce_f32}


def internal_error():
    """The module's internal-error type, taken from a call that raises it."""
    try:
        _dolvi.fused_matmul_reduce(*problem(n_sets=2, n_ctrl_set=4, b_n_cols=6).args())
    except BaseException as error:  # noqa: BLE001 - the type is what we want
        return type(error)
    raise AssertionError("no internal error")


class problem:
    """Keyword arguments of one call, with sensible small defaults."""

    def __init__(self, dtype=np.float64, **given):
        z32 = np.zeros(0, np.int32)
        self.values = dict(
            a_data=np.zeros(0, dtype), a_indices=z32, a_indptr=np.zeros(1, np.int32), n_rows=0,
            _n_cols=0, b_data=np.zeros(0, dtype), b_indices=z32, b_indptr=np.zeros(1, np.int32),
            b_n_cols=0, query_scores=np.zeros(0), n_sets=0, n_ctrl_set=0, chunk_size=0,
            n_threads=1, compute_pvalues=True)
        self.values.update(given)

    def args(self):
        return list(self.values.values())


def random_problem(rng, dtype, n_rows, n_genes, n_sets, n_ctrl, density, integers=False,
                   compute_pvalues=True):
    if integers:  # many ties between controls and queries
        def values(n):
            return rng.integers(-2, 4, size=n).astype(dtype)
    else:  # magnitudes far apart, so that the order of additions shows
        def values(n):
            return (rng.standard_normal(n) * 10.0 ** rng.integers(-6, 7, size=n)).astype(dtype)
    a_data, a_indices, a_indptr = oracle.random_csr(rng, n_rows, n_genes, density, values)
    b_values = (lambda n: np.ones(n, dtype)) if integers == "ones" else values
    b_data, b_indices, b_indptr = oracle.random_csr(rng, n_genes, n_sets * n_ctrl, 0.3, b_values)
    query = (rng.integers(-3, 6, size=n_rows * n_sets) if integers
             else rng.standard_normal(n_rows * n_sets)).astype(np.float64)
    return problem(dtype, a_data=a_data, a_indices=a_indices, a_indptr=a_indptr, n_rows=n_rows,
                   _n_cols=n_genes, b_data=b_data, b_indices=b_indices, b_indptr=b_indptr,
                   b_n_cols=n_sets * n_ctrl, query_scores=query, n_sets=n_sets,
                   n_ctrl_set=n_ctrl, compute_pvalues=compute_pvalues)


def expected(p):
    v = p.values
    return oracle.fused_reduce(v["a_data"], v["a_indices"], v["a_indptr"], v["n_rows"],
                               v["b_data"], v["b_indices"], v["b_indptr"], v["query_scores"],
                               v["n_sets"], v["n_ctrl_set"], v["compute_pvalues"])


def call(p, dtype=None, **changes):
    function = FUNCTIONS[dtype or p.values["a_data"].dtype.type]
    return function(**{**p.values, **changes})


def assert_same(got, want):
    assert len(got) == 2
    oracle.assert_results_identical(got, want)


SHAPES = [  # n_rows, n_genes, n_sets, n_ctrl, density
    (1, 1, 1, 1, 1.0),
    (7, 12, 3, 5, 0.3),
    (30, 40, 4, 9, 0.1),
    (25, 20, 1, 16, 0.6),
    (12, 30, 6, 1, 0.05),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("integers", [False, True, "ones"])
@pytest.mark.parametrize("compute_pvalues", [True, False])
def test_matches_the_oracle(dtype, shape, integers, compute_pvalues):
    rng = np.random.default_rng(hash((shape, integers)) % 2**32)
    p = random_problem(rng, dtype, *shape, integers=integers, compute_pvalues=compute_pvalues)
    assert_same(call(p, n_threads=2, chunk_size=3), expected(p))


def test_results_do_not_depend_on_threads_or_block_size():
    rng = np.random.default_rng(5)
    p = random_problem(rng, np.float64, 200, 60, 5, 20, 0.2)
    baseline = call(p, n_threads=1, chunk_size=0)
    assert_same(baseline, expected(p))
    for n_threads in (2, 3, 7):
        for chunk_size in (0, 1, 4, 33, 199, 200, 10_000):
            assert_same(call(p, n_threads=n_threads, chunk_size=chunk_size), baseline)


def test_worked_example():
    # Cell 0: gene 0 (1.0) and gene 1 (2.0); B row 0 -> cols 0, 1; row 1 -> col 1 (3.0).
    p = problem(a_data=np.array([1.0, 2.0]), a_indices=np.array([0, 1], np.int32),
                a_indptr=np.array([0, 2], np.int32), n_rows=1, _n_cols=2,
                b_data=np.array([1.0, 1.0, 3.0]), b_indices=np.array([0, 1, 1], np.int32),
                b_indptr=np.array([0, 2, 3], np.int32), b_n_cols=2,
                query_scores=np.array([7.0]), n_sets=1, n_ctrl_set=2)
    means, pvalues = call(p)
    assert means.tolist() == [4.0]  # controls 1 and 7
    assert pvalues.tolist() == [2 / 3]  # the control equal to the query counts against it
    assert call(p, query_scores=np.array([7.5]))[1].tolist() == [1 / 3]
    assert call(p, query_scores=np.array([np.nan]))[1].tolist() == [1 / 3]


@pytest.mark.parametrize("compute_pvalues", [True, False])
def test_no_rows_gives_empty_results(compute_pvalues):
    p = problem(n_sets=3, n_ctrl_set=2, b_n_cols=6, compute_pvalues=compute_pvalues,
                a_indptr=np.zeros(0, np.int32))
    means, pvalues = call(p)
    assert means.shape == (0,) and means.dtype == np.float64
    assert (pvalues.shape == (0,)) if compute_pvalues else pvalues is None


def test_empty_cells_and_queries_around_zero():
    n_ctrl = 4
    p = problem(n_rows=3, a_indptr=np.zeros(4, np.int32), b_indptr=np.zeros(3, np.int32),
                b_n_cols=2 * n_ctrl, n_sets=2, n_ctrl_set=n_ctrl,
                query_scores=np.array([0.0, -1.0, 0.5, 2.0, -0.0, 1e-300]))
    means, pvalues = call(p)
    assert means.tolist() == [0.0] * 6
    assert pvalues.tolist() == [1.0, 1.0, 0.2, 0.2, 1.0, 0.2]


def test_no_controls_gives_nan_means_and_pvalues_of_one():
    p = problem(n_rows=2, a_data=np.array([1.0]), a_indices=np.array([0], np.int32),
                a_indptr=np.array([0, 1, 1], np.int32), _n_cols=1,
                b_indptr=np.array([0, 0], np.int32), n_sets=2, n_ctrl_set=0, b_n_cols=0,
                query_scores=np.array([1.0, -1.0, np.nan, 0.0]))
    means, pvalues = call(p)
    assert np.isnan(means).all() and means.size == 4
    assert pvalues.tolist() == [1.0] * 4


def test_float32_and_float64_agree_on_exact_values():
    rng = np.random.default_rng(11)
    p = random_problem(rng, np.float32, 40, 25, 3, 7, 0.3)
    wide = {k: (v.astype(np.float64) if k in ("a_data", "b_data") else v)
            for k, v in p.values.items()}
    assert_same(call(p), _dolvi.fused_matmul_reduce(**wide))


def test_b_n_cols_must_equal_the_scratch_width():
    error_type = internal_error()
    assert not issubclass(error_type, Exception) and issubclass(error_type, BaseException)
    with pytest.raises(error_type) as caught:
        call(problem(n_sets=2, n_ctrl_set=4, b_n_cols=6))
    message = str(caught.value)
    assert "b_n_cols != n_sets * n_ctrl_set" in message and "6" in message and "8" in message
    with pytest.raises(error_type, match="b_n_cols != n_sets \\* n_ctrl_set"):
        call(problem(n_sets=2**40, n_ctrl_set=2**40, b_n_cols=0))


ARRAYS = ["a_data", "a_indices", "a_indptr", "b_data", "b_indices", "b_indptr", "query_scores"]


def strided(array):
    doubled = np.repeat(array, 2) if array.size else np.zeros(2, array.dtype)
    view = doubled[::2]
    assert not view.flags.c_contiguous
    return view


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", ARRAYS)
def test_strided_arrays_are_refused_in_order(dtype, name):
    rng = np.random.default_rng(2)
    p = random_problem(rng, dtype, 4, 5, 2, 3, 0.5, compute_pvalues=False)
    message = "The given array is not contiguous or is misaligned."
    with pytest.raises(TypeError, match=message) as caught:
        # b_n_cols is wrong as well: contiguity is tested first.
        call(p, **{name: strided(p.values[name])}, b_n_cols=1)
    assert not getattr(caught.value, "__notes__", None)
    # An earlier array that fails conversion wins over the strided one.
    earlier = ARRAYS[: ARRAYS.index(name)]
    if earlier:
        with pytest.raises(TypeError, match="is not an instance of") as caught:
            call(p, **{name: strided(p.values[name]), earlier[0]: [1.0]})
        assert caught.value.__notes__ == [f"while processing '{earlier[0]}'"]
    # A later argument that fails conversion also comes first: arrays are
    # tested for contiguity only once everything has converted.
    with pytest.raises(OverflowError):
        call(p, **{name: strided(p.values[name])}, n_threads=-1)


def test_empty_strided_arrays_are_accepted():
    empty = np.zeros(4)[::2][:0]
    assert_same(call(problem(), a_data=empty, query_scores=empty),
                (np.zeros(0), np.zeros(0)))


@pytest.mark.parametrize("change, needle", [
    (dict(a_indptr=np.array([0, 1], np.int32)), "index out of range"),  # fewer than n_rows + 1
    (dict(a_indptr=np.array([0, 1, 9], np.int32)), "index out of range"),  # beyond a_data
    (dict(a_indptr=np.array([-1, 1, 2], np.int32)), "index out of range"),
    (dict(a_indices=np.array([0, 3], np.int32)), "index out of range"),  # B has 3 rows
    (dict(a_indices=np.array([0, -1], np.int32)), "index out of range"),
    (dict(b_indptr=np.array([0, 1, 2, 7], np.int32)), "index out of range"),  # beyond b_data
    (dict(query_scores=np.zeros(3)), "index out of range"),  # fewer than n_rows * n_sets
])
def test_index_failures_raise_the_internal_error(change, needle):
    p = problem(n_rows=2, a_data=np.array([1.0, 2.0]), a_indices=np.array([0, 2], np.int32),
                a_indptr=np.array([0, 1, 2], np.int32), _n_cols=3,
                b_data=np.array([1.0, 2.0, 3.0]), b_indices=np.array([0, 1, 3], np.int32),
                b_indptr=np.array([0, 1, 2, 3], np.int32), b_n_cols=4,
                query_scores=np.zeros(4), n_sets=2, n_ctrl_set=2)
    call(p)  # the unchanged problem is fine
    with pytest.raises(internal_error(), match=needle):
        call(p, **change)


def test_unordered_row_starts_are_empty_rows_and_unchecked_extras_are_ignored():
    p = problem(n_rows=2, a_data=np.array([1.0, 2.0]), a_indices=np.array([0, 0], np.int32),
                a_indptr=np.array([2, 0, 2, 99], np.int32), _n_cols=12345,
                b_data=np.array([5.0]), b_indices=np.array([0], np.int32),
                b_indptr=np.array([0, 1], np.int32), b_n_cols=1, query_scores=np.zeros(5),
                n_sets=1, n_ctrl_set=1)
    means, pvalues = call(p)
    assert means.tolist() == [0.0, 15.0]
    assert call(p, compute_pvalues=False, query_scores=np.zeros(0))[1] is None


def test_a_column_of_b_outside_its_width_is_a_value_error():
    p = problem(n_rows=1, a_data=np.array([1.0]), a_indices=np.array([0], np.int32),
                a_indptr=np.array([0, 1], np.int32), b_data=np.array([1.0]),
                b_indices=np.array([4], np.int32), b_indptr=np.array([0, 1], np.int32),
                b_n_cols=4, n_sets=2, n_ctrl_set=2, query_scores=np.zeros(2))
    with pytest.raises(ValueError, match="b_indices holds 4 at position 0"):
        call(p)
    with pytest.raises(ValueError, match="b_indices holds -1"):
        call(p, b_indices=np.array([-1], np.int32))


def test_mutation_from_another_thread_never_reads_out_of_bounds():
    # Another Python thread scribbles over the index arrays while calls run
    # with the lock released: results may change, memory outside stays untouched.
    rng = np.random.default_rng(3)
    p = random_problem(rng, np.float64, 400, 50, 4, 10, 0.3)
    arrays = [p.values[name] for name in ("a_indices", "a_indptr", "b_indices", "b_indptr")]
    outcomes = oracle.outcomes_while_scribbling(arrays, lambda: call(p, n_threads=2, chunk_size=7),
                                                internal_error(), seed=4)
    assert outcomes  # the process is still alive and every call ended cleanly


# Up to 2^16 columns of B are kept in 16 bits, wider B in 32: both sides of
# that boundary, with entries in the first and last columns and in column
# 2^16 - 1, the last one 16 bits can name.
@pytest.mark.parametrize("n_ctrl_set", [2**15, 2**15 + 1])  # two sets: 65536 and 65538 columns
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_the_widest_narrow_and_the_narrowest_wide_b_match_the_oracle(n_ctrl_set, dtype):
    rng = np.random.default_rng(n_ctrl_set)
    n_genes, width = 4, 2 * n_ctrl_set
    corners = [0, 2**16 - 1, width - 1, n_ctrl_set - 1, n_ctrl_set]
    columns = [np.unique(np.concatenate([rng.integers(0, width, size=30), corners]))
               for _ in range(n_genes)]
    b_indices = np.concatenate(columns).astype(np.int32)
    b_indptr = np.concatenate([[0], np.cumsum([c.size for c in columns])]).astype(np.int32)
    b_data = rng.integers(-3, 4, size=b_indices.size).astype(dtype)
    a_data, a_indices, a_indptr = oracle.random_csr(
        rng, 5, n_genes, 0.7, lambda n: rng.standard_normal(n).astype(dtype))
    p = problem(dtype, a_data=a_data, a_indices=a_indices, a_indptr=a_indptr, n_rows=5,
                _n_cols=n_genes, b_data=b_data, b_indices=b_indices, b_indptr=b_indptr,
                b_n_cols=width, query_scores=rng.integers(-2, 3, size=10).astype(np.float64),
                n_sets=2, n_ctrl_set=n_ctrl_set)
    assert_same(call(p, n_threads=2, chunk_size=2), expected(p))
