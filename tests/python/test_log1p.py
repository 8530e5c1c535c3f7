"""log1p (classic), log1p_inplace and column_nnz, and the block-function frame they share."""

import numpy as np
import pytest

import tessaloom._tessaloom as tl

from support import c_library

INDEX_TYPES = [np.int32, np.int64, np.uint32]

SPECIAL = np.array([0, 1, -1, -2, np.nan, np.inf, -0.0], np.float32)


def ulp_distance(a, b):
    a = a.astype(np.float32).view(np.int32).astype(np.int64)
    b = b.astype(np.float32).view(np.int32).astype(np.int64)
    return np.abs(a - b)


def test_log1p_inplace_special_values():
    values = SPECIAL.copy()
    assert tl.log1p_inplace(values) is None
    expected = np.array([0, np.log(2), -np.inf, np.nan, np.nan, np.inf, -0.0], np.float32)
    np.testing.assert_array_equal(values, expected)
    assert np.signbit(values[-1])


def test_log1p_within_one_ulp_of_float64_reference(rng):
    values = np.concatenate(
        [
            rng.random(100_000, dtype=np.float32) * 1000,
            rng.random(1000, dtype=np.float32) * 1e-6,
            np.arange(200, dtype=np.float32),
        ]
    )
    reference = np.log1p(values.astype(np.float64)).astype(np.float32)
    inplace = values.copy()
    tl.log1p_inplace(inplace)
    assert ulp_distance(inplace, reference).max() <= 1
    indptr = np.array([0, values.size], np.uint32)
    indices = np.zeros(values.size, np.uint32)
    classic = tl.log1p(indptr, indices, values, 1)
    np.testing.assert_array_equal(classic[2], inplace)  # both paths give the same bits


def test_repeated_values_give_the_c_library_bits(rng):
    # Count data repeat a few values many times, mixed with others that evict them from any cache;
    # every result must still be the C library's log1pf of that value, to the bit.
    few = rng.random(40, dtype=np.float32) * 50
    many = rng.random(3000, dtype=np.float32) * 1e4
    values = np.concatenate([rng.choice(few, 20_000), many, SPECIAL, rng.choice(few, 20_000), many])
    values = np.concatenate([values, np.array([0x7FC12345, 0xFFC00001], np.uint32).view(np.float32)])
    rng.shuffle(values[:-2])
    expected = c_library("log1pf")(values)
    inplace = values.copy()
    tl.log1p_inplace(inplace)
    np.testing.assert_array_equal(inplace.view(np.uint32)[:-2], expected.view(np.uint32)[:-2])
    assert np.isnan(inplace[-2:]).all()
    classic = tl.log1p(np.array([0, values.size], np.uint32), np.zeros(values.size, np.uint32), values, 1)
    np.testing.assert_array_equal(classic[2].view(np.uint32), inplace.view(np.uint32))


def test_classic_log1p_keeps_explicit_zeros_and_structure(rng):
    indptr = np.array([0, 2, 2, 4], np.uint32)
    indices = np.array([3, 1, 0, 3], np.uint32)
    values = np.array([0, 4, 1, 0], np.float32)
    out_indptr, out_indices, out_values, n_cols = tl.log1p(indptr, indices, values, 5)
    np.testing.assert_array_equal(out_indptr, indptr)
    np.testing.assert_array_equal(out_indices, indices)
    np.testing.assert_array_equal(out_values, np.log1p(values))
    assert n_cols == 5
    np.testing.assert_array_equal(values, [0, 4, 1, 0])  # input untouched


def test_log1p_inplace_edge_arrays():
    empty = np.array([], np.float32)
    assert tl.log1p_inplace(empty) is None
    read_only = np.ones(3, np.float32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="^values: The given array is not writeable$"):
        tl.log1p_inplace(read_only)
    np.testing.assert_array_equal(read_only, 1)
    strided = np.ones(6, np.float32)
    with pytest.raises(ValueError, match="^values must be C-contiguous$"):
        tl.log1p_inplace(strided[::2])
    np.testing.assert_array_equal(strided, 1)
    view = np.ones(6, np.float32)
    tl.log1p_inplace(view[2:4])  # a contiguous view writes only its own elements
    np.testing.assert_array_equal(view, np.float32([1, 1, np.log(2), np.log(2), 1, 1]))


@pytest.mark.parametrize("dtype", INDEX_TYPES)
def test_column_nnz_matches_bincount(rng, dtype):
    indices = rng.integers(0, 300, size=500_000).astype(dtype)
    counts = tl.column_nnz(indices, 310)
    assert counts.dtype == np.uint32
    np.testing.assert_array_equal(counts, np.bincount(indices.astype(np.int64), minlength=310))
    np.testing.assert_array_equal(tl.column_nnz(np.array([0, 2, 2, 3], dtype), 4), [1, 0, 2, 1])
    np.testing.assert_array_equal(tl.column_nnz(np.array([], dtype), 3), [0, 0, 0])


@pytest.mark.parametrize("indices", [np.array([0, 4], np.int32), np.array([0, -1], np.int64), np.array([4], np.uint32)])
def test_column_nnz_refuses_columns_out_of_range(indices):
    with pytest.raises(ValueError, match="^expected column indices below 4, got an out-of-range column index$"):
        tl.column_nnz(indices, 4)


@pytest.mark.parametrize(
    "indices, error, message",
    [
        (np.array([0, 1], np.uint64), TypeError, "indices must be an int32, int64 or uint32 numpy array"),
        (np.array([0, 1], np.float32), TypeError, "indices must be an int32, int64 or uint32 numpy array"),
        (np.zeros((2, 2), np.int32), TypeError, "indices must be an int32, int64 or uint32 numpy array"),
        ([0, 1], TypeError, "indices must be an int32, int64 or uint32 numpy array"),
        (np.arange(6, dtype=np.int32)[::2], ValueError, "indices must be C-contiguous"),
    ],
)
def test_index_array_dispatch_errors(indices, error, message):
    with pytest.raises(error) as info:
        tl.column_nnz(indices, 10)
    assert str(info.value) == message


def test_huge_n_cols_is_a_memory_error_not_a_crash():
    with pytest.raises(MemoryError):
        tl.column_nnz(np.array([0], np.int32), 2**62)
