"""Marker-gene tests and gene-set scores against scipy.stats, scikit-learn and numpy on the same data.

A seeded log-normalised matrix (default 300,000 cells x 20,000 genes at about 5% density, 300 million
stored values) with 30 random groups:
- the Wilcoxon test, every group against the rest and every group against group 0, against
  scipy.stats.mannwhitneyu vectorised over a block of genes per group, run on a subsample of genes and
  extrapolated to all of them; peak memory is the largest resident size seen during the call above
  the size before it, sampled every 5 ms;
- the Welch t-test against scipy.stats.ttest_ind(equal_var=False) the same way;
- score_genes of a 50-gene set against the same computation in numpy/scipy.sparse.
Then a 100,000 x 2,000 matrix with 10 groups: logistic-regression markers against scikit-learn's
LogisticRegression (lbfgs, C = 1) on the same sparse input, both limited to the same iterations.

Run: .venv/bin/python bench/bench_markers.py [--cells N] [--genes N] [--sample-genes N] [--skip-wilcoxon]
"""

import argparse
import os
import time

import numpy as np
import scipy.stats as st

import tessaloom._tessaloom as tl
from common import synthetic_counts, timed, timed_with_peak


def synthetic_log_normalised(n_cells, n_genes, density, seed=0):
    """The counts of `synthetic_counts` (drawn in blocks of 5000 rows), then log1p of counts per 10,000."""
    indptr, indices, values, n_cols = synthetic_counts(n_cells, n_genes, density, seed, rows_per_block=5000)
    for start in range(0, n_cells, 5000):
        stop = min(start + 5000, n_cells)
        lo, hi = int(indptr[start]), int(indptr[stop])
        row_ids = np.repeat(np.arange(stop - start), np.diff(indptr[start : stop + 1]).astype(np.int64))
        raw = values[lo:hi]
        totals = np.bincount(row_ids, weights=raw, minlength=stop - start)
        values[lo:hi] = np.log1p(raw * (1e4 / totals[row_ids])).astype(np.float32)
    return indptr, indices, values, n_cols


def scipy_wilcoxon_seconds(matrix, labels, n_groups, genes, reference=None):
    """mannwhitneyu of every group against its comparison set over a block of genes (dense columns)."""
    indptr, indices, values, _ = matrix
    import scipy.sparse as sp

    block = sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, matrix[3]))[:, genes].toarray()
    block = block.astype(np.float64)
    start = time.perf_counter()
    for g in range(n_groups):
        if g == reference:
            continue
        other = labels != g if reference is None else labels == reference
        st.mannwhitneyu(
            block[labels == g], block[other], axis=0, alternative="two-sided", method="asymptotic", use_continuity=False
        )
    return time.perf_counter() - start


def scipy_t_test_seconds(matrix, labels, n_groups, genes):
    indptr, indices, values, n_cols = matrix
    import scipy.sparse as sp

    block = sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols))[:, genes].toarray()
    block = block.astype(np.float64)
    start = time.perf_counter()
    for g in range(n_groups):
        st.ttest_ind(block[labels == g], block[labels != g], axis=0, equal_var=False)
    return time.perf_counter() - start


def numpy_score_genes(matrix, gene_set, ctrl_size, n_bins, seed):
    """The gene-set score computed with numpy and scipy.sparse (the controls drawn as the module draws them)."""
    import scipy.sparse as sp

    indptr, indices, values, n_cols = matrix
    csr = sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols))
    means = np.bincount(indices, weights=values, minlength=n_cols) / csr.shape[0]
    width = int(np.round(n_cols / (n_bins - 1)))
    bins = st.rankdata(means, method="min").astype(np.int64) // width
    generator = np.random.RandomState(seed)
    genes = np.unique(gene_set)
    chosen = set()
    for b in np.unique(bins[genes]):
        candidates = np.flatnonzero(bins == b)
        if ctrl_size < len(candidates):
            order = np.arange(len(candidates))
            generator.shuffle(order)
            chosen |= set(candidates[order[:ctrl_size]].tolist())
        else:
            chosen |= set(candidates.tolist())
    controls = np.array(sorted(chosen - set(genes.tolist())))
    by_cell = csr[:, genes].mean(axis=1).A1 - csr[:, controls].mean(axis=1).A1
    return by_cell.astype(np.float32)


