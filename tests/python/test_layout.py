"""draw_graph, embedding_density and dendrogram: numpy / scipy references, the checks in their order."""

import numpy as np
import pytest
import scipy.cluster.hierarchy as hierarchy
import scipy.sparse as sp
import scipy.stats

import tessaloom._tessaloom as tl
from support import csr_args, ticks_of_another_thread


# ---- draw_graph ----------------------------------------------------------------------------------


def splitmix_start(n, seed):
    state, values = seed, []
    mask = (1 << 64) - 1
    for _ in range(2 * n):
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        z ^= z >> 31
        values.append(np.float32(z >> 40) * np.float32(2.0**-24))
    return np.array(values, np.float32).reshape(n, 2)


def reference_layout(indptr, indices, values, n_iterations, seed):
    """A float32 transcription of the layout, with the repulsion summed in float64."""
    f = np.float32
    n = len(indptr) - 1
    edges = {}
    for i in range(n):
        for k in range(indptr[i], indptr[i + 1]):
            j, w = int(indices[k]), values[k]
            if j != i and w != 0 and (min(i, j), max(i, j)) not in edges:
                edges[(min(i, j), max(i, j))] = f(w)
    edges = sorted((a, b, w) for (a, b), w in edges.items())
    mass = np.ones(n, np.float32)
    for a, b, _ in edges:
        mass[a] += 1
        mass[b] += 1
    pos = splitmix_start(n, seed)
    g = np.zeros((n, 2), np.float32)
    speed, efficiency = f(1), f(1)
    jt0 = f(0.05) * np.sqrt(f(n))
    for _ in range(n_iterations):
        d = pos[:, None, :] - pos[None, :, :]
        d2 = (d**2).sum(-1)
        coefficient = (f(2) * (mass[:, None] * mass[None, :])) * (d2 > 0) / np.maximum(d2, f(2.0**-126))
        force = (d.astype(np.float64) * coefficient[..., None]).sum(1).astype(np.float32)
        for a, b, w in edges:
            delta = (pos[a] - pos[b]) * w
            force[a] -= delta
            force[b] += delta
        r = np.sqrt((pos**2).sum(1))
        force -= np.where(r[:, None] > 0, pos * (mass / np.where(r > 0, r, 1))[:, None], 0).astype(np.float32)
        swing_i = np.sqrt(((force - g) ** 2).sum(1))
        swing = f(np.sum(mass * swing_i, dtype=np.float64))
        traction = f(np.sum(mass * f(0.5) * np.sqrt(((force + g) ** 2).sum(1)), dtype=np.float64))
        if traction > 0:
            jt = min(max(jt0 * traction / f(n * n), np.sqrt(jt0)), f(10))
            if swing / traction > 2:
                efficiency = efficiency * f(0.5) if efficiency > 0.05 else efficiency
                jt = max(jt, f(1))
            target = traction * (jt * efficiency) / swing if swing > 0 else f(np.inf)
            if swing > traction * jt:
                efficiency = efficiency * f(0.7) if efficiency > 0.05 else efficiency
            elif speed < 1000:
                efficiency = efficiency * f(1.3)
            speed = speed + min(target - speed, f(0.5) * speed)
            pos = pos + force * speed / (f(1) + np.sqrt(speed * mass * swing_i))[:, None]
        g = force
    return pos


def small_graph():
    rng = np.random.default_rng(4)
    w = sp.random(30, 30, density=0.15, random_state=rng, dtype=np.float32)
    return csr_args(w + w.T)


@pytest.mark.parametrize("n_iterations", [1, 2, 3])
def test_draw_graph_against_a_numpy_transcription(n_iterations):
    indptr, indices, values, n = small_graph()
    got = tl.draw_graph(indptr, indices, values, n, n_iterations, 11, "cpu")
    assert got.shape == (n, 2) and got.dtype == np.float32 and got.flags.c_contiguous
    np.testing.assert_allclose(got, reference_layout(indptr, indices, values, n_iterations, 11), rtol=1e-4, atol=1e-5)


def test_draw_graph_start_and_seed():
    indptr, indices, values, n = small_graph()
    first = tl.draw_graph(indptr, indices, values, n, 5, 3, "cpu")
    np.testing.assert_array_equal(first, tl.draw_graph(indptr, indices, values, n, 5, 3, "auto"))
    assert not np.array_equal(first, tl.draw_graph(indptr, indices, values, n, 5, 4, "cpu"))


