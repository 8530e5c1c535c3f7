"""Exact k-nearest neighbours: tessaloom's `knn` against scikit-learn's brute force and a blocked
numpy GEMM, on one embedding in one run.

    .venv/bin/python bench/bench_knn.py [--cells 200000] [--dims 50] [--k 15]

Prints wall times, ratios, how far the neighbour lists agree, and the peak resident memory that each
method added (the process's high-water mark, so the methods run in increasing order of expected use).
"""
import argparse
import os
import resource
import time

import numpy as np


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(function):
    before = peak_rss_mib()
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start, peak_rss_mib() - before


def numpy_gemm(x, k, block=2048):
    """Squared distances by the norm expansion in float32 blocks, k + 1 smallest per row, self dropped."""
    n = x.shape[0]
    norms = np.einsum("ij,ij->i", x, x)
    indices = np.empty((n, k), np.int64)
    distances = np.empty((n, k), np.float32)
    rows = np.arange(block)
    for start in range(0, n, block):
        stop = min(n, start + block)
        d2 = norms[start:stop, None] + norms[None, :] - 2.0 * (x[start:stop] @ x.T)
        d2[rows[: stop - start], np.arange(start, stop)] = np.inf  # a cell is not its own neighbour
        part = np.argpartition(d2, k, axis=1)[:, :k]
        part_d = np.take_along_axis(d2, part, axis=1)
        order = np.argsort(part_d, axis=1, kind="stable")
        indices[start:stop] = np.take_along_axis(part, order, axis=1)
        distances[start:stop] = np.sqrt(np.maximum(np.take_along_axis(part_d, order, axis=1), 0))
    return indices, distances


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--k", type=int, default=15)
    args = parser.parse_args()

    import tessaloom._tessaloom as tl
    from sklearn.neighbors import NearestNeighbors

    rng = np.random.default_rng(0)
    # Clustered points, as PCA scores of cell types look, rather than one Gaussian blob.
    centres = rng.normal(scale=4.0, size=(20, args.dims))
    x = (centres[rng.integers(0, 20, args.cells)] + rng.normal(size=(args.cells, args.dims))).astype(np.float32)
    print(f"knn: {args.cells} x {args.dims} float32, k = {args.k}, {os.cpu_count()} cores visible")

    (ours_i, ours_d), ours_t, ours_mem = timed(lambda: tl.knn(x, args.k, "cpu"))
    (np_i, np_d), np_t, np_mem = timed(lambda: numpy_gemm(x, args.k))

    def sklearn_brute():
        model = NearestNeighbors(n_neighbors=args.k + 1, algorithm="brute").fit(x)
        distances, indices = model.kneighbors(x)
        return indices[:, 1:], distances[:, 1:]

    (sk_i, sk_d), sk_t, sk_mem = timed(sklearn_brute)

    print(f"{'method':<32}{'seconds':>10}{'vs tessaloom':>14}{'peak MiB added':>16}")
    for name, seconds, memory in [("tessaloom knn (cpu)", ours_t, ours_mem),
                                  ("numpy blocked GEMM", np_t, np_mem),
                                  ("sklearn brute force", sk_t, sk_mem)]:
        print(f"{name:<32}{seconds:>10.2f}{seconds / ours_t:>13.2f}x{memory:>16.0f}")
    # sklearn's rows include the cell itself first except where duplicates tie; compare sets.
    same = np.mean([len(set(a) & set(b)) / args.k for a, b in zip(ours_i[::97], sk_i[::97])])
    print(f"neighbour sets shared with sklearn: {100 * same:.2f}% (rows sampled); "
          f"max distance difference {np.abs(ours_d - sk_d).max():.2e}")
    print(f"neighbour sets shared with numpy GEMM: "
          f"{100 * np.mean([len(set(a) & set(b)) / args.k for a, b in zip(ours_i[::97], np_i[::97])]):.2f}%")


if __name__ == "__main__":
    main()
