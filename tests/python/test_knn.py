"""knn: the exact k-nearest-neighbour graph of an embedding, its checks and its engine routing."""

import threading

import numpy as np
import pytest

import tessaloom._tessaloom as tl
from support import ticks_of_another_thread

NOT_OWN_NEIGHBOUR = "smaller than the number of cells, since a cell is not its own neighbour"


def brute_force(x, k):
    """float64 squared distances, each row ordered by (distance, id), the cell itself left out."""
    x = x.astype(np.float64)
    d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    ids = np.broadcast_to(np.arange(x.shape[0]), d2.shape)
    order = np.lexsort((ids, d2), axis=1)[:, :k]
    return order, np.sqrt(np.take_along_axis(d2, order, axis=1)), d2


def check_result(result, n, k):
    indices, distances = result
    assert indices.dtype == np.uint32 and distances.dtype == np.float32
    assert indices.shape == distances.shape == (n, k)
    assert indices.flags.c_contiguous and distances.flags.c_contiguous
    return indices, distances


def test_matches_brute_force_where_gaps_are_clear(rng):
    n, d, k = 700, 12, 10
    x = rng.normal(size=(n, d)).astype(np.float32) + 3.0
    indices, distances = check_result(tl.knn(x, k, "cpu"), n, k)
    expected, expected_distances, d2 = brute_force(x, k)
    np.testing.assert_allclose(distances, expected_distances, rtol=1e-5, atol=1e-5)
    assert np.all(np.diff(distances, axis=1) >= 0)
    assert not np.any(indices == np.arange(n)[:, None])
    # Where neighbour m's squared distance stands clear of its neighbours', its id must match.
    sorted_d2 = np.sort(d2, axis=1)[:, : k + 1]
    gap = 1e-4 * sorted_d2[:, -1:]
    clear = np.ones((n, k), bool)
    clear[:, 1:] &= np.diff(sorted_d2[:, :k], axis=1) > gap
    clear &= np.diff(sorted_d2, axis=1) > gap
    assert clear.mean() > 0.95
    np.testing.assert_array_equal(indices[clear], expected[clear])


def test_exact_on_small_integers_with_duplicates(rng):
    # Integer coordinates with integer column means (0 here) make every distance exact, so the
    # many ties at equal distance must come out by ascending id; duplicates tie at 0.
    y = rng.integers(-3, 4, size=(75, 3)).astype(np.float32)
    x = np.concatenate([y, -y, y, -y])
    for k in (1, 7, 40):
        indices, distances = check_result(tl.knn(x, k, "cpu"), 300, k)
        expected, expected_distances, _ = brute_force(x, k)
        np.testing.assert_array_equal(indices, expected)
        np.testing.assert_array_equal(distances, expected_distances.astype(np.float32))
    assert np.all(tl.knn(x, 1, "cpu")[1] == 0.0)  # everyone has its twin


def test_all_identical_cells_list_the_smallest_other_ids():
    x = np.full((1100, 4), -7.25, np.float32)
    indices, distances = check_result(tl.knn(x, 3, "cpu"), 1100, 3)
    expected = np.array([[j for j in range(5) if j != i][:3] for i in range(1100)])
    np.testing.assert_array_equal(indices, expected)
    assert np.all(distances == 0.0) and not np.any(np.signbit(distances))


def test_near_coincident_cells_snap_to_zero():
    # Two cells a float step apart, far from the mean: rounding noise of the norm expansion, not a
    # distance, so they tie at 0 and are ordered by id.
    x = np.array(
        [[1000.0, 0.0], [1000.0, 0.0], [np.nextafter(np.float32(1000), 2000), 0.0], [-3000.0, 0.0]], np.float32
    )
    indices, distances = tl.knn(x, 2, "cpu")
    np.testing.assert_array_equal(indices[:3], [[1, 2], [0, 2], [0, 1]])
    np.testing.assert_array_equal(distances[:3], 0.0)


