"""diffmap and dpt: eigenpairs against scipy / numpy, the checks in their order, pool independence."""

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tessaloom._tessaloom as tl
from support import csr_args


def clustered_knn_graph(n, k=10, centres=4, seed=0):
    """A symmetric kNN connectivity-like graph of blobs joined into one component."""
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(n, 5)) + np.repeat(rng.normal(scale=3, size=(centres, 5)), n // centres + 1, 0)[:n]
    d = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    nearest = np.argsort(d, axis=1)[:, :k]
    rows = np.repeat(np.arange(n), k)
    weights = np.exp(-np.sqrt(d[rows, nearest.ravel()]) / 3)
    graph = sp.csr_matrix((weights, (rows, nearest.ravel())), shape=(n, n))
    graph = graph.maximum(graph.T)
    # A chain through all cells keeps the graph connected.
    chain = sp.csr_matrix((np.full(n - 1, 0.05), (np.arange(n - 1), np.arange(1, n))), shape=(n, n))
    return (graph + chain + chain.T).tocsr().astype(np.float32)


def operator_of(graph):
    """T = S^-1 D^-1 W D^-1 S^-1 in float64."""
    w = sp.csr_matrix(graph, dtype=np.float64)
    d = np.asarray(w.sum(axis=0)).ravel()
    k = sp.diags(1 / d) @ w @ sp.diags(1 / d)
    s = np.sqrt(np.asarray(k.sum(axis=0)).ravel())
    return sp.diags(1 / s) @ k @ sp.diags(1 / s)


def check_against(t, embedding, eigenvalues, values, vectors):
    order = np.argsort(-np.abs(values), kind="stable")[: len(eigenvalues)]
    order = order[np.argsort(-values[order], kind="stable")]
    np.testing.assert_allclose(eigenvalues, values[order], atol=1e-4)
    for j in range(len(eigenvalues)):
        # Columns of (nearly) repeated eigenvalues span a subspace; compare those by residual.
        column = embedding[:, j].astype(np.float64)
        residual = np.linalg.norm(t @ column - eigenvalues[j] * column)
        assert residual < 1e-3
        if np.min(np.abs(np.delete(values, order[j]) - values[order[j]])) > 1e-3:
            assert abs(column @ vectors[:, order[j]]) / np.linalg.norm(column) >= 0.99


@pytest.mark.parametrize("n, n_comps", [(600, 15), (1500, 10)])
def test_eigenpairs_match_eigsh(n, n_comps):
    graph = clustered_knn_graph(n)
    embedding, eigenvalues = tl.diffmap(*csr_args(graph), n_comps, "cpu")
    assert embedding.shape == (n, n_comps) and embedding.dtype == np.float32
    assert eigenvalues.shape == (n_comps,) and eigenvalues.dtype == np.float32
    assert np.all(np.diff(eigenvalues) <= 0)
    t = operator_of(graph)
    values, vectors = spla.eigsh(t, k=n_comps + 5, which="LM", tol=1e-10)
    check_against(t, embedding, eigenvalues, values, vectors)
    assert abs(eigenvalues[0] - 1) < 1e-5
    # Sign rule: each column's entry of largest magnitude is non-negative.
    biggest = embedding[np.argmax(np.abs(embedding), axis=0), np.arange(n_comps)]
    assert np.all(biggest >= 0)


@pytest.mark.parametrize("n", [3, 12, 25])
def test_small_graphs_against_dense_eigh(n):
    rng = np.random.default_rng(n)
    w = rng.uniform(0.1, 1, size=(n, n)).astype(np.float32)
    w = (w + w.T) / 2
    n_comps = n - 1
    embedding, eigenvalues = tl.diffmap(*csr_args(w), n_comps, "cpu")
    t = operator_of(w).toarray()
    values, vectors = np.linalg.eigh(t)
    check_against(t, embedding, eigenvalues, values, vectors)


def test_two_by_two_graph():
    w = np.ones((2, 2), np.float32)
    embedding, eigenvalues = tl.diffmap(*csr_args(w), 1, "cpu")
    assert eigenvalues[0] == pytest.approx(1, abs=1e-6)
    np.testing.assert_allclose(np.abs(embedding[:, 0]), [2**-0.5] * 2, atol=1e-6)
    with pytest.raises(ValueError, match=r"^n_comps must be below the number of cells, got 2$"):
        tl.diffmap(*csr_args(w), 2, "cpu")


def test_repeated_calls_and_device_auto_agree():
    args = csr_args(clustered_knn_graph(300))
    first = tl.diffmap(*args, 5, "cpu")
    second = tl.diffmap(*args, 5, "auto")
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])


