"""Block preprocessing against the plain numpy/scipy way of doing the same, in one run.

    .venv/bin/python bench/bench_preprocess.py [--cells 100000] [--genes 20000] [--scale-rows 20000]

On a seeded count matrix of about 5% density: normalize_total_inplace (median target), log1p_inplace,
filter_genes_mask and scale_dense (zero-centred, clipped at 10). scale_dense writes a dense output of
rows x genes float32 values, so it runs on the first --scale-rows rows (the numpy side needs a second
dense copy of the same size). Besides the ratio to numpy/scipy, each line gives the time of a
multi-threaded pass over the bytes the operation must move (read the input, write the output),
measured on the same machine, so the distance from memory bandwidth shows.
"""

import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

import tessaloom._tessaloom as tl
from common import synthetic_counts, timed


class MemoryPass:
    """Seconds per byte of a read (a sum) and of a write (a fill) spread over the cores; numpy
    releases the interpreter lock in both loops, so threads run side by side."""

    def __init__(self, n_bytes=1 << 30):
        self.buffer = np.ones(n_bytes // 4, np.float32)
        pieces = np.array_split(np.arange(self.buffer.size), os.cpu_count())
        self.slices = [slice(piece[0], piece[-1] + 1) for piece in pieces if piece.size]
        self.pool = ThreadPoolExecutor(len(self.slices))
        self.read = timed(lambda: list(self.pool.map(lambda s: self.buffer[s].sum(), self.slices)), 5)[0]
        self.write = timed(lambda: list(self.pool.map(lambda s: self.buffer[s].fill(1), self.slices)), 5)[0]
        self.read /= self.buffer.nbytes
        self.write /= self.buffer.nbytes

    def seconds(self, read_bytes, write_bytes=0):
        return read_bytes * self.read + write_bytes * self.write


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--scale-rows", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    start = time.perf_counter()
    indptr, indices, counts, n_genes = synthetic_counts(args.cells, args.genes, 0.05)
    indptr, indices = indptr.astype(np.int64), indices.astype(np.int32)
    matrix = sp.csr_matrix((counts, indices, indptr), shape=(args.cells, n_genes))
    memory = MemoryPass()
    print(
        f"{args.cells} x {n_genes} counts, {counts.size} stored ({counts.size / args.cells / n_genes:.1%}), "
        f"made in {time.perf_counter() - start:.1f} s; {os.cpu_count()} cores, shared with other work; "
        f"memory pass {1e-9 / memory.read:.1f} GB/s read, {1e-9 / memory.write:.1f} GB/s write"
    )
    print(f"{'operation':<26}{'tessaloom':>11}{'numpy/scipy':>13}{'ratio':>8}{'memory pass':>13}{'x pass':>8}  check")

    def compare(name, ours, theirs, check, moved):
        ours_time, ours_result = timed(ours, args.repeats)
        theirs_time, theirs_result = timed(theirs, args.repeats)
        floor = memory.seconds(*moved)
        print(
            f"{name:<26}{ours_time:>10.3f}s{theirs_time:>12.3f}s{theirs_time / ours_time:>7.1f}x"
            f"{floor:>12.3f}s{ours_time / floor:>7.1f}x  {check(ours_result, theirs_result)}",
            flush=True,
        )

    def normalise_numpy(values):
        m = sp.csr_matrix((values, indices, indptr), shape=matrix.shape, copy=False)
        totals = np.asarray(m.sum(axis=1)).ravel()
        target = np.median(totals)
        with np.errstate(divide="ignore", invalid="ignore"):
            factors = np.where(totals > 0, target / totals, 1).astype(np.float32)
        values *= np.repeat(factors, np.diff(indptr))
        return target

    def rewrite(function):
        """function(values) on a fresh copy of the counts; the copy is not timed."""

        def run():
            values = counts.copy()
            seconds, result = timed(lambda: function(values))
            return seconds, (result, values)

        return run

    def compare_in_place(name, ours, theirs, check, moved):
        ours_runs = [rewrite(ours)() for _ in range(args.repeats)]
        theirs_runs = [rewrite(theirs)() for _ in range(args.repeats)]
        ours_time, theirs_time = min(r[0] for r in ours_runs), min(r[0] for r in theirs_runs)
        floor = memory.seconds(*moved)
        print(
            f"{name:<26}{ours_time:>10.3f}s{theirs_time:>12.3f}s{theirs_time / ours_time:>7.1f}x"
            f"{floor:>12.3f}s{ours_time / floor:>7.1f}x  {check(ours_runs[0][1], theirs_runs[0][1])}",
            flush=True,
        )

    compare_in_place(
        "normalize_total_inplace",
        lambda v: tl.normalize_total_inplace(indptr, v),
        normalise_numpy,
        lambda ours, theirs: (
            f"target {ours[0]:.6g} vs {theirs[0]:.6g}, values within {np.max(np.abs(ours[1] / theirs[1] - 1)):.1e}"
        ),
        (indptr.nbytes + counts.nbytes, counts.nbytes),
    )
    compare_in_place(
        "log1p_inplace",
        tl.log1p_inplace,
        lambda v: np.log1p(v, out=v),
        lambda ours, theirs: f"values within {np.max(np.abs(ours[1] - theirs[1])):.1e}",
        (counts.nbytes, counts.nbytes),
    )
    compare(
        "filter_genes_mask",
        lambda: tl.filter_genes_mask(indptr, indices, counts, n_genes, min_cells=3000),
        lambda: np.asarray((matrix > 0).sum(axis=0)).ravel() >= 3000,
        lambda ours, theirs: f"masks equal: {np.array_equal(ours, theirs)}",
        (indptr.nbytes + indices.nbytes + counts.nbytes, 0),
    )
    compare(
        "  (numpy bincount)",
        lambda: tl.filter_genes_mask(indptr, indices, counts, n_genes, min_cells=3000),
        lambda: np.bincount(indices[counts > 0], minlength=n_genes) >= 3000,
        lambda ours, theirs: f"masks equal: {np.array_equal(ours, theirs)}",
        (indptr.nbytes + indices.nbytes + counts.nbytes, 0),
    )

    rows = args.scale_rows
    end = indptr[rows]
    block = (indptr[: rows + 1], indices[:end], np.log1p(counts[:end]), n_genes)

    def scale_numpy():
        x = sp.csr_matrix((block[2], block[1], block[0]), shape=(rows, n_genes)).toarray()
        mean = x.mean(axis=0, dtype=np.float64)
        deviation = x.std(axis=0, ddof=1, dtype=np.float64)
        deviation[deviation == 0] = 1
        x -= mean.astype(np.float32)
        x /= deviation.astype(np.float32)
        return np.clip(x, -10, 10, out=x)

    output_bytes = rows * n_genes * 4
    compare(
        f"scale_dense ({rows} rows)",
        lambda: tl.scale_dense(*block, True, 10.0),
        scale_numpy,
        lambda ours, theirs: f"values within {np.max(np.abs(ours - theirs)):.1e}",
        (block[0].nbytes + block[1].nbytes + block[2].nbytes, output_bytes),
    )


if __name__ == "__main__":
    main()
