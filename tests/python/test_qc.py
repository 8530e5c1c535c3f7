"""Quality-control metrics and the square-root transform."""

import numpy as np
import pytest
import scipy.sparse as sp

import tessaloom._tessaloom as tl

from support import random_csr

CELL_KEYS = ["n_genes_by_counts", "total_counts", "pct_counts_in_top", "subset_totals"]
GENE_KEYS = ["n_cells_by_counts", "mean_counts", "pct_dropout_by_counts", "total_counts"]


def reference_metrics(indptr, indices, values, n_cols, percent_top, gene_subsets):
    """The metrics with scipy and numpy in float64: stored zeros are not detected, NaN is."""
    n_cells = indptr.size - 1
    detected = (values != 0).astype(np.float64)
    x = np.where(values != 0, values, 0).astype(np.float64)
    m = sp.csr_matrix((x, indices, indptr), shape=(n_cells, n_cols))
    flags = sp.csr_matrix((detected, indices, indptr), shape=(n_cells, n_cols))
    total = np.asarray(m.sum(axis=1)).ravel()
    tops = []
    for n in percent_top:
        top = np.zeros(n_cells)
        for cell in range(n_cells):
            row = np.sort(values[indptr[cell] : indptr[cell + 1]].astype(np.float64))[::-1]
            top[cell] = row[:n].sum()
        with np.errstate(all="ignore"):
            tops.append((top / total).astype(np.float32))
    count = np.asarray(flags.sum(axis=0)).ravel()
    gene_total = np.asarray(m.sum(axis=0)).ravel()
    with np.errstate(all="ignore"):
        genes = {
            "n_cells_by_counts": count.astype(np.uint32),
            "mean_counts": (gene_total / n_cells).astype(np.float32),
            "pct_dropout_by_counts": ((1 - count / n_cells) * 100).astype(np.float32),
            "total_counts": gene_total.astype(np.float32),
        }
    cells = {
        "n_genes_by_counts": np.asarray(flags.sum(axis=1)).ravel().astype(np.uint32),
        "total_counts": total.astype(np.float32),
        "pct_counts_in_top": tops,
        "subset_totals": [(m @ s.astype(np.float64)).astype(np.float32) for s in gene_subsets],
    }
    return cells, genes


def assert_metrics_close(ours, expected):
    for a, b in zip(ours, expected):
        assert list(a) == list(b)
        for key in a:
            got, want = a[key], b[key]
            if isinstance(want, list):
                assert isinstance(got, list) and len(got) == len(want)
            else:
                got, want = [got], [want]
            for g, w in zip(got, want):
                assert g.dtype == w.dtype and g.shape == w.shape, key
                if w.dtype == np.uint32:
                    np.testing.assert_array_equal(g, w, err_msg=key)
                else:
                    np.testing.assert_allclose(g, w, rtol=1e-6, atol=0, equal_nan=True, err_msg=key)


def test_metrics_agree_with_scipy(rng):
    indptr, indices, values, n_cols = random_csr(rng, 300, 80, density=0.2)
    values = (values * rng.uniform(0.5, 1.5, values.size)).astype(np.float32)  # not only integers
    values[::17] = 0  # explicit stored zeros: stored, not detected
    subsets = [rng.random(n_cols) < 0.3, np.zeros(n_cols, bool), np.ones(n_cols, bool)]
    percent_top = [1, 5, 20, 80, 5]
    ours = tl.qc_metrics(indptr, indices, values, n_cols, percent_top, subsets)
    assert list(ours[0]) == CELL_KEYS and list(ours[1]) == GENE_KEYS
    assert_metrics_close(ours, reference_metrics(indptr, indices, values, n_cols, percent_top, subsets))
    cells = ours[0]
    np.testing.assert_array_equal(cells["pct_counts_in_top"][1], cells["pct_counts_in_top"][4])  # same n twice
    np.testing.assert_allclose(cells["pct_counts_in_top"][3], 1, rtol=1e-6)  # n covers every value
    np.testing.assert_array_equal(cells["subset_totals"][1], 0)
    np.testing.assert_array_equal(cells["subset_totals"][2], cells["total_counts"])


