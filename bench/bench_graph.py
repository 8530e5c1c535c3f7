"""Graph analysis against numpy/scipy baselines on the same machine, in one run: the diffusion map
against scipy's eigsh of the same operator, Moran's I against the scipy.sparse formula, the
force-directed layout (no baseline: a time goal), and embedding density against gaussian_kde.

    .venv/bin/python bench/bench_graph.py [--cells 50000] [--sections diffmap,iterations,morans,...]

Graphs are the fuzzy kNN connectivity graphs (k = 15) of clustered points, built with tessaloom's
own knn and connectivities. Prints wall times and the ratio baseline / tessaloom.
"""

import argparse
import os

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tessaloom._tessaloom as tl
from common import clustered_embedding, timed, timed_with_cpu


def points(cells, dims=30, seed=0, spread=1.0):
    return clustered_embedding(cells, dims, spread=spread, isotropic=True, seed=seed)[0]


def connectivity_graph(cells, seed=0):
    indptr, indices, values, n = tl.connectivities(*tl.knn(points(cells, seed=seed), 15, "cpu"))
    return indptr, indices, values, n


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
    print(
        f"diffmap {cells} cells, {n_comps} comps: tessaloom {ours:7.3f} s, scipy eigsh {theirs:7.3f} s, "
        f"ratio {theirs / ours:5.2f}x, max eigenvalue difference {error:.1e}"
    )


def bench_iterations(sizes, n_comps=15):
    for cells in sizes:
        t = operator_of(connectivity_graph(cells))
        ours, _ = timed(
            lambda: tl.diffmap(
                t.indptr.astype(np.uint32),
                t.indices.astype(np.uint32),
                t.data.astype(np.float32),
                cells,
                n_comps,
                "cpu",
            )
        )
        print(
            f"subspace iteration {cells:>7} cells: about {subspace_iterations(t, n_comps):4d} products "
            f"(float64 transcription), diffmap {ours:7.3f} s"
        )


def morans_scipy(graph, data):
    """Moran's I by the scipy.sparse formula: z^T W z / z^T z per gene, densifying in gene blocks."""
    indptr, indices, values, n = graph
    w = sp.csr_matrix((values, indices, indptr), shape=(n, n))
    x = sp.csr_matrix((data[2], data[1], data[0]), shape=(n, data[3]))
    total = w.sum(dtype=np.float64)
    out = np.empty(data[3], np.float64)
    for start in range(0, data[3], 100):
        z = x[:, start : start + 100].toarray().astype(np.float64)
        z -= z.mean(axis=0)
        out[start : start + 100] = n / total * (z * (w @ z)).sum(axis=0) / (z * z).sum(axis=0)
    return out


def bench_morans(cells=100_000, genes=2_000):
    rng = np.random.default_rng(1)
    graph = connectivity_graph(cells)
    x = sp.random(cells, genes, density=0.05, random_state=rng, dtype=np.float32, format="csr")
    x.data = rng.integers(1, 20, x.nnz).astype(np.float32)
    data = (x.indptr.astype(np.uint32), x.indices.astype(np.uint32), x.data, genes)
    ours, got = timed(lambda: tl.morans_i(*graph, *data, "cpu"))
    theirs, expected = timed(lambda: morans_scipy(graph, data))
    print(
        f"morans_i {cells} cells x {genes} genes (5% dense), k = 15 graph: tessaloom {ours:7.3f} s, "
        f"scipy.sparse {theirs:7.3f} s, ratio {theirs / ours:5.1f}x, "
        f"max difference {np.nanmax(np.abs(got - expected)):.1e}"
    )


def bench_draw_graph(cells=20_000, iterations=100):
    graph = connectivity_graph(cells)
    ours, cpu, layout = timed_with_cpu(lambda: tl.draw_graph(*graph, iterations, 0, "cpu"))
    cores = len(os.sched_getaffinity(0))
    print(
        f"draw_graph {cells} nodes, {iterations} iterations: tessaloom {ours:7.3f} s wall, {cpu:7.3f} s CPU "
        f"({cpu / cores:.3f} s on {cores} idle cores) (goal under 5 s)"
    )


def bench_density(cells=100_000):
    from scipy.stats import gaussian_kde

    x = points(cells, dims=2, spread=3.0)
    ours, got = timed(lambda: tl.embedding_density(x, "cpu"))
    theirs, values = timed(lambda: gaussian_kde(x.T.astype(np.float64))(x.T.astype(np.float64)))
    expected = (values - values.min()) / (values.max() - values.min())
    print(
        f"embedding_density {cells} points in 2-D: tessaloom {ours:7.3f} s, gaussian_kde {theirs:7.3f} s, "
        f"ratio {theirs / ours:5.1f}x, max difference {np.max(np.abs(got - expected)):.1e}"
    )


SECTIONS = {
    "diffmap": lambda a: bench_diffmap(a.cells),
    "iterations": lambda a: bench_iterations([10_000, 50_000, 200_000]),
    "morans": lambda a: bench_morans(),
    "draw_graph": lambda a: bench_draw_graph(),
    "density": lambda a: bench_density(),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--sections", default=",".join(SECTIONS))
    args = parser.parse_args()
    # Other work on the machine skews wall times (and ratios against single-threaded baselines).
    print(f"load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} cores")
    for name in args.sections.split(","):
        SECTIONS[name](args)


if __name__ == "__main__":
    main()
