"""knn_approximate: NN-descent over random-projection trees."""

import numpy as np
import pytest

import tessaloom._tessaloom as tl
from support.nndescent_reference import knn_approximate as reference_knn_approximate


def centred(x):
    """Column means as float64 sums in row order (cumsum is sequential), x - mean rounded once."""
    x64 = x.astype(np.float64)
    means = np.cumsum(x64, axis=0)[-1] / x.shape[0]
    return (x64 - means).astype(np.float32)


def squared_distances(c, rows, cols):
    """float32 sum over the dimensions, in dimension order, of the squared differences."""
    out = np.zeros((len(rows), len(cols)), np.float32)
    for j in range(c.shape[1]):
        diff = c[rows, j][:, None] - c[cols, j][None, :]
        out += diff * diff
    return out


def brute_force(x, k):
    """The exact graph under the same distance: ascending by (squared distance, id), self excluded."""
    c = centred(x)
    n = x.shape[0]
    sq = squared_distances(c, np.arange(n), np.arange(n))
    indices = np.empty((n, k), np.uint32)
    distances = np.empty((n, k), np.float32)
    for i in range(n):
        others = np.array([j for j in range(n) if j != i])
        order = np.lexsort((others, sq[i, others]))[:k]
        indices[i] = others[order]
        distances[i] = np.sqrt(sq[i, others[order]])
    return indices, distances


def clustered(rng, n, d, n_clusters=20, spread=0.3):
    centres = rng.normal(scale=3.0, size=(n_clusters, d))
    labels = rng.integers(0, n_clusters, size=n)
    return (centres[labels] + rng.normal(scale=spread, size=(n, d))).astype(np.float32)


def recall(approximate, exact):
    hits = sum(len(np.intersect1d(a, e)) for a, e in zip(approximate, exact))
    return hits / exact.size


def check_invariants(x, indices, distances, k):
    n = x.shape[0]
    assert indices.dtype == np.uint32 and distances.dtype == np.float32
    assert indices.shape == distances.shape == (n, k)
    assert (indices < n).all()
    assert not (indices == np.arange(n)[:, None]).any()
    assert all(len(set(row)) == k for row in indices.tolist())
    # Rows ascend by (squared distance, id), and each distance is the root of its pair's distance.
    c = centred(x)
    sq = np.zeros(indices.shape, np.float32)
    for j in range(c.shape[1]):
        diff = c[:, j][:, None] - c[indices, j]
        sq += diff * diff
    np.testing.assert_array_equal(distances, np.sqrt(sq))
    ascending = (sq[:, 1:] > sq[:, :-1]) | ((sq[:, 1:] == sq[:, :-1]) & (indices[:, 1:] > indices[:, :-1]))
    assert ascending.all()


def small_cases():
    rng = np.random.default_rng(7)
    with_duplicates = rng.integers(0, 3, size=(25, 3)).astype(np.float32)  # many exact ties
    return [
        ("two cells", np.array([[0, 0], [3, 4]], np.float32), 1),
        ("gaussian", rng.normal(size=(30, 5)).astype(np.float32), 5),
        ("k = n - 1", rng.normal(size=(12, 3)).astype(np.float32), 11),
        ("duplicates and ties", with_duplicates, 6),
        ("all identical", np.ones((9, 4), np.float32), 4),
        ("one dimension", rng.normal(size=(17, 1)).astype(np.float32), 3),
    ]


@pytest.mark.parametrize("name, x, k", small_cases(), ids=[c[0] for c in small_cases()])
def test_small_inputs_equal_the_brute_force_bit_for_bit(name, x, k):
    # At most 30 cells fit one leaf of every tree, so every pair is compared.
    indices, distances = tl.knn_approximate(x, k, 3)
    expected_indices, expected_distances = brute_force(x, k)
    np.testing.assert_array_equal(indices, expected_indices)
    assert distances.tobytes() == expected_distances.tobytes()


@pytest.mark.parametrize("seed, n, d, k", [(1, 1500, 16, 10), (2, 2000, 20, 8)])
def test_equals_a_step_by_step_model_of_the_algorithm(seed, n, d, k):
    # Several trees with many leaves and several iterations of descent; without exact distance ties
    # the concurrent local join ends in the same lists as the serial model.
    rng = np.random.default_rng(seed)
    x = clustered(rng, n, d, n_clusters=4, spread=1.0)
    expected_indices, expected_distances, insertions, threshold = reference_knn_approximate(x, k, 7)
    assert len(insertions) >= 3 and insertions[-1] <= threshold < insertions[-2]
    indices, distances = tl.knn_approximate(x, k, 7)
    np.testing.assert_array_equal(indices, expected_indices)
    assert distances.tobytes() == expected_distances.astype(np.float32).tobytes()


def test_recall_and_invariants_on_clustered_data():
    rng = np.random.default_rng(0)
    x = clustered(rng, 20_000, 30)
    indices, distances = tl.knn_approximate(x, 15, 42)
    check_invariants(x, indices, distances, 15)
    exact, _ = tl.knn(x, 15, "cpu")
    assert recall(indices, exact) >= 0.95


