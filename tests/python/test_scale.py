"""Scaling: scale (classic), scale_dense and scale_dense_with (block)."""

import itertools

import numpy as np
import pytest
import scipy.sparse as sp

import tessaloom._tessaloom as tl

from support import random_csr

INDEX_TYPES = [np.int32, np.int64, np.uint32]
INDEX_PAIRS = list(itertools.product(INDEX_TYPES, INDEX_TYPES))
NAN = float("nan")


def moments(indptr, indices, values, n_cols):
    """The gene moments in the order the rule fixes: storage-order float64 sums (ufunc.at adds one
    entry after another), the float32 mean, and the implicit zeros' share with n_rows - c_j >= 0."""
    n_rows = indptr.size - 1
    columns = indices.astype(np.int64)
    sums = np.zeros(n_cols)
    np.add.at(sums, columns, values.astype(np.float64))
    counts = np.bincount(columns, minlength=n_cols)
    means = (sums / n_rows).astype(np.float32)
    squares = np.zeros(n_cols)
    mean64 = means.astype(np.float64)
    zeros = np.maximum(n_rows - counts, 0).astype(np.float64)
    with np.errstate(invalid="ignore"):
        np.add.at(squares, columns, (values.astype(np.float64) - mean64[columns]) ** 2)
        deviation = np.sqrt((squares + (mean64 * zeros) * mean64) / (n_rows - 1.0))
        deviations = np.where(deviation > 2.0**-150, deviation, 1.0).astype(np.float32)
    return means, deviations


def dense(indptr, indices, values, n_cols):
    out = np.zeros((indptr.size - 1, n_cols), np.float32)
    for r in range(indptr.size - 1):
        for k in range(indptr[r], indptr[r + 1]):  # a later entry of the same column wins
            out[r, indices[k]] = values[k]
    return out


def unclipped(matrix, means, deviations, zero_center):
    """The 32-bit centring and division of every element, implicit zeros included."""
    x = dense(*matrix)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (((x - means) if zero_center else x) / deviations).astype(np.float32)


def block_reference(matrix, means, deviations, zero_center, max_value):
    """scale_dense's clip: a clamp in two steps (NaN stays NaN) with centring, the minimum that
    ignores NaN without."""
    z = unclipped(matrix, means, deviations, zero_center)
    if max_value is None:
        return z
    m = np.float32(max_value)
    if not zero_center:
        return np.fmin(z, m)
    z = np.where(z < -m, -m, z)
    return np.where(z > m, m, z)


def classic_reference(matrix, means, deviations, zero_center, max_value):
    """scale's clip: numpy's maximum and minimum, which propagate NaN."""
    z = unclipped(matrix, means, deviations, zero_center)
    if max_value is None:
        return z
    m = np.float32(max_value)
    return np.minimum(np.maximum(z, -m) if zero_center else z, m)


def small_matrix(rng, n_rows=200, n_cols=30):
    """Random counts with a NaN column, an infinite entry, an empty gene and a constant gene."""
    indptr, indices, values, _ = random_csr(rng, n_rows, n_cols - 2, density=0.3)
    values = values * rng.random(values.size, dtype=np.float32)
    values[indices == 3] = np.where(rng.random((indices == 3).sum()) < 0.2, np.nan, values[indices == 3])
    values[np.flatnonzero(indices == 5)[:1]] = np.inf
    matrix = sp.csr_matrix((values, indices, indptr), shape=(n_rows, n_cols - 2))
    matrix = sp.hstack(
        [matrix, sp.csr_matrix(np.full((n_rows, 1), 2.0, np.float32)), sp.csr_matrix((n_rows, 1), dtype=np.float32)],
        format="csr",
    )
    return (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data.astype(np.float32), n_cols)


CLIPS = [
    (True, None),
    (False, None),
    (True, 3.0),
    (False, 3.0),
    (True, -1.0),
    (False, -1.0),
    (True, float("inf")),
    (False, float("inf")),
]


