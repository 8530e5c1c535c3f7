"""leiden, louvain and both modularity registrations: a plain-Python model of the optimiser, networkx
modularity, planted partitions, kNN graphs against networkx's Louvain, and the pool-size check."""

import networkx as nx
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components
from sklearn.metrics import adjusted_rand_score

import tessaloom._tessaloom as tl
from support import leiden_reference as reference
from support import csr_args, ticks_of_another_thread


def raw_graph(rng, n, mean_degree, integer_weights):
    """An asymmetric CSR with repeated and unsorted columns, self loops and empty rows."""
    lengths = rng.poisson(mean_degree, n)
    lengths[rng.random(n) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)
    indices = rng.integers(0, n, indptr[-1]).astype(np.uint32)
    if integer_weights:  # many equal gains
        values = rng.integers(0, 4, indptr[-1]).astype(np.float32)  # stored zeros too
    else:
        values = rng.random(indptr[-1], dtype=np.float32)
    values[0] = 1.0  # at least one positive weight
    return indptr, indices, values, n


def planted(rng, sizes, p_in, p_out):
    labels = np.repeat(np.arange(len(sizes)), sizes)
    n = labels.size
    p = np.where(labels[:, None] == labels[None, :], p_in, p_out)
    upper = np.triu(rng.random((n, n)) < p, 1)
    return csr_args((upper | upper.T).astype(np.float32)), labels


