"""paga: group connectivities against a scipy indicator-matrix computation, the spanning forest
against networkx, the tie rule of the tree, and every error in its order."""

import networkx as nx
import numpy as np
import pytest
import scipy.sparse as sp

import tessaloom._tessaloom as tl

U32 = np.uint32


def random_graph(rng, n, density):
    matrix = sp.random(n, n, density=density, format="csr", random_state=rng, dtype=np.float32)
    return matrix.indptr.astype(U32), matrix.indices.astype(U32), matrix.data, n


def scipy_connectivities(indptr, indices, n, groups, g):
    """Counts through the cell-by-group indicator P: C = P^T S P with S the stored structure."""
    structure = sp.csr_matrix((np.ones(indices.size), indices, indptr), shape=(n, n))
    indicator = sp.csr_matrix((np.ones(n), (np.arange(n), groups)), shape=(n, g))
    counts = (indicator.T @ structure @ indicator).toarray()
    inter = counts + counts.T
    edges_from = counts.sum(axis=1)
    size = np.bincount(groups, minlength=g).astype(np.float64)
    expected = (np.outer(edges_from, size) + np.outer(size, edges_from)) / (n - 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        values = np.where(inter > 0, np.minimum(inter / expected, 1.0), 0.0)
    np.fill_diagonal(values, 0.0)
    return values.astype(np.float32)


def structured_graph(rng, n, g):
    """Cells mostly wired within their group, with a different random rate for each pair of groups,
    so that the connectivities are distinct and below 1."""
    groups = np.concatenate([np.arange(g), rng.integers(0, g, n - g)]).astype(U32)
    rates = np.triu(rng.random((g, g)) * 0.02, 1)
    rates = rates + rates.T + np.eye(g) * 0.3
    structure = rng.random((n, n)) < rates[groups][:, groups]
    matrix = sp.csr_matrix(structure.astype(np.float32))
    return (matrix.indptr.astype(U32), matrix.indices.astype(U32), matrix.data, n), groups


@pytest.mark.parametrize(
    "seed, n, g, density",
    [(0, 300, 7, 0.02), (1, 500, 20, 0.005), (2, 50, 3, 0.3), (3, 400, 8, None), (4, 600, 15, None)],
)
def test_against_the_indicator_computation_and_networkx(seed, n, g, density):
    rng = np.random.default_rng(seed)
    if density is None:
        graph, groups = structured_graph(rng, n, g)
    else:
        graph = random_graph(rng, n, density)
        groups = np.concatenate([np.arange(g), rng.integers(0, g, n - g)]).astype(U32)
        rng.shuffle(groups)
    connectivities, tree, count = tl.paga(*graph, groups, g)
    assert count == g and connectivities.dtype == tree.dtype == np.float32
    assert connectivities.shape == tree.shape == (g * g,)
    expected = scipy_connectivities(graph[0], graph[1], n, groups, g)
    np.testing.assert_array_equal(connectivities.reshape(g, g), expected)

    table = tree.reshape(g, g)
    assert np.all(np.tril(table) == 0)
    weights = nx.Graph()
    weights.add_nodes_from(range(g))
    for a, b in zip(*np.nonzero(np.triu(expected))):
        weights.add_edge(int(a), int(b), weight=float(expected[a, b]))
    forest = nx.maximum_spanning_tree(weights)
    edges = [(int(a), int(b)) for a, b in zip(*np.nonzero(table))]
    # A spanning forest of the same weight (ties, such as capped 1s, may pick other edges) ...
    assert len(edges) == forest.number_of_edges()
    assert nx.is_forest(nx.Graph(edges)) and nx.number_connected_components(nx.Graph(edges)) + (
        g - len({v for e in edges for v in e})
    ) == nx.number_connected_components(weights)
    assert table.sum(dtype=np.float64) == pytest.approx(forest.size(weight="weight"), rel=1e-12)
    # ... and the same edges where every connectivity is distinct.
    positive = expected[np.triu_indices(g, 1)]
    positive = positive[positive > 0]
    if density is None:
        assert np.unique(positive).size == positive.size
        assert sorted(edges) == sorted((min(a, b), max(a, b)) for a, b in forest.edges())


def test_tree_ties_go_to_the_later_group():
    # Three cells, one per group, each storing both others and itself twice: every connectivity
    # is 2 / ((4 + 4) / 2) = 0.5. From group 0 the tree takes the later of two equal keys (2),
    # then 0 - 1, since 2's connectivity to 1 does not exceed 1's key.
    indptr = np.array([0, 4, 8, 12], U32)
    indices = np.array([1, 2, 0, 0, 0, 2, 1, 1, 0, 1, 2, 2], U32)
    connectivities, tree, _ = tl.paga(indptr, indices, np.ones(12, np.float32), 3, np.arange(3, dtype=U32), 3)
    np.testing.assert_array_equal(connectivities.reshape(3, 3), 0.5 * (1 - np.eye(3)))
    np.testing.assert_array_equal(tree.reshape(3, 3), [[0, 0.5, 0.5], [0, 0, 0], [0, 0, 0]])


def test_edge_cases():
    single = (np.array([0, 1, 2], U32), np.array([1, 0], U32), np.ones(2, np.float32), 2)
    connectivities, tree, count = tl.paga(*single, np.zeros(2, U32), 1)
    assert connectivities.tolist() == [0.0] and tree.tolist() == [0.0] and count == 1
    # Two groups without a stored entry between them: connectivity 0, two roots, no tree edge.
    apart = (np.array([0, 1, 2, 3, 4], U32), np.array([1, 0, 3, 2], U32), np.ones(4, np.float32), 4)
    connectivities, tree, _ = tl.paga(*apart, np.array([0, 0, 1, 1], U32), 2)
    assert connectivities.tolist() == [0, 0, 0, 0] and tree.tolist() == [0, 0, 0, 0]
    # Stored values are ignored (explicit zeros are edges); a cross count above expectation gives 1.
    rng = np.random.default_rng(4)
    graph = random_graph(rng, 200, 0.05)
    groups = (np.arange(200) % 5).astype(U32)
    ones = tl.paga(graph[0], graph[1], np.ones_like(graph[2]), 200, groups, 5)
    zeros = tl.paga(graph[0], graph[1], np.zeros_like(graph[2]), 200, groups, 5)
    np.testing.assert_array_equal(ones[0], zeros[0])
    np.testing.assert_array_equal(ones[1], zeros[1])
    bridge = (np.array([0, 1, 2], U32), np.array([1, 0], U32), np.ones(2, np.float32), 2)
    assert tl.paga(*bridge, np.array([0, 1], U32), 2)[0].tolist() == [0, 1, 1, 0]


GRAPH = (np.array([0, 1, 2, 3], U32), np.array([1, 2, 0], U32), np.ones(3, np.float32), 3)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (
            (np.array([0], U32), np.array([], U32), np.array([], np.float32), 5, np.zeros(0, U32), 0),
            "expected a graph with at least one cell, got an empty graph",
        ),
        (
            (*GRAPH[:3], 4, np.zeros(3, U32), 0),
            "n_groups must be between 1 and 10000, the abstracted graph being dense, got 0",
        ),
        (
            (*GRAPH[:3], 4, np.zeros(3, U32), 10001),
            "n_groups must be between 1 and 10000, the abstracted graph being dense, got 10001",
        ),
        ((*GRAPH[:3], 4, np.zeros(3, U32), 1), "expected a square 3 by 3 neighbour graph, got 3 by 4"),
        ((*GRAPH, np.zeros(4, U32), 1), "expected 3 group labels, got 4"),
        ((*GRAPH, np.array([0, 2, 5], U32), 2), "groups must be a label below n_groups, got 2"),
        ((*GRAPH, np.array([0, 2, 0], U32), 3), "groups must be non-empty for every group, got group 1 has no cells"),
        ((*GRAPH, np.zeros(3, np.int32), 1), "groups must be a 1-D numpy array of dtype('uint32')"),
    ],
)
def test_errors(arguments, message):
    with pytest.raises(ValueError) as info:
        tl.paga(*arguments)
    assert str(info.value) == message


def test_argument_errors():
    with pytest.raises(OverflowError):
        tl.paga(*GRAPH, np.zeros(3, U32), -1)
    with pytest.raises(TypeError, match="^argument 'n_groups': "):
        tl.paga(*GRAPH, np.zeros(3, U32), 1.5)