def test_two_cliques_joined_by_one_edge_separate():
    clique = np.ones((12, 12), np.float32) - np.eye(12, dtype=np.float32)
    w = sp.lil_matrix(sp.block_diag([clique, clique]))
    w[0, 12] = w[12, 0] = 1
    layout = tl.draw_graph(*csr_args(w.tocsr()), 300, 0, "cpu")
    a, b = layout[:12], layout[12:]
    spread = max(np.linalg.norm(a - a.mean(0), axis=1).max(), np.linalg.norm(b - b.mean(0), axis=1).max())
    assert np.linalg.norm(a.mean(0) - b.mean(0)) > 2 * spread


def test_edge_weights_come_from_the_first_nonzero_entry():
    # (0, 1) = 3 stored before (1, 0) = 5: weight 3. A zero stored first does not count: (2, 3) stored
    # as 0 then (3, 2) = 4 gives weight 4.
    indptr = np.array([0, 1, 2, 3, 4], np.uint32)
    indices = np.array([1, 0, 3, 2], np.uint32)
    values = np.array([3, 5, 0, 4], np.float32)
    same = tl.draw_graph(
        np.array([0, 1, 2, 3, 4], np.uint32), indices, np.array([3, 3, 4, 4], np.float32), 4, 4, 1, "cpu"
    )
    got = tl.draw_graph(indptr, indices, values, 4, 4, 1, "cpu")
    np.testing.assert_array_equal(got, same)
    np.testing.assert_allclose(got, reference_layout(indptr, indices, values, 4, 1), rtol=1e-4, atol=1e-5)


def test_zero_and_self_loop_entries_leave_repulsion_and_gravity():
    w = sp.csr_matrix((np.array([0, 2, 0], np.float32), ([0, 1, 2], [1, 1, 0])), shape=(3, 3))
    indptr, indices, values, n = w.indptr.astype(np.uint32), w.indices.astype(np.uint32), w.data, 3
    got = tl.draw_graph(indptr, indices, values, n, 3, 5, "cpu")
    np.testing.assert_allclose(got, reference_layout(indptr, indices, values, 3, 5), rtol=1e-4, atol=1e-5)


def two_node_graph(weights):
    """draw_graph's arguments for the graph 0 -> 1, 1 -> 0 with the given weights."""
    return (np.array([0, 1, 2], np.uint32), np.array([1, 0], np.uint32), np.array(weights, np.float32), 2, 1, 0, "cpu")


