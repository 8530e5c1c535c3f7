"""Cell and gene filters: filter_cells, filter_genes (classic) and their block forms."""

import itertools

import numpy as np
import pytest
import scipy.sparse as sp

import tessaloom._tessaloom as tl

from support import random_csr

INDEX_TYPES = [np.int32, np.int64, np.uint32]
INDEX_PAIRS = list(itertools.product(INDEX_TYPES, INDEX_TYPES))

# Rows [1, 0, 2] (an explicit 0), [5], an empty row, and [4, -1, NaN] over 3 columns.
INDPTR = np.array([0, 3, 4, 4, 7])
INDICES = np.array([0, 1, 2, 1, 0, 2, 1])
VALUES = np.array([1, 0, 2, 5, 4, -1, np.nan], np.float32)


def classic(function, *thresholds, indptr=INDPTR, indices=INDICES, values=VALUES, n_cols=3):
    return function(indptr.astype(np.uint32), indices.astype(np.uint32), values, n_cols, *thresholds)


def cells_both_ways(min_genes=None, min_counts=None, indptr=INDPTR, indices=INDICES, values=VALUES):
    """The classic and the block cell mask, checked equal."""
    block = tl.filter_cells_mask(indptr.astype(np.int64), values, min_genes, min_counts)
    assert block.dtype == np.bool_
    np.testing.assert_array_equal(
        block, classic(tl.filter_cells, min_genes, min_counts, indptr=indptr, indices=indices, values=values)
    )
    return block.tolist()


def test_cell_masks_of_the_small_matrix():
    # Rows: total 3 / 2 expressed; 5 / 1; 0 / 0; NaN / 1 (a negative and a NaN are never expressed).
    assert cells_both_ways(min_genes=2) == [True, False, False, False]
    assert cells_both_ways(min_genes=1) == [True, True, False, True]
    assert cells_both_ways(min_counts=3.0) == [True, True, False, False]
    assert cells_both_ways(min_genes=0) == [True] * 4  # a minimum of 0 keeps the empty row
    assert cells_both_ways(min_counts=-1e30) == [True, True, True, False]  # a NaN total never passes
    assert cells_both_ways(min_counts=float("nan")) == [False] * 4
    assert cells_both_ways(min_counts=1e40) == [False] * 4  # beyond float32: +inf


def test_row_total_of_four_and_minus_one_is_three():
    row = dict(indptr=np.array([0, 2]), indices=np.array([0, 1]), values=np.array([4, -1], np.float32))
    assert cells_both_ways(min_counts=3.0, **row) == [True]
    assert cells_both_ways(min_counts=3.0000003, **row) == [False]
    # min_counts is rounded to the nearest float32 first: 3.0000001 becomes 3.0 and passes.
    assert cells_both_ways(min_counts=3.0000001, **row) == [True]
    assert cells_both_ways(min_genes=2, **row) == [False]
    assert cells_both_ways(min_genes=1, **row) == [True]


def test_gene_masks_of_the_small_matrix():
    # Columns: 0 holds 1 and 4; 1 holds 0, 5 and NaN; 2 holds 2 and -1.
    for thresholds, expected in [
        ((2, None), [True, False, False]),
        ((1, None), [True, True, True]),
        ((None, 1.0), [True, False, True]),
        ((None, 5.0), [True, False, False]),
    ]:
        np.testing.assert_array_equal(classic(tl.filter_genes, *thresholds), expected)
        np.testing.assert_array_equal(
            tl.filter_genes_mask(INDPTR.astype(np.int32), INDICES.astype(np.int32), VALUES, 3, *thresholds), expected
        )


