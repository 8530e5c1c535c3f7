"""subsample and downsample_counts: equal to a plain-Python model of the seeded generator and the
samplers on every sampler and boundary, statistically right over many seeds, and their errors."""

import collections
import itertools

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.stats as stats

import tessaloom._tessaloom as tl
from support import seeded_model as model


# ---- the model itself ---------------------------------------------------------------------------


def test_model_block_function_matches_the_published_chacha20_vector():
    # The 20-round block-function test vector of RFC 7539 (section 2.3.2): key 00..1f, counter 1,
    # nonce 00:00:00:09:00:00:00:4a:00:00:00:00. The generator differs only in its 12 rounds.
    key = [int.from_bytes(bytes(range(i, i + 4)), "little") for i in range(0, 32, 4)]
    block = [*model.CHACHA_CONSTANTS, *key, 1, 0x09000000, 0x4A000000, 0]
    assert model.chacha_block(block, 20) == [
        0xE4E7F110,
        0x15593BD1,
        0x1FDD0F50,
        0xC47120A3,
        0xC7F4D1C7,
        0x0368C033,
        0x9AAA2204,
        0x4E6CD4C3,
        0x466482D2,
        0x09AA9F07,
        0x05D7C214,
        0xA2028BD9,
        0xD19C12B5,
        0xB94E16DE,
        0xE883D0CB,
        0x4E3C50A2,
    ]


@pytest.mark.parametrize(
    "n, a, sampler",
    [
        (100, 20, "inplace"),
        (10000, 20, "floyd"),
        (1000, 200, "inplace"),
        (100000, 200, "rejection"),
        (1000000, 200, "rejection"),
        (100, 11, "floyd"),
        (100, 12, "inplace"),
    ],
)
def test_model_sampler_choice_follows_the_worked_examples(n, a, sampler):
    assert model.choose_sampler(n, a) == sampler


# ---- subsample ----------------------------------------------------------------------------------

SUBSAMPLE_CASES = [
    # (n_cells, n_keep, replace): with replacement, sample_below over several populations
    (0, 0, True),
    (1, 5, True),
    (10, 40, True),
    (1000, 300, True),
    (2**32 - 1, 50, True),
    # without replacement: nothing, everything, and each sampler at its boundaries
    (0, 0, False),
    (10, 0, False),
    (10, 10, False),
    (1, 1, False),
    (100, 11, False),  # A = 11: always Floyd (shuffle variant)
    (100, 12, False),
    (10000, 12, False),  # A = 12: the formula, in-place / Floyd
    (350, 12, False),
    (351, 12, False),  # x = 350.4 against N on both sides
    (10000, 49, False),
    (10000, 50, False),  # Floyd's shuffle variant / plain variant with final shuffle
    (100000, 162, False),
    (1000, 162, False),  # last value of the first formula: Floyd / in-place
    (100000, 163, False),
    (1000, 163, False),  # first value of the second: rejection / in-place
    (44009, 163, False),
    (44010, 163, False),  # 270 x 163 = 44010 against N: in-place / rejection
    (499999, 2000, False),
    (500000, 2000, False),  # j = 0 (in-place) / j = 1 (rejection)
    (500000, 100, False),  # j = 1 in the first formula: Floyd
    (2**32 - 1, 30, False),
    (2**32 - 1, 200, False),  # the largest population: Floyd, rejection
]


@pytest.mark.parametrize("n_cells, n_keep, replace", SUBSAMPLE_CASES)
@pytest.mark.parametrize("seed", [0, 2**64 - 1])
def test_subsample_equals_the_model(n_cells, n_keep, replace, seed):
    out = tl.subsample(n_cells, n_keep, replace, seed)
    assert out.dtype == np.uint32 and out.shape == (n_keep,)
    assert out.tolist() == model.subsample(n_cells, n_keep, replace, seed)
    if not replace:
        assert len(set(out.tolist())) == n_keep and (n_keep == 0 or out.max() < n_cells)


