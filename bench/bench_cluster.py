"""Community detection: tessaloom's `leiden` and `louvain` against networkx's `louvain_communities`,
on kNN connectivity graphs built by tessaloom's own `knn_approximate` and `connectivities`.

    .venv/bin/python bench/bench_cluster.py [--cells 200000] [--networkx-cells 20000] [--k 15]

The embedding looks like PCA scores of a few dozen cell types, well separated and then overlapping
(a graph of lower modularity, where more nodes move and the aggregated levels are larger).
tessaloom clusters the graph of all cells; networkx (pure Python) clusters the graph of the first `--networkx-cells` cells, which
tessaloom also clusters, for the ratios. Every modularity is computed by `modularity` on the
partition found (resolution 1), so the figures are comparable.
"""

import argparse

import numpy as np

import tessaloom._tessaloom as tl
from common import clustered_embedding, timed


def embedding(cells, spread=3.0):
    return clustered_embedding(cells, 30, types=30, spread=spread)[0]


def connectivity_graph(x, k):
    indices, distances = tl.knn_approximate(x, k, 0)
    return tl.connectivities(indices, distances)


def networkx_louvain(graph, seed=0):
    import networkx as nx
    import scipy.sparse as sp

    indptr, indices, values, n = graph
    upper = sp.triu(sp.csr_matrix((values.astype(np.float64), indices, indptr), shape=(n, n)), 1).tocoo()
    g = nx.Graph()
    g.add_nodes_from(range(n))
    g.add_weighted_edges_from(zip(upper.row.tolist(), upper.col.tolist(), upper.data.tolist()))
    seconds, communities = timed(lambda: nx.community.louvain_communities(g, seed=seed))
    labels = np.empty(n, np.uint32)
    for c, members in enumerate(communities):
        labels[list(members)] = c
    return seconds, labels


def report(name, seconds, labels, graph, reference=None):
    q = tl.modularity(*graph, labels, 1.0)
    line = f"  {name:<34} {seconds:8.3f} s  modularity {q:.4f}  {int(labels.max()) + 1:5d} communities"
    if reference is not None:
        line += f"  time x{reference[0] / seconds:7.1f} faster, modularity x{q / reference[1]:.3f}"
    print(line)
    return seconds, q


def run_ours(graph):
    leiden_seconds, leiden = timed(lambda: tl.leiden(*graph, 1.0, 2, 0, "cpu"))
    louvain_seconds, louvain = timed(lambda: tl.louvain(*graph, 1.0, 0, "cpu"))
    return (leiden_seconds, leiden[0]), (louvain_seconds, louvain[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--networkx-cells", type=int, default=20_000)
    parser.add_argument("--k", type=int, default=15)
    args = parser.parse_args()

    for kind, spread in (("well separated", 3.0), ("overlapping", 0.5)):
        seconds, graph = timed(lambda: connectivity_graph(embedding(args.cells, spread), args.k))
        print(
            f"{args.cells} cells, {kind} types, k = {args.k}: {graph[2].size} stored connectivities "
            f"(knn_approximate + connectivities {seconds:.2f} s)"
        )
        leiden, louvain = run_ours(graph)
        report("tessaloom leiden (2 iterations)", *leiden, graph)
        report("tessaloom louvain", *louvain, graph)

    x = embedding(args.networkx_cells)

    small = connectivity_graph(x, args.k)
    print(f"\n{args.networkx_cells} cells (networkx's Louvain is pure Python):")
    nx_seconds, nx_labels = networkx_louvain(small)
    reference = report("networkx louvain_communities", nx_seconds, nx_labels, small)
    leiden, louvain = run_ours(small)
    report("tessaloom leiden (2 iterations)", *leiden, small, reference)
    report("tessaloom louvain", *louvain, small, reference)


if __name__ == "__main__":
    main()