@pytest.mark.parametrize("zero_center, max_value", CLIPS)
def test_single_block_results_match_the_reference_to_the_bit(rng, zero_center, max_value):
    # At most 256 rows make one row block: moments are then the serial ones, so both forms agree
    # with the reference bit for bit, NaN and infinite inputs included.
    matrix = small_matrix(rng)
    means, deviations = moments(*matrix)
    assert np.isnan(means[3]) and deviations[3] == 1 and np.isinf(means[5]) and deviations[5] == 1
    block = tl.scale_dense(*matrix, zero_center, max_value)
    assert block.dtype == np.float32 and block.shape == (200, 30) and block.flags.c_contiguous
    np.testing.assert_array_equal(block, block_reference(matrix, means, deviations, zero_center, max_value))
    by_copy = tl.scale(*matrix, zero_center, max_value, "cpu")
    np.testing.assert_array_equal(by_copy, classic_reference(matrix, means, deviations, zero_center, max_value))
    supplied = tl.scale_dense_with(*matrix, means, deviations, zero_center, max_value)
    np.testing.assert_array_equal(supplied, block)
    # The two element rules differ only where a NaN meets the clip.
    finite = ~np.isnan(dense(*matrix)).any(axis=0)
    if zero_center or max_value is None:
        np.testing.assert_array_equal(block, by_copy)
    else:
        np.testing.assert_array_equal(block[:, finite], by_copy[:, finite])


def test_simple_genes():
    # Gene 0 stored as 2.0 in all 10 rows; gene 1 never stored.
    indptr = np.arange(11, dtype=np.int32)
    indices = np.zeros(10, np.int32)
    values = np.full(10, 2.0, np.float32)
    np.testing.assert_array_equal(tl.scale_dense(indptr, indices, values, 2, True, None), 0)
    np.testing.assert_array_equal(tl.scale_dense(indptr, indices, values, 2, False, None), [[2, 0]] * 10)
    np.testing.assert_array_equal(
        tl.scale(indptr.astype(np.uint32), indices.astype(np.uint32), values, 2, False, None, "cpu"), [[2, 0]] * 10
    )


def test_clip_rules_of_the_block_path():
    indptr = np.array([0, 2, 3, 3], np.int32)
    indices = np.array([0, 1, 1], np.int32)
    values = np.array([100, NAN, 1], np.float32)
    centred = tl.scale_dense(indptr, indices, values, 2, True, 3.0)
    assert np.nanmax(np.abs(centred)) <= 3
    assert np.isnan(centred[:, 1]).all()  # a NaN input makes the gene's mean NaN: its whole column
    not_centred = tl.scale_dense(indptr, indices, values, 2, False, 3.0)
    assert not_centred[0, 1] == 3  # NaN becomes max_value
    negative = tl.scale_dense(indptr, indices, values, 2, False, -0.5)
    np.testing.assert_array_equal(negative[:, 0], -0.5)  # implicit zeros included
    assert tl.scale_dense(indptr, indices, values, 2, False, float("inf"))[0, 1] == np.inf
    assert tl.scale_dense(indptr, indices, values, 2, False, 1e39)[0, 1] == np.inf  # beyond float32


def test_clip_rules_of_the_classic_path():
    # Maximum with -m first, then minimum with m: with a negative m every non-NaN value becomes m.
    indptr = np.array([0, 2, 3, 3], np.uint32)
    indices = np.array([0, 1, 1], np.uint32)
    values = np.array([100, NAN, 1], np.float32)
    out = tl.scale(indptr, indices, values, 2, True, -0.5, "cpu")
    np.testing.assert_array_equal(out[:, 0], -0.5)
    assert np.isnan(out[:, 1]).all()
    assert np.isnan(tl.scale(indptr, indices, values, 2, False, 3.0, "cpu")[0, 1])  # NaN propagates


