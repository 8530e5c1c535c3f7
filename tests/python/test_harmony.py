"""harmony_integrate: Harmony batch correction of an embedding."""

import numpy as np
import pytest

import tessaloom._tessaloom as tl

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


class SplitMix64:
    def __init__(self, x):
        self.state = (x + GAMMA) & MASK

    def next(self):
        self.state = (self.state + GAMMA) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def unit(self):
        return np.float32((self.next() >> 40) * 2.0**-24)


def harmony_replica(
    x, labels, n_batches, k, theta=2.0, sigma=0.1, lam=None, alpha=0.2, cutoff=1e-5, max_iter_kmeans=3, seed=0
):
    """One outer iteration of Harmony in float32 numpy, written from the model: seeding, Lloyd rounds,
    the first soft clustering, clustering iterations with shuffled block updates, the ridge
    correction and the objective. Returns (corrected, objective)."""
    f32 = np.float32
    n, d = x.shape

    def unit_rows(a):
        return (a / np.maximum(np.sqrt((a * a).sum(axis=1, dtype=f32)), f32(1e-30))[:, None]).astype(f32)

    def unit_columns(a):
        return (a / np.maximum(np.sqrt((a * a).sum(axis=0, dtype=f32)), f32(1e-30))[None, :]).astype(f32)

    z = unit_rows(x)
    # k-means++ seeding and ten Lloyd rounds.
    stream = SplitMix64(seed ^ 0x9E3779B9)
    chosen = [stream.next() % n]
    minimum = np.full(n, np.inf, f32)
    while len(chosen) < k:
        minimum = np.minimum(minimum, ((z - z[chosen[-1]]) ** 2).sum(axis=1, dtype=f32))
        t = stream.unit() * max(f32(minimum.sum(dtype=f32)), f32(1e-30))
        pick = 0
        for i in range(n):
            t = f32(t - minimum[i])
            if t <= 0:
                pick = i
                break
        chosen.append(pick)
    centres = z[chosen].copy()
    for _ in range(10):
        nearest = ((z[:, None, :] - centres[None]) ** 2).sum(axis=2, dtype=f32).argmin(axis=1)
        for c in range(k):
            if (nearest == c).any():
                centres[c] = z[nearest == c].sum(axis=0, dtype=f32) / f32((nearest == c).sum())
    proportions = (np.bincount(labels, minlength=n_batches) / n).astype(f32)
    onehot = np.eye(n_batches, dtype=f32)[labels]

    def distances(y):
        return (f32(2) * (f32(1) - z @ y)).astype(f32)

    def normalised(a):
        return (a / np.maximum(a.sum(axis=1, dtype=f32), f32(1e-30))[:, None]).astype(f32)

    dist = distances(unit_columns(centres.T.copy()))
    r = normalised(np.exp(-dist / f32(sigma)))
    observed = (r.T @ onehot).astype(f32)
    expected = np.outer(r.sum(axis=0, dtype=f32), proportions).astype(f32)

    def objective():
        x_div = (f32(theta) * np.log((observed + 1) / (expected + 1))).astype(f32)
        positive = r > 0
        entropy = -(np.where(positive, r * np.log(np.where(positive, r, 1)), 0)).sum(dtype=f32)
        return (r * dist).sum(dtype=f32) + f32(sigma) * entropy + f32(sigma) * (r * x_div[:, labels].T).sum(dtype=f32)

    shuffle = SplitMix64(seed)
    previous = np.inf
    for _ in range(max_iter_kmeans):
        dist = distances(unit_columns((z.T @ r).astype(f32)))
        order = np.arange(n)
        for m in range(n, 1, -1):
            j = shuffle.next() % m
            order[m - 1], order[j] = order[j], order[m - 1]
        length = max(-(-n // 20), 1)
        for start in range(0, n, length):
            block = order[start : start + length]
            removed = (r[block].T @ onehot[block]).astype(f32)
            observed -= removed
            expected -= np.outer(removed.sum(axis=1), proportions).astype(f32)
            penalty = np.maximum((expected + 1) / (observed + 1), f32(1e-30)) ** f32(theta)
            r[block] = normalised(np.exp(-dist[block] / f32(sigma)) * penalty[:, labels[block]].T)
            added = (r[block].T @ onehot[block]).astype(f32)
            observed += added
            expected += np.outer(added.sum(axis=1), proportions).astype(f32)
        value = objective()
        change = abs(previous - value) / max(abs(previous), 1e-9) if np.isfinite(previous) else np.nan
        previous = value
        if change < 0.001:
            break

    # Ridge correction in float64.
    corrected = x.astype(f32).copy()
    for c in range(k):
        masses = (r[:, c, None] * onehot).sum(axis=0, dtype=np.float64)
        if masses.sum() == 0:
            continue
        design = np.column_stack([np.ones(n), onehot]).astype(np.float64)
        weights = r[:, c].astype(np.float64)
        a = design.T @ (weights[:, None] * design)
        penalties = masses * alpha if lam is None else np.full(n_batches, lam)
        a[np.arange(1, n_batches + 1), np.arange(1, n_batches + 1)] += penalties
        f = design.T @ (weights[:, None] * x.astype(np.float64))
        w = np.linalg.solve(a, f)[1:].astype(f32)
        w[masses < masses.sum() * cutoff] = 0
        corrected -= (r[:, c, None] * w[labels]).astype(f32)
    return corrected, objective()


def clustered_batches(rng, n_per_type=150, n_types=4, n_batches=2, d=10, shift=2.0):
    """Cell types as well separated clusters, each batch shifted as a whole."""
    centres = rng.normal(0, 6, (n_types, d))
    types = np.repeat(np.arange(n_types), n_per_type)
    batch = rng.integers(0, n_batches, types.size).astype(np.uint32)
    offsets = rng.normal(0, shift, (n_batches, d))
    x = centres[types] + rng.normal(size=(types.size, d)) + offsets[batch]
    return x.astype(np.float32), batch, types


def test_one_outer_iteration_matches_a_float32_replica(rng):
    x, batch, _ = clustered_batches(rng, n_per_type=20, n_types=3, d=5)
    for lam in (None, 1.5):
        corrected, curve = tl.harmony_integrate(x, batch, 2, 2.0, 0.1, lam, 4, 1, 3, 5, "cpu")
        expected, objective = harmony_replica(x, batch, 2, 4, lam=lam, seed=5)
        np.testing.assert_allclose(corrected, expected, rtol=1e-4, atol=1e-4)
        assert len(curve) == 1
        np.testing.assert_allclose(curve[0], objective, rtol=1e-4)


def batch_entropy(x, batch, n_batches, k=15):
    """Mean entropy of the batch labels among each cell's k nearest neighbours, over the largest
    possible (ln n_batches): 1 for perfect mixing."""
    squared = (x * x).sum(axis=1)
    distances = squared[:, None] + squared[None, :] - 2 * x @ x.T
    np.fill_diagonal(distances, np.inf)
    neighbours = np.argsort(distances, axis=1)[:, :k]
    shares = np.stack([(batch[neighbours] == b).mean(axis=1) for b in range(n_batches)], axis=1)
    logs = np.log(np.where(shares > 0, shares, 1))
    return float(-(shares * logs).sum(axis=1).mean() / np.log(n_batches))


def silhouette(x, labels):
    from sklearn.metrics import silhouette_score

    return float(silhouette_score(x, labels))


def test_batches_mix_and_cell_types_stay_apart(rng):
    x, batch, types = clustered_batches(rng, n_batches=3, shift=3.0)
    corrected, curve = tl.harmony_integrate(x, batch, 3, 2.0, 0.1, None, 0, 10, 20, 0, "cpu")
    before, after = batch_entropy(x, batch, 3), batch_entropy(corrected, batch, 3)
    assert after > before + 0.5, (before, after)
    assert silhouette(corrected, types) > 0.5 * silhouette(x, types)
    assert 1 <= len(curve) <= 10


def test_seeds_and_repeats(rng):
    x, batch, _ = clustered_batches(rng)
    args = (x, batch, 2, 2.0, 0.1, None, 10, 4, 10)
    first, curve = tl.harmony_integrate(*args, 1, "cpu")
    again, curve_again = tl.harmony_integrate(*args, 1, "cpu")
    other, _ = tl.harmony_integrate(*args, 2, "cpu")
    np.testing.assert_array_equal(first, again)
    assert curve == curve_again and 1 <= len(curve) <= 4
    assert not np.array_equal(first, other)


@pytest.mark.parametrize(
    "n_batches, max_iter_harmony, labels",
    [
        (0, 10, [5, 9, 0, 1]),  # labels at or above n_batches are accepted when nothing is done
        (1, 10, [0, 3, 0, 0]),
        (2, 0, [0, 1, 0, 1]),
    ],
)
def test_nothing_to_do_returns_the_input(n_batches, max_iter_harmony, labels):
    x = np.asfortranarray(np.arange(12, dtype=np.float32).reshape(4, 3))
    corrected, curve = tl.harmony_integrate(
        x, np.array(labels, np.uint32), n_batches, 2.0, 0.1, None, 2, max_iter_harmony, 5, 0, "cpu"
    )
    np.testing.assert_array_equal(corrected, x)
    assert corrected.flags.c_contiguous and curve == []


@pytest.mark.parametrize("shape", [(0, 5), (6, 0)])
def test_an_empty_embedding_is_returned_unchanged(shape):
    x = np.zeros(shape, np.float32)
    corrected, curve = tl.harmony_integrate(x, np.zeros(shape[0], np.uint32), 2, 2.0, 0.1, None, 0, 10, 10, 0, "cpu")
    assert corrected.shape == shape and corrected.dtype == np.float32 and curve == []


def test_lambda_positional_and_keyword_and_the_default_clusters(rng):
    x, batch, _ = clustered_batches(rng, n_per_type=15, n_types=3)  # 45 cells: 2 clusters by default
    positional = tl.harmony_integrate(x, batch, 2, 2.0, 0.1, 1.0, 0, 3, 5, 0, "cpu", 0.2, 1e-5)
    keywords = tl.harmony_integrate(
        embedding=x,
        batch=batch,
        n_batches=2,
        theta=2.0,
        sigma=0.1,
        **{"lambda": 1.0},
        n_clusters=0,
        max_iter_harmony=3,
        max_iter_kmeans=5,
        seed=0,
        device="cpu",
    )
    explicit = tl.harmony_integrate(x, batch, 2, 2.0, 0.1, 1.0, 2, 3, 5, 0, "cpu")
    np.testing.assert_array_equal(positional[0], keywords[0])
    np.testing.assert_array_equal(positional[0], explicit[0])
    assert tl.harmony_integrate.__text_signature__ == (
        "(embedding, batch, n_batches, theta, sigma, lambda, n_clusters, max_iter_harmony, max_iter_kmeans, seed, "
        "device, alpha=0.2, batch_prop_cutoff=1e-5)"
    )


def test_a_singular_ridge_system_is_refused(rng):
    # Without a penalty the intercept is the sum of the batch indicators.
    x, batch, _ = clustered_batches(rng, n_per_type=20, n_types=2)
    with pytest.raises(ValueError, match="^harmony ridge must be a solvable system, got "):
        tl.harmony_integrate(x, batch, 2, 2.0, 0.1, 0.0, 2, 2, 2, 0, "cpu")


def call_with(**changes):
    args = dict(
        embedding=np.zeros((4, 2), np.float32),
        batch=np.array([0, 1, 0, 1], np.uint32),
        n_batches=2,
        theta=2.0,
        sigma=0.1,
        n_clusters=2,
        max_iter_harmony=2,
        max_iter_kmeans=2,
        seed=0,
        device="cpu",
    )
    args["lambda"] = None
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (
            dict(embedding=np.zeros(4, np.float32)),
            ValueError,
            "embedding must be a 2-D numpy array of dtype('float32')",
        ),
        (dict(batch=np.zeros(4, np.int32)), ValueError, "batch must be a 1-D numpy array of dtype('uint32')"),
        (dict(device="tpu"), ValueError, "device must be one of auto, gpu, cpu, got tpu"),
        (dict(device="gpu"), RuntimeError, "no Metal device is available on this machine"),
        (dict(batch=np.zeros(3, np.uint32)), ValueError, "expected a batch label per cell (4), got 3"),
        (
            dict(batch=np.array([0, 1, 7, 1], np.uint32), n_batches=3),
            ValueError,
            "batch must be a label below n_batches, got 7 with n_batches = 3",
        ),
        # Non-finite weights are refused after the labels, before any clustering.
        (dict(theta=float("nan"), sigma=float("nan")), ValueError, "theta must be a finite number, got NaN"),
        (dict(theta=-float("inf")), ValueError, "theta must be a finite number, got -inf"),
        (dict(sigma=1e39), ValueError, "sigma must be a finite number, got inf"),
        (dict(**{"lambda": float("nan")}), ValueError, "lambda must be a finite number, got NaN"),
        (dict(alpha=float("inf"), max_iter_harmony=0), ValueError, "alpha must be a finite number, got inf"),
        # A NaN cutoff once switched the correction off.
        (dict(batch_prop_cutoff=float("nan")), ValueError, "batch_prop_cutoff must be a finite number, got NaN"),
        (
            dict(batch_prop_cutoff=float("inf"), sigma=0.0),
            ValueError,
            "batch_prop_cutoff must be a finite number, got inf",
        ),
        # sigma is a distance scale: 0 makes every kernel term 0 (or NaN), a negative one grows with distance.
        (dict(sigma=0.0, max_iter_harmony=0), ValueError, "sigma must be greater than 0, got 0"),
        (dict(sigma=-0.01), ValueError, "sigma must be greater than 0, got -0.01"),
        (dict(seed=-1), OverflowError, None),
        (dict(theta="2"), TypeError, None),
    ],
)
def test_errors(changes, error, message):
    with pytest.raises(error) as raised:
        tl.harmony_integrate(**call_with(**changes))
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("theta, sigma", [(200.0, 0.1), (-100.0, 0.1)])
def test_an_overflowing_correction_is_an_error_not_nan(rng, theta, sigma):
    # Finite weights this extreme overflow the diversity penalty in 32-bit floats.
    x, batch, _ = clustered_batches(rng, n_per_type=75, n_batches=3)
    with pytest.raises(
        RuntimeError,
        match=r"^Harmony \(the correction left the finite range: .* did not converge "
        r"after 1 iterations$",
    ):
        tl.harmony_integrate(x, batch, 3, theta, sigma, 1.0, 0, 10, 20, 0, "cpu")
    # A NaN in the input is the caller's and follows the arithmetic, without an error.
    x[3, 2] = np.nan
    corrected, _ = tl.harmony_integrate(x, batch, 3, 2.0, 0.1, 1.0, 0, 2, 2, 0, "cpu")
    assert np.isnan(corrected[3]).any()