@pytest.mark.parametrize("indptr_type, indices_type", INDEX_PAIRS)
def test_block_filters_match_scipy_for_every_index_pair(rng, indptr_type, indices_type):
    indptr, indices, values, n_cols = random_csr(rng, 700, 90, density=0.2)
    values[::7] *= -1  # some negative entries: they count in the totals but are not expressed
    matrix = sp.csr_matrix((values, indices, indptr), shape=(700, n_cols))
    positive = matrix > 0
    cell_counts = np.asarray(positive.sum(axis=1)).ravel()
    gene_counts = np.asarray(positive.sum(axis=0)).ravel()
    ip, ix = indptr.astype(indptr_type), indices.astype(indices_type)
    np.testing.assert_array_equal(tl.filter_cells_mask(ip, values, min_genes=18), cell_counts >= 18)
    np.testing.assert_array_equal(tl.filter_genes_mask(ip, ix, values, n_cols, min_cells=126), gene_counts >= 126)
    # Totals: compare with the classic forms (storage-order sums) and, loosely, with scipy.
    cell_totals = np.asarray(matrix.sum(axis=1, dtype=np.float64)).ravel()
    threshold = float(np.median(cell_totals)) + 0.5
    cells = tl.filter_cells_mask(ip, values, min_counts=threshold)
    np.testing.assert_array_equal(cells, cell_totals >= threshold)
    np.testing.assert_array_equal(cells, tl.filter_cells(indptr, indices, values, n_cols, None, threshold))
    gene_totals = np.asarray(matrix.sum(axis=0, dtype=np.float64)).ravel()
    threshold = float(np.median(gene_totals)) + 0.5
    np.testing.assert_array_equal(
        tl.filter_genes_mask(ip, ix, values, n_cols, min_counts=threshold), gene_totals >= threshold
    )
    np.testing.assert_array_equal(
        tl.filter_genes(indptr, indices, values, n_cols, None, threshold), gene_totals >= threshold
    )


def test_gene_totals_of_a_single_block_equal_the_classic_ones_to_the_bit(rng):
    # At most 256 rows make one row block, so the block sums are the classic running sums. Testing
    # each gene against its own total as the threshold catches any difference in the last bit.
    indptr, indices, values, n_cols = random_csr(rng, 256, 40, density=0.5)
    values = values * np.float32(0.1)  # non-integral sums, so the order of additions shows
    matrix = sp.csr_matrix((values, indices, indptr), shape=(256, n_cols))
    for j in range(n_cols):
        column = matrix[:, j].tocsc()
        total = np.float32(0)
        for value in column.data[np.argsort(column.indices, kind="stable")]:  # storage order: by row
            total = np.float32(total + value)
        block = tl.filter_genes_mask(indptr, indices, values, n_cols, min_counts=float(total))
        assert block[j]
        after = float(np.nextafter(total, np.float32(np.inf)))
        assert not tl.filter_genes_mask(indptr, indices, values, n_cols, min_counts=after)[j]
        assert not tl.filter_genes(indptr, indices, values, n_cols, None, after)[j]


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda **t: tl.filter_cells_mask(INDPTR.astype(np.int32), VALUES, **t), "min_genes/min_counts"),
        (
            lambda **t: tl.filter_genes_mask(INDPTR.astype(np.int32), INDICES.astype(np.int32), VALUES, 3, **t),
            "min_cells/min_counts",
        ),
        (
            lambda **t: classic(tl.filter_cells, t.get("min_genes", t.get("min_cells")), t.get("min_counts")),
            "min_genes/min_counts",
        ),
        (
            lambda **t: classic(tl.filter_genes, t.get("min_genes", t.get("min_cells")), t.get("min_counts")),
            "min_cells/min_counts",
        ),
    ],
)
def test_exactly_one_threshold(call, name):
    count = "min_genes" if name.startswith("min_genes") else "min_cells"
    with pytest.raises(ValueError) as info:
        call(**{count: 1, "min_counts": 1.0})
    assert str(info.value) == f"{name} must be exactly one of the two, got both"
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == f"{name} must be exactly one of the two, got neither"


def test_empty_blocks():
    empty_indptr, none = np.array([0], np.uint32), np.array([], np.float32)
    assert tl.filter_cells_mask(empty_indptr, none, min_genes=1).shape == (0,)
    np.testing.assert_array_equal(tl.filter_genes_mask(empty_indptr, empty_indptr[:0], none, 4, min_cells=0), [1] * 4)
    np.testing.assert_array_equal(tl.filter_genes_mask(empty_indptr, empty_indptr[:0], none, 4, min_cells=1), [0] * 4)
    # The offsets error comes before the threshold rule, even with both thresholds given.
    with pytest.raises(ValueError, match="^expected indptr of length n_rows \\+ 1, got an empty indptr$"):
        tl.filter_cells_mask(np.array([], np.int32), none, 1, 1.0)
    with pytest.raises(ValueError, match="^expected indptr of length n_rows \\+ 1, got an empty indptr$"):
        tl.filter_genes_mask(np.array([], np.int32), np.array([], np.int32), none, 3, 1, 1.0)


def test_longer_indices_are_read_only_up_to_the_values():
    indices = np.array([0, 1, 2, 1, 0, 2, 1, 99, 99], np.int32)  # two surplus entries, out of range
    np.testing.assert_array_equal(
        tl.filter_genes_mask(INDPTR.astype(np.int32), indices, VALUES, 3, min_cells=2), [True, False, False]
    )