@pytest.mark.parametrize("n_rows", [1, 3])
def test_a_nan_max_value_is_refused_first(n_rows):
    # It once gave an all-NaN matrix from scale and no clipping at all from the block functions. The
    # check comes before the matrix's own (one row is too few to scale).
    indptr = np.arange(n_rows + 1, dtype=np.uint32)
    indices, values = np.zeros(n_rows, np.uint32), np.ones(n_rows, np.float32)
    moments = np.ones(2, np.float32)
    for zero_center in (True, False):
        for call in (
            lambda: tl.scale(indptr, indices, values, 2, zero_center, NAN, "cpu"),
            lambda: tl.scale_dense(indptr, indices, values, 2, zero_center, NAN),
            lambda: tl.scale_dense_with(indptr, indices, values, 2, moments, moments, zero_center, NAN),
        ):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == "max_value must be a number or None, got NaN"


def test_deviations_too_small_for_float32_become_one():
    # One stored value in 2 rows: the deviation rounds to a float32 subnormal and is used as it is.
    tiny = np.float32(1e-40)
    out = tl.scale_dense(np.array([0, 1, 1], np.int32), np.array([0], np.int32), np.array([tiny]), 1, True, None)
    means, deviations = moments(np.array([0, 1, 1]), np.array([0]), np.array([tiny]), 1)
    assert 0 < deviations[0] < np.finfo(np.float32).tiny
    np.testing.assert_array_equal(out[:, 0], [(tiny - means[0]) / deviations[0], (0 - means[0]) / deviations[0]])
    # In 1000 rows the smallest subnormal has a deviation that rounds to 0: replaced by 1.
    smallest = np.float32(1e-45)
    indptr = np.concatenate([[0], np.ones(1000, np.int64)])
    out = tl.scale_dense(indptr, np.array([0], np.int64), np.array([smallest]), 1, True, None)
    assert out[0, 0] == smallest and (out[1:, 0] == 0).all()


def test_columns_stored_more_often_than_there_are_rows():
    # Gene 0 is stored three times in two rows: n_rows - c_j is taken as 0 instead of wrapping
    # around to 2^64 - 1 (which made the deviation enormous and the column all zeros).
    indptr = np.array([0, 2, 3])
    indices = np.array([0, 0, 0])
    values = np.array([1, 2, 4], np.float32)
    means, deviations = moments(indptr, indices, values, 1)
    assert means[0] == 3.5 and deviations[0] == np.float32(np.sqrt(6.25 + 2.25 + 0.25))
    expected = np.array([[(2 - 3.5) / deviations[0]], [(4 - 3.5) / deviations[0]]], np.float32)
    np.testing.assert_array_equal(
        tl.scale_dense(indptr.astype(np.int32), indices.astype(np.int32), values, 1, True, None), expected
    )
    np.testing.assert_array_equal(
        tl.scale(indptr.astype(np.uint32), indices.astype(np.uint32), values, 1, True, None, "cpu"), expected
    )


@pytest.mark.parametrize("indptr_type, indices_type", INDEX_PAIRS)
def test_every_index_pair_gives_the_same_result(rng, indptr_type, indices_type):
    indptr, indices, values, n_cols = random_csr(rng, 300, 25, density=0.2)
    expected = tl.scale_dense(indptr, indices, values, n_cols, True, 2.0)
    ip, ix = indptr.astype(indptr_type), indices.astype(indices_type)
    np.testing.assert_array_equal(tl.scale_dense(ip, ix, values, n_cols, True, 2.0), expected)
    means, deviations = moments(indptr, indices, values, n_cols)
    np.testing.assert_array_equal(
        tl.scale_dense_with(ip, ix, values, n_cols, means, deviations, False),
        block_reference((indptr, indices, values, n_cols), means, deviations, False, None),
    )