def bench_logreg(n_cells=100_000, n_genes=2_000, n_groups=10, iterations=100):
    import scipy.sparse as sp
    from sklearn.linear_model import LogisticRegression

    matrix = synthetic_log_normalised(n_cells, n_genes, 0.05, seed=5)
    labels = np.random.default_rng(6).integers(0, n_groups, n_cells).astype(np.uint32)
    # Give each group a few marker genes, so that the fit has something to find.
    indptr, indices, values, _ = matrix
    row_of = np.repeat(np.arange(n_cells), np.diff(indptr))
    values = np.where(indices % n_groups == labels[row_of], values * 1.5, values).astype(np.float32)
    matrix = (indptr, indices, values, n_genes)
    ours, result = timed(lambda: tl.rank_genes_groups_logreg(*matrix, labels, n_groups, iterations, "cpu"), 2)
    csr = sp.csr_matrix((values, indices, indptr), shape=(n_cells, n_genes))
    theirs, model = timed(lambda: LogisticRegression(C=1.0, max_iter=iterations).fit(csr, labels))
    shared = np.mean(
        [len(set(np.argsort(-a)[:20]) & set(np.argsort(-b)[:20])) / 20 for a, b in zip(result["scores"], model.coef_)]
    )
    print(
        f"{'logreg ' + str(n_cells) + ' x ' + str(n_genes):<30} tessaloom {ours:7.2f} s | scikit-learn "
        f"{theirs:8.2f} s ({model.n_iter_[0]} iterations) | ratio {theirs / ours:7.1f}x | top-20 genes shared "
        f"{shared:.0%}"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--groups", type=int, default=30)
    parser.add_argument("--sample-genes", type=int, default=40)
    parser.add_argument("--skip-wilcoxon", action="store_true")
    args = parser.parse_args()

    start = time.perf_counter()
    matrix = synthetic_log_normalised(args.cells, args.genes, 0.05)
    labels = np.random.default_rng(1).integers(0, args.groups, args.cells).astype(np.uint32)
    input_bytes = sum(part.nbytes for part in matrix[:3])
    print(
        f"matrix: {args.cells} x {args.genes}, {matrix[2].size} stored ({input_bytes / 2**30:.2f} GiB), "
        f"{args.groups} groups; built in {time.perf_counter() - start:.1f} s; {os.cpu_count()} cores"
    )

    genes = np.random.default_rng(2).choice(args.genes, size=args.sample_genes, replace=False)
    genes.sort()
    for name, reference in (
        () if args.skip_wilcoxon else (("wilcoxon, groups vs rest", None), ("wilcoxon, groups vs group 0", 0))
    ):
        seconds, peak, result = timed_with_peak(
            lambda: tl.rank_genes_groups_wilcoxon(*matrix, labels, args.groups, reference, True, "cpu")
        )
        sampled = scipy_wilcoxon_seconds(matrix, labels, args.groups, genes, reference)
        extrapolated = sampled * args.genes / args.sample_genes
        print(
            f"{name:<30} tessaloom {seconds:7.2f} s, peak +{peak / 2**30:.2f} GiB "
            f"({peak / input_bytes:.2f}x input) | scipy mannwhitneyu {extrapolated:8.1f} s "
            f"(from {args.sample_genes} genes) | ratio {extrapolated / seconds:7.1f}x"
        )
        del result

    seconds, peak, _ = timed_with_peak(lambda: tl.rank_genes_groups_t_test(*matrix, labels, args.groups, None, "cpu"))
    extrapolated = scipy_t_test_seconds(matrix, labels, args.groups, genes) * args.genes / args.sample_genes
    print(
        f"{'t-test, groups vs rest':<30} tessaloom {seconds:7.2f} s, peak +{peak / 2**30:.2f} GiB "
        f"({peak / input_bytes:.2f}x input) | scipy ttest_ind {extrapolated:11.1f} s "
        f"(from {args.sample_genes} genes) | ratio {extrapolated / seconds:7.1f}x"
    )

    gene_set = np.random.default_rng(3).choice(args.genes, size=50, replace=False).astype(np.uint32)
    ours, scores = timed(lambda: tl.score_genes(*matrix, gene_set, 50, 25, 0, "cpu"), 3)
    theirs, expected = timed(lambda: numpy_score_genes(matrix, gene_set, 50, 25, 0), 1)
    agree = np.allclose(scores, expected, rtol=1e-4, atol=1e-5)
    print(
        f"{'score_genes, 50 genes':<30} tessaloom {ours:7.2f} s | numpy/scipy {theirs:8.2f} s | ratio "
        f"{theirs / ours:7.1f}x | {'same scores' if agree else 'SCORES DIFFER'}"
    )
    del matrix

    bench_logreg()


if __name__ == "__main__":
    main()
