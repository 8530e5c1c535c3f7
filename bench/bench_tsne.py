"""t-SNE: tessaloom's `tsne` against scikit-learn's `TSNE` on the same input, in one run.

    .venv/bin/python bench/bench_tsne.py exact [--cells 5000] [--dims 50] [--iterations 1000]
    .venv/bin/python bench/bench_tsne.py fft [--cells 100000] [--dims 50] [--iterations 750] [--no-sklearn]
                                             [--no-kl]

`exact`: tessaloom's exact formulation against `TSNE(method="exact")`, both from tessaloom's
initial layout (scaled PCA scores). KL is the exact KL divergence of each final layout, computed
by scikit-learn's own `_kl_divergence` on its joint probabilities.

`fft`: tessaloom's FFT-accelerated formulation against `TSNE(method="barnes_hut", n_jobs=-1)` with
the same perplexity, exaggeration, learning rate and initial layout. Both layouts are scored by one
evaluator: the sparse affinities of scikit-learn's Barnes-Hut method (3 x perplexity neighbours)
and the normaliser Z estimated from a fixed sample of 20 million cell pairs.

Each method runs in a fresh process on the same seeded embedding (cluster centres plus noise whose
variance falls off along the dimensions, like PCA scores of a few cell types); its wall time covers
the whole call, and its peak resident memory is reported.
"""

import argparse
import json
import os
import tempfile

import numpy as np

from common import clustered_embedding, peak_resident_kib, run_fresh, timed

PARAMS = dict(perplexity=30.0, early_exaggeration=12.0, learning_rate=200.0)


def initial_layout(x):
    import tessaloom._tessaloom as tl

    return tl.tsne(x, 2, PARAMS["perplexity"], 12.0, 200.0, 0, 0, "cpu", method="exact" if len(x) <= 20000 else "fft")


def run_method(method, x, iterations):
    import tessaloom._tessaloom as tl

    if method in ("exact", "fft"):
        return tl.tsne(
            x,
            2,
            PARAMS["perplexity"],
            PARAMS["early_exaggeration"],
            PARAMS["learning_rate"],
            iterations,
            0,
            "cpu",
            method=method,
        )
    from sklearn.manifold import TSNE

    init = initial_layout(x).astype(np.float64)
    model = TSNE(
        2,
        max_iter=iterations,
        init=init,
        random_state=0,
        method="exact" if method == "sklearn_exact" else "barnes_hut",
        n_jobs=-1,
        **PARAMS,
    )
    seconds, layout = timed(lambda: model.fit_transform(x.astype(np.float64) if method == "sklearn_exact" else x))
    return layout, seconds


def child(args):
    x, _ = clustered_embedding(args.cells, args.dims)
    seconds, result = timed(lambda: run_method(args.method, x, args.iterations))
    if isinstance(result, tuple):  # scikit-learn: time its fit alone, not the shared initial layout
        result, seconds = result
    np.save(args.out, np.asarray(result, np.float64))
    print(json.dumps({"seconds": seconds, "peak_mb": peak_resident_kib() / 1024.0}))


def run_child(method, args, out):
    return run_fresh(
        __file__,
        "--child",
        method,
        "--cells",
        args.cells,
        "--dims",
        args.dims,
        "--iterations",
        args.iterations,
        "--out",
        out,
    )


def exact_kl(x, layouts):
    from sklearn.manifold._t_sne import _joint_probabilities, _kl_divergence
    from sklearn.metrics import pairwise_distances

    p = _joint_probabilities(pairwise_distances(x, squared=True).astype(np.float32), PARAMS["perplexity"], 0)
    return [_kl_divergence(y.ravel(), p, 1, len(x), 2)[0] for y in layouts]


def sampled_kl(x, layouts):
    import tessaloom._tessaloom as tl
    from sklearn.manifold._t_sne import _joint_probabilities_nn
    import scipy.sparse as sp

    k = min(len(x) - 1, int(3 * PARAMS["perplexity"] + 1))
    indices, distances = tl.knn(x, k, "cpu")
    n = len(x)
    graph = sp.csr_matrix(
        (distances.astype(np.float64).ravel() ** 2, indices.ravel().astype(np.int64), np.arange(0, n * k + 1, k)),
        shape=(n, n),
    )
    p = _joint_probabilities_nn(graph, PARAMS["perplexity"], 0).tocoo()
    rng = np.random.default_rng(11)
    a, b = rng.integers(0, n, 20_000_000), rng.integers(0, n, 20_000_000)
    keep = a != b
    a, b = a[keep], b[keep]
    out = []
    for y in layouts:
        w = 1.0 / (1.0 + ((y[a] - y[b]) ** 2).sum(axis=1))
        z = w.mean() * n * (n - 1)
        wp = 1.0 / (1.0 + ((y[p.row] - y[p.col]) ** 2).sum(axis=1))
        out.append(float(np.sum(p.data * np.log(np.maximum(p.data, 1e-300) / (wp / z)))))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("part", nargs="?", choices=["exact", "fft"], default="exact")
    parser.add_argument("--cells", type=int)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--iterations", type=int)
    parser.add_argument("--no-sklearn", action="store_true")
    parser.add_argument("--no-kl", action="store_true", help="time and memory only (for a million cells)")
    parser.add_argument("--child")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.child:
        args.method = args.child
        child(args)
        return
    exact = args.part == "exact"
    args.cells = args.cells or (5000 if exact else 100_000)
    args.iterations = args.iterations or (1000 if exact else 750)
    methods = ["exact", "sklearn_exact"] if exact else ["fft"] + ([] if args.no_sklearn else ["sklearn_bh"])
    labels = {
        "exact": "tessaloom tsne (exact)",
        "sklearn_exact": "sklearn TSNE(method='exact')",
        "fft": "tessaloom tsne (fft)",
        "sklearn_bh": "sklearn TSNE(barnes_hut, n_jobs=-1)",
    }
    print(f"{args.cells} cells x {args.dims} dims, {args.iterations} iterations, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as folder:
        results = {}
        for method in methods:
            out = os.path.join(folder, method + ".npy")
            results[method] = run_child(method, args, out)
            results[method]["layout"] = np.load(out)
        x = clustered_embedding(args.cells, args.dims)[0].astype(np.float64)
        layouts = [results[m]["layout"] for m in methods]
        if args.no_kl:
            kls = [float("nan")] * len(methods)
        else:
            kls = (exact_kl if exact else sampled_kl)(x if exact else x.astype(np.float32), layouts)
    for method, kl in zip(methods, kls):
        r = results[method]
        print(f"{labels[method]:40s} {r['seconds']:9.2f} s   KL {kl:.4f}   peak {r['peak_mb']:8.0f} MB")
    if len(methods) == 2:
        ours, theirs = results[methods[0]], results[methods[1]]
        print(f"speed-up {theirs['seconds'] / ours['seconds']:.1f}x, KL ratio {kls[0] / kls[1]:.3f}")


if __name__ == "__main__":
    main()