def test_many_blocks_agree_with_numpy_float64(rng):
    # Several row blocks (with more than one pool thread): the moments may differ from the serial
    # ones in the last bits only.
    indptr, indices, values, n_cols = random_csr(rng, 4000, 60, density=0.1)
    x = sp.csr_matrix((values, indices, indptr), shape=(4000, n_cols)).toarray().astype(np.float64)
    expected = (x - x.mean(axis=0)) / x.std(axis=0, ddof=1)
    np.testing.assert_allclose(
        tl.scale_dense(indptr, indices, values, n_cols, True, None), expected, rtol=2e-5, atol=2e-5
    )
    np.testing.assert_allclose(
        tl.scale(indptr, indices, values, n_cols, True, None, "auto"), expected, rtol=2e-5, atol=2e-5
    )
    np.testing.assert_allclose(
        tl.scale_dense(indptr, indices, values, n_cols, False, 1.5),
        np.fmin(x / x.std(axis=0, ddof=1), 1.5),
        rtol=2e-5,
        atol=2e-5,
    )


def test_scale_dense_with_uses_the_supplied_numbers():
    indptr = np.array([0, 1, 2], np.int32)
    indices = np.array([0, 1], np.int32)
    values = np.array([4, 6], np.float32)
    out = tl.scale_dense_with(
        indptr, indices, values, 2, np.array([1, 2], np.float32), np.array([0, 2], np.float32), True
    )
    np.testing.assert_array_equal(out, [[np.inf, -1], [-np.inf, 2]])  # a deviation of 0 is used as it is
    zero = np.zeros(0, np.float32)
    empty = tl.scale_dense_with(
        np.array([0], np.int64),
        zero.astype(np.int64),
        zero,
        3,
        np.ones(3, np.float32),
        np.ones(3, np.float32),
        False,
        None,
    )
    assert empty.shape == (0, 3) and empty.dtype == np.float32
    with pytest.raises(ValueError, match="^expected 2 means and deviations, got 3 means, 2 deviations$"):
        tl.scale_dense_with(indptr, indices, values, 2, np.ones(3, np.float32), np.ones(2, np.float32), True)


@pytest.mark.parametrize("n_rows", [0, 1])
def test_scaling_needs_two_cells(n_rows):
    indptr = np.zeros(n_rows + 1, np.uint32)
    none = np.array([], np.float32)
    with pytest.raises(ValueError) as info:
        tl.scale_dense(indptr, indptr[:0], none, 3, True, None)
    assert str(info.value) == f"expected at least 2 cells, got {n_rows} cells"
    with pytest.raises(ValueError) as info:
        tl.scale(indptr, indptr[:0], none, 3, True, None, "cpu")
    assert str(info.value) == f"expected at least 2 cells, got {n_rows} cells"