@pytest.mark.parametrize("n", [64, 600])
def test_k_is_every_other_cell(rng, n):
    y = rng.integers(0, 5, size=(n // 2, 2)).astype(np.float32)
    x = np.concatenate([y, -y])
    indices, distances = check_result(tl.knn(x, n - 1, "cpu"), n, n - 1)
    expected, expected_distances, _ = brute_force(x, n - 1)
    np.testing.assert_array_equal(indices, expected)
    np.testing.assert_array_equal(distances, expected_distances.astype(np.float32))


@pytest.mark.parametrize("layout", ["fortran", "strided", "negative", "transposed", "read-only"])
def test_any_memory_layout_equals_its_c_copy(rng, layout):
    base = rng.normal(size=(400, 16)).astype(np.float32)
    view = {
        "fortran": np.asfortranarray(base[:, :6]),
        "strided": base[::2, ::3],
        "negative": base[::-1, ::-2],
        "transposed": base[:, :20:2].T.copy().T,
        "read-only": base[:, :5],
    }[layout]
    if layout == "read-only":
        view.flags.writeable = False
    expected = tl.knn(np.ascontiguousarray(view), 5, "cpu")
    result = tl.knn(view, 5, "cpu")
    np.testing.assert_array_equal(result[0], expected[0])
    np.testing.assert_array_equal(result[1], expected[1])


def test_auto_runs_on_the_cpu_here_and_keywords_work(rng):
    x = rng.normal(size=(50, 3)).astype(np.float32)
    expected = tl.knn(x, 4, "cpu")
    for result in (tl.knn(x, 4, "auto"), tl.knn(embedding=x, k=4, device="cpu"), tl.knn(x, device="auto", k=4)):
        np.testing.assert_array_equal(result[0], expected[0])
        np.testing.assert_array_equal(result[1], expected[1])


@pytest.mark.parametrize(
    "x, k, message",
    [
        (np.zeros((0, 5), np.float32), 0, "expected a non-empty (cells, dimensions) embedding, got 0 x 5"),
        (np.zeros((4, 0), np.float32), 1, "expected a non-empty (cells, dimensions) embedding, got 4 x 0"),
        (np.zeros((4, 2), np.float32), 0, "k must be at least 1, got 0"),
        (np.zeros((1, 2), np.float32), 1, f"k must be {NOT_OWN_NEIGHBOUR}, got 1"),
        (np.zeros((4, 2), np.float32), 4, f"k must be {NOT_OWN_NEIGHBOUR}, got 4"),
        (
            np.array([[0, 1], [2, np.nan], [np.inf, 0]], np.float32),
            1,
            "embedding must be finite in every coordinate, got NaN",
        ),
        (
            np.array([[0, 1], [2, 3], [-np.inf, 0]], np.float32),
            1,
            "embedding must be finite in every coordinate, got -inf",
        ),
        (np.zeros((4, 2), np.float64), 1, "embedding must be a 2-D numpy array of dtype('float32')"),
        (np.zeros(4, np.float32), 1, "embedding must be a 2-D numpy array of dtype('float32')"),
        ([[0.0, 1.0], [1.0, 0.0]], 1, "embedding must be a 2-D numpy array of dtype('float32')"),
    ],
)
def test_value_errors(x, k, message):
    with pytest.raises(ValueError) as info:
        tl.knn(x, k, "cpu")
    assert str(info.value) == message


def test_coordinates_whose_squared_distances_overflow_are_refused():
    # Squared distances of 4e38 pass the largest float: the expansion would report distance 0.
    x = np.array([[0.0], [2e19], [6e19]], np.float32)
    with pytest.raises(ValueError, match="^embedding must be small enough that squared distances fit in 32-bit"):
        tl.knn(x, 1, "cpu")
    # Just inside the range every distance is finite and right.
    x = np.array([[-3e18], [0.0], [2e18], [2.5e18]], np.float32)
    indices, distances = tl.knn(x, 1, "cpu")
    np.testing.assert_array_equal(indices[:, 0], [1, 2, 3, 2])
    np.testing.assert_allclose(distances[:, 0], [3e18, 2e18, 5e17, 5e17], rtol=1e-5)


def test_device_is_resolved_before_the_embedding_is_looked_at():
    not_an_embedding = object()
    for device in ("gpu", "metal"):
        with pytest.raises(RuntimeError) as info:
            tl.knn(not_an_embedding, 3, device)
        assert str(info.value) == "no Metal device is available on this machine"
    with pytest.raises(ValueError) as info:
        tl.knn(not_an_embedding, 3, "cuda")
    assert str(info.value) == "device must be one of auto, gpu, cpu, got cuda"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda x: tl.knn(x, 5, "cpu", k=5), TypeError, "knn() got multiple values for argument 'k'"),
        (lambda x: tl.knn(x, 5), TypeError, "knn() missing 1 required positional argument: 'device'"),
        (
            lambda x: tl.knn(x, 2.0, "cpu"),
            TypeError,
            "argument 'k': 'float' object cannot be interpreted as an integer",
        ),
        (lambda x: tl.knn(x, 2, None), TypeError, None),
        (lambda x: tl.knn(x, -1, "cpu"), OverflowError, None),
    ],
)
def test_argument_errors(call, error, message):
    x = np.zeros((4, 2), np.float32)
    with pytest.raises(error) as info:
        call(x)
    if message is not None:
        assert str(info.value) == message


def test_caller_data_untouched(rng):
    x = rng.normal(size=(30, 3)).astype(np.float32)
    before = x.copy()
    tl.knn(x, 2, "cpu")
    np.testing.assert_array_equal(x, before)


def test_lock_is_released_during_a_large_call(rng):
    x = rng.normal(size=(40_000, 32)).astype(np.float32)
    _, during, duration = ticks_of_another_thread(lambda: tl.knn(x, 10, "cpu"))
    assert during >= 3, f"the other thread ran {during} times during {duration:.3f}s"


def test_concurrent_calls_from_several_threads_agree(rng):
    x = rng.normal(size=(3000, 8)).astype(np.float32)
    expected = tl.knn(x, 6, "cpu")
    results = [None] * 4

    def run(slot):
        results[slot] = tl.knn(x, 6, "auto")

    threads = [threading.Thread(target=run, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for indices, distances in results:
        np.testing.assert_array_equal(indices, expected[0])
        np.testing.assert_array_equal(distances, expected[1])
