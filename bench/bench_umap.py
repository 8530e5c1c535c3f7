"""UMAP layouts and point rendering: tessaloom's multi-core `umap_parallel` against its serial `umap`
on one connectivity graph, and `render_points` against numpy's 2-D histogram of the same points (a
splat of one count per point: a lower bound for any rasteriser's pass over the points), in one run.

    .venv/bin/python bench/bench_umap.py [--cells 200000] [--dims 50] [--k 15] [--epochs 200]
                                         [--points 2000000] [--size 1024] [--sample 5000]

The embedding looks like PCA scores of a few cell types (cluster centres and noise whose variance
falls off along the components); its graph is built with tessaloom's own `knn_approximate` and
`connectivities`. Layout quality is scikit-learn's trustworthiness (k = 15) of each layout on a
seeded subsample of cells; beside the wall-clock seconds the process's CPU seconds show the work done,
which is what a loaded machine cannot hide. The points rendered are the parallel layout's, tiled up to
`--points`; rendering times are the best of three.
"""

import argparse
import os

import numpy as np
from sklearn.manifold import trustworthiness

import tessaloom._tessaloom as tl
from common import clustered_embedding, timed, timed_with_cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--epochs", type=int, default=200)
    parser.add_argument("--points", type=int, default=2_000_000)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--sample", type=int, default=5000)
    args = parser.parse_args()

    print(
        f"umap: {args.cells} x {args.dims} float32 (PCA-like clusters), k = {args.k}, {args.epochs} epochs, "
        f"{os.cpu_count()} cores visible, load average {os.getloadavg()[0]:.1f}"
    )
    x, labels = clustered_embedding(args.cells, args.dims)
    knn_seconds, (indices, distances) = timed(lambda: tl.knn_approximate(x, args.k, 0))
    graph_seconds, graph = timed(lambda: tl.connectivities(indices, distances))
    print(
        f"graph: {len(graph[1])} stored entries (knn_approximate {knn_seconds:.2f} s, "
        f"connectivities {graph_seconds:.2f} s)"
    )

    params = (2, args.epochs, 0.5, 1.0, 1.0, 5, 0)
    parallel_seconds, parallel_cpu, parallel = timed_with_cpu(lambda: tl.umap_parallel(*graph, *params))
    serial_seconds, serial_cpu, serial = timed_with_cpu(lambda: tl.umap(*graph, *params, "cpu"))
    sample = np.sort(np.random.default_rng(1).choice(args.cells, size=min(args.sample, args.cells), replace=False))
    print(f"{'method':<34}{'seconds':>10}{'vs umap_parallel':>18}{'cpu seconds':>13}{'trustworthiness':>17}")
    for name, layout, seconds, cpu in [
        ("tessaloom umap_parallel", parallel, parallel_seconds, parallel_cpu),
        ("tessaloom umap (serial)", serial, serial_seconds, serial_cpu),
    ]:
        trust = trustworthiness(x[sample], layout[sample], n_neighbors=15)
        print(f"{name:<34}{seconds:>10.2f}{seconds / parallel_seconds:>17.2f}x{cpu:>13.2f}{trust:>17.4f}")

    repeats = -(-args.points // args.cells)
    xy = np.tile(parallel, (repeats, 1))[: args.points]
    palette = (np.random.default_rng(2).integers(0, 2**24, 20, dtype=np.uint32) << 8) | 0xC0
    rgba = np.tile(palette[labels], repeats)[: args.points]
    lo, hi = xy.min(axis=0), xy.max(axis=0)
    frame = (args.size, args.size, 1.0, float(lo[0]), float(hi[0]), float(lo[1]), float(hi[1]), 0xFFFFFFFF, "cpu")
    tl.render_points(xy[:1000], rgba[:1000], *frame)  # first touch of the pool
    render_seconds, _ = timed(lambda: tl.render_points(xy, rgba, *frame), repeats=3)
    histogram_seconds, _ = timed(
        lambda: np.histogram2d(xy[:, 1], xy[:, 0], bins=args.size, range=[[lo[1], hi[1]], [lo[0], hi[0]]]), repeats=3
    )
    print(f"render_points: {args.points} points into {args.size} x {args.size}")
    print(f"{'method':<34}{'seconds':>10}{'vs render_points':>18}")
    print(f"{'tessaloom render_points (cpu)':<34}{render_seconds:>10.3f}{1.0:>17.2f}x")
    print(f"{'numpy histogram2d':<34}{histogram_seconds:>10.3f}{histogram_seconds / render_seconds:>17.2f}x")


if __name__ == "__main__":
    main()