def ring(n):
    rows = np.arange(n)
    graph = sp.csr_matrix((np.ones(n), (rows, (rows + 1) % n)), shape=(n, n))
    return (graph + graph.T).tocsr().astype(np.float32)


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda: (np.zeros(4, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 4),
            r"^expected a square 3x3 graph, got 3x4$",
        ),
        (
            lambda: (np.zeros(2, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 1),
            r"^n_cells must be at least 2, got 1$",
        ),
        (
            lambda: (np.zeros(1, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 0),
            r"^n_cells must be at least 2, got 0$",
        ),
        (
            lambda: csr_args(sp.block_diag([ring(4), ring(3), ring(3)])),
            r"^graph must be connected: a diffusion map of disconnected components is not defined, "
            r"got 3 connected components$",
        ),
        # Weight 0 and NaN do not connect.
        (
            lambda: csr_args(
                sp.csr_matrix((np.array([1, 1, 0, np.nan], np.float32), ([0, 1, 1, 2], [1, 0, 2, 1])), shape=(3, 3))
            ),
            r"^graph must be connected: .* got 2 connected components$",
        ),
        # Cell 2 has entries in its row only: connected, but degree 0.
        (
            lambda: csr_args(sp.csr_matrix((np.ones(3, np.float32), ([0, 1, 2], [1, 0, 0])), shape=(3, 3))),
            r"^graph must be a connectivity graph in which every cell has a positive degree, "
            r"got cell 2 has degree 0$",
        ),
        (
            lambda: csr_args(
                sp.csr_matrix((np.array([1, 1, 1, -3], np.float32), ([0, 1, 1, 2], [1, 0, 2, 1])), shape=(3, 3))
            ),
            r"^graph must be a connectivity graph in which every cell has a positive degree, got cell 1 has degree -2$",
        ),
    ],
)
def test_graph_errors_in_order(make, message):
    with pytest.raises(ValueError, match=message):
        tl.diffmap(*make(), 1, "cpu")


def test_nan_weight_fails_at_the_transition_mass():
    # The NaN entry has a finite partner, so the graph stays connected; the NaN degree of cell 2 reaches
    # the transition masses of its own column and, through its row, of column 0, the first reported.
    indptr = np.array([0, 2, 4, 5], np.uint32)
    indices = np.array([1, 2, 0, 2, 0], np.uint32)
    values = np.array([1, 1, 1, np.nan, 1], np.float32)
    with pytest.raises(
        ValueError,
        match=r"^graph must be a connectivity graph with positive weights, "
        r"got cell 0 has no positive transition mass$",
    ):
        tl.diffmap(indptr, indices, values, 3, 1, "cpu")


def test_n_comps_zero_and_negative_weights():
    args = csr_args(ring(6))
    with pytest.raises(ValueError, match=r"^n_comps must be at least 1, got 0$"):
        tl.diffmap(*args, 0, "cpu")
    # A negative weight is fine while degrees and masses stay positive.
    w = np.full((4, 4), 1.0, np.float32)
    w[0, 3] = w[3, 0] = -0.1
    embedding, eigenvalues = tl.diffmap(*csr_args(w), 2, "cpu")
    np.testing.assert_allclose(eigenvalues[0], 1, atol=1e-5)


def test_slot_cap_of_the_padded_operator():
    # One row of 2^14 entries in a graph of 2^14 cells: n * m = 2^28 passes the size check, one more cell
    # (and the same widest row) does not.
    def star(n):
        hub = np.arange(1, 1 << 14, dtype=np.uint32)
        rows = np.concatenate([np.zeros(len(hub), np.uint32), hub, np.arange(1 << 14, n, dtype=np.uint32)])
        cols = np.concatenate([hub, np.zeros(len(hub), np.uint32), np.zeros(n - (1 << 14), np.uint32)])
        # Row 0 holds its self loop too, so that it is the one row with 2^14 entries.
        rows, cols = np.append(rows, 0), np.append(cols, 0)
        graph = sp.csr_matrix((np.ones(len(rows), np.float32), (rows, cols)), shape=(n, n))
        graph = graph + sp.csr_matrix(
            (np.ones(n - (1 << 14), np.float32), (np.zeros(n - (1 << 14), int), np.arange(1 << 14, n))), shape=(n, n)
        )
        return graph

    tl.diffmap(*csr_args(star(1 << 14)), 1, "cpu")
    n = (1 << 14) + 1
    graph = star(n)
    assert np.diff(graph.indptr).max() == (1 << 14) + 1
    with pytest.raises(
        ValueError,
        match=r"^graph must be sparse enough that n_cells \* max_neighbours \* 8 "
        rf"stays under 2 GiB, got {n * ((1 << 14) + 1) * 8} bytes$",
    ):
        tl.diffmap(*csr_args(graph), 1, "cpu")