def test_counts_are_exact_on_integer_data(rng):
    indptr, indices, values, n_cols = random_csr(rng, 500, 200, density=0.1)
    cells, genes = tl.qc_metrics(indptr, indices, values, n_cols, [10], [])
    ref_cells, ref_genes = reference_metrics(indptr, indices, values, n_cols, [10], [])
    for key in ["n_genes_by_counts", "total_counts"]:
        np.testing.assert_array_equal(cells[key], ref_cells[key])
    np.testing.assert_array_equal(cells["pct_counts_in_top"][0], ref_cells["pct_counts_in_top"][0])
    for key in GENE_KEYS:
        np.testing.assert_array_equal(genes[key], ref_genes[key])


def test_special_cells():
    # Cells: empty; only stored zeros; fewer values than n; a NaN; negative values; -0.0 and +0.0.
    rows = [
        [],
        [(0, 0.0), (2, -0.0)],
        [(1, 4.0)],
        [(0, 1.0), (1, np.nan), (2, 2.0)],
        [(0, -3.0), (1, 5.0), (2, -1.0), (3, 2.0)],
    ]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.uint32)
    indices = np.array([c for r in rows for c, _ in r], np.uint32)
    values = np.array([v for r in rows for _, v in r], np.float32)
    cells, genes = tl.qc_metrics(indptr, indices, values, 4, [1, 2, 4], [np.array([1, 0, 1, 0], bool)])
    np.testing.assert_array_equal(cells["n_genes_by_counts"], [0, 0, 1, 3, 4])
    np.testing.assert_array_equal(cells["total_counts"], [0, 0, 4, np.nan, 3])
    top = np.array(cells["pct_counts_in_top"])
    np.testing.assert_array_equal(top[:, :3], [[np.nan, np.nan, 1]] * 3)  # 0 / 0, and all of a short row
    assert np.isnan(top[:, 3]).all()
    # Negative values rank after every non-negative one: 5, 2, -1, -3 over the total 3.
    np.testing.assert_array_equal(top[:, 4], np.float32([5 / 3, 7 / 3, 3 / 3]))
    np.testing.assert_array_equal(cells["subset_totals"][0], [0, 0, 0, 3, -4])  # the NaN gene is outside
    np.testing.assert_array_equal(genes["n_cells_by_counts"], [2, 3, 2, 1])
    np.testing.assert_array_equal(genes["total_counts"], [-2, np.nan, 1, 2])
    np.testing.assert_array_equal(genes["pct_dropout_by_counts"], np.float32([60, 40, 60, 80]))


def test_no_cells():
    empty = (np.array([0], np.uint32), np.array([], np.uint32), np.array([], np.float32))
    cells, genes = tl.qc_metrics(*empty, 3, [1, 3], [np.zeros(3, bool)])
    assert [a.shape for a in cells["pct_counts_in_top"]] == [(0,), (0,)]
    assert [a.shape for a in cells["subset_totals"]] == [(0,)]
    assert cells["n_genes_by_counts"].shape == (0,) and cells["n_genes_by_counts"].dtype == np.uint32
    np.testing.assert_array_equal(genes["n_cells_by_counts"], [0, 0, 0])
    np.testing.assert_array_equal(genes["total_counts"], [0, 0, 0])
    assert np.isnan(genes["mean_counts"]).all() and np.isnan(genes["pct_dropout_by_counts"]).all()


def test_no_genes():
    one_cell = (np.array([0, 0], np.uint32), np.array([], np.uint32), np.array([], np.float32))
    cells, genes = tl.qc_metrics(*one_cell, 0, [], [np.zeros(0, bool)])
    assert cells["pct_counts_in_top"] == [] and cells["subset_totals"][0].tolist() == [0]
    assert all(genes[key].shape == (0,) for key in GENE_KEYS)
    with pytest.raises(ValueError, match="^percent_top must be between 1 and the number of genes, got 1$"):
        tl.qc_metrics(*one_cell, 0, [1], [])


def test_large_percent_top_entries_and_n_cols():
    # A gene count far beyond what the rows hold: the ranking reserves what the rows need.
    csr = (np.array([0, 2, 3], np.uint32), np.array([5, 1_999_999, 7], np.uint32), np.array([1, 3, 2], np.float32))
    cells, genes = tl.qc_metrics(*csr, 2_000_000, [2_000_000, 1], [])
    np.testing.assert_array_equal(cells["pct_counts_in_top"][0], [1, 1])
    np.testing.assert_array_equal(cells["pct_counts_in_top"][1], np.float32([0.75, 1]))
    assert genes["n_cells_by_counts"].sum() == 3
    for n_cols in (2**61, 2**64 - 1):
        with pytest.raises(MemoryError):
            tl.qc_metrics(*csr, n_cols, [n_cols], [])