def planted_pairs(blocks, size, p_in, p_pair, seed=0):
    """Blocks of `size` nodes, edge probability p_in within a block and p_pair between the two blocks of
    a pair (blocks 0-1, 2-3, ...), none otherwise; weights 1."""
    rng = np.random.default_rng(seed)
    block = np.repeat(np.arange(blocks), size)
    same = block[:, None] == block[None, :]
    paired = (block[:, None] // 2 == block[None, :] // 2) & ~same
    upper = np.triu(rng.random((block.size,) * 2) < np.where(same, p_in, np.where(paired, p_pair, 0.0)), 1)
    return csr_args((upper | upper.T).astype(np.float32))


def best_merge_gain(graph, labels, resolution):
    """The largest modularity gain of merging two of the communities: 2 w(r, s) / 2m - 2 gamma K_r K_s / (2m)^2,
    with w(r, s) the stored weight from rows in r to columns in s, K the communities' strengths and 2m the
    sum of all stored weights."""
    indptr, indices, values, n = graph
    adjacency = sp.csr_matrix((values.astype(np.float64), indices, indptr), shape=(n, n))
    members = sp.csr_matrix((np.ones(n), (np.arange(n), labels)), shape=(n, labels.max() + 1))
    between = (members.T @ adjacency @ members).toarray()
    total = values.sum(dtype=np.float64)
    strengths = members.T @ ((adjacency.sum(axis=0).A1 + adjacency.sum(axis=1).A1) / 2)
    gain = 2 * between / total - 2 * resolution * np.outer(strengths, strengths) / total**2
    np.fill_diagonal(gain, -np.inf)
    return gain.max()


def knn_graph(n, seed):
    from sklearn.datasets import make_blobs

    points, types = make_blobs(n, n_features=10, centers=12, cluster_std=2.5, random_state=seed)
    indices, distances = tl.knn_approximate(points.astype(np.float32), 15, seed)
    return tl.connectivities(indices, distances), types


def networkx_graph(indptr, indices, values, n):
    """The symmetrised graph, (A + A^T) / 2, with self loops at half weight: networkx counts a loop
    twice in the degree and once inside its community, the clustering graph counts it once in both."""
    a = sp.csr_matrix((values.astype(np.float64), indices, indptr), shape=(n, n))
    s = sp.coo_matrix((a + a.T) * 0.5)
    graph = nx.Graph()
    graph.add_nodes_from(range(n))
    for i, j, w in zip(s.row, s.col, s.data):
        if i < j:
            graph.add_edge(int(i), int(j), weight=float(w))
        elif i == j:
            graph.add_edge(int(i), int(i), weight=float(w) / 2)
    return graph


def communities_of(labels):
    return [set(np.flatnonzero(labels == c).tolist()) for c in np.unique(labels)]


# ---- modularity ---------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("resolution", [1.0, 0.5, 2.5])
def test_modularity_matches_networkx(seed, resolution):
    rng = np.random.default_rng(seed)
    graph = raw_graph(rng, 60, 4, integer_weights=False)
    labels = rng.choice([0, 2, 5, 7, 40], 60).astype(np.uint32)  # ids with gaps
    expected = nx.community.modularity(networkx_graph(*graph), communities_of(labels), resolution=resolution)
    assert tl.modularity(*graph, labels, resolution) == pytest.approx(expected, abs=1e-12)


def test_modularity_edge_cases():
    loop = (np.array([0, 1], np.uint32), np.array([0], np.uint32), np.array([2.5], np.float32), 1)
    assert tl.modularity(*loop, np.array([0], np.uint32), 1.0) == 0.0
    # A stored -0.0 is a weight; labels [0, 2, 2] leave id 1 empty.
    path = (np.array([0, 1, 3, 3], np.uint32), np.array([1, 2, 0], np.uint32), np.array([1, -0.0, 2], np.float32), 3)
    q = tl.modularity(*path, np.array([0, 2, 2], np.uint32), 1.0)
    assert q == tl.modularity(*path, np.array([0, 1, 1], np.uint32), 1.0)
    # Only (0, 1) stored gives the modularity of the symmetric pair with halved values.
    one_sided = csr_args(np.array([[0, 4, 1], [0, 0, 0], [1, 2, 0]], np.float32))
    symmetric = csr_args(np.array([[0, 2, 1], [2, 0, 1], [1, 1, 0]], np.float32))
    for labels in ([0, 0, 1], [0, 1, 1], [0, 1, 2]):
        labels = np.array(labels, np.uint32)
        assert tl.modularity(*one_sided, labels, 1.3) == tl.modularity(*symmetric, labels, 1.3)


U32 = np.uint32
TRIANGLE = (np.array([0, 1, 2, 3], U32), np.array([1, 2, 0], U32), np.array([1, 1, 1], np.float32), 3)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((*TRIANGLE, np.zeros(3, U32), float("nan")), "resolution must be finite and greater than zero, got NaN"),
        ((*TRIANGLE, np.zeros(3, U32), 0.0), "resolution must be finite and greater than zero, got 0"),
        ((*TRIANGLE, np.zeros(3, U32), -0.5), "resolution must be finite and greater than zero, got -0.5"),
        ((*TRIANGLE, np.zeros(3, U32), float("inf")), "resolution must be finite and greater than zero, got inf"),
        ((*TRIANGLE[:3], 4, np.zeros(3, U32), 1.0), "expected a square graph with at least one node, got 3 x 4"),
        (
            (np.array([0], U32), np.array([], U32), np.array([], np.float32), 0, np.zeros(0, U32), 1.0),
            "expected a square graph with at least one node, got 0 x 0",
        ),
        (
            (*TRIANGLE[:2], np.array([1, -2, np.nan], np.float32), 3, np.zeros(3, U32), 1.0),
            "graph weights must be finite and non-negative, got -2",
        ),
        (
            (*TRIANGLE[:2], np.array([1, 2, np.inf], np.float32), 3, np.zeros(3, U32), 1.0),
            "graph weights must be finite and non-negative, got inf",
        ),
        (
            (*TRIANGLE[:2], np.zeros(3, np.float32), 3, np.zeros(3, U32), 1.0),
            "graph must be at least one edge of positive weight, got 0",
        ),
        ((*TRIANGLE, np.zeros(4, U32), 1.0), "expected 3 labels, one per node, got 4 labels"),
        ((*TRIANGLE, np.array([0, 3, 1], U32), 1.0), "labels must be community ids below the node count, got 3"),
        ((*TRIANGLE, np.zeros(3, np.int64), 1.0), "labels must be a 1-D numpy array of dtype('uint32')"),
        (
            (*TRIANGLE[:2], np.ones(3), 3, np.zeros(3, np.int64), 1.0),
            "values must be a 1-D numpy array of dtype('float32')",
        ),
    ],
)
def test_modularity_errors(arguments, message):
    with pytest.raises(ValueError) as info:
        tl.modularity(*arguments)
    assert str(info.value) == message


