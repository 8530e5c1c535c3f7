"""Highly variable genes: the whole-matrix function, the per-block sums and the ranking from sums."""

import math
import os

import numpy as np
import pytest

import tessaloom._tessaloom as tl

from support import borrow_held_by_another_thread, c_library

INDEX_TYPES = [np.int32, np.int64, np.uint32]
FLAVORS = ["seurat", "cell_ranger"]


# ---- an independent model of the ranking, written from the definition --------------------------


def model_median(values):
    if not values:
        return math.nan
    s = sorted(values)  # lists never hold NaN here, so the total order is the usual one
    k = len(s)
    return s[k // 2] if k % 2 else (s[k // 2 - 1] + s[k // 2]) * 0.5


def model_edges(binned, cell_ranger):
    if cell_ranger:
        s = np.sort(binned)
        edges = [-math.inf]
        for p in range(10, 101, 5):
            pos = ((len(s) - 1) * float(p)) / 100.0
            lower, upper = math.floor(pos), math.ceil(pos)
            edges.append(s[lower] + (pos - math.floor(pos)) * (s[upper] - s[lower]))
        edges.append(math.inf)
        if any(a == b for a, b in zip(edges, edges[1:])):
            raise ValueError("equal percentiles")
        return np.array(edges)
    kept = binned[~np.isnan(binned)]
    lo, hi = (kept.min(), kept.max()) if kept.size else (math.inf, -math.inf)
    if lo != hi:
        step = (hi - lo) / 20
        edges = [lo + k * step for k in range(20)] + [hi]
        edges[0] = edges[0] + (hi - lo) * -0.001
    else:
        lo2 = lo - (0.001 if lo == 0 else 0.001 * abs(lo))
        hi2 = hi + (0.001 if hi == 0 else 0.001 * abs(hi))
        step = (hi2 - lo2) / 20
        edges = [lo2 + k * step for k in range(20)] + [hi2]
    return np.array(edges)


def model_rank(sums, squared_sums, n_cells, n_top_genes, cell_ranger):
    """The ranking in float64 with the C library's log and log1p (through math) and sums in list order."""
    n = float(n_cells)
    binned, dispersions = [], []
    for s, q in zip(sums.tolist(), squared_sums.tolist()):
        mean = s / n
        variance = q / n - mean * mean
        if n_cells >= 2:
            variance = (n / (n - 1)) * variance
        m = 1e-12 if mean == 0 else mean
        if cell_ranger:
            binned.append(m)
            dispersions.append(variance / m)
        else:
            binned.append(math.log1p(m))
            d = variance / m
            dispersions.append(math.nan if d == 0 else (math.log(d) if d > 0 else math.nan))
    binned = np.array(binned)
    edges = model_edges(binned, cell_ranger)
    count = np.searchsorted(edges, binned, side="left")
    bins = np.where((count >= 1) & (count <= 20), count - 1, -1)
    members = [[d for d, b in zip(dispersions, bins) if b == k and not math.isnan(d)] for k in range(20)]
    stats = []
    for values in members:
        if cell_ranger:
            loc = model_median(values)
            stats.append((loc, model_median([abs(v - loc) for v in values]) / 0.6744897501960817))
        elif not values:
            stats.append((0.0, math.nan))
        elif len(values) == 1:
            stats.append((0.0, values[0]))
        else:
            total = 0.0
            for v in values:
                total += v
            loc = total / len(values)
            squares = 0.0
            for v in values:
                squares += (v - loc) * (v - loc)
            stats.append((loc, math.sqrt(squares / (len(values) - 1))))
    with np.errstate(all="ignore"):
        normalised = np.array(
            [
                math.nan if b < 0 else np.float64(d - stats[b][0]) / np.float64(stats[b][1])
                for d, b in zip(dispersions, bins)
            ]
        )
    ranked = np.sort(normalised[~np.isnan(normalised)])[::-1]
    if ranked.size:
        cut = ranked[min(n_top_genes, ranked.size) - 1]
        flags = np.where(np.isnan(normalised), -np.inf, normalised) >= cut
    else:
        flags = np.zeros(len(normalised), bool)
    return {
        "means": binned.astype(np.float32),
        "dispersions": np.array(dispersions).astype(np.float32),
        "normalised_dispersions": normalised.astype(np.float32),
        "highly_variable": flags,
    }


def assert_same_result(ours, expected):
    assert list(ours) == ["means", "dispersions", "normalised_dispersions", "highly_variable"]
    for key, value in expected.items():
        assert ours[key].dtype == value.dtype, key
        np.testing.assert_array_equal(ours[key], value, err_msg=key)


def counts_matrix(rng, n_cells=600, n_genes=300, log=False):
    """Counts with gene-specific means and overdispersion, some genes never expressed."""
    means = rng.gamma(0.6, 2.0, size=n_genes)
    means[rng.choice(n_genes, size=n_genes // 30, replace=False)] = 0
    shape = rng.uniform(0.3, 5.0, size=n_genes)
    lam = rng.gamma(shape, means / shape, size=(n_cells, n_genes))
    dense = rng.poisson(lam).astype(np.float32)
    if log:
        dense = np.log1p(dense)
    import scipy.sparse as sp

    m = sp.csr_matrix(dense)
    return m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data.astype(np.float32), n_genes


# ---- the ranking against the model ----------------------------------------------------------------


@pytest.mark.parametrize("flavor", FLAVORS)
@pytest.mark.parametrize("n_top_genes", [1, 37, 10_000])
def test_ranking_agrees_with_the_model(rng, flavor, n_top_genes):
    csr = counts_matrix(rng, log=flavor == "seurat")
    sums, squared = tl.hvg_partial_sums(*csr, flavor == "seurat")
    n_cells = csr[0].size - 1
    ours = tl.highly_variable_genes_from_sums(sums, squared, n_cells, n_top_genes, flavor)
    assert_same_result(ours, model_rank(sums, squared, n_cells, n_top_genes, flavor == "cell_ranger"))
    flagged = ours["highly_variable"].sum()
    non_nan = (~np.isnan(ours["normalised_dispersions"])).sum()
    assert flagged == min(n_top_genes, non_nan)


@pytest.mark.parametrize("flavor", FLAVORS)
def test_ties_at_the_cut_are_all_flagged(rng, flavor):
    # Genes in identical pairs: with an odd n_top_genes the cut falls inside a pair.
    base_sums = rng.uniform(50, 500, size=200)
    base_squared = base_sums * rng.uniform(20, 200, size=200)
    sums, squared = np.repeat(base_sums, 2), np.repeat(base_squared, 2)
    ours = tl.highly_variable_genes_from_sums(sums, squared, 100, 11, flavor)
    assert_same_result(ours, model_rank(sums, squared, 100, 11, flavor == "cell_ranger"))
    assert ours["highly_variable"].sum() == 12


def test_one_cell_flags_nothing():
    sums = np.arange(1.0, 41.0)
    squared = sums**2
    seurat = tl.highly_variable_genes_from_sums(sums, squared, 1, 5, "seurat")
    assert np.isnan(seurat["dispersions"]).all() and not seurat["highly_variable"].any()
    ranger = tl.highly_variable_genes_from_sums(sums, squared, 1, 5, "cell_ranger")
    np.testing.assert_array_equal(ranger["dispersions"], 0)
    assert np.isnan(ranger["normalised_dispersions"]).all() and not ranger["highly_variable"].any()


def test_gene_without_counts():
    sums = np.array([0.0, 10, 20, 30, 40, 55, 60, 70, 80, 90, 100, 120])
    squared = np.array([0.0, 30, 90, 120, 200, 400, 500, 700, 900, 1000, 1500, 2000])
    ranger = tl.highly_variable_genes_from_sums(sums, squared, 10, 3, "cell_ranger")
    assert ranger["means"][0] == np.float32(1e-12) and ranger["dispersions"][0] == 0
    seurat = tl.highly_variable_genes_from_sums(sums, squared, 10, 3, "seurat")
    assert seurat["means"][0] == np.float32(math.log1p(1e-12))
    assert np.isnan(seurat["dispersions"][0]) and np.isnan(seurat["normalised_dispersions"][0])
    assert not seurat["highly_variable"][0]


@pytest.mark.parametrize("mean", [0.0, 3.0])
def test_seurat_with_one_mean_shares_one_bin(mean):
    n = 50
    sums = np.full(6, mean * n)
    squared = sums * mean + np.array([10.0, 20, 30, 40, 80, 160])
    ours = tl.highly_variable_genes_from_sums(sums, squared, n, 2, "seurat")
    assert_same_result(ours, model_rank(sums, squared, n, 2, False))
    if mean > 0:  # one bin: its own mean and sample deviation
        d = ours["dispersions"].astype(np.float64)
        np.testing.assert_allclose(ours["normalised_dispersions"], (d - d.mean()) / d.std(ddof=1), rtol=1e-5)
    np.testing.assert_array_equal(ours["highly_variable"], [0, 0, 0, 0, 1, 1])


def test_seurat_bin_with_one_gene_normalises_to_one():
    # Two far-apart groups of means: the lone high gene has a bin to itself.
    sums = np.array([1.0, 1.1, 1.2, 1.3, 1000.0])
    squared = np.array([5.0, 6.0, 7.0, 8.0, 900_000.0])
    ours = tl.highly_variable_genes_from_sums(sums, squared, 10, 1, "seurat")
    assert ours["normalised_dispersions"][4] == 1
    assert_same_result(ours, model_rank(sums, squared, 10, 1, False))


@pytest.mark.parametrize(
    "n_genes, zero_genes, fails",
    [(1, 0, True), (100, 16, True), (100, 15, False), (1000, 151, True), (1000, 150, False)],
)
def test_cell_ranger_needs_distinct_percentiles(rng, n_genes, zero_genes, fails):
    sums = np.concatenate([np.zeros(zero_genes), rng.uniform(1, 100, size=n_genes - zero_genes)])
    squared = sums * 3
    if fails:
        with pytest.raises(ValueError) as info:
            tl.highly_variable_genes_from_sums(sums, squared, 10, 5, "cell_ranger")
        assert str(info.value) == (
            "flavor must be cell_ranger with distinct mean percentiles; too many genes share one mean, got cell_ranger"
        )
    else:
        ours = tl.highly_variable_genes_from_sums(sums, squared, 10, 5, "cell_ranger")
        assert_same_result(ours, model_rank(sums, squared, 10, 5, True))


def test_all_normalised_dispersions_nan_flags_nothing():
    sums = np.full(5, 3.0)
    ours = tl.highly_variable_genes_from_sums(sums, sums**2, 1, 2, "seurat")
    assert np.isnan(ours["normalised_dispersions"]).all() and not ours["highly_variable"].any()


# ---- the sums routine ------------------------------------------------------------------------------


def test_partial_sums_agree_with_numpy(rng):
    indptr, indices, values, n_cols = counts_matrix(rng, n_cells=3000, n_genes=200)
    sums, squared = tl.hvg_partial_sums(indptr, indices, values, n_cols, False)
    assert sums.dtype == squared.dtype == np.float64 and sums.shape == (n_cols,)
    # Integer counts sum exactly in float64, whatever the association.
    x = values.astype(np.float64)
    np.testing.assert_array_equal(sums, np.bincount(indices, weights=x, minlength=n_cols))
    np.testing.assert_array_equal(squared, np.bincount(indices, weights=x * x, minlength=n_cols))
    logged = np.log1p(values)
    sums, squared = tl.hvg_partial_sums(indptr, indices, logged, n_cols, np.True_)
    back = np.expm1(logged).astype(np.float64)
    np.testing.assert_allclose(sums, np.bincount(indices, weights=back, minlength=n_cols), rtol=1e-6)
    np.testing.assert_allclose(squared, np.bincount(indices, weights=back * back, minlength=n_cols), rtol=1e-6)


def test_partial_sums_expm1_of_log1p_three():
    values = np.array([np.log1p(np.float32(3)), 0], np.float32)
    sums, squared = tl.hvg_partial_sums(np.array([0, 1, 2], np.int32), np.array([1, 1], np.int32), values, 2, True)
    assert sums[0] == squared[0] == 0
    assert abs(sums[1] - 3) < 1e-6 and sums[1] == np.float64(np.float32(sums[1]))  # a widened float
    assert squared[1] == sums[1] * sums[1]


@pytest.mark.parametrize("indptr, n_cols", [([0], 4), ([0, 0, 0], 4), ([0], 0)])
def test_partial_sums_of_empty_blocks_are_zeros(indptr, n_cols):
    empty_i = np.array([], np.int32)
    sums, squared = tl.hvg_partial_sums(np.array(indptr, np.int64), empty_i, np.array([], np.float32), n_cols, True)
    assert sums.tolist() == squared.tolist() == [0.0] * n_cols


@pytest.mark.parametrize("indptr_type", INDEX_TYPES)
@pytest.mark.parametrize("indices_type", INDEX_TYPES)
def test_every_index_type_pair_gives_the_same_sums(rng, indptr_type, indices_type):
    indptr, indices, values, n_cols = counts_matrix(rng, n_cells=700, n_genes=50, log=True)
    reference = tl.hvg_partial_sums(indptr, indices, values, n_cols, True)
    ours = tl.hvg_partial_sums(indptr.astype(indptr_type), indices.astype(indices_type), values, n_cols, True)
    for a, b in zip(ours, reference):
        np.testing.assert_array_equal(a, b)


def sequential_sums(indptr, indices, values, n_cols, expm1, blocks):
    """Sums over the given row blocks, combined by the halving tree (right added into left)."""
    x = (np.expm1(values) if expm1 else values).astype(np.float64)

    def block(lo, hi):
        s, q = np.zeros(n_cols), np.zeros(n_cols)
        a, b = indptr[lo], indptr[hi]
        np.add.at(s, indices[a:b], x[a:b])  # in storage order
        np.add.at(q, indices[a:b], x[a:b] * x[a:b])
        return s, q

    def tree(bs):
        if len(bs) == 1:
            return block(*bs[0])
        half = len(bs) // 2
        (ls, lq), (rs, rq) = tree(bs[:half]), tree(bs[half:])
        return rs + ls, rq + lq

    return tree(blocks)


def test_partial_sums_apply_the_c_library_expm1_to_repeated_values(rng):
    # A few values repeated many times among distinct ones: each term must be the C library's expm1f
    # of its value, to the bit (one block of rows, so the sums run in storage order).
    indptr, indices, values, n_cols = counts_matrix(rng, n_cells=200, n_genes=60, log=True)
    values[::3] = (rng.random(values[::3].size, dtype=np.float32) * 5).astype(np.float32)
    transformed = c_library("expm1f")(values)
    expected = sequential_sums(indptr, indices, transformed, n_cols, False, [(0, indptr.size - 1)])
    ours = tl.hvg_partial_sums(indptr, indices, values, n_cols, True)
    np.testing.assert_array_equal(ours[0], expected[0])
    np.testing.assert_array_equal(ours[1], expected[1])


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs at least 4 threads in the pool")
def test_row_blocks_are_combined_by_the_halving_tree(rng):
    # 1000 rows and 4 or more threads: four blocks of 256 rows (the last 232).
    indptr, indices, values, n_cols = counts_matrix(rng, n_cells=1000, n_genes=30)
    values = (values * np.float32(1.37)).astype(np.float32)  # not integers: association shows in the bits
    blocks = [(0, 256), (256, 512), (512, 768), (768, 1000)]
    expected = sequential_sums(indptr, indices, values, n_cols, False, blocks)
    ours = tl.hvg_partial_sums(indptr, indices, values, n_cols, False)
    np.testing.assert_array_equal(ours[0], expected[0])
    np.testing.assert_array_equal(ours[1], expected[1])


# ---- the two routes ------------------------------------------------------------------------------


@pytest.mark.parametrize("flavor", FLAVORS)
def test_streamed_route_with_one_block_is_bit_identical(rng, flavor):
    csr = counts_matrix(rng, n_cells=2000, n_genes=400, log=flavor == "seurat")
    whole = tl.highly_variable_genes(*csr, 50, flavor, "cpu")
    sums, squared = tl.hvg_partial_sums(*csr, flavor == "seurat")
    streamed = tl.highly_variable_genes_from_sums(sums, squared, csr[0].size - 1, 50, flavor)
    assert_same_result(streamed, whole)
    assert whole["highly_variable"].sum() == 50


@pytest.mark.parametrize("flavor", FLAVORS)
def test_streamed_route_over_blocks_selects_the_same_genes(rng, flavor):
    indptr, indices, values, n_cols = counts_matrix(rng, n_cells=3000, n_genes=300, log=flavor == "seurat")
    whole = tl.highly_variable_genes(indptr, indices, values, n_cols, 40, flavor, "auto")
    sums, squared = np.zeros(n_cols), np.zeros(n_cols)
    for lo, hi in [(0, 700), (700, 701), (701, 2100), (2100, 3000)]:
        a, b = indptr[lo], indptr[hi]
        block = tl.hvg_partial_sums(
            (indptr[lo : hi + 1] - a).astype(np.int64),
            indices[a:b].astype(np.int32),
            values[a:b],
            n_cols,
            flavor == "seurat",
        )
        sums += block[0]
        squared += block[1]
    streamed = tl.highly_variable_genes_from_sums(sums, squared, 3000, 40, flavor)
    np.testing.assert_array_equal(streamed["highly_variable"], whole["highly_variable"])
    for key in ["means", "dispersions", "normalised_dispersions"]:
        np.testing.assert_allclose(streamed[key], whole[key], rtol=1e-5, atol=1e-6)


def hvg_outputs(indptr, indices, values, odd, n_cols):
    a = (indptr, indices, values, int(n_cols))
    out = {}
    for flavor in ("seurat", "cell_ranger"):
        for k, v in tl.highly_variable_genes(*a, 20, flavor, "cpu").items():
            out[flavor + k] = v
    out["sums"], out["squared"] = tl.hvg_partial_sums(*a, False)
    out["odd_sums"], out["odd_squared"] = tl.hvg_partial_sums(indptr, indices, odd, int(n_cols), False)
    return out


def test_results_do_not_depend_on_the_pool_size(rng, one_core_and_all_cores):
    """Under one core the pool has one thread; results defined independently of it must agree."""
    csr = counts_matrix(rng, n_cells=2500, n_genes=120)
    odd = (csr[2] * np.float32(1.37)).astype(np.float32)
    single, many = one_core_and_all_cores(
        hvg_outputs, indptr=csr[0], indices=csr[1], values=csr[2], odd=odd, n_cols=csr[3]
    )
    # Integer counts: exact sums, so every output is the same with one thread or many.
    for flavor in ("seurat", "cell_ranger"):
        for k, v in tl.highly_variable_genes(*csr, 20, flavor, "cpu").items():
            np.testing.assert_array_equal(single[flavor + k], v)
            np.testing.assert_array_equal(many[flavor + k], v)
    np.testing.assert_array_equal(single["sums"], many["sums"])
    np.testing.assert_array_equal(single["squared"], many["squared"])
    # One thread: a single block, summed in storage order.
    expected = sequential_sums(csr[0], csr[1], odd, csr[3], False, [(0, 2500)])
    np.testing.assert_array_equal(single["odd_sums"], expected[0])
    np.testing.assert_array_equal(single["odd_squared"], expected[1])


# ---- errors and their order ------------------------------------------------------------------------

CSR = (np.array([0, 2, 3], np.uint32), np.array([0, 2, 1], np.uint32), np.array([1, 2, 3], np.float32), 3)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((*CSR, 2, 5, "cpu"), TypeError, "argument 'flavor': 'int' object is not a str"),
        ((*CSR, -1, "x", "cpu"), OverflowError, None),
        (
            (CSR[0].astype(np.int64), *CSR[1:], 2, "Seurat", "tpu"),
            ValueError,
            "indptr must be a 1-D numpy array of dtype('uint32')",
        ),
        ((*CSR, 2, "Seurat", "tpu"), ValueError, "flavor must be one of seurat, cell_ranger, got Seurat"),
        ((*CSR, 2, "seurat", "tpu"), ValueError, "device must be one of auto, gpu, cpu, got tpu"),
        (
            (np.array([0], np.uint32), *CSR[1:3], 3, 2, "seurat", "gpu"),
            ValueError,
            "expected 0 stored entries (from indptr), got 3 stored entries",
        ),
        (
            (np.array([0], np.uint32), np.array([], np.uint32), np.array([], np.float32), 0, 0, "seurat", "gpu"),
            RuntimeError,
            "no Metal device is available on this machine",
        ),
        (
            (np.array([0], np.uint32), np.array([], np.uint32), np.array([], np.float32), 0, 0, "seurat", "metal"),
            RuntimeError,
            "no Metal device is available on this machine",
        ),
        (
            (np.array([0], np.uint32), np.array([], np.uint32), np.array([], np.float32), 0, 0, "seurat", "cpu"),
            ValueError,
            "expected at least one cell, got 0 cells",
        ),
        (
            (np.array([0, 0], np.uint32), np.array([], np.uint32), np.array([], np.float32), 0, 0, "seurat", "auto"),
            ValueError,
            "expected at least one gene, got 0 genes",
        ),
        ((*CSR, 0, "seurat", "cpu"), ValueError, "n_top_genes must be at least 1, got 0"),
        (
            (
                np.array([0, 1], np.uint32),
                np.array([0], np.uint32),
                np.array([1], np.float32),
                1,
                1,
                "cell_ranger",
                "cpu",
            ),
            ValueError,
            "flavor must be cell_ranger with distinct mean percentiles; too many genes share one mean, got cell_ranger",
        ),
    ],
)
def test_highly_variable_genes_errors_in_order(arguments, error, message):
    with pytest.raises(error) as info:
        tl.highly_variable_genes(*arguments)
    if message is not None:
        assert str(info.value) == message


def test_huge_n_cols_is_a_memory_error_not_a_crash():
    empty = (np.array([0, 0], np.uint32), np.array([], np.uint32), np.array([], np.float32))
    with pytest.raises(MemoryError):
        tl.highly_variable_genes(*empty, 2**62, 5, "seurat", "cpu")
    with pytest.raises(MemoryError):
        tl.hvg_partial_sums(*empty, 2**64 - 1, False)


S = np.arange(1.0, 4.0)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (
            (S.astype(np.float32), S, 1, 1, "seurat"),
            TypeError,
            "argument 'sums': expected a 1-D numpy array of dtype('float64'), got a 1-D array of dtype('float32')",
        ),
        (
            (S, list(S), 1, 1, "seurat"),
            TypeError,
            "argument 'squared_sums': expected a 1-D numpy array of dtype('float64'), got 'list' object",
        ),
        (
            (S, S.reshape(1, 3), -1, 1, 5),
            TypeError,
            "argument 'squared_sums': expected a 1-D numpy array of dtype('float64'), got a 2-D array of dtype('float64')",
        ),
        ((S, S, -1, 1, 5), OverflowError, None),
        ((S, S, 1, 1, 5), TypeError, "argument 'flavor': 'int' object is not a str"),
        ((S[::-1], S, 0, 1, "Seurat"), ValueError, "flavor must be 'seurat' or 'cell_ranger', got \"Seurat\""),
        (
            (S, S, 1, 1, 'a"b\\c\nd\x01\x7f'),
            ValueError,
            "flavor must be 'seurat' or 'cell_ranger', got \"a\\\"b\\\\c\\nd\\u{1}\\u{7f}\"",
        ),
        ((np.arange(6.0)[::2], np.arange(6.0)[::2], 0, 1, "seurat"), ValueError, "sums must be C-contiguous"),
        ((S, np.arange(6.0)[::2], 0, 1, "seurat"), ValueError, "squared_sums must be C-contiguous"),
        ((S, S[:2], 0, 0, "seurat"), ValueError, "expected at least one cell, got 0 cells"),
        (
            (S, S[:2], 1, 0, "seurat"),
            ValueError,
            "expected one sum and one squared sum per gene, got 3 sums, 2 squared sums",
        ),
        (
            (S[:0], S[:0], 1, 1, "seurat"),
            ValueError,
            "expected one sum and one squared sum per gene, got 0 sums, 0 squared sums",
        ),
        ((S, S, 1, 0, "cell_ranger"), ValueError, "n_top_genes must be at least 1, got 0"),
    ],
)
def test_from_sums_errors_in_order(arguments, error, message):
    with pytest.raises(error) as info:
        tl.highly_variable_genes_from_sums(*arguments)
    if message is not None:
        assert str(info.value) == message