def test_subsample_properties():
    # A permutation when everything is kept; the same arguments give the same array; draws with
    # replacement are sequential, so a longer selection extends a shorter one.
    assert sorted(tl.subsample(1000, 1000, False, 3).tolist()) == list(range(1000))
    np.testing.assert_array_equal(tl.subsample(10**6, 5000, False, 9), tl.subsample(10**6, 5000, False, 9))
    assert not np.array_equal(tl.subsample(10**6, 5000, False, 9), tl.subsample(10**6, 5000, False, 10))
    long = tl.subsample(777, 1000, True, 5)
    np.testing.assert_array_equal(tl.subsample(777, 10, True, 5), long[:10])
    assert not np.all(np.diff(tl.subsample(10**6, 100, False, 1).astype(np.int64)) > 0)  # sampler order


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 1, True, 0), "n_keep must be zero when there are no cells, got 1"),
        ((10, 11, False, 0), "n_keep must be at most the number of cells unless replace is set, got 11"),
        ((0, 1, False, 0), "n_keep must be at most the number of cells unless replace is set, got 1"),
        # 32-bit indices cannot name cells from 2^32 on: refused rather than truncated
        ((2**32, 1, True, 0), "n_cells must be below 4294967296, got 4294967296"),
        ((2**32, 0, False, 0), "n_cells must be below 4294967296, got 4294967296"),
        ((2**64 - 1, 2**64 - 1, False, 0), "n_cells must be below 4294967296, got 18446744073709551615"),
    ],
)
def test_subsample_errors(args, message):
    with pytest.raises(ValueError) as info:
        tl.subsample(*args)
    assert str(info.value) == message


def test_subsample_argument_conversions():
    with pytest.raises(TypeError, match=r"^argument 'replace': "):
        tl.subsample(10, 2, 1, 0)
    with pytest.raises(OverflowError):
        tl.subsample(10, -1, True, 0)
    with pytest.raises(TypeError, match=r"^argument 'seed': "):
        tl.subsample(10, 2, True, 1.0)
    assert tl.subsample(10, 2, np.True_, np.uint64(4)).tolist() == model.subsample(10, 2, True, 4)
    assert tl.subsample(n_cells=10, n_keep=2, replace=False, seed=1).tolist() == model.subsample(10, 2, False, 1)


def test_subsample_impossible_selection_is_a_memory_error():
    with pytest.raises(MemoryError):
        tl.subsample(10, 2**62, True, 0)


# ---- downsample_counts --------------------------------------------------------------------------


