"""Approximate k-nearest neighbours: tessaloom's `knn_approximate` (NN-descent) against tessaloom's
exact `knn` and scikit-learn's brute force, on one embedding in one run.

    .venv/bin/python bench/bench_knn_approximate.py [--cells 500000] [--dims 50] [--k 15]
                                                    [--queries 2000] [--isotropic]

The embedding looks like PCA scores of a few cell types: cluster centres and noise whose variance
falls off along the components. `--isotropic` uses equal variance in every dimension instead, the
hard case for any approximate method (the neighbourhoods are as high-dimensional as the space).

Each method runs in a fresh process on the same seeded embedding. The exact `knn` runs on all cells
(its time is the yardstick); scikit-learn's brute force answers a random sample of queries, and its
time is scaled up to all cells. Recall is the share of the true k neighbours that NN-descent found,
over the sampled queries, against each exact method.
"""

import argparse
import json
import os
import tempfile

import numpy as np

from common import clustered_embedding, run_fresh, timed

METHODS = ["approximate", "exact", "sklearn"]
LABELS = {
    "approximate": "tessaloom knn_approximate",
    "exact": "tessaloom knn (exact, cpu)",
    "sklearn": "sklearn brute force",
}


def sample_queries(cells, queries):
    return np.sort(np.random.default_rng(1).choice(cells, size=min(queries, cells), replace=False))


def run_method(method, x, k, queries):
    if method == "approximate":
        import tessaloom._tessaloom as tl

        return tl.knn_approximate(x, k, 0)[0], len(x)
    if method == "exact":
        import tessaloom._tessaloom as tl

        return tl.knn(x, k, "cpu")[0], len(x)
    from sklearn.neighbors import NearestNeighbors

    found = NearestNeighbors(n_neighbors=k + 1, algorithm="brute").fit(x).kneighbors(x[queries], return_distance=False)
    # The query itself comes back among its own neighbours; drop it.
    return np.array([[j for j in row if j != q][:k] for q, row in zip(queries, found)]), len(queries)


def child(args):
    x, _ = clustered_embedding(args.cells, args.dims, isotropic=args.isotropic)
    queries = sample_queries(args.cells, args.queries)
    seconds, (indices, answered) = timed(lambda: run_method(args.method, x, args.k, queries))
    rows = indices if args.method == "sklearn" else indices[queries]
    np.save(args.out, rows.astype(np.int64))
    print(json.dumps({"seconds": seconds, "answered": answered}))


def recall(found, truth):
    return np.mean([len(np.intersect1d(a, b)) for a, b in zip(found, truth)]) / truth.shape[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=500_000)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--isotropic", action="store_true")
    parser.add_argument("--method", choices=METHODS)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.method:
        child(args)
        return

    kind = "isotropic clusters" if args.isotropic else "PCA-like clusters"
    print(
        f"knn_approximate: {args.cells} x {args.dims} float32 ({kind}), k = {args.k}, "
        f"{os.cpu_count()} cores visible, load average {os.getloadavg()[0]:.1f}"
    )
    reports, rows = {}, {}
    with tempfile.TemporaryDirectory() as folder:
        for method in METHODS:
            out = os.path.join(folder, method + ".npy")
            reports[method] = run_fresh(
                __file__,
                "--method",
                method,
                "--out",
                out,
                "--cells",
                args.cells,
                "--dims",
                args.dims,
                "--k",
                args.k,
                "--queries",
                args.queries,
                *(["--isotropic"] if args.isotropic else []),
            )
            rows[method] = np.load(out)

    ours = reports["approximate"]["seconds"]
    print(f"{'method':<30}{'seconds':>10}{'vs knn_approximate':>20}")
    for method in METHODS:
        report = reports[method]
        seconds = report["seconds"] * args.cells / report["answered"]
        note = ""
        if report["answered"] != args.cells:
            note = f"  (scaled up from {report['seconds']:.2f} s for {report['answered']} queries)"
        print(f"{LABELS[method]:<30}{seconds:>10.2f}{seconds / ours:>19.2f}x{note}")
    for method in ("exact", "sklearn"):
        print(
            f"recall against {LABELS[method]}: {100 * recall(rows['approximate'], rows[method]):.2f}% "
            f"({len(rows[method])} sampled queries)"
        )


if __name__ == "__main__":
    main()