def test_percent_top_accepts_any_sequence_of_integers():
    csr = (np.array([0, 3], np.uint32), np.array([0, 1, 2], np.uint32), np.array([1, 2, 3], np.float32))
    by_list = tl.qc_metrics(*csr, 3, [1, 2], [])[0]["pct_counts_in_top"]
    for sequence in [(1, 2), np.array([1, 2], np.uint64), range(1, 3)]:
        np.testing.assert_array_equal(tl.qc_metrics(*csr, 3, sequence, ())[0]["pct_counts_in_top"], by_list)


CSR = (np.array([0, 2, 3], np.uint32), np.array([0, 3, 1], np.uint32), np.array([1, 2, 3], np.float32))
BAD_CSR = (CSR[0].astype(np.int32), CSR[1], CSR[2])


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((*CSR, "4", "ab", []), TypeError, "argument 'n_cols': 'str' object cannot be interpreted as an integer"),
        ((*BAD_CSR, 4, "ab", "cd"), TypeError, "argument 'percent_top': Can't extract `str` to `Vec`"),
        ((*BAD_CSR, 4, 5, []), TypeError, "argument 'percent_top': 'int' object cannot be converted to 'Sequence'"),
        (
            (*BAD_CSR, 4, [1, 2.5], []),
            TypeError,
            "argument 'percent_top': 'float' object cannot be interpreted as an integer",
        ),
        ((*BAD_CSR, 4, [1, -2], "cd"), OverflowError, None),
        ((*BAD_CSR, 4, [1], "cd"), TypeError, "argument 'gene_subsets': Can't extract `str` to `Vec`"),
        (
            (*BAD_CSR, 4, [1], None),
            TypeError,
            "argument 'gene_subsets': 'NoneType' object cannot be converted to 'Sequence'",
        ),
        ((*BAD_CSR, 4, [0], [[True] * 4]), ValueError, "indptr must be a 1-D numpy array of dtype('uint32')"),
        (
            (*CSR, 4, [0], [np.ones(4, bool), [True] * 4]),
            ValueError,
            "gene_subsets must be a 1-D numpy array of dtype('bool')",
        ),
        ((*CSR, 4, [0], [np.ones(4, np.uint8)]), ValueError, "gene_subsets must be a 1-D numpy array of dtype('bool')"),
        (
            (*CSR, 4, [0], [np.ones((1, 4), bool)]),
            ValueError,
            "gene_subsets must be a 1-D numpy array of dtype('bool')",
        ),
        ((*CSR, 4, [0], [np.ones(8, bool)[::2]]), ValueError, "gene_subsets must be C-contiguous"),
        (
            (*CSR, 4, [4, 0, 5], [np.ones(5, bool)]),
            ValueError,
            "percent_top must be between 1 and the number of genes, got 0",
        ),
        ((*CSR, 4, [5, 0], []), ValueError, "percent_top must be between 1 and the number of genes, got 5"),
        (
            (*CSR, 4, [2**64 - 1], []),
            ValueError,
            "percent_top must be between 1 and the number of genes, got 18446744073709551615",
        ),
        (
            (*CSR, 4, [4], [np.ones(4, bool), np.ones(5, bool), np.ones(3, bool)]),
            ValueError,
            "expected 4 gene flags per subset, got 5 flags",
        ),
    ],
)
def test_qc_metrics_errors_in_order(arguments, error, message):
    with pytest.raises(error) as info:
        tl.qc_metrics(*arguments)
    if message is not None:
        assert str(info.value) == message


def test_inputs_are_left_untouched_and_unborrowed(rng):
    indptr, indices, values, n_cols = random_csr(rng, 50, 20)
    subset = rng.random(n_cols) < 0.5
    copies = [a.copy() for a in (indptr, indices, values, subset)]
    tl.qc_metrics(indptr, indices, values, n_cols, [3], [subset])
    for before, after in zip(copies, (indptr, indices, values, subset)):
        np.testing.assert_array_equal(before, after)
    subset_f32 = np.zeros(n_cols, np.float32)
    tl.log1p_inplace(subset_f32)  # no borrow outlives the call