def csr(rows, n_cols=6):
    """CSR arrays of rows given as lists of (column, value)."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.uint32)
    indices = np.array([c for r in rows for c, _ in r], np.uint32)
    values = np.array([v for r in rows for _, v in r], np.float32)
    return indptr, indices, values, n_cols


def dense(out, n_rows):
    """The dense int64 counts of a CSR result."""
    indptr, indices, values, n_cols = out
    array = np.zeros((n_rows, n_cols), np.int64)
    array[np.repeat(np.arange(n_rows), np.diff(indptr.astype(np.int64))), indices] = values
    return array


SMALL = csr(
    [
        [(0, 3), (2, 5), (4, 2)],
        [(1, 10)],
        [],
        [(0, 0), (3, 1), (5, 4)],
        [(2, 7), (3, 0), (1, 9)],
        [(5, 1)],
        [(0, 40), (1, 1), (4, 12)],
    ]
)
TENS = csr([[(0, 4), (1, 3), (2, 2), (3, 1)]] * 6, n_cols=4)  # rows with total 10
NONE = csr([])


@pytest.mark.parametrize("matrix", [SMALL, TENS], ids=["small", "tens"])
@pytest.mark.parametrize(
    "counts_per_cell, total_counts",
    [
        (0, None),
        (1, None),
        (5, None),
        (9, None),
        (10, None),
        (1000, None),
        (None, 0),
        (None, 1),
        (None, 17),
        (None, 59),
        (None, 60),
        (None, 110),
        (None, 10**6),
    ],
)
@pytest.mark.parametrize("replace", [False, True])
@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_downsample_equals_the_model(matrix, counts_per_cell, total_counts, replace, seed):
    out = tl.downsample_counts(*matrix, counts_per_cell, total_counts, replace, seed)
    expected = model.downsample_counts(*matrix, counts_per_cell, total_counts, replace, seed)
    assert [a.tolist() for a in out[:3]] + [out[3]] == list(expected)
    assert (out[0].dtype, out[1].dtype, out[2].dtype) == (np.uint32, np.uint32, np.float32)


def test_downsample_without_cells_and_without_change():
    for kwargs in ({"counts_per_cell": 3, "total_counts": None}, {"counts_per_cell": None, "total_counts": 3}):
        out = tl.downsample_counts(*NONE, **kwargs, replace=False, seed=0)
        assert [a.tolist() for a in out[:3]] + [out[3]] == [[0], [], [], 6]
    # Targets at or above every total leave the counts as they are; stored zeros (-0 too) are dropped.
    indptr, indices, values, n_cols = csr([[(0, 2), (1, 0), (2, -0.0)], [(3, 0)]])
    for cpc, total in ((2, None), (None, 2), (2**80, None), (None, 1e30)):
        out = tl.downsample_counts(indptr, indices, values, n_cols, cpc, total, True, 1)
        assert [a.tolist() for a in out[:3]] == [[0, 1, 1], [0], [2]]
    np.testing.assert_array_equal(values, [2, 0, -0.0, 0])  # the caller's arrays are not touched


def test_downsample_seeds_rows_by_their_index():
    # Row i's generator comes from the seed and i alone: the same row at the same index is thinned
    # the same way, while moving it to another index changes its selection.
    row = [(c, 30 + c) for c in range(6)]
    first = dense(tl.downsample_counts(*csr([row, row, row]), 50, None, False, 11), 3)
    again = dense(tl.downsample_counts(*csr([row, [(0, 1)], row]), 50, None, False, 11), 3)
    np.testing.assert_array_equal(first[[0, 2]], again[[0, 2]])
    assert not np.array_equal(first[0], first[1])


def test_downsample_is_reproducible_and_large_matrices_match_a_serial_model(rng):
    # Many rows thinned in parallel give the same rows as the model's one-after-another loop.
    counts = rng.poisson(2.0, size=(600, 8)).astype(np.float32)
    m = sp.csr_matrix(counts)
    matrix = (m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data.astype(np.float32), 8)
    out = tl.downsample_counts(*matrix, 9, None, False, 5)
    np.testing.assert_array_equal(out[2], tl.downsample_counts(*matrix, 9, None, False, 5)[2])
    expected = model.downsample_counts(*matrix, 9, None, False, 5)
    assert [a.tolist() for a in out[:3]] == list(expected[:3])


@pytest.mark.parametrize("replace", [False, True])
def test_downsample_meets_targets_and_never_grows_without_replacement(rng, replace):
    counts = rng.negative_binomial(1, 0.2, size=(400, 50)).astype(np.float32)
    m = sp.csr_matrix(counts)
    matrix = (m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data, 50)
    totals = counts.sum(axis=1).astype(np.int64)
    thinned = dense(tl.downsample_counts(*matrix, 20, None, replace, 3), 400)
    np.testing.assert_array_equal(thinned.sum(axis=1), np.minimum(totals, 20))
    assert np.all(thinned[totals <= 20] == counts[totals <= 20])
    if not replace:
        assert np.all(thinned <= counts)
    else:
        assert np.any(thinned > counts)  # an entry can end above its own count
    whole = dense(tl.downsample_counts(*matrix, None, 1234, replace, 3), 400)
    assert whole.sum() == 1234 and (replace or np.all(whole <= counts))


# Identical rows each get their own generator, so one call yields many independent draws.
STAT_ROW = [(0, 6), (1, 1), (2, 10), (3, 3)]  # total 20


@pytest.mark.parametrize("replace", [False, True])
def test_downsample_per_cell_distribution(replace):
    n_rows, target, total = 4000, 8, 20
    matrix = csr([STAT_ROW] * n_rows, n_cols=4)
    kept = dense(tl.downsample_counts(*matrix, target, None, replace, 2024), n_rows)
    assert np.all(kept.sum(axis=1) == target)
    for column, (_, count) in enumerate(STAT_ROW):
        if replace:
            law = stats.binom(target, count / total)
        else:
            law = stats.hypergeom(total, count, target)
        observed = np.bincount(kept[:, column], minlength=target + 1)
        assert_fits(observed, law.pmf(np.arange(target + 1)))


@pytest.mark.parametrize("replace", [False, True])
def test_downsample_total_mode_distribution(replace):
    # One generator for the whole matrix: independent draws come from many seeds.
    matrix = csr([STAT_ROW[:2], STAT_ROW[2:]], n_cols=4)
    target, total, n_seeds = 8, 20, 1500
    kept = np.zeros((n_seeds, 4), np.int64)
    for seed in range(n_seeds):
        _, indices, values, _ = tl.downsample_counts(*matrix, None, target, replace, seed)
        kept[seed, indices] = values
    assert np.all(kept.sum(axis=1) == target)
    for column, (_, count) in enumerate(STAT_ROW):
        law = stats.binom(target, count / total) if replace else stats.hypergeom(total, count, target)
        assert_fits(np.bincount(kept[:, column], minlength=target + 1), law.pmf(np.arange(target + 1)))


def test_downsample_with_replacement_follows_the_multinomial_law():
    n_rows, target = 4000, 4
    matrix = csr([STAT_ROW] * n_rows, n_cols=4)
    kept = dense(tl.downsample_counts(*matrix, target, None, True, 77), n_rows)
    outcomes = [o for o in itertools.product(range(target + 1), repeat=4) if sum(o) == target]
    seen = collections.Counter(map(tuple, kept.tolist()))
    law = stats.multinomial(target, [count / 20 for _, count in STAT_ROW])
    assert_fits(np.array([seen[o] for o in outcomes]), np.array([law.pmf(o) for o in outcomes]))


def assert_fits(observed, probabilities):
    """Chi-square goodness of fit, cells of small expectation pooled; the seeds are fixed."""
    expected = probabilities * observed.sum()
    keep = expected >= 5
    obs = np.append(observed[keep], observed[~keep].sum())
    exp = np.append(expected[keep], expected[~keep].sum())
    if exp[-1] < 5:
        obs, exp = obs[:-1], exp[:-1]
    assert observed[probabilities == 0].sum() == 0
    p = stats.chisquare(obs, exp * obs.sum() / exp.sum()).pvalue
    assert p > 1e-3, (observed, expected)


@pytest.mark.parametrize(
    "values, cpc, total, message",
    [
        ([2.5], 1, None, "matrix values must be a whole non-negative number of counts, got 2.5"),
        ([-1], 1, None, "matrix values must be a whole non-negative number of counts, got -1"),
        ([np.nan], None, None, "matrix values must be a whole non-negative number of counts, got NaN"),
        ([np.inf], 1, 1, "matrix values must be a whole non-negative number of counts, got inf"),
        ([1, 0.1, -2], 1, None, "matrix values must be a whole non-negative number of counts, got 0.1"),
        ([1], 1, 1, "counts_per_cell/total_counts must be exactly one of the two, got both"),
        ([1], None, None, "counts_per_cell/total_counts must be exactly one of the two, got neither"),
        ([1], 0.1, None, "counts_per_cell must be a whole non-negative number of counts, got 0.1"),
        ([1], 1e40, None, "counts_per_cell must be a whole non-negative number of counts, got inf"),
        ([1], -1, None, "counts_per_cell must be a whole non-negative number of counts, got -1"),
        ([1], None, np.nan, "total_counts must be a whole non-negative number of counts, got NaN"),
        ([1], None, 2.5, "total_counts must be a whole non-negative number of counts, got 2.5"),
        # Counts must fit the 64-bit totals: 2^64 and beyond is refused, not read with undefined behaviour.
        (
            [3e38],
            1,
            None,
            "matrix values must be a whole non-negative number of counts below 2^64, got "
            "300000000000000000000000000000000000000",
        ),
        (
            [2.0**64],
            1,
            None,
            "matrix values must be a whole non-negative number of counts below 2^64, got 18446744000000000000",
        ),
    ],
)
def test_downsample_errors(values, cpc, total, message):
    values = np.array(values, np.float32)
    indptr = np.array([0, values.size], np.uint32)
    indices = np.zeros(values.size, np.uint32)
    with pytest.raises(ValueError) as info:
        tl.downsample_counts(indptr, indices, values, 1, cpc, total, False, 0)
    assert str(info.value) == message


def test_downsample_totals_must_fit_in_64_bits():
    big = np.float32(1.5e19)  # a count below 2^64 whose doubles are not
    indptr, indices, values, n_cols = csr([[(0, 1)], [(0, big), (1, 3), (2, big)]])
    with pytest.raises(ValueError) as info:
        tl.downsample_counts(indptr, indices, values, n_cols, 5, None, True, 0)
    assert str(info.value) == "expected row totals below 2^64 counts, got a larger total in row 1"
    two_rows = csr([[(0, big)], [(0, big)]])
    with pytest.raises(ValueError) as info:
        tl.downsample_counts(*two_rows, None, 5, True, 0)
    assert str(info.value) == "expected a matrix total below 2^64 counts, got a larger total"
    # Per cell the same matrix is fine: each row's total fits.
    out = tl.downsample_counts(*two_rows, 5, None, True, 0)
    assert out[2].tolist() == [5, 5]
    out = tl.downsample_counts(*two_rows, 2e19, None, False, 0)
    assert out[2].tolist() == [big, big]


def test_downsample_target_conversion_and_arguments():
    matrix = csr([[(0, 2.0**24 + 4)]])
    # 16777217.0 becomes the float 16777216 and is accepted as that target.
    out = tl.downsample_counts(*matrix, 16777217.0, None, True, 0)
    assert out[2].tolist() == [16777216.0]
    with pytest.raises(TypeError, match=r"^argument 'counts_per_cell': "):
        tl.downsample_counts(*matrix, "3", None, True, 0)
    with pytest.raises(TypeError, match=r"^argument 'replace': "):
        tl.downsample_counts(*matrix, 3, None, 0, 0)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'seed'"):
        tl.downsample_counts(*matrix, 3, None, True)
    with pytest.raises(ValueError, match=r"^values must be a 1-D numpy array of dtype\('float32'\)$"):
        tl.downsample_counts(matrix[0], matrix[1], matrix[2].astype(np.float64), 1, 3, None, True, 0)
