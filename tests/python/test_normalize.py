"""Total-count normalisation: normalize_total (classic) and normalize_total_inplace (block)."""

import numpy as np
import pytest

import tessaloom._tessaloom as tl

from support import random_csr

INDEX_TYPES = [np.int32, np.int64, np.uint32]


def reference(indptr, values, target=None, empty_total=np.float32(0)):
    """Float32 row totals added in storage order, the median in float32, value * (target / total)."""
    totals = np.array(
        [
            np.cumsum(values[a:b], dtype=np.float32)[-1] if b > a else empty_total
            for a, b in zip(indptr[:-1], indptr[1:])
        ],
        np.float32,
    )
    if target is None:
        ordered = np.sort(totals)
        n = ordered.size
        target = ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) * np.float32(0.5)
    target = np.float32(target)
    out = values.copy()
    for r, (a, b) in enumerate(zip(indptr[:-1], indptr[1:])):
        if totals[r] > 0:
            out[a:b] = values[a:b] * (target / totals[r])
    return out, target


def classic(indptr, values, target_sum, device="cpu"):
    indptr = np.asarray(indptr, np.uint32)
    indices = np.zeros(values.size, np.uint32)
    return tl.normalize_total(indptr, indices, values, 1, target_sum, device)


def both(indptr, values, target_sum=None):
    """(in-place values, target returned) and the classic values."""
    in_place = values.copy()
    used = tl.normalize_total_inplace(np.asarray(indptr, np.int64), in_place, target_sum)
    return in_place, used, classic(indptr, values, target_sum)[2]


def test_rows_scaled_to_the_target():
    values, used, by_copy = both([0, 2, 4], np.array([1, 3, 2, 2], np.float32), 8)
    np.testing.assert_array_equal(values, [2, 6, 4, 4])
    np.testing.assert_array_equal(by_copy, [2, 6, 4, 4])
    assert used == 8.0 and type(used) is float


@pytest.mark.parametrize("rows, target", [([[4], [10], [6]], 6), ([[4], [10]], 7), ([[4], [], [1, 9], [6]], 5)])
def test_target_defaults_to_the_median_of_the_totals(rows, target):
    indptr = np.cumsum([0] + [len(r) for r in rows])
    values = np.array([v for r in rows for v in r], np.float32)
    in_place, used, by_copy = both(indptr, values)
    assert used == target
    np.testing.assert_array_equal(in_place, by_copy)
    assert abs(float(in_place[indptr[0] : indptr[1]].sum()) - target) < 1e-5


def test_empty_row_unchanged_and_counted_in_the_median():
    # Totals 0 (empty), 2, 8: the median is 2, the empty row stays empty.
    in_place, used, by_copy = both([0, 0, 1, 3], np.array([2, 4, 4], np.float32))
    assert used == 2.0
    np.testing.assert_array_equal(in_place, [2, 1, 1])
    np.testing.assert_array_equal(by_copy, [2, 1, 1])


def test_target_is_the_float32_value():
    values = np.array([1, 1], np.float32)
    assert tl.normalize_total_inplace(np.array([0, 2], np.int32), values, 0.1) == 0.10000000149011612
    np.testing.assert_array_equal(values, np.float32(0.1) / np.float32(2))


@pytest.mark.parametrize(
    "target, text",
    [(-1, "-1"), (0, "0"), (-0.0, "-0"), (-0.5, "-0.5"), (float("nan"), "NaN"), (1e40, "inf"), (float("-inf"), "-inf")],
)
def test_invalid_targets_are_refused_and_nothing_is_written(target, text):
    values = np.array([1, 3, 2, 2], np.float32)
    message = f"target_sum must be a positive count, got {text}"
    with pytest.raises(ValueError) as info:
        tl.normalize_total_inplace(np.array([0, 2, 4], np.uint32), values, target)
    assert str(info.value) == message
    np.testing.assert_array_equal(values, [1, 3, 2, 2])
    with pytest.raises(ValueError) as info:
        classic([0, 2, 4], values, target)
    assert str(info.value) == message


def test_a_subnormal_target_is_valid():
    values = np.array([2, 2], np.float32)
    used = tl.normalize_total_inplace(np.array([0, 2], np.int32), values, 1e-45)
    assert used == float(np.float32(1e-45)) and used > 0


def test_a_median_of_empty_rows_is_refused():
    # Most rows are empty: the middle totals are those of empty rows, -0 in place and 0 classically.
    indptr, values = np.array([0, 0, 0, 1]), np.array([5], np.float32)
    with pytest.raises(ValueError, match="^target_sum must be a positive count, got -0$"):
        tl.normalize_total_inplace(indptr.astype(np.int32), values)
    with pytest.raises(ValueError, match="^target_sum must be a positive count, got 0$"):
        classic(indptr, values, None)
    assert values[0] == 5