@pytest.mark.parametrize("sigma", [1e-30, 1e-4])
def test_a_kernel_that_underflows_everywhere_is_an_error_not_the_input(sigma):
    # Two batches in 20 dimensions: every cell lies farther than ~100 sigma from every centroid, so no
    # cell is assigned, no cluster has mass, and the "correction" was the input itself with a zero curve.
    rng = np.random.default_rng(0)
    batch = rng.integers(0, 2, 2000).astype(np.uint32)
    x = (rng.normal(size=(2000, 20)) + batch[:, None] * rng.normal(size=20)).astype(np.float32)
    with pytest.raises(
        RuntimeError,
        match=r"^Harmony \(the assignments underflowed to 0 for every cell away from a centroid: the cluster kernel "
        r"exp\(-distance / sigma\), with sigma too small .*\) did not converge after 1 iterations$",
    ):
        tl.harmony_integrate(x, batch, 2, 2.0, sigma, None, 0, 10, 20, 0, "cpu")
    # At the default scale every cell is assigned and corrected.
    corrected, curve = tl.harmony_integrate(x, batch, 2, 2.0, 0.1, None, 0, 10, 20, 0, "cpu")
    assert np.abs(corrected - x).min() > 0 and min(curve) > 0


def test_too_many_clusters_is_a_memory_error():
    with pytest.raises(MemoryError):
        tl.harmony_integrate(**call_with(n_clusters=2**62))


