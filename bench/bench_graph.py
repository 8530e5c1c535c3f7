"""Graph analysis: tessaloom's diffusion map against scipy's eigsh of the same operator (and, with
later sections, the layout and autocorrelation functions against their numpy/scipy baselines).

    .venv/bin/python bench/bench_graph.py [--cells 50000] [--sections diffmap,...]

Graphs are the fuzzy kNN connectivity graphs (k = 15) of clustered points, built with tessaloom's
own knn and connectivities. Prints wall times and the ratio baseline / tessaloom.
"""
import argparse
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tessaloom._tessaloom as tl


def points(cells, dims=30, seed=0, spread=1.0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=spread, size=(20, dims))
    return (centres[rng.integers(0, 20, cells)] + rng.normal(size=(cells, dims))).astype(np.float32)


def connectivity_graph(cells, seed=0):
    indptr, indices, values, n = tl.connectivities(*tl.knn(points(cells, seed=seed), 15, "cpu"))
    return indptr, indices, values, n


def timed(function, repeats=1):
    best, result = np.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def operator_of(graph):
    indptr, indices, values, n = graph
    w = sp.csr_matrix((values.astype(np.float64), indices, indptr), shape=(n, n))
    d = np.asarray(w.sum(axis=0)).ravel()
    k = sp.diags(1 / d) @ w @ sp.diags(1 / d)
    s = np.sqrt(np.asarray(k.sum(axis=0)).ravel())
    return (sp.diags(1 / s) @ k @ sp.diags(1 / s)).tocsr()


def subspace_iterations(t, n_comps, limit=1000):
    """Products the same block subspace iteration (b = n_comps + 24, test 1e-6) needs, in float64."""
    n = t.shape[0]
    b = min(n, n_comps + 24)
    q, _ = np.linalg.qr(np.random.default_rng(0).uniform(-1, 1, size=(n, b)))
    previous = None
    for iteration in range(1, limit + 1):
        z = t @ q
        values = np.linalg.eigvalsh((q.T @ z + z.T @ q) / 2)
        selected = np.sort(values[np.argsort(-np.abs(values), kind="stable")[:n_comps]])[::-1]
        if previous is not None and np.all(np.abs(previous - selected) < 1e-6):
            return iteration
        previous = selected
        q, _ = np.linalg.qr(z)
    return limit


def bench_diffmap(cells, n_comps=15):
    graph = connectivity_graph(cells)
    ours, (embedding, eigenvalues) = timed(lambda: tl.diffmap(*graph, n_comps, "cpu"))
    t = operator_of(graph)
    theirs, (values, _) = timed(lambda: spla.eigsh(t.astype(np.float32), k=n_comps, which="LM"))
    reference = np.sort(values)[::-1]
    error = np.max(np.abs(reference - eigenvalues))
    print(f"diffmap {cells} cells, {n_comps} comps: tessaloom {ours:7.3f} s, scipy eigsh {theirs:7.3f} s, "
          f"ratio {theirs / ours:5.2f}x, max eigenvalue difference {error:.1e}")


def bench_iterations(sizes, n_comps=15):
    for cells in sizes:
        t = operator_of(connectivity_graph(cells))
        ours, _ = timed(lambda: tl.diffmap(t.indptr.astype(np.uint32), t.indices.astype(np.uint32),
                                           t.data.astype(np.float32), cells, n_comps, "cpu"))
        print(f"subspace iteration {cells:>7} cells: about {subspace_iterations(t, n_comps):4d} products "
              f"(float64 transcription), diffmap {ours:7.3f} s")


SECTIONS = {"diffmap": lambda a: bench_diffmap(a.cells),
            "iterations": lambda a: bench_iterations([10_000, 50_000, 200_000])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--sections", default=",".join(SECTIONS))
    args = parser.parse_args()
    for name in args.sections.split(","):
        SECTIONS[name](args)


if __name__ == "__main__":
    main()