@pytest.mark.parametrize(
    "indptr, indices, message",
    [
        ([0, 3, 4, 4, 7], [0, 1, 3, 1, 0, 2, 1], "expected column indices below 3, got an out-of-range column index"),
        ([0, 3, 4, 4, 7], [0, 1, -1, 1, 0, 2, 1], "expected column indices below 3, got an out-of-range column index"),
        ([0, 3, 4, 4, 7], [0, 1, 2, 1, 0, 2], "expected 7 indices, got 6 indices"),
        ([1, 3, 4, 4, 7], [0, 1, 2, 1, 0, 2, 1], "expected indptr starting at 0, got indptr starting at 1"),
        (
            [0, 3, 9, 4, 7],
            [0, 1, 2, 1, 0, 2, 1],
            "expected a non-decreasing indptr, got indptr[2] = 9 followed by 4, so row 2 runs backwards",
        ),
        (
            [0, 3, 2, 4, 7],
            [0, 1, 2, 1, 0, 2, 1],
            "expected a non-decreasing indptr, got indptr[1] = 3 followed by 2, so row 1 runs backwards",
        ),
    ],
)
def test_blocks_outside_the_contract_are_refused(indptr, indices, message):
    # Offsets past the values or running backwards, columns out of range and a short `indices` would
    # otherwise read outside the caller's arrays.
    for dtype in INDEX_TYPES if min(indices) >= 0 else [np.int32, np.int64]:
        ip, ix = np.array(indptr, dtype), np.array(indices, dtype)
        with pytest.raises(ValueError) as info:
            tl.filter_genes_mask(ip, ix, VALUES, 3, min_cells=1)
        assert str(info.value) == message
        if "column" not in message and "indices" not in message:
            with pytest.raises(ValueError) as info:
                tl.filter_cells_mask(ip, VALUES, min_genes=1)
            assert str(info.value) == message


def test_argument_and_frame_errors_come_in_order():
    ip, ix = INDPTR.astype(np.int32), INDICES.astype(np.int32)
    with pytest.raises(OverflowError):  # the threshold's conversion, before any array is looked at
        tl.filter_cells_mask([0], VALUES, min_genes=-1)
    with pytest.raises(TypeError, match="^argument 'min_counts': must be real number, not str$"):
        tl.filter_genes_mask(ip, ix, VALUES, 3, None, "1")
    with pytest.raises(TypeError, match="^argument 'values': expected a 1-D numpy array of dtype\\('float32'\\)"):
        tl.filter_cells_mask(ip, VALUES.astype(np.float64), min_genes=1)
    with pytest.raises(TypeError, match="^indptr must be an int32, int64 or uint32 numpy array$"):
        tl.filter_genes_mask(ip.astype(np.uint64), [0], VALUES, 3, min_cells=1)
    with pytest.raises(TypeError, match="^indices must be an int32, int64 or uint32 numpy array$"):
        tl.filter_genes_mask(ip, ix.astype(np.int16), VALUES, 3, min_cells=1)
    with pytest.raises(ValueError, match="^values must be C-contiguous$"):
        tl.filter_cells_mask(ip, np.repeat(VALUES, 2)[::2], min_genes=1)
    with pytest.raises(ValueError, match="^expected indptr ending at 7 stored values, got indptr ending at 6$"):
        tl.filter_cells_mask(np.array([0, 6], np.int32), VALUES, min_genes=1)
    with pytest.raises(ValueError, match="^indptr must be a 1-D numpy array of dtype\\('uint32'\\)$"):
        tl.filter_cells(INDPTR, INDICES.astype(np.uint32), VALUES, 3, 1, None)


def test_read_only_arrays_are_read():
    arrays = [INDPTR.astype(np.int64), INDICES.astype(np.uint32), VALUES.copy()]
    for array in arrays:
        array.flags.writeable = False
    assert tl.filter_cells_mask(arrays[0], arrays[2], min_genes=2).tolist() == [True, False, False, False]
    assert tl.filter_genes_mask(*arrays, 3, min_cells=2).tolist() == [True, False, False]


def test_huge_n_cols_is_a_memory_error():
    with pytest.raises(MemoryError):
        tl.filter_genes_mask(
            np.array([0], np.int32), np.array([], np.int32), np.array([], np.float32), 2**62, min_cells=1
        )
    with pytest.raises(MemoryError):
        tl.filter_genes(np.array([0], np.uint32), np.array([], np.uint32), np.array([], np.float32), 2**62, 1, None)