# Far more batches than labels used: the (B + 1) x (B + 1) ridge system of a cluster cannot be made,
# and nothing of the size of B may be filled before that is known.
@pytest.mark.parametrize("n_batches", [2**32, 2**31, 2**40, 2**63])
def test_impossible_batch_counts_are_memory_errors(n_batches):
    with pytest.raises(MemoryError):
        tl.harmony_integrate(**call_with(n_batches=n_batches, max_iter_harmony=0))


def integration_of_many_cells():
    rng = np.random.default_rng(4)
    x = (rng.normal(0, 5, (6, 20))[rng.integers(0, 6, 30000)] + rng.normal(size=(30000, 20))).astype(np.float32)
    batch = rng.integers(0, 3, 30000).astype(np.uint32)
    x += rng.normal(0, 2, (3, 20)).astype(np.float32)[batch]
    corrected, curve = tl.harmony_integrate(x, batch, 3, 2.0, 0.1, None, 0, 3, 5, 0, "cpu")
    return dict(corrected=corrected, curve=np.array(curve))


def test_one_thread_and_many_threads_agree(one_core_and_all_cores):
    one, many = one_core_and_all_cores(integration_of_many_cells)
    np.testing.assert_array_equal(one["corrected"], many["corrected"])
    np.testing.assert_array_equal(one["curve"], many["curve"])
