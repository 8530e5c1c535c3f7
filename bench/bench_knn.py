"""Exact k-nearest neighbours: tessaloom's `knn` against scikit-learn's brute force and a blocked
numpy GEMM, on one embedding in one run.

    .venv/bin/python bench/bench_knn.py [--cells 200000] [--dims 50] [--k 15]

Each method runs in a fresh process on the same seeded embedding, so that no thread pool left
spinning by one method slows the next and each peak resident memory is the method's own. Prints
wall times, ratios to tessaloom, peak memory, and how far the neighbour lists agree.
"""

import argparse
import json
import os
import tempfile

import numpy as np

from common import clustered_embedding, peak_resident_kib, run_fresh, timed

METHODS = ["tessaloom", "sklearn", "numpy"]
LABELS = {"tessaloom": "tessaloom knn (cpu)", "sklearn": "sklearn brute force", "numpy": "numpy blocked GEMM"}


def numpy_gemm(x, k):
    """Squared distances by the norm expansion in float32 row blocks of about 2^25 entries, the k
    smallest per row by argpartition, the cell itself left out."""
    n = x.shape[0]
    block = max(64, 2**25 // n)
    norms = np.einsum("ij,ij->i", x, x)
    indices = np.empty((n, k), np.int64)
    distances = np.empty((n, k), np.float32)
    for start in range(0, n, block):
        stop = min(n, start + block)
        d2 = norms[start:stop, None] + norms[None, :] - 2.0 * (x[start:stop] @ x.T)
        d2[np.arange(stop - start), np.arange(start, stop)] = np.inf  # a cell is not its own neighbour
        part = np.argpartition(d2, k, axis=1)[:, :k]
        part_d = np.take_along_axis(d2, part, axis=1)
        order = np.argsort(part_d, axis=1, kind="stable")
        indices[start:stop] = np.take_along_axis(part, order, axis=1)
        distances[start:stop] = np.sqrt(np.maximum(np.take_along_axis(part_d, order, axis=1), 0))
    return indices, distances


def run_method(method, x, k):
    if method == "tessaloom":
        import tessaloom._tessaloom as tl

        return tl.knn(x, k, "cpu")
    if method == "sklearn":
        from sklearn.neighbors import NearestNeighbors

        distances, indices = NearestNeighbors(n_neighbors=k + 1, algorithm="brute").fit(x).kneighbors(x)
        return indices[:, 1:], distances[:, 1:]
    return numpy_gemm(x, k)


def child(args):
    x, _ = clustered_embedding(args.cells, args.dims, isotropic=True)
    before = peak_resident_kib()
    seconds, (indices, distances) = timed(lambda: run_method(args.method, x, args.k))
    peak = peak_resident_kib()
    np.savez(args.out, indices=indices, distances=distances)
    print(json.dumps({"seconds": seconds, "peak_mib_added": (peak - before) / 1024}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--method", choices=METHODS)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.method:
        child(args)
        return

    print(f"knn: {args.cells} x {args.dims} float32, k = {args.k}, {os.cpu_count()} cores visible")
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for method in METHODS:
            out = os.path.join(folder, method + ".npz")
            report = run_fresh(
                __file__, "--method", method, "--out", out, "--cells", args.cells, "--dims", args.dims, "--k", args.k
            )
            with np.load(out) as saved:
                results[method] = (report, saved["indices"], saved["distances"])

    ours = results["tessaloom"][0]["seconds"]
    print(f"{'method':<24}{'seconds':>10}{'vs tessaloom':>14}{'peak MiB added':>16}")
    for method in METHODS:
        report = results[method][0]
        print(
            f"{LABELS[method]:<24}{report['seconds']:>10.2f}{report['seconds'] / ours:>13.2f}x"
            f"{report['peak_mib_added']:>16.0f}"
        )
    _, our_indices, our_distances = results["tessaloom"]
    for method in ("sklearn", "numpy"):
        _, indices, distances = results[method]
        shared = np.mean([len(set(a) & set(b)) for a, b in zip(our_indices[::17], indices[::17])]) / args.k
        print(
            f"neighbour sets shared with {LABELS[method]}: {100 * shared:.2f}% (every 17th row); "
            f"largest distance difference {np.abs(our_distances - distances).max():.2e}"
        )


if __name__ == "__main__":
    main()
