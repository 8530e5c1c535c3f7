"""qc_metrics and highly_variable_genes against the straightforward numpy/scipy computation.

A seeded 100,000 x 20,000 count matrix at about 5% density (about 100 million stored values); each side
runs a few times and the best time counts. Run: .venv/bin/python bench/bench_qc_hvg.py [--cells N]
"""

import argparse
import os
import time

import numpy as np
import scipy.sparse as sp

import tessaloom._tessaloom as tl
from common import synthetic_counts, timed

PERCENT_TOP = [50, 100, 200, 500]


# ---- the numpy/scipy computations ---------------------------------------------------------------


def numpy_qc(indptr, indices, values, n_cols, percent_top, subsets):
    n_cells = indptr.size - 1
    matrix = sp.csr_matrix((values, indices, indptr), shape=(n_cells, n_cols))
    detected = values != 0
    x = values.astype(np.float64)
    row_ids = np.repeat(np.arange(n_cells), np.diff(indptr))
    n_genes_by_counts = np.bincount(row_ids, weights=detected, minlength=n_cells).astype(np.uint32)
    total = np.bincount(row_ids, weights=x, minlength=n_cells)
    # Each row's values in descending order, then running sums within rows.
    order = np.lexsort((-x, row_ids))
    running = np.cumsum(x[order])
    before_row = np.concatenate([[0.0], running])[indptr[:-1]]
    lengths = np.diff(indptr).astype(np.int64)
    tops = []
    for n in percent_top:
        last = indptr[:-1] + np.minimum(n, lengths) - 1
        top = np.where(lengths > 0, running[np.maximum(last, 0)] - before_row, 0.0)
        with np.errstate(all="ignore"):
            tops.append((top / total).astype(np.float32))
    subset_totals = [(matrix @ s.astype(np.float32)).astype(np.float32) for s in subsets]
    cells_per_gene = np.bincount(indices[detected], minlength=n_cols)
    gene_total = np.bincount(indices, weights=x, minlength=n_cols)
    cells = {
        "n_genes_by_counts": n_genes_by_counts,
        "total_counts": total.astype(np.float32),
        "pct_counts_in_top": tops,
        "subset_totals": subset_totals,
    }
    genes = {
        "n_cells_by_counts": cells_per_gene.astype(np.uint32),
        "mean_counts": (gene_total / n_cells).astype(np.float32),
        "pct_dropout_by_counts": ((1 - cells_per_gene / n_cells) * 100).astype(np.float32),
        "total_counts": gene_total.astype(np.float32),
    }
    return cells, genes


