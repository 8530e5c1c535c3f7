"""connectivities: smoothed kNN distances, directed weights and their fuzzy union."""

import numpy as np
import pytest
import scipy.sparse as sp

import tessaloom._tessaloom as tl

F32_MAX = np.float32(3.4028235e38)


def smooth(distances):
    """sigma and rho of every row, by the same bisection, written independently with numpy."""
    distances = distances.astype(np.float32)
    n, k = distances.shape
    target = np.log2(k + 1)
    positive = np.where(distances > 0, distances, np.float32(np.inf))
    rho = positive.min(axis=1, initial=np.inf)  # NaN is not > 0, so it never counts
    first_positive = np.argmax(distances > 0, axis=1)
    rho = np.where(np.isinf(rho), np.float32(0), distances[np.arange(n), first_positive]).astype(np.float32)
    lo = np.zeros(n, np.float32)
    hi = np.full(n, F32_MAX, np.float32)
    sigma = np.ones(n, np.float32)
    done = np.zeros(n, bool)
    for _ in range(64):
        psum = np.zeros(n, np.float32)
        for c in range(k):
            excess = (distances[:, c] - rho).astype(np.float32)
            with np.errstate(over="ignore", invalid="ignore"):
                term = np.exp((-excess / sigma).astype(np.float64)).astype(np.float32)
            psum = (psum + np.where(excess <= 0, np.float32(1), term)).astype(np.float32)
        done |= np.abs(psum.astype(np.float64) - target) < 1e-5
        above = ~done & (psum.astype(np.float64) > target)
        below = ~done & ~above
        hi = np.where(above, sigma, hi)
        new_sigma = np.where(above, (sigma + lo) * np.float32(0.5), sigma)
        lo = np.where(below, sigma, lo)
        grow = np.where(hi < F32_MAX, (sigma + hi) * np.float32(0.5), sigma + sigma)
        sigma = np.where(below, grow, new_sigma).astype(np.float32)
    mean_all = np.float32(distances.sum(dtype=np.float32) / np.float32(n * k))
    row_mean = (distances.sum(axis=1, dtype=np.float32) / np.float32(k + 1)).astype(np.float32)
    floor = np.float32(0.001) * np.where(rho > 0, row_mean, mean_all).astype(np.float32)
    return np.fmax(sigma, floor).astype(np.float32), rho


def fuzzy_union(indices, distances):
    """The directed weights as a scipy matrix and their union w + w^T - w * w^T."""
    n, k = indices.shape
    sigma, rho = smooth(distances)
    rows = np.repeat(np.arange(n), k)
    cols = indices.ravel().astype(np.int64)
    excess = (distances.ravel() - np.repeat(rho, k)).astype(np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        weights = np.exp((-excess / np.repeat(sigma, k)).astype(np.float64)).astype(np.float32)
    weights = np.where((excess <= 0) | (np.repeat(sigma, k) == 0), np.float32(1), weights)
    keep = (rows != cols) & (weights != 0)
    w = sp.csr_matrix((weights[keep], (rows[keep], cols[keep])), shape=(n, n), dtype=np.float32)
    union = (w + w.T - w.multiply(w.T)).tocsr()
    union.sort_indices()
    return union


def as_scipy(result):
    indptr, indices, values, n_cols = result
    return sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols))


def clustered(rng, n, d):
    centres = rng.normal(scale=4.0, size=(6, d))
    return (centres[rng.integers(0, 6, n)] + rng.normal(size=(n, d))).astype(np.float32)