def test_blocks_without_rows():
    empty = np.array([], np.float32)
    assert tl.normalize_total_inplace(np.array([0], np.int32), empty) is None
    assert tl.normalize_total_inplace(np.array([0], np.int32), empty, 4.0) == 4.0
    with pytest.raises(ValueError, match="^target_sum must be a positive count, got 0$"):
        tl.normalize_total_inplace(np.array([0], np.int32), empty, 0.0)
    out = tl.normalize_total(np.array([0], np.uint32), np.array([], np.uint32), empty, 3, None, "cpu")
    assert [a.tolist() for a in out[:3]] == [[0], [], []] and out[3] == 3
    with pytest.raises(ValueError, match="^target_sum must be a positive count, got -1$"):
        tl.normalize_total(np.array([0], np.uint32), np.array([], np.uint32), empty, 3, -1.0, "cpu")


def test_rows_with_nan_or_non_positive_totals():
    # Rows: [1, NaN] (total NaN), [-2, 1] (negative), [0] (zero), [2, 2].
    indptr = [0, 2, 4, 5, 7]
    values = np.array([1, np.nan, -2, 1, 0, 2, 2], np.float32)
    in_place, used, by_copy = both(indptr, values, 8.0)
    np.testing.assert_array_equal(in_place, [1, np.nan, -2, 1, 0, 4, 4])  # the NaN row is left alone
    np.testing.assert_array_equal(by_copy, [np.nan, np.nan, -2, 1, 0, 4, 4])  # classically it turns NaN


@pytest.mark.parametrize("dtype", INDEX_TYPES)
def test_matches_the_float32_reference(rng, dtype):
    indptr, indices, values, n_cols = random_csr(rng, 3000, 200, density=0.05)
    values = values * rng.random(values.size, dtype=np.float32)
    expected, target = reference(indptr, values, empty_total=np.float32(-0.0))
    in_place = values.copy()
    assert tl.normalize_total_inplace(indptr.astype(dtype), in_place) == target
    np.testing.assert_array_equal(in_place, expected)
    out = tl.normalize_total(indptr, indices, values, n_cols, None, "auto")
    np.testing.assert_array_equal(out[2], reference(indptr, values)[0])
    np.testing.assert_array_equal(out[0], indptr)
    np.testing.assert_array_equal(out[1], indices)
    expected, _ = reference(indptr, values, 1e4)
    assert tl.normalize_total_inplace(indptr.astype(dtype), values, 1e4) == 1e4
    np.testing.assert_array_equal(values, expected)


@pytest.mark.parametrize(
    "indptr, message",
    [
        ([2, 3, 4], "expected indptr starting at 0, got indptr starting at 2"),
        ([0, 3, 1, 4], "expected a non-decreasing indptr, got indptr[1] = 3 followed by 1, so row 1 runs backwards"),
        ([0, 9, 4], "expected a non-decreasing indptr, got indptr[1] = 9 followed by 4, so row 1 runs backwards"),
        ([0, 2, 5], "expected indptr ending at 4 stored values, got indptr ending at 5"),
        ([], "expected indptr of length n_rows + 1, got an empty indptr"),
    ],
)
@pytest.mark.parametrize("dtype", INDEX_TYPES)
def test_offsets_outside_the_contract_leave_values_untouched(indptr, message, dtype):
    # Otherwise a row would be scaled by another row's factor, or read and written past `values`.
    values = np.array([1, 2, 3, 4], np.float32)
    for target in (None, 10.0, -1.0):  # offsets are reported before the target
        with pytest.raises(ValueError) as info:
            tl.normalize_total_inplace(np.array(indptr, dtype), values, target)
        assert str(info.value) == message
        np.testing.assert_array_equal(values, [1, 2, 3, 4])


def test_negative_int32_offsets_are_refused():
    values = np.array([1, 2, 3, 4], np.float32)
    with pytest.raises(ValueError, match="^expected a non-decreasing indptr, got indptr\\[1\\] = 18446744073709551615"):
        tl.normalize_total_inplace(np.array([0, -1, 4], np.int32), values)
    np.testing.assert_array_equal(values, [1, 2, 3, 4])


def test_frame_errors():
    indptr = np.array([0, 2], np.int32)
    read_only = np.array([1, 1], np.float32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="^values: The given array is not writeable$"):
        tl.normalize_total_inplace(indptr, read_only, 1.0)
    with pytest.raises(ValueError, match="^values must be C-contiguous$"):
        tl.normalize_total_inplace(indptr, np.ones(4, np.float32)[::2], 1.0)
    with pytest.raises(TypeError, match="^indptr must be an int32, int64 or uint32 numpy array$"):
        tl.normalize_total_inplace(indptr.astype(np.uint64), np.ones(2, np.float32))
    with pytest.raises(TypeError, match="^argument 'target_sum': must be real number, not str$"):
        tl.normalize_total_inplace(indptr, np.ones(2, np.float32), "1")
    # The classic form accepts read-only arrays: it only copies them.
    out = tl.normalize_total(np.array([0, 2], np.uint32), np.array([0, 1], np.uint32), read_only, 2, 4.0, "cpu")
    np.testing.assert_array_equal(out[2], [2, 2])


def test_device_gpu_fails_although_the_work_is_on_the_cpu():
    values = np.array([1, 3], np.float32)
    with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
        classic([0, 2], values, 8.0, device="gpu")
    with pytest.raises(ValueError, match="^expected indptr starting at 0, got indptr starting at 1$"):
        classic([1, 2], values[:1], 8.0, device="GPU")  # the CSR conversion comes before the device
