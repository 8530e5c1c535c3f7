"""Marker-gene tests against scipy.stats on the same data.

A seeded log-normalised matrix (default 300,000 cells x 20,000 genes at about 5% density, 300 million
stored values) with 30 random groups. The Wilcoxon test runs every group against the rest and every
group against group 0; scipy.stats.mannwhitneyu, vectorised over a block of genes per group, runs on a
subsample of genes and is extrapolated to all of them. Peak memory is the largest resident size seen
during the call above the size before it, sampled every 5 ms.

Run: .venv/bin/python bench/bench_markers.py [--cells N] [--genes N] [--sample-genes N]
"""
import argparse
import os
import threading
import time

import numpy as np
import scipy.stats as st

import tessaloom._tessaloom as tl

PAGE = os.sysconf("SC_PAGE_SIZE")


def synthetic_log_normalised(n_cells, n_genes, density, seed=0):
    """Sorted unique columns per row, Poisson counts with gene-specific means, then log1p of counts
    per 10,000."""
    rng = np.random.default_rng(seed)
    gene_means = rng.gamma(0.8, 2.0, size=n_genes)
    indptr = [np.zeros(1, np.int64)]
    indices, values = [], []
    width = int(n_genes * density * 1.5) + 64
    offset = 0
    for start in range(0, n_cells, 5000):
        rows = min(5000, n_cells - start)
        positions = np.cumsum(rng.geometric(density, size=(rows, width)).astype(np.int32), axis=1) - 1
        keep = positions < n_genes
        columns = positions[keep]
        counts = keep.sum(axis=1)
        raw = (1 + rng.poisson(gene_means[columns])).astype(np.float32)
        row_ids = np.repeat(np.arange(rows), counts)
        totals = np.bincount(row_ids, weights=raw, minlength=rows)
        values.append(np.log1p(raw * (1e4 / totals[row_ids])).astype(np.float32))
        indices.append(columns.astype(np.uint32))
        indptr.append(offset + np.cumsum(counts))
        offset += counts.sum()
    return (np.concatenate(indptr).astype(np.uint32), np.concatenate(indices), np.concatenate(values), n_genes)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def timed_with_peak(function):
    """(seconds, peak resident bytes above the start, result)."""
    baseline = resident_bytes()
    peak = [baseline]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], resident_bytes())
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    start = time.perf_counter()
    try:
        result = function()
    finally:
        seconds = time.perf_counter() - start
        done.set()
        sampler.join()
    return seconds, max(peak[0], resident_bytes()) - baseline, result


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
        st.mannwhitneyu(block[labels == g], block[other], axis=0, alternative="two-sided",
                        method="asymptotic", use_continuity=False)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--groups", type=int, default=30)
    parser.add_argument("--sample-genes", type=int, default=40)
    args = parser.parse_args()

    start = time.perf_counter()
    matrix = synthetic_log_normalised(args.cells, args.genes, 0.05)
    labels = np.random.default_rng(1).integers(0, args.groups, args.cells).astype(np.uint32)
    input_bytes = sum(part.nbytes for part in matrix[:3])
    print(f"matrix: {args.cells} x {args.genes}, {matrix[2].size} stored ({input_bytes / 2**30:.2f} GiB), "
          f"{args.groups} groups; built in {time.perf_counter() - start:.1f} s; {os.cpu_count()} cores")

    genes = np.random.default_rng(2).choice(args.genes, size=args.sample_genes, replace=False)
    genes.sort()
    for name, reference in (("wilcoxon, groups vs rest", None), ("wilcoxon, groups vs group 0", 0)):
        seconds, peak, result = timed_with_peak(
            lambda: tl.rank_genes_groups_wilcoxon(*matrix, labels, args.groups, reference, True, "cpu"))
        sampled = scipy_wilcoxon_seconds(matrix, labels, args.groups, genes, reference)
        extrapolated = sampled * args.genes / args.sample_genes
        print(f"{name:<30} tessaloom {seconds:7.2f} s, peak +{peak / 2**30:.2f} GiB "
              f"({peak / input_bytes:.2f}x input) | scipy mannwhitneyu {extrapolated:8.1f} s "
              f"(from {args.sample_genes} genes) | ratio {extrapolated / seconds:7.1f}x")
        del result


if __name__ == "__main__":
    main()