@pytest.mark.parametrize(
    "args, error, message",
    [
        (
            lambda: (*csr_args(np.ones((2, 2), np.float32)), 0, 0, "cpu"),
            ValueError,
            r"^n_iterations must be at least 1, got 0$",
        ),
        (
            lambda: (np.zeros(3, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 2, 1, 0, "cpu"),
            ValueError,
            r"^expected a non-empty connectivity graph, got empty graph$",
        ),
        (
            lambda: (np.zeros(1, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 0, 1, 0, "cpu"),
            ValueError,
            r"^expected a non-empty connectivity graph, got empty graph$",
        ),
        (
            lambda: (np.array([0, 1, 1], np.uint32), np.array([2], np.uint32), np.ones(1, np.float32), 3, 1, 0, "cpu"),
            ValueError,
            r"^expected a square 2x2 graph, got 2x3$",
        ),
        (
            lambda: (np.zeros(50002, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 50001, 1, 0, "cpu"),
            ValueError,
            r"^expected a non-empty connectivity graph, got empty graph$",
        ),
        (
            lambda: (
                np.append(np.zeros(50001), 1).astype(np.uint32),
                np.zeros(1, np.uint32),
                np.ones(1, np.float32),
                50001,
                1,
                0,
                "cpu",
            ),
            ValueError,
            r"^n_cells must be at most 50000, got 50001$",
        ),
        (
            lambda: two_node_graph([1, np.nan]),
            ValueError,
            r"^graph must be a connectivity graph with finite weights, got NaN at row 1, column 0$",
        ),
        (
            lambda: two_node_graph([-np.inf, 1]),
            ValueError,
            r"^graph must be a connectivity graph with finite weights, got -inf at row 0, column 1$",
        ),
        (
            lambda: (*csr_args(np.ones((2, 2), np.float32)), 1, 0, "tpu"),
            ValueError,
            r"^device must be one of auto, gpu, cpu, got tpu$",
        ),
        # Finite weights of 1e10 overflow the attraction within ten iterations: refused, not a NaN layout.
        (
            lambda: (*csr_args(np.array([[0, 1e10, 1], [1e10, 0, 1], [1, 1, 0]], np.float32)), 10, 0, "cpu"),
            ValueError,
            r"^graph must be a connectivity graph whose weights keep the layout finite, got node 0 left the finite range$",
        ),
    ],
)
def test_draw_graph_errors_in_order(args, error, message):
    with pytest.raises(error, match=message):
        tl.draw_graph(*args())


def test_draw_graph_negative_weights_are_used():
    w = np.array([[0, -1, 2], [-1, 0, 1], [2, 1, 0]], np.float32)
    indptr, indices, values, n = csr_args(w)
    got = tl.draw_graph(indptr, indices, values, n, 3, 2, "cpu")
    np.testing.assert_allclose(got, reference_layout(indptr, indices, values, 3, 2), rtol=1e-4, atol=1e-5)


# ---- embedding_density ---------------------------------------------------------------------------


def kde_reference(x):
    x = x.astype(np.float64)
    values = scipy.stats.gaussian_kde(x.T)(x.T)
    return (values - values.min()) / (values.max() - values.min())


@pytest.mark.parametrize("n, d", [(500, 2), (2000, 2), (300, 3), (40, 1)])
def test_density_against_gaussian_kde(n, d):
    rng = np.random.default_rng(n + d)
    x = (rng.normal(size=(n, d)) @ rng.normal(size=(d, d)) + rng.normal(size=d)).astype(np.float32)
    got = tl.embedding_density(x, "cpu")
    assert got.dtype == np.float32 and got.shape == (n,)
    np.testing.assert_allclose(got, kde_reference(x), atol=2e-5)
    assert got.max() == 1 and got.min() == 0
    np.testing.assert_array_equal(tl.embedding_density(np.asfortranarray(x), "auto"), got)


def test_density_of_equal_densities_is_zero():
    # The corners of a square: every cell sees the same distances.
    square = np.array([[1, 1], [1, -1], [-1, 1], [-1, -1]], np.float32)
    np.testing.assert_array_equal(tl.embedding_density(square, "cpu"), np.zeros(4, np.float32))


COLUMNS = np.random.default_rng(0).normal(size=(40, 2)).astype(np.float32)


@pytest.mark.parametrize(
    "x, error, message",
    [
        (np.zeros((5, 0), np.float32), ValueError, r"^expected an embedding with at least 1 column, got 0$"),
        (
            np.ones((2, 2), np.float32),
            ValueError,
            r"^expected more than 2 cells, so the bandwidth is determined, got 2 cells$",
        ),
        (np.zeros((100001, 1), np.float32), ValueError, r"^n_cells must be at most 100000, got 100001$"),
        (
            np.c_[np.arange(5), np.zeros(5)].astype(np.float32),
            ValueError,
            r"^expected an embedding whose columns are not collinear, so its covariance is invertible, "
            r"got a degenerate embedding$",
        ),
        (np.array([[0, 1], [np.nan, 2], [3, 1], [2, 2]], np.float32), ValueError, r"got a degenerate embedding$"),
        # A constant column other than 0: its mean rounds off 0.1, and the rounding once passed for a variance.
        (np.c_[COLUMNS[:, 0], np.full(40, 0.1)].astype(np.float32), ValueError, r"got a degenerate embedding$"),
        (np.full((40, 1), 0.1, np.float32), ValueError, r"got a degenerate embedding$"),
        # Exactly collinear columns whose last pivot rounds to a tiny positive value instead of 0.
        (np.c_[COLUMNS[:, 0], 3 * COLUMNS[:, 0]], ValueError, r"got a degenerate embedding$"),
        (np.c_[COLUMNS, COLUMNS[:, 0] + COLUMNS[:, 1]], ValueError, r"got a degenerate embedding$"),
        (np.ones((4, 2), np.float64), ValueError, r"^embedding must be a 2-D numpy array of dtype\('float32'\)$"),
    ],
)
def test_density_errors_in_order(x, error, message):
    with pytest.raises(error, match=message):
        tl.embedding_density(x, "cpu")


def test_density_smallest_accepted_size():
    # n = d + 1 cells whiten to a regular simplex, so their densities are equal and the result is all zeros.
    # Two cells on a line are equal to the bit (the three corners of a triangle only up to rounding).
    for x in ([[0], [1]], [[-3], [7]]):
        np.testing.assert_array_equal(tl.embedding_density(np.array(x, np.float32), "cpu"), np.zeros(2, np.float32))


# ---- dendrogram ----------------------------------------------------------------------------------


@pytest.mark.parametrize("n, d", [(2, 3), (5, 4), (30, 12), (120, 50)])
def test_dendrogram_against_scipy_complete_linkage(n, d):
    rng = np.random.default_rng(n)
    centroids = rng.normal(size=(n, d)).astype(np.float32)
    linkage, leaves = tl.dendrogram(centroids)
    assert linkage.dtype == np.float64 and linkage.shape == (n - 1, 4) and linkage.flags.c_contiguous
    assert leaves.dtype == np.uint32 and leaves.shape == (n,)
    reference = hierarchy.linkage(centroids.astype(np.float64), method="complete", metric="correlation")
    np.testing.assert_allclose(linkage, reference, atol=1e-12)
    np.testing.assert_array_equal(leaves, hierarchy.leaves_list(reference))
    assert np.all(np.diff(linkage[:, 2]) >= 0) and linkage[-1, 3] == n


def test_dendrogram_small_cases():
    # Perfectly anticorrelated: distance 2.
    linkage, leaves = tl.dendrogram(np.array([[1, -1, 1, -1], [-1, 1, -1, 1]], np.float32))
    np.testing.assert_array_equal(linkage, [[0, 1, 2, 2]])
    np.testing.assert_array_equal(leaves, [0, 1])
    # Slots 0-1 and 1-2 tie at the smallest distance: the pair with the smaller first slot merges first.
    linkage, _ = tl.dendrogram(np.array([[0, 1, 2, 3], [0, 1, 3, 2], [0, 1, 2, 3]], np.float32)[[0, 1, 2]])
    assert linkage[0, :2].tolist() == [0, 2]
    tie = np.array([[1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 1, 1]], np.float32)
    linkage, _ = tl.dendrogram(tie)
    assert linkage[0, :2].tolist() == [0, 1]


@pytest.mark.parametrize(
    "centroids, message",
    [
        (np.zeros((1, 3), np.float32), r"^expected at least 2 groups to cluster, got 1 group\(s\)$"),
        (np.zeros((0, 3), np.float32), r"^expected at least 2 groups to cluster, got 0 group\(s\)$"),
        (np.zeros((1025, 1), np.float32), r"^n_groups must be at most 1024, got 1025$"),
        (
            np.zeros((3, 1), np.float32),
            r"^expected centroids of at least 2 dimensions, since the correlation of two "
            r"scalars is undefined, got 1 dimension\(s\)$",
        ),
        (
            np.array([[1, 2], [3, 3], [np.nan, 1]], np.float32),
            r"^expected centroids that vary across dimensions, got group 1 is constant, so its correlation is undefined$",
        ),
        (np.array([[1, 2], [3, 4], [np.nan, 1]], np.float32), r"got group 2 is constant"),
    ],
)
def test_dendrogram_errors_in_order(centroids, message):
    with pytest.raises(ValueError, match=message):
        tl.dendrogram(centroids)


# ---- one thread against many ---------------------------------------------------------------------


def layout_and_density():
    rng = np.random.default_rng(5)
    n = 3000
    w = sp.random(n, n, density=0.003, random_state=rng, dtype=np.float32)
    w = (w + w.T).tocsr()
    layout = tl.draw_graph(w.indptr.astype(np.uint32), w.indices.astype(np.uint32), w.data, n, 4, 9, "cpu")
    density = tl.embedding_density(rng.normal(size=(5000, 3)).astype(np.float32), "cpu")
    return dict(layout=layout, density=density)


def test_one_thread_and_many_threads_agree(one_core_and_all_cores):
    one, many = one_core_and_all_cores(layout_and_density)
    for key in ("layout", "density"):
        np.testing.assert_array_equal(one[key], many[key])


def test_lock_is_released_during_long_calls():
    rng = np.random.default_rng(0)
    w = sp.random(4000, 4000, density=0.003, random_state=rng, dtype=np.float32)
    graph = csr_args(w + w.T)
    x = rng.normal(size=(20000, 2)).astype(np.float32)
    for call in (lambda: tl.draw_graph(*graph, 40, 0, "cpu"), lambda: tl.embedding_density(x, "cpu")):
        _, during, duration = ticks_of_another_thread(call)
        assert during >= 3, f"the other thread ran {during} times during {duration:.3f}s"
