"""umap, umap_parallel and umap_metal: the layout problem, both CPU optimisers, the GPU entry's checks."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import curve_fit
from sklearn.datasets import load_digits
from sklearn.manifold import trustworthiness

import tessaloom._tessaloom as tl
from support import ticks_of_another_thread
from support import umap_reference as ref

NO_GPU = "no Metal device is available on this machine"


def csr(dense):
    m = sp.csr_matrix(np.asarray(dense, np.float32))
    return m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data.astype(np.float32), m.shape[1]


def random_graph(rng, n, density, symmetric=True):
    m = sp.random(n, n, density=density, format="csr", random_state=rng, dtype=np.float32)
    if symmetric:
        m = (m + m.T).tocsr()
    m.setdiag(0)
    m.eliminate_zeros()
    m.sort_indices()
    return m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data.astype(np.float32), n


def run(
    function,
    graph,
    n_components=2,
    n_epochs=10,
    min_dist=0.1,
    spread=1.0,
    learning_rate=1.0,
    rate=5,
    seed=0,
    device="cpu",
):
    args = (*graph, n_components, n_epochs, min_dist, spread, learning_rate, rate, seed)
    return function(*args, device) if function is tl.umap else function(*args)


@pytest.fixture(scope="module")
def digits_graph():
    x = load_digits().data.astype(np.float32)
    indices, distances = tl.knn_approximate(x, 15, 0)
    return x, tl.connectivities(indices, distances)


@pytest.mark.parametrize("min_dist, spread", [(0.1, 1.0), (0.5, 1.0), (0.0, 1.0), (0.3, 0.5), (1.0, 2.0)])
def test_curve_fit_matches_scipy_least_squares(min_dist, spread):
    a, b = ref.fit_ab(min_dist, spread)
    x = np.linspace(0, 3 * spread, 300)
    y = np.where(x < min_dist, 1.0, np.exp(-(x - min_dist) / spread))
    (sa, sb), _ = curve_fit(lambda x, a, b: 1.0 / (1.0 + a * x ** (2 * b)), x, y)
    np.testing.assert_allclose([a, b], [sa, sb], rtol=2e-3)


def test_curve_fit_reference_values():
    np.testing.assert_allclose(ref.fit_ab(0.1, 1.0), (1.577, 0.895), atol=1e-3)
    np.testing.assert_allclose(ref.fit_ab(0.5, 1.0), (0.583, 1.334), atol=1e-3)


@pytest.mark.parametrize("function", [tl.umap, tl.umap_parallel])
def test_one_epoch_returns_the_initial_layout(rng, function):
    graph = random_graph(rng, 40, 0.1)
    for n_components, seed in [(2, 0), (3, 2**64 - 1), (1, 12345)]:
        out = run(function, graph, n_components=n_components, n_epochs=1, seed=seed)
        assert out.dtype == np.float32 and out.shape == (40, n_components)
        np.testing.assert_array_equal(out, ref.initial_layout(40, n_components, seed))
        assert out.min() == 0 and out.max() == 10


# Tiny graphs: a directed one with a self-loop and a duplicate entry, and a random symmetric one.
TINY = {
    "loops": (
        np.array([0, 3, 4, 6, 8, 8], np.uint32),
        np.array([1, 1, 3, 2, 0, 4, 4, 3], np.uint32),
        np.array([1.0, 0.5, 0.3, 1.0, 0.9, 0.2, 0.7, 0.05], np.float32),
        5,
    ),
}


@pytest.mark.parametrize("name", ["loops", "random"])
@pytest.mark.parametrize("rate, n_epochs, dims", [(0, 20, 2), (5, 12, 2), (3, 20, 3), (2, 8, 1), (2, 8, 5)])
def test_serial_optimiser_equals_its_transcription(rng, name, rate, n_epochs, dims):
    graph = TINY[name] if name in TINY else random_graph(rng, 12, 0.25)
    params = dict(
        n_components=dims, n_epochs=n_epochs, min_dist=0.25, spread=1.0, learning_rate=1.0, rate=rate, seed=77
    )
    out = run(tl.umap, graph, **params)
    expected = ref.umap(graph, dims, n_epochs, 0.25, 1.0, 1.0, rate, 77)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("rate, n_epochs", [(0, 15), (4, 15)])
def test_parallel_optimiser_in_one_chunk_equals_its_transcription(rng, rate, n_epochs):
    graph = random_graph(rng, 60, 0.2)
    assert len(graph[1]) <= 2048
    out = run(tl.umap_parallel, graph, n_epochs=n_epochs, min_dist=0.1, learning_rate=0.8, rate=rate, seed=5)
    expected = ref.umap_parallel(graph, 2, n_epochs, 0.1, 1.0, 0.8, rate, 5, threads=8)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("function", [tl.umap, tl.umap_parallel])
def test_layout_quality_on_digits(digits_graph, function):
    x, graph = digits_graph
    layout = run(function, graph, n_epochs=200, seed=1)
    assert trustworthiness(x, layout, n_neighbors=15) >= 0.9


@pytest.mark.parametrize("function", [tl.umap, tl.umap_parallel])
def test_the_interpreter_lock_is_released(digits_graph, function):
    _, graph = digits_graph
    _, during, duration = ticks_of_another_thread(lambda: run(function, graph, n_epochs=100))
    assert during >= 3, f"the other thread ran {during} times during {duration:.3f}s"


def test_serial_layout_depends_on_the_seed_only(digits_graph):
    _, graph = digits_graph
    first = run(tl.umap, graph, n_epochs=30, seed=3)
    np.testing.assert_array_equal(first, run(tl.umap, graph, n_epochs=30, seed=3, device="auto"))
    assert not np.array_equal(first, run(tl.umap, graph, n_epochs=30, seed=4))


@pytest.mark.parametrize("function", [tl.umap, tl.umap_parallel])
def test_vertices_without_kept_edges_never_move(rng, function):
    # Vertices 3 and 7 have no stored entries; vertex 5's only edge is too weak to fire in 5 epochs.
    dense = np.zeros((10, 10), np.float32)
    for i, j, w in [
        (0, 1, 1.0),
        (1, 2, 0.8),
        (2, 4, 0.9),
        (4, 6, 1.0),
        (6, 8, 0.6),
        (8, 9, 1.0),
        (9, 0, 0.7),
        (5, 0, 0.1),
    ]:
        dense[i, j] = dense[j, i] = w
    graph = csr(dense)
    start = run(function, graph, n_epochs=1, seed=9)
    moved = run(function, graph, n_epochs=5, rate=5, seed=9)
    np.testing.assert_array_equal(moved[[3, 5, 7]], start[[3, 5, 7]])
    assert not np.array_equal(moved[[0, 1, 2]], start[[0, 1, 2]])


def test_self_loop_only_graph_is_valid():
    graph = (np.array([0, 1], np.uint32), np.array([0], np.uint32), np.array([0.5], np.float32), 1)
    for function in (tl.umap, tl.umap_parallel):
        np.testing.assert_array_equal(run(function, graph, n_epochs=5), np.zeros((1, 2), np.float32))


GOOD = csr([[0, 1, 0.5], [1, 0, 0], [0.5, 0, 0]])
FIT_REFUSED = "min_dist and spread must be of a scale at which the curve fit of a and b converges, got min_dist = "
TINY_30 = "0." + "0" * 29 + "1"  # 1e-30 without exponent


@pytest.mark.parametrize(
    "graph, params, message",
    [
        (GOOD, dict(n_components=0, n_epochs=0), "n_components must be at least 1, got 0"),
        (GOOD, dict(n_epochs=0, spread=0.0), "n_epochs must be at least 1, got 0"),
        (
            (np.array([0], np.uint32), np.array([], np.uint32), np.array([], np.float32), 0),
            dict(spread=0.0),
            "expected a non-empty connectivity graph, got empty graph",
        ),
        (csr(np.zeros((3, 3))), dict(spread=0.0), "expected a non-empty connectivity graph, got empty graph"),
        (csr([[0, 1, 0], [1, 0, 0]]), dict(spread=0.0), "expected a square 2x2 graph, got 2x3"),
        (GOOD, dict(spread=0.0, min_dist=-1.0), "spread must be greater than 0, got 0"),
        (GOOD, dict(spread=-0.25), "spread must be greater than 0, got -0.25"),
        (GOOD, dict(min_dist=-0.1), "min_dist must be in [0, 3 * spread], got -0.1"),
        (GOOD, dict(min_dist=3.5, spread=1.0), "min_dist must be in [0, 3 * spread], got 3.5"),
        (GOOD, dict(min_dist=0.1, spread=math.nan), "min_dist must be in [0, 3 * spread], got 0.1"),
        (GOOD, dict(min_dist=math.nan), "min_dist must be in [0, 3 * spread], got NaN"),
        # No curve at an infinite scale; 1e39 rounds to an infinite float.
        (GOOD, dict(spread=math.inf, learning_rate=math.nan), "spread must be a finite number, got inf"),
        (GOOD, dict(spread=1e39), "spread must be a finite number, got inf"),
        (GOOD, dict(min_dist=math.inf, spread=math.inf), "spread must be a finite number, got inf"),
        (GOOD, dict(min_dist=math.inf, spread=2e38), "min_dist must be a finite number, got inf"),
        # Scales at which the fit never improves on its start a = b = 1, whatever min_dist and spread.
        (GOOD, dict(min_dist=0.5, spread=1e4, learning_rate=math.nan), FIT_REFUSED + "0.5, spread = 10000"),
        (GOOD, dict(min_dist=0.5, spread=1e30), FIT_REFUSED + "0.5, spread = 1" + "0" * 30),
        (GOOD, dict(min_dist=0.0, spread=1e-3), FIT_REFUSED + "0, spread = 0.001"),
        (GOOD, dict(min_dist=1e-30, spread=1e-30), FIT_REFUSED + f"{TINY_30}, spread = {TINY_30}"),
        # A non-finite or negative step is refused after the curve's checks, before anything moves.
        (GOOD, dict(learning_rate=math.nan), "learning_rate must be a finite number, got NaN"),
        (GOOD, dict(learning_rate=-1.0), "learning_rate must be at least 0, got -1"),
        (GOOD, dict(learning_rate=-1e-30), "learning_rate must be at least 0, got -" + TINY_30),
        (GOOD, dict(learning_rate=-math.inf), "learning_rate must be a finite number, got -inf"),
        (GOOD, dict(learning_rate=1e39), "learning_rate must be a finite number, got inf"),
        (csr([[0, -1], [0, 0]]), dict(learning_rate=math.inf), "learning_rate must be a finite number, got inf"),
        (csr([[0, -1], [0, 0]]), dict(), "expected a graph with at least one edge, got no edges"),
    ],
)
@pytest.mark.parametrize("function", [tl.umap, tl.umap_parallel, tl.umap_metal])
def test_layout_problem_errors_in_order(function, graph, params, message):
    with pytest.raises(ValueError) as error:
        run(function, graph, **params)
    assert str(error.value) == message


@pytest.mark.parametrize("function", [tl.umap, tl.umap_parallel])
def test_a_layout_that_overflows_is_an_error_not_nan(rng, function):
    # A finite step this large carries coordinates past the float range; the layout must not come back.
    graph = random_graph(rng, 300, 0.03)
    with pytest.raises(
        RuntimeError,
        match=r"^UMAP \(the layout diverged: a coordinate left the finite range\) "
        r"did not converge after 50 iterations$",
    ):
        run(function, graph, n_epochs=50, learning_rate=3e38)


def test_min_dist_at_three_spreads_is_accepted():
    # Every target point is 1, so the fit drives a towards 0; the layout follows that curve.
    a, _ = ref.fit_ab(1.5, 0.5)
    assert 0 < a < 1e-6
    np.testing.assert_array_equal(
        run(tl.umap, GOOD, min_dist=1.5, spread=0.5, n_epochs=3), ref.umap(GOOD, 2, 3, 1.5, 0.5, 1.0, 5, 0)
    )


def test_umap_device_and_conversion_errors_in_order():
    with pytest.raises(ValueError, match="^device must be one of auto, gpu, cpu, got Cpu$"):
        run(tl.umap, GOOD, n_components=0, device="Cpu")
    with pytest.raises(RuntimeError, match=f"^{NO_GPU}$"):
        run(tl.umap, GOOD, n_components=0, device="metal")
    # The graph's conversion comes before the device.
    bad = (GOOD[0].astype(np.int64), *GOOD[1:])
    with pytest.raises(ValueError, match=r"^indptr must be a 1-D numpy array of dtype\('uint32'\)$"):
        run(tl.umap, bad, device="bogus")
    with pytest.raises(TypeError, match="^argument 'min_dist': "):
        run(tl.umap, bad, min_dist="near", device="bogus")
    with pytest.raises(OverflowError):
        run(tl.umap_parallel, GOOD, rate=-1)


def test_umap_metal_answers_no_gpu_after_its_graph_checks():
    with pytest.raises(RuntimeError, match=f"^{NO_GPU}$"):
        run(tl.umap_metal, GOOD, n_components=17)


@pytest.mark.parametrize("n_components", [2**61, 2**64 - 1])
def test_impossible_layout_size_is_memory_error(n_components):
    with pytest.raises(MemoryError):
        run(tl.umap, GOOD, n_components=n_components, n_epochs=1)


def layouts_of_a_20000_edge_graph():
    rng = np.random.default_rng(11)
    m = sp.random(1500, 1500, density=0.0045, format="csr", random_state=rng, dtype=np.float32)
    m = (m + m.T).tocsr()
    m.sort_indices()
    graph = (m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data.astype(np.float32), 1500)
    args = (*graph, 2, 4, 0.1, 1.0, 1.0, 1, 21)
    return dict(
        serial=tl.umap(*args, "cpu"),
        parallel=tl.umap_parallel(*args),
        indptr=graph[0],
        indices=graph[1],
        values=graph[2],
    )


def test_serial_ignores_the_pool_and_parallel_follows_its_size(one_core_and_all_cores):
    one, many = one_core_and_all_cores(layouts_of_a_20000_edge_graph)
    np.testing.assert_array_equal(one["serial"], many["serial"])
    # One thread: chunks of n_edges / 8 edges (above 2048), run one after the other.
    graph = (one["indptr"], one["indices"], one["values"], 1500)
    assert len(graph[1]) > 8 * 2048
    expected = ref.umap_parallel(graph, 2, 4, 0.1, 1.0, 1.0, 1, 21, threads=1)
    np.testing.assert_array_equal(one["parallel"], expected)