def test_modularity_keywords_and_resolution_conversion():
    labels = np.array([0, 0, 1], U32)
    assert tl.modularity(*TRIANGLE, labels, 1) == tl.modularity(*TRIANGLE, labels, 1.0)
    assert tl.modularity(*TRIANGLE[:3], n_cells=3, labels=labels, resolution=1.0) == tl.modularity(
        *TRIANGLE, labels, 1.0
    )
    with pytest.raises(TypeError, match="^modularity\\(\\) got an unexpected keyword argument 'n_cols'$"):
        tl.modularity(*TRIANGLE[:3], n_cols=3, labels=labels, resolution=1.0)
    with pytest.raises(TypeError, match="^argument 'resolution': "):
        tl.modularity(*TRIANGLE, labels, "1")


def test_modularity_is_registered_twice():
    assert tl.__all__.count("modularity") == 2


# ---- the optimiser against its plain-Python model -----------------------------------------------

CASES = [  # (nodes, mean stored entries per row, integer weights, resolution, seed, n_iterations)
    (1, 1, True, 1.0, 0, 2),
    (12, 3, True, 1.0, 1, 1),
    (40, 3, True, 1.0, 2, 2),
    (40, 5, False, 0.7, 3, 3),
    (60, 2, True, 1.5, 4, 2),
    (80, 6, False, 1.0, 5, 4),
    (80, 4, True, 0.3, 6, 2),
    (120, 3, False, 2.0, 7, 2),
    (80, 6, False, 4.0, 8, 3),  # high resolutions: nodes that lose everywhere take free ids
    (60, 4, True, 8.0, 9, 3),
    (100, 8, True, 3.0, 10, 3),
]


@pytest.mark.parametrize("n, degree, integer_weights, resolution, seed, n_iterations", CASES)
def test_labels_and_score_equal_the_model(n, degree, integer_weights, resolution, seed, n_iterations):
    rng = np.random.default_rng(100 + seed)
    if n == 1:
        graph = (np.array([0, 1], U32), np.array([0], U32), np.array([3.0], np.float32), 1)
    else:
        graph = raw_graph(rng, n, degree, integer_weights)
    indptr, indices, values, _ = graph
    labels, q, count = tl.leiden(*graph, resolution, n_iterations, seed, "cpu")
    model = reference.leiden(indptr.tolist(), indices.tolist(), values.tolist(), resolution, n_iterations, seed)
    assert (labels.tolist(), q, count) == model
    labels, q, count = tl.louvain(*graph, resolution, seed, "cpu")
    model = reference.louvain(indptr.tolist(), indices.tolist(), values.tolist(), resolution, seed)
    assert (labels.tolist(), q, count) == model


# Small planted pairs whose passes leave two communities worth merging (for the seed and resolution
# given): the separation run after the last pass merges them, drawing from the same stream.
SEPARATION_CASES = [
    # blocks, size, p_in, p_pair, graph seed, resolution, seed, n_iterations
    (4, 15, 0.4, 0.02, 0, 0.2, 0, 2),
    (4, 25, 0.25, 0.005, 0, 0.5, 0, 2),
    (4, 20, 0.3, 0.01, 1, 1.0, 6, 1),
]