def test_large_matrices_sum_every_cell_and_gene_in_storage_order(rng):
    # Over a million stored values: cells and genes are summed on the pool. np.bincount adds its
    # weights one after another in array order, the storage order the sums must keep.
    indptr, indices, values, n_cols = random_csr(rng, 6000, 2000, density=0.1)
    values = (values * rng.uniform(0.5, 1.5, values.size)).astype(np.float32)
    values[::97] = 0
    assert values.size > 2**20
    n_cells = indptr.size - 1
    cells, genes = tl.qc_metrics(indptr, indices, values, n_cols, [], [])
    rows = np.repeat(np.arange(n_cells), np.diff(indptr))
    x = values.astype(np.float64)
    gene_sums = np.bincount(indices, weights=x, minlength=n_cols)
    np.testing.assert_array_equal(
        cells["total_counts"], np.bincount(rows, weights=x, minlength=n_cells).astype(np.float32)
    )
    np.testing.assert_array_equal(genes["total_counts"], gene_sums.astype(np.float32))
    np.testing.assert_array_equal(genes["mean_counts"], (gene_sums / n_cells).astype(np.float32))
    np.testing.assert_array_equal(genes["n_cells_by_counts"], np.bincount(indices[values != 0], minlength=n_cols))


def qc_outputs(indptr, indices, values, subset, n_cols):
    csr = (indptr, indices, values, int(n_cols))
    cells, genes = tl.qc_metrics(*csr, [1, 50, int(n_cols)], [subset])
    out = {"c_" + k: v for k, v in cells.items() if not isinstance(v, list)}
    out.update({"g_" + k: v for k, v in genes.items()})
    out.update({f"top{i}": v for i, v in enumerate(cells["pct_counts_in_top"])})
    out["subset"] = cells["subset_totals"][0]
    out["sqrt"] = tl.sqrt(*csr)[2]
    return out


def test_results_do_not_depend_on_the_pool_size(rng, one_core_and_all_cores):
    indptr, indices, values, n_cols = random_csr(rng, 6000, 2000, density=0.1)
    values = (values * rng.uniform(0.5, 1.5, values.size)).astype(np.float32)
    subset = rng.random(n_cols) < 0.2
    single, many = one_core_and_all_cores(
        qc_outputs, indptr=indptr, indices=indices, values=values, subset=subset, n_cols=n_cols
    )
    assert single.keys() == many.keys()
    for key in single:
        np.testing.assert_array_equal(single[key], many[key], err_msg=key)
    # The runs compute what an ordinary call does.
    cells, _ = tl.qc_metrics(indptr, indices, values, n_cols, [1, 50, n_cols], [subset])
    np.testing.assert_array_equal(single["subset"], cells["subset_totals"][0])


# ---- sqrt ------------------------------------------------------------------------------------------


def test_sqrt_is_bit_equal_to_numpy(rng):
    specials = np.array([0.0, -0.0, -4.0, 1.0, 2.0, np.inf, -np.inf, np.nan, 1e-45, 3.4e38], np.float32)
    values = np.concatenate(
        [
            specials,
            rng.random(200_000, dtype=np.float32) * 1000,
            rng.integers(0, 2**31, 50_000).astype(np.uint32).view(np.float32),
        ]
    )
    indptr = np.array([0, values.size // 2, values.size], np.uint32)
    indices = (np.arange(values.size) % 7).astype(np.uint32)
    out_indptr, out_indices, out_values, n_cols = tl.sqrt(indptr, indices, values, 7)
    with np.errstate(invalid="ignore"):
        expected = np.sqrt(values)
    np.testing.assert_array_equal(out_values.view(np.uint32), expected.view(np.uint32))
    np.testing.assert_array_equal(out_indptr, indptr)
    np.testing.assert_array_equal(out_indices, indices)
    assert n_cols == 7 and out_values.dtype == np.float32
    assert np.isnan(out_values[2]) and out_values[0] == 0 and np.signbit(out_values[1])


def test_sqrt_errors():
    with pytest.raises(ValueError, match=r"^values must be a 1-D numpy array of dtype\('float32'\)$"):
        tl.sqrt(np.array([0, 1], np.uint32), np.array([0], np.uint32), np.array([4.0]), 1)
    with pytest.raises(ValueError, match="^expected column indices below 1, got an out-of-range column index$"):
        tl.sqrt(np.array([0, 1], np.uint32), np.array([1], np.uint32), np.array([4.0], np.float32), 1)