def test_same_seed_repeats_and_another_seed_differs():
    rng = np.random.default_rng(1)
    x = clustered(rng, 4000, 8, n_clusters=5, spread=1.0)
    first = tl.knn_approximate(x, 10, 5)
    again = tl.knn_approximate(x, 10, 5)
    other = tl.knn_approximate(x, 10, 6)
    np.testing.assert_array_equal(first[0], again[0])
    np.testing.assert_array_equal(first[1], again[1])
    assert not np.array_equal(first[0], other[0])
    check_invariants(x, *other, 10)


def approximate_graph(x):
    indices, distances = tl.knn_approximate(x, 10, 9)
    return {"indices": indices, "distances": distances}


def test_one_thread_gives_the_same_graph_as_many(one_core_and_all_cores):
    rng = np.random.default_rng(2)
    x = clustered(rng, 3000, 6, n_clusters=4, spread=1.0)
    single, many = one_core_and_all_cores(approximate_graph, x=x)
    for key in ("indices", "distances"):
        assert single[key].tobytes() == many[key].tobytes(), key
    np.testing.assert_array_equal(many["indices"], tl.knn_approximate(x, 10, 9)[0])


def test_layouts_give_the_same_graph_and_the_input_is_untouched():
    rng = np.random.default_rng(3)
    x = clustered(rng, 600, 7, n_clusters=3)
    reference = tl.knn_approximate(x, 8, 1)
    fortran = np.asfortranarray(x)
    padded = np.zeros((600, 14), np.float32)
    padded[:, ::2] = x
    reversed_rows = np.ascontiguousarray(x[::-1])[::-1]
    for layout in (fortran, padded[:, ::2], reversed_rows):
        out = tl.knn_approximate(embedding=layout, k=8, seed=1)
        np.testing.assert_array_equal(out[0], reference[0])
        np.testing.assert_array_equal(out[1], reference[1])
    np.testing.assert_array_equal(fortran, x)


def test_identical_cells_on_many_leaves():
    # Every margin is 0, so the trees split by coin flips; all distances are 0.
    x = np.full((500, 3), 2.5, np.float32)
    indices, distances = tl.knn_approximate(x, 5, 0)
    check_invariants(x, indices, distances, 5)
    assert (distances == 0).all()


@pytest.mark.parametrize(
    "x, k, message",
    [
        (np.zeros((0, 5), np.float32), 0, "expected a non-empty (cells, dimensions) embedding, got 0 x 5"),
        (np.zeros((4, 0), np.float32), 2, "expected a non-empty (cells, dimensions) embedding, got 4 x 0"),
        (np.zeros((5, 2), np.float32), 0, "k must be at least 1, got 0"),
        (
            np.zeros((5, 2), np.float32),
            5,
            "k must be smaller than the number of cells, since a cell is not its own neighbour, got 5",
        ),
        (
            np.zeros((1, 2), np.float32),
            1,
            "k must be smaller than the number of cells, since a cell is not its own neighbour, got 1",
        ),
        (
            np.array([[0, 1], [np.nan, 2], [3, np.inf]], np.float32),
            1,
            "embedding must be finite in every coordinate, got NaN",
        ),
        (
            np.array([[0, 1], [1, 2], [3, -np.inf]], np.float32),
            1,
            "embedding must be finite in every coordinate, got -inf",
        ),
        # Squared distances overflow to +inf for every pair, so no heap fills.
        (
            np.array([[0], [2e19], [4e19]], np.float32),
            1,
            "k must be fewer neighbours than requested could be found; the input has too few distinct cells, got 1",
        ),
        (np.zeros((5, 2)), 1, "embedding must be a 2-D numpy array of dtype('float32')"),
        (np.zeros(5, np.float32), 1, "embedding must be a 2-D numpy array of dtype('float32')"),
        ([[0.0, 1.0], [1.0, 0.0]], 1, "embedding must be a 2-D numpy array of dtype('float32')"),
    ],
)
def test_value_errors(x, k, message):
    with pytest.raises(ValueError) as info:
        tl.knn_approximate(x, k, 0)
    assert str(info.value) == message


def test_argument_errors():
    x = np.zeros((5, 2), np.float32)
    with pytest.raises(OverflowError):
        tl.knn_approximate(x, -1, 0)
    with pytest.raises(OverflowError):
        tl.knn_approximate(x, 1, 2**64)
    with pytest.raises(TypeError, match="^argument 'seed': 'float' object cannot be interpreted as an integer$"):
        tl.knn_approximate(x, 1, 0.5)
    with pytest.raises(TypeError, match=r"^knn_approximate\(\) missing 1 required positional argument: 'seed'$"):
        tl.knn_approximate(x, 1)
    # Arguments are converted in signature order: k and seed before the embedding.
    with pytest.raises(TypeError, match="^argument 'k'"):
        tl.knn_approximate(None, "3", 0)
    assert tl.knn_approximate(x + np.arange(5, dtype=np.float32)[:, None], 1, 2**64 - 1)[0].shape == (5, 1)