def test_scale_dense_errors_in_order():
    indptr, indices, values = np.array([0, 1, 2], np.int32), np.array([0, 1], np.int32), np.ones(2, np.float32)
    cases = [
        (
            lambda: tl.scale_dense(indptr, indices, values, 2, 1, None),
            TypeError,
            "argument 'zero_center': 'int' object is not a bool",
        ),
        (lambda: tl.scale_dense([0, 1, 2], indices, values, 2, True, None), TypeError, "indptr must be a numpy array"),
        (lambda: tl.scale_dense(np.array([], np.float64), [], values, 2, True, None), ValueError, "indptr is empty"),
        (
            lambda: tl.scale_dense(np.zeros((2, 2), np.int32), indices, values, 2, True, None),
            TypeError,
            "indptr must be an int32, int64 or uint32 numpy array",
        ),
        (
            lambda: tl.scale_dense(indptr, indices, np.ones(4, np.float32)[::2], 2, True, None),
            ValueError,
            "values must be C-contiguous",
        ),
        (
            lambda: tl.scale_dense(indptr, [0, 1], values, 2, True, None),
            TypeError,
            "indices must be an int32, int64 or uint32 numpy array",
        ),
        (
            lambda: tl.scale_dense(np.array([0, 1, 3], np.int32), indices, values, 2, True, None),
            ValueError,
            "expected indptr ending at 2 stored values, got indptr ending at 3",
        ),
        (
            lambda: tl.scale_dense(indptr, indices[:1], values, 2, True, None),
            ValueError,
            "expected 2 indices, got 1 indices",
        ),
        (
            lambda: tl.scale_dense(indptr, np.array([0, 1, 1], np.int32), values, 2, True, None),
            ValueError,
            "expected 2 indices, got 3 indices",
        ),
        (
            lambda: tl.scale_dense_with(
                indptr, indices, values, 2, np.ones(4, np.float32)[::2], np.ones(2, np.float32), True
            ),
            ValueError,
            "means must be C-contiguous",
        ),
        (
            lambda: tl.scale_dense_with(
                indptr, indices, values, 2, np.ones(2, np.float32), np.ones(2, np.float64), True
            ),
            TypeError,
            "argument 'deviations': expected a 1-D numpy array of dtype('float32'), got a 1-D array of dtype('float64')",
        ),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize(
    "indptr, indices, message",
    [
        ([0, 1, 2], [0, 2], "expected column indices below 2, got an out-of-range column index"),
        ([0, 1, 2], [0, -1], "expected column indices below 2, got an out-of-range column index"),
        ([1, 1, 2], [0, 1], "expected indptr starting at 0, got indptr starting at 1"),
        (
            [0, 5, 2],
            [0, 1],
            "expected a non-decreasing indptr, got indptr[1] = 5 followed by 2, so row 1 runs backwards",
        ),
    ],
)
def test_blocks_outside_the_contract_are_refused(indptr, indices, message):
    values = np.ones(2, np.float32)
    ip, ix = np.array(indptr, np.int64), np.array(indices, np.int64)
    with pytest.raises(ValueError) as info:
        tl.scale_dense(ip, ix, values, 2, True, None)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        tl.scale_dense_with(ip, ix, values, 2, np.zeros(2, np.float32), np.ones(2, np.float32), True)
    assert str(info.value) == message
    with pytest.raises(ValueError, match="^expected 2 indices, got 1 indices$"):  # fewer indices than values
        tl.scale_dense_with(ip, ix[:1], values, 2, np.zeros(2, np.float32), np.ones(2, np.float32), True)


def test_read_only_arrays_are_accepted():
    arrays = [
        np.array([0, 1, 2], np.int32),
        np.array([0, 1], np.uint32),
        np.array([1, 2], np.float32),
        np.zeros(2, np.float32),
        np.ones(2, np.float32),
    ]
    for array in arrays:
        array.flags.writeable = False
    np.testing.assert_array_equal(tl.scale_dense_with(*arrays[:3], 2, *arrays[3:], False), [[1, 0], [0, 2]])
    writable = [array.copy() for array in arrays[:3]]
    np.testing.assert_array_equal(tl.scale_dense(*arrays[:3], 2, True, None), tl.scale_dense(*writable, 2, True, None))


@pytest.mark.parametrize("n_rows", [0, 2])
def test_huge_n_cols_is_a_memory_error(n_rows):
    indptr = np.zeros(n_rows + 1, np.int32)
    none = np.array([], np.float32)
    for n_cols in (2**62, 2**64 - 1):
        with pytest.raises(MemoryError):
            tl.scale_dense(indptr, indptr[:0], none, n_cols, True, None)
        if n_rows >= 2:  # the classic form checks the number of cells first
            with pytest.raises(MemoryError):
                tl.scale(indptr.astype(np.uint32), indptr[:0].astype(np.uint32), none, n_cols, True, None, "cpu")


def test_device_is_resolved_before_the_work():
    one_row = (np.array([0, 1], np.uint32), np.array([0], np.uint32), np.ones(1, np.float32), 2)
    for device in ("gpu", "metal"):
        with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
            tl.scale(*one_row, True, None, device)
    with pytest.raises(ValueError, match="^expected at least 2 cells, got 1 cells$"):
        tl.scale(*one_row, True, None, "auto")