def test_from_sums_refuses_sums_that_another_call_is_writing():
    sums = np.zeros(2_000_000)
    # Another thread holds sums as a writing call (log1p_inplace on a view of them) would.
    with borrow_held_by_another_thread(sums.view(np.float32), write=True):
        with pytest.raises(ValueError) as refused:
            tl.highly_variable_genes_from_sums(sums[:3], np.ones(3), 5, 1, "seurat")
    assert str(refused.value) == "sums: The given array is already borrowed"
    # Given back, the sums are read again.
    tl.highly_variable_genes_from_sums(sums[:3], np.ones(3), 5, 1, "seurat")


B32 = (np.array([0, 2, 3], np.int32), np.array([0, 2, 1], np.int32), np.array([1, 2, 3], np.float32))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (
            (B32[0], B32[1], B32[2].astype(np.float64), "x", 1),
            TypeError,
            "argument 'values': expected a 1-D numpy array of dtype('float32'), got a 1-D array of dtype('float64')",
        ),
        ((*B32, 3, 1), TypeError, "argument 'expm1': 'int' object is not a bool"),
        ((*B32, 3, None), TypeError, "argument 'expm1': 'NoneType' object is not a bool"),
        (
            (B32[0].astype(np.uint64), B32[1], np.arange(6, dtype=np.float32)[::2], 3, True),
            ValueError,
            "values must be C-contiguous",
        ),
        (
            (B32[0].astype(np.uint64), B32[1].astype(np.float32), B32[2], 3, True),
            TypeError,
            "indptr must be an int32, int64 or uint32 numpy array",
        ),
        ((np.arange(6, dtype=np.int32)[::2], [0, 2, 1], B32[2], 3, True), ValueError, "indptr must be C-contiguous"),
        ((B32[0], list(B32[1]), B32[2], 3, True), TypeError, "indices must be an int32, int64 or uint32 numpy array"),
        (
            (np.array([], np.int32), B32[1][:2], B32[2], 3, True),
            ValueError,
            "expected indptr of length n_rows + 1, got an empty indptr",
        ),
        (
            (np.array([0, -1], np.int32), B32[1][:2], B32[2][:0], 3, True),
            ValueError,
            "expected indptr ending at 0 stored values, got indptr ending at 18446744073709551615",
        ),
        ((B32[0], B32[1][:2], B32[2], 3, True), ValueError, "expected 3 indices, got 2 indices"),
        # Outside the caller's contract, refused before any entry is read:
        (
            (np.array([1, 3], np.int64), B32[1], B32[2], 3, True),
            ValueError,
            "expected indptr starting at 0, got indptr starting at 1",
        ),
        (
            (np.array([0, 3, 1, 3], np.uint32), B32[1], B32[2], 3, True),
            ValueError,
            "expected a non-decreasing indptr, got indptr[1] = 3 followed by 1, so row 1 runs backwards",
        ),
        (
            (B32[0], np.array([0, 3, 1], np.int64), B32[2], 3, False),
            ValueError,
            "expected column indices below 3, got an out-of-range column index",
        ),
        (
            (B32[0], np.array([0, -1, 1], np.int32), B32[2], 3, False),
            ValueError,
            "expected column indices below 3, got an out-of-range column index",
        ),
    ],
)
def test_partial_sums_errors_in_order(arguments, error, message):
    values_before = arguments[2].copy() if isinstance(arguments[2], np.ndarray) else None
    with pytest.raises(error) as info:
        tl.hvg_partial_sums(*arguments)
    assert str(info.value) == message
    if values_before is not None:
        np.testing.assert_array_equal(arguments[2], values_before)