@pytest.mark.parametrize("blocks, size, p_in, p_pair, graph_seed, resolution, seed, n_iterations", SEPARATION_CASES)
def test_separation_run_equals_the_model(blocks, size, p_in, p_pair, graph_seed, resolution, seed, n_iterations):
    graph = planted_pairs(blocks, size, p_in, p_pair, graph_seed)
    arrays = [a.tolist() for a in graph[:3]]
    # The case exercises the run: the passes alone leave a pair worth merging.
    passes = reference.leiden(*arrays, resolution, n_iterations, seed, separation=False)[0]
    assert best_merge_gain(graph, np.array(passes), resolution) > 1e-4

    labels, q, count = tl.leiden(*graph, resolution, n_iterations, seed, "cpu")
    assert (labels.tolist(), q, count) == reference.leiden(*arrays, resolution, n_iterations, seed)
    assert best_merge_gain(graph, labels, resolution) <= 1e-12


def test_one_pass_then_a_pass_that_changes_nothing():
    rng = np.random.default_rng(9)
    graph, _ = planted(rng, [20, 20, 20], 0.5, 0.02)
    once = tl.leiden(*graph, 1.0, 1, 4, "cpu")
    assert once[0].tolist() == reference.leiden(*(a.tolist() for a in graph[:3]), 1.0, 1, 4)[0]
    # Further passes stop at the first one that changes no label.
    many = tl.leiden(*graph, 1.0, 50, 4, "cpu")
    assert (many[0].tolist(), many[1]) == reference.leiden(*(a.tolist() for a in graph[:3]), 1.0, 50, 4)[:2]


def test_two_equal_cliques_and_one_node():
    block = np.ones((5, 5), np.float32) - np.eye(5, dtype=np.float32)
    cliques = csr_args(sp.block_diag([block, block]))
    for labels, _, count in (tl.leiden(*cliques, 1.0, 2, 0, "cpu"), tl.louvain(*cliques, 1.0, 0, "cpu")):
        assert count == 2
        assert labels.tolist() == [0] * 5 + [1] * 5  # the clique holding the lower old id comes first
    single = (np.array([0, 1], U32), np.array([0], U32), np.array([1.0], np.float32), 1)
    labels, q, count = tl.leiden(*single, 1.0, 2, 0, "cpu")
    assert labels.dtype == np.uint32 and labels.tolist() == [0] and q == 0.0 and count == 1


# ---- quality --------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(3))
def test_planted_partitions_are_recovered(seed):
    rng = np.random.default_rng(seed)
    graph, truth = planted(rng, [60, 80, 100, 120, 140], 0.25, 0.01)
    for labels, _, _ in (tl.leiden(*graph, 1.0, 2, seed, "cpu"), tl.louvain(*graph, 1.0, seed, "auto")):
        assert adjusted_rand_score(truth, labels) >= 0.95


@pytest.fixture(scope="module")
def eight_planted_blocks():
    return planted_pairs(8, 200, 0.08, 0.0005)


@pytest.mark.parametrize("resolution", [0.2, 0.5, 1.0])
def test_no_two_communities_are_worth_merging(eight_planted_blocks, resolution):
    # Seed 0 at resolution 0.2 once stopped at 9 communities (quality 0.928) where merging the two halves
    # of one block gives 0.968: the passes end at a level of refined sub-communities that never tried
    # the communities as wholes, and further passes move nothing.
    for seed in range(20):
        for n_iterations in (1, 3):
            labels, q, count = tl.leiden(*eight_planted_blocks, resolution, n_iterations, seed, "cpu")
            gain = best_merge_gain(eight_planted_blocks, labels, resolution)
            assert gain <= 1e-12, (seed, n_iterations, count, q, gain)


@pytest.mark.parametrize("seed", [0, 1])
def test_knn_graphs_against_networkx_louvain(seed):
    graph, _ = knn_graph(3000, seed)
    nx_communities = nx.community.louvain_communities(networkx_graph(*graph), seed=seed)
    nx_labels = np.empty(graph[3], U32)
    for c, members in enumerate(nx_communities):
        nx_labels[list(members)] = c
    baseline = tl.modularity(*graph, nx_labels, 1.0)
    adjacency = sp.csr_matrix((graph[2], graph[1], graph[0]), shape=(graph[3],) * 2)
    for result in (tl.leiden(*graph, 1.0, 2, seed, "cpu"), tl.louvain(*graph, 1.0, seed, "cpu")):
        labels, q, count = result
        assert q >= 0.97 * baseline
        assert q == tl.modularity(*graph, labels, 1.0)  # bit for bit
        sizes = np.bincount(labels)
        assert sizes.size == count and np.all(sizes > 0) and np.all(np.diff(sizes) <= 0)
    # Leiden's communities are connected.
    labels = tl.leiden(*graph, 1.0, 2, seed, "cpu")[0]
    for c in range(labels.max() + 1):
        members = np.flatnonzero(labels == c)
        assert connected_components(adjacency[members][:, members], directed=False)[0] == 1