def test_matches_the_numpy_re_derivation_and_is_a_symmetric_graph():
    rng = np.random.default_rng(0)
    x = clustered(rng, 800, 10)
    indices, distances = tl.knn(x, 15, "cpu")
    kept = indices.copy(), distances.copy()
    result = tl.connectivities(indices, distances)
    indptr, out_indices, values, n_cols = result
    assert (indptr.dtype, out_indices.dtype, values.dtype) == (np.uint32, np.uint32, np.float32)
    assert n_cols == 800 and indptr[0] == 0 and indptr.size == 801
    graph = as_scipy(result)
    expected = fuzzy_union(indices, distances)
    np.testing.assert_array_equal(graph.indptr, expected.indptr)
    np.testing.assert_array_equal(graph.indices, expected.indices)
    np.testing.assert_allclose(graph.data, expected.data, rtol=1e-6)
    # Bitwise symmetric, rows sorted without diagonal, weights in (0, 1].
    transposed = graph.T.tocsr()
    transposed.sort_indices()
    np.testing.assert_array_equal(transposed.indices, graph.indices)
    assert transposed.data.tobytes() == graph.data.tobytes()
    rows = np.repeat(np.arange(800), np.diff(indptr))
    assert (out_indices != rows).all()
    assert all((np.diff(out_indices[a:b].astype(np.int64)) > 0).all() for a, b in zip(indptr[:-1], indptr[1:]))
    assert ((values > 0) & (values <= 1)).all()
    np.testing.assert_array_equal(indices, kept[0])  # the inputs are left as they were
    np.testing.assert_array_equal(distances, kept[1])


def test_strided_inputs_equal_their_contiguous_copies():
    rng = np.random.default_rng(1)
    indices, distances = tl.knn(clustered(rng, 200, 4), 6, "cpu")
    reference = tl.connectivities(indices, distances)
    wide = np.zeros((200, 12), np.uint32)
    wide[:, ::2] = indices
    out = tl.connectivities(indices=wide[:, ::2], distances=np.asfortranarray(distances))
    for a, b in zip(reference[:3], out[:3]):
        assert a.tobytes() == b.tobytes()


def test_one_neighbour_gets_weight_one():
    # k = 1: rho is the distance and psum = 1 = log2(2) at once, so every weight is 1.
    indices = np.array([[1], [2], [0]], np.uint32)
    distances = np.array([[2.0], [3.0], [5.0]], np.float32)
    indptr, out_indices, values, _ = tl.connectivities(indices, distances)
    assert indptr.tolist() == [0, 2, 4, 6]
    assert out_indices.tolist() == [1, 2, 0, 2, 0, 1]
    assert values.tolist() == [1.0] * 6


def test_zero_distances_give_weight_one_everywhere():
    # All distances 0 with k >= 2: sigma halves 64 times, the floor is 0, every weight is 1.
    indices = np.array([[1, 2], [0, 2], [0, 1]], np.uint32)
    _, _, values, _ = tl.connectivities(indices, np.zeros((3, 2), np.float32))
    assert values.tolist() == [1.0] * 6


def directed(indices, distances):
    """w_ij of every listed entry (i, c), by the oracle's sigma and rho."""
    sigma, rho = smooth(distances)
    excess = (distances - rho[:, None]).astype(np.float32)
    with np.errstate(over="ignore"):
        weights = np.exp((-excess / sigma[:, None]).astype(np.float64)).astype(np.float32)
    return np.where(excess <= 0, np.float32(1), weights)


def union(a, b):
    return float(np.float32(np.float32(a + b) - np.float32(a * b)))


def test_one_sided_relations_self_entries_and_repeated_ids():
    # Rows 0 and 2 list themselves; row 1 names 2 twice; nobody names 3.
    indices = np.array([[1, 2, 0], [2, 2, 0], [1, 0, 2], [0, 1, 2]], np.uint32)
    distances = np.array([[1.0, 2.0, 0.5], [1.5, 1.5, 3.0], [2.0, 1.0, 0.0], [4.0, 5.0, 6.0]], np.float32)
    indptr, out_indices, values, _ = tl.connectivities(indices, distances)
    rows = [out_indices[a:b].tolist() for a, b in zip(indptr[:-1], indptr[1:])]
    got = [values[a:b].tolist() for a, b in zip(indptr[:-1], indptr[1:])]
    # No diagonal; both copies of the repeated pair survive, in row 1 and in row 2 (by the transpose).
    assert rows == [[1, 2, 3], [0, 2, 2, 3], [0, 1, 1, 3], [0, 1, 2]]
    w = directed(indices, distances)  # self distances still count in rho and sigma
    assert got[0] == pytest.approx([union(w[0, 0], w[1, 2]), union(w[0, 1], w[2, 1]), w[3, 0]], rel=1e-6)
    # Only the first copy of (1, 2) is paired with w_21; the second stands alone.
    assert got[1] == pytest.approx([union(w[1, 2], w[0, 0]), union(w[1, 0], w[2, 0]), w[1, 1], w[3, 1]], rel=1e-6)
    assert got[2] == pytest.approx([union(w[2, 1], w[0, 1]), union(w[2, 0], w[1, 0]), w[1, 1], w[3, 2]], rel=1e-6)
    # A relation named from one side only is stored both ways with the same value.
    assert got[3] == [got[0][2], got[1][3], got[2][3]]