def test_conversion_and_device_errors():
    indptr, indices, values, n = csr_args(ring(5))
    with pytest.raises(ValueError, match="^indices must be a 1-D numpy array of dtype"):
        tl.diffmap(indptr, indices.astype(np.int64), values, n, 1, "cpu")
    with pytest.raises(ValueError, match="^device must be one of auto, gpu, cpu, got tpu$"):
        tl.diffmap(indptr, indices, values, n, 1, "tpu")
    if not tl.gpu_available():
        with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
            tl.diffmap(indptr, indices, values, n, 1, "metal")
    with pytest.raises(OverflowError):
        tl.diffmap(indptr, indices, values, n, -1, "cpu")


def diffusion_map():
    rng = np.random.default_rng(3)
    n = 9000
    rows = np.repeat(np.arange(n), 8)
    cols = (rows + rng.integers(1, 40, size=len(rows))) % n
    g = sp.csr_matrix((rng.uniform(0.1, 1, len(rows)).astype(np.float32), (rows, cols)), shape=(n, n))
    g = (g + g.T).tocsr()
    e, l = tl.diffmap(g.indptr.astype(np.uint32), g.indices.astype(np.uint32), g.data.astype(np.float32), n, 6, "cpu")
    return dict(e=e, l=l)


def test_one_thread_and_many_threads_agree(one_core_and_all_cores):
    one, many = one_core_and_all_cores(diffusion_map)
    for key in ("e", "l"):
        np.testing.assert_array_equal(one[key], many[key])


# ---- dpt -----------------------------------------------------------------------------------------


def dpt_reference(embedding, eigenvalues, root, n_dcs):
    lam = eigenvalues[:n_dcs].astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        w = np.where(lam < np.float32(0.9994), lam / (np.float32(1) - lam), np.float32(1)).astype(np.float32)
    e = (w * (embedding[root, :n_dcs] - embedding[:, :n_dcs])).astype(np.float32).astype(np.float64)
    d = np.sqrt((e**2).sum(axis=1)).astype(np.float32)
    m = np.nanmax(np.append(d, 0))
    return d / np.float32(m) if m > 0 else d


def test_dpt_against_its_formula():
    rng = np.random.default_rng(1)
    embedding = rng.normal(size=(200, 6)).astype(np.float32)
    eigenvalues = np.array([1.0, 0.9995, 0.9, 0.5, -0.3, 0.2], np.float32)
    for root, n_dcs in [(0, 6), (17, 3), (199, 1)]:
        got = tl.dpt(embedding, eigenvalues, root, n_dcs)
        assert got.dtype == np.float32 and got[root] == 0
        np.testing.assert_allclose(got, dpt_reference(embedding, eigenvalues, root, n_dcs), rtol=1e-6)
        assert got.max() == 1
    # A Fortran-ordered embedding reads the same.
    np.testing.assert_array_equal(
        tl.dpt(np.asfortranarray(embedding), eigenvalues, 3, 4), tl.dpt(embedding, eigenvalues, 3, 4)
    )


def test_dpt_weights_and_degenerate_cases():
    embedding = np.array([[0, 0], [1, 0], [0, 2]], np.float32)
    # Weight 9 for 0.9, 1 for 1.0; distances 9 and 2 before scaling.
    got = tl.dpt(embedding, np.array([0.9, 1.0], np.float32), 0, 2)
    np.testing.assert_allclose(got, [0, 1, 2 / 9], rtol=1e-5)
    # Every cell at the root: all zeros, no division.
    np.testing.assert_array_equal(
        tl.dpt(np.ones((4, 2), np.float32), np.array([0.5, 0.5], np.float32), 2, 2), np.zeros(4, np.float32)
    )
    # NaN coordinates stay NaN and stay out of the maximum.
    embedding = np.array([[0, 0], [np.nan, 0], [3, 0]], np.float32)
    got = tl.dpt(embedding, np.array([0.5, 0.5], np.float32), 0, 1)
    assert np.isnan(got[1]) and got[2] == 1


@pytest.mark.parametrize(
    "eigenvalues, root, n_dcs, error, message",
    [
        (np.ones(3, np.float32), 0, 1, ValueError, r"^expected 2 eigenvalues, got 3$"),
        (np.ones(2, np.float32), 4, 1, ValueError, r"^root must be below the number of cells, got 4 of 4$"),
        (np.ones(2, np.float32), 0, 0, ValueError, r"^n_dcs must be at least 1, got 0$"),
        (
            np.ones(2, np.float32),
            0,
            3,
            ValueError,
            r"^n_dcs must be at most the number of diffusion components computed, got 3 of 2$",
        ),
    ],
)
def test_dpt_errors_in_order(eigenvalues, root, n_dcs, error, message):
    with pytest.raises(error, match=message):
        tl.dpt(np.zeros((4, 2), np.float32), eigenvalues, root, n_dcs)