def numpy_hvg(indptr, indices, values, n_cols, n_top_genes, flavor):
    n = float(indptr.size - 1)
    x = (np.expm1(values) if flavor == "seurat" else values).astype(np.float64)
    sums = np.bincount(indices, weights=x, minlength=n_cols)
    squared = np.bincount(indices, weights=x * x, minlength=n_cols)
    mean = sums / n
    variance = (squared / n - mean * mean) * (n / (n - 1))
    mean[mean == 0] = 1e-12
    dispersion = variance / mean
    if flavor == "seurat":
        dispersion[dispersion == 0] = np.nan
        dispersion = np.log(dispersion)
        mean = np.log1p(mean)
        lo, hi = mean.min(), mean.max()
        edges = np.linspace(lo, hi, 21)
        edges[0] -= (hi - lo) * 0.001
    else:
        edges = np.concatenate([[-np.inf], np.percentile(mean, np.arange(10, 105, 5)), [np.inf]])
    bins = np.searchsorted(edges, mean) - 1
    normalised = np.full(n_cols, np.nan)
    for b in range(20):
        members = bins == b
        d = dispersion[members]
        d = d[~np.isnan(d)]
        if d.size == 0:
            continue
        if flavor == "seurat":
            loc, scale = (d.mean(), d.std(ddof=1)) if d.size > 1 else (0.0, d[0])
        else:
            loc = np.median(d)
            scale = np.median(np.abs(d - loc)) / 0.6744897501960817
        normalised[members] = (dispersion[members] - loc) / scale
    ranked = np.sort(normalised[~np.isnan(normalised)])[::-1]
    cut = ranked[min(n_top_genes, ranked.size) - 1]
    return {
        "means": mean.astype(np.float32),
        "dispersions": dispersion.astype(np.float32),
        "normalised_dispersions": normalised.astype(np.float32),
        "highly_variable": np.nan_to_num(normalised, nan=-np.inf) >= cut,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    start = time.perf_counter()
    indptr, indices, values, n_cols = synthetic_counts(args.cells, args.genes, 0.05)
    # The seurat flavour reads log-normalised data, as a pipeline hands it over: each cell's counts
    # scaled to the median total, then log1p.
    lengths = np.diff(indptr)
    totals = np.zeros(lengths.size)
    filled = lengths > 0  # reduceat would hand an empty row its neighbour's first value
    totals[filled] = np.add.reduceat(values.astype(np.float64), indptr[:-1][filled].astype(np.int64))
    scale = np.where(filled, np.median(totals) / np.where(filled, totals, 1), 0)
    logged = np.log1p(values * np.repeat(scale, np.diff(indptr)).astype(np.float32)).astype(np.float32)
    print(
        f"{args.cells} x {args.genes} matrix, {values.size} stored values ({values.size / args.cells / args.genes:.1%}),"
        f" made in {time.perf_counter() - start:.1f} s; {os.cpu_count()} cores (shared machine)"
    )
    subsets = [np.arange(n_cols) < 13, np.random.default_rng(1).random(n_cols) < 0.05]

    rows = []

    def compare(name, ours, theirs, check):
        ours_time, ours_result = timed(ours, args.repeats)
        theirs_time, theirs_result = timed(theirs, args.repeats)
        note = check(ours_result, theirs_result)
        rows.append((name, ours_time, theirs_time, note))
        print(
            f"{name:<34} tessaloom {ours_time:7.3f} s   numpy/scipy {theirs_time:7.3f} s   "
            f"ratio {theirs_time / ours_time:5.1f}x   {note}",
            flush=True,
        )

    def qc_check(ours, theirs):
        worst = max(
            np.nanmax(np.abs(a / b - 1)) for a, b in zip(ours[0]["pct_counts_in_top"], theirs[0]["pct_counts_in_top"])
        )
        exact = np.array_equal(ours[0]["n_genes_by_counts"], theirs[0]["n_genes_by_counts"]) and np.array_equal(
            ours[1]["n_cells_by_counts"], theirs[1]["n_cells_by_counts"]
        )
        return f"counts equal: {exact}, top-n fractions within {worst:.1e}"

    def hvg_check(ours, theirs):
        same = (ours["highly_variable"] == theirs["highly_variable"]).mean()
        return f"same flag for {same:.2%} of genes"

    compare(
        "qc_metrics (4 top-n, 2 subsets)",
        lambda: tl.qc_metrics(indptr, indices, values, n_cols, PERCENT_TOP, subsets),
        lambda: numpy_qc(indptr, indices, values, n_cols, PERCENT_TOP, subsets),
        qc_check,
    )
    compare(
        "highly_variable_genes seurat",
        lambda: tl.highly_variable_genes(indptr, indices, logged, n_cols, 2000, "seurat", "cpu"),
        lambda: numpy_hvg(indptr, indices, logged, n_cols, 2000, "seurat"),
        hvg_check,
    )
    compare(
        "highly_variable_genes cell_ranger",
        lambda: tl.highly_variable_genes(indptr, indices, values, n_cols, 2000, "cell_ranger", "cpu"),
        lambda: numpy_hvg(indptr, indices, values, n_cols, 2000, "cell_ranger"),
        hvg_check,
    )

    def streamed_seurat():
        # The block functions read numpy's arrays in place: no copy of the matrix.
        sums, squared = tl.hvg_partial_sums(indptr, indices, logged, n_cols, True)
        return tl.highly_variable_genes_from_sums(sums, squared, indptr.size - 1, 2000, "seurat")

    compare(
        "hvg seurat streamed (one block)",
        streamed_seurat,
        lambda: numpy_hvg(indptr, indices, logged, n_cols, 2000, "seurat"),
        hvg_check,
    )
    copied = (indptr.nbytes + indices.nbytes + values.nbytes) / 1e9
    print(
        f"The whole-matrix functions first copy the CSR arrays ({copied:.1f} GB) into a validated matrix;\n"
        "the streamed route reads them in place."
    )


if __name__ == "__main__":
    main()