def test_a_weight_that_underflows_is_dropped_and_returns_only_through_the_transpose():
    # Row 0: psum reaches log2(4) = 2 at sigma = 1, the floor lifts sigma to about 250, and
    # exp(-(1e6 - 1) / 250) is exactly 0, so (0, 3) leaves row 0's directed list.
    indices = np.array([[1, 2, 3], [0, 2, 3], [0, 1, 3], [1, 2, 1]], np.uint32)
    distances = np.array([[1, 1, 1e6], [1, 2, 3], [1, 2, 3], [1, 2, 3]], np.float32)
    indptr, out_indices, values, _ = tl.connectivities(indices, distances)
    assert 3 not in out_indices[indptr[0] : indptr[1]].tolist()
    indices[3] = [0, 1, 2]
    indptr, out_indices, values, _ = tl.connectivities(indices, distances)
    row0 = dict(zip(out_indices[indptr[0] : indptr[1]].tolist(), values[indptr[0] : indptr[1]].tolist()))
    row3 = dict(zip(out_indices[indptr[3] : indptr[4]].tolist(), values[indptr[3] : indptr[4]].tolist()))
    assert row0[3] == row3[0] == 1.0  # w_30 alone, and row 3's nearest weighs 1


def test_nan_distance_keeps_a_nan_weight():
    indices = np.array([[1, 2], [0, 2], [0, 1]], np.uint32)
    distances = np.array([[1.0, np.nan], [0.0, 0.0], [2.0, 3.0]], np.float32)
    result = tl.connectivities(indices, distances)
    graph = as_scipy(result)
    assert np.isnan(graph[0, 2]) and np.isnan(graph[2, 0])
    expected = fuzzy_union(indices, distances)
    np.testing.assert_allclose(graph.data, expected.data, rtol=1e-6)


@pytest.mark.parametrize(
    "indices, distances, message",
    [
        (np.zeros((5, 3), np.uint32), np.zeros((5, 4), np.float32), "expected distances shaped (5, 3), got (5, 4)"),
        (
            np.array([[1], [5], [0], [1], [2]], np.uint32),
            np.ones((5, 1), np.float32),
            "expected neighbour ids below 5, got an out-of-range neighbour id",
        ),
        (
            np.zeros((0, 5), np.uint32),
            np.zeros((0, 5), np.float32),
            "expected a neighbour graph with at least one cell and one neighbour, got 0 x 5",
        ),
        (
            np.zeros((3, 0), np.uint32),
            np.zeros((3, 0), np.float32),
            "expected a neighbour graph with at least one cell and one neighbour, got 3 x 0",
        ),
        (
            np.zeros((5, 3), np.int64),
            np.zeros((5, 3), np.float32),
            "indices must be a 2-D numpy array of dtype('uint32')",
        ),
        (np.zeros(5, np.uint32), np.zeros(5, np.float32), "indices must be a 2-D numpy array of dtype('uint32')"),
        (np.zeros((5, 3), np.uint32), np.zeros((5, 3)), "distances must be a 2-D numpy array of dtype('float32')"),
        (np.zeros((5, 3), np.int64), np.zeros((5, 3)), "indices must be a 2-D numpy array of dtype('uint32')"),
    ],
)
def test_errors(indices, distances, message):
    with pytest.raises(ValueError) as info:
        tl.connectivities(indices, distances)
    assert str(info.value) == message