# ---- the binding ----------------------------------------------------------------------------------


def test_errors_in_binding_order():
    # The matrix first, then the device, then the core's resolution and n_iterations checks.
    with pytest.raises(ValueError, match="^values must be a 1-D numpy array"):
        tl.leiden(TRIANGLE[0], TRIANGLE[1], np.ones(3), 3, float("nan"), 0, 0, "bogus")
    with pytest.raises(ValueError, match="^device must be one of auto, gpu, cpu, got bogus$"):
        tl.leiden(*TRIANGLE, float("nan"), 0, 0, "bogus")
    for device in ("gpu", "metal"):
        with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
            tl.louvain(*TRIANGLE, float("nan"), 0, device)
    with pytest.raises(ValueError, match="^resolution must be finite and greater than zero, got -1$"):
        tl.leiden(*TRIANGLE, -1.0, 0, 0, "cpu")
    with pytest.raises(ValueError, match="^n_iterations must be at least 1, got 0$"):
        tl.leiden(*TRIANGLE, 1.0, 0, 0, "cpu")
    with pytest.raises(ValueError, match="^graph must be at least one edge of positive weight, got 0$"):
        tl.louvain(*TRIANGLE[:2], np.zeros(3, np.float32), 3, 1.0, 0, "auto")
    with pytest.raises(OverflowError):
        tl.leiden(*TRIANGLE, 1.0, -1, 0, "cpu")


def test_the_callers_arrays_are_left_intact():
    rng = np.random.default_rng(2)
    graph = raw_graph(rng, 50, 4, False)
    copies = [a.copy() for a in graph[:3]]
    tl.leiden(*graph, 1.0, 2, 0, "cpu")
    tl.modularity(*graph, np.zeros(50, U32), 1.0)
    for before, after in zip(copies, graph[:3]):
        np.testing.assert_array_equal(before, after)


def test_the_interpreter_lock_is_released():
    rng = np.random.default_rng(5)
    n = 60000
    rows = np.repeat(np.arange(n), 10)
    matrix = sp.csr_matrix(
        (rng.random(rows.size).astype(np.float32), (rows, rng.integers(0, n, rows.size))), shape=(n, n)
    )
    graph = csr_args(matrix)
    _, during, duration = ticks_of_another_thread(lambda: tl.leiden(*graph, 1.0, 2, 0, "cpu"))
    assert during >= 3, f"the other thread ran {during} times during {duration:.3f}s"


def cluster_labels():
    rng = np.random.default_rng(11)
    n = 30000
    rows = np.repeat(np.arange(n), 8)
    cols = (rows + rng.integers(1, 400, rows.size)) % n
    values = rng.random(rows.size).astype(np.float32)
    matrix = sp.csr_matrix((values, (rows, cols)), shape=(n, n))
    graph = (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data, n)
    leiden = tl.leiden(*graph, 1.0, 3, 5, "cpu")
    louvain = tl.louvain(*graph, 1.0, 5, "cpu")
    return dict(leiden=leiden[0], leiden_q=leiden[1], louvain=louvain[0], louvain_q=louvain[1])


def test_one_core_and_all_cores_give_the_same_labels(one_core_and_all_cores):
    one, many = one_core_and_all_cores(cluster_labels)
    for key in ("leiden", "leiden_q", "louvain", "louvain_q"):
        np.testing.assert_array_equal(one[key], many[key], err_msg=key)
