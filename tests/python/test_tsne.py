"""t-SNE: the exact formulation against scikit-learn's, the entry point's checks and routes."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial.distance import squareform
from sklearn.datasets import load_digits
from sklearn.manifold import TSNE, trustworthiness
from sklearn.manifold._t_sne import _joint_probabilities, _kl_divergence
from sklearn.metrics import pairwise_distances

import tessaloom._tessaloom as tl


def run(
    embedding,
    n_components=2,
    perplexity=30.0,
    early_exaggeration=12.0,
    learning_rate=200.0,
    n_iterations=1000,
    seed=0,
    device="cpu",
    **kwargs,
):
    return tl.tsne(
        embedding, n_components, perplexity, early_exaggeration, learning_rate, n_iterations, seed, device, **kwargs
    )


@pytest.fixture(scope="module")
def digits():
    data = load_digits().data.astype(np.float32)
    return data[np.random.default_rng(4).permutation(len(data))[:600]]


def joint_probabilities(x, perplexity):
    """scikit-learn's square joint probability matrix of the exact method."""
    distances = pairwise_distances(x.astype(np.float64), squared=True).astype(np.float32)
    return squareform(_joint_probabilities(distances, perplexity, 0))


def test_no_iterations_give_the_scaled_principal_components(digits):
    y0 = run(digits, n_iterations=0)
    assert y0.dtype == np.float32 and y0.shape == (len(digits), 2) and y0.flags.c_contiguous
    assert np.std(y0[:, 0].astype(np.float64)) == pytest.approx(1e-4, rel=1e-5)
    centred = digits.astype(np.float64) - digits.mean(axis=0)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    scores = centred @ vt[:2].T
    for c in range(2):
        assert abs(np.corrcoef(scores[:, c], y0[:, c])[0, 1]) > 0.9999
    # Both columns share the scale of the first.
    ratio = np.std(y0[:, 1]) / np.std(y0[:, 0])
    assert ratio == pytest.approx(np.std(scores[:, 1]) / np.std(scores[:, 0]), rel=1e-3)


@pytest.mark.parametrize("n_components", [2, 3])
@pytest.mark.parametrize("iterations", [1, 2, 3])
def test_first_steps_follow_scikit_learns_gradient(digits, n_components, iterations):
    x = digits[:150]
    exaggeration, learning_rate = 12.0, 200.0
    y0 = run(x, n_components, perplexity=20.0, n_iterations=0).astype(np.float64)
    p = squareform(joint_probabilities(x, 20.0), checks=False)
    dof = max(n_components - 1, 1)
    y, update, gains = y0.ravel().copy(), np.zeros(y0.size), np.ones(y0.size)
    for _ in range(iterations):
        _, grad = _kl_divergence(y, p * exaggeration, dof, len(x), n_components, compute_error=False)
        inc = update * grad < 0.0
        gains[inc] += 0.2
        gains[~inc] *= 0.8
        np.clip(gains, 0.01, np.inf, out=gains)
        update = 0.5 * update - learning_rate * gains * grad
        y = y + update
    expected = y.reshape(y0.shape) - y0
    ours = run(x, n_components, perplexity=20.0, n_iterations=iterations).astype(np.float64) - y0
    assert np.abs(ours - expected).max() <= 2e-3 * np.abs(expected).max()


def scikit_learn_tsne(method, y0, **kwargs):
    """scikit-learn's t-SNE with the parameters of `run` and our initial layout."""
    return TSNE(
        2,
        perplexity=30.0,
        early_exaggeration=12.0,
        learning_rate=200.0,
        max_iter=1000,
        method=method,
        init=y0.astype(np.float64),
        random_state=0,
        **kwargs,
    )


def test_full_run_matches_scikit_learn_quality(digits):
    y0 = run(digits, n_iterations=0)
    ours = run(digits)
    reference = scikit_learn_tsne("exact", y0)
    theirs = reference.fit_transform(digits.astype(np.float64))
    p = squareform(joint_probabilities(digits, 30.0), checks=False)
    kl_ours, _ = _kl_divergence(ours.astype(np.float64).ravel(), p, 1, len(digits), 2)
    assert kl_ours <= reference.kl_divergence_ * 1.03
    assert trustworthiness(digits, ours, n_neighbors=10) >= trustworthiness(digits, theirs, n_neighbors=10) - 0.02
    # Same input, same layout.
    np.testing.assert_array_equal(run(digits), ours)


def test_auto_and_cpu_agree_and_gpu_has_no_device(digits):
    x = digits[:120]
    np.testing.assert_array_equal(run(x, n_iterations=60, device="auto"), run(x, n_iterations=60))
    np.testing.assert_array_equal(run(x, n_iterations=60, method="exact"), run(x, n_iterations=60))
    for device in ("gpu", "metal"):
        with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
            run(x, device=device)


def test_one_component_and_many_components(digits):
    x = digits[:100]
    for n_components in (1, 5):
        y = run(x, n_components, n_iterations=300)
        assert y.shape == (100, n_components) and np.isfinite(y).all()
        assert np.std(y[:, 0]) > 0.1


def test_identical_cells_give_a_zero_initial_layout():
    y = run(np.ones((30, 4), np.float32), perplexity=5.0, n_iterations=0)
    np.testing.assert_array_equal(y, np.zeros((30, 2), np.float32))


def cells(n, d=3):
    return np.random.default_rng(0).normal(size=(n, d)).astype(np.float32)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(n_components=0, x=np.zeros((10, 0), np.float32)), "n_components must be at least 1, got 0"),
        (dict(x=np.zeros((10, 0), np.float32)), "expected at least one feature, got zero features"),
        (dict(perplexity=0.0), "perplexity must be positive, got 0"),
        (dict(perplexity=-1.5), "perplexity must be positive, got -1.5"),
        (dict(perplexity=float("nan")), "perplexity must be positive, got NaN"),
        (dict(perplexity=float("inf")), "perplexity must be positive, got inf"),
        (dict(perplexity=1e40), "perplexity must be positive, got inf"),
        (dict(perplexity=10.0), "perplexity must be less than the cell count, got 10"),
        (dict(perplexity=0.1, learning_rate=0.0), "learning_rate must be positive, got 0"),
        (dict(learning_rate=float("inf"), perplexity=2.5), "learning_rate must be positive, got inf"),
        (dict(learning_rate=-0.1, perplexity=2.5), "learning_rate must be positive, got -0.1"),
        # 0 switches the first phase's attraction off, a negative factor turns it into repulsion.
        (dict(early_exaggeration=-1.0, perplexity=2.5), "early_exaggeration must be positive, got -1"),
        (dict(early_exaggeration=0.0, perplexity=2.5, method="fft"), "early_exaggeration must be positive, got 0"),
        (dict(early_exaggeration=float("nan"), perplexity=2.5), "early_exaggeration must be positive, got NaN"),
        (dict(early_exaggeration=1e39, perplexity=2.5), "early_exaggeration must be positive, got inf"),
        (
            dict(x=np.full((10, 3), np.nan, np.float32), early_exaggeration=0.0, perplexity=2.5),
            "early_exaggeration must be positive, got 0",
        ),
        (
            dict(x=np.full((10, 3), np.nan, np.float32), perplexity=2.5),
            "embedding must be finite in every coordinate, got NaN",
        ),
        (dict(n_components=4, perplexity=2.5), "n_components must be at most min(n_cells, n_genes), got 4"),
        (dict(n_components=1, x=cells(1), perplexity=0.5), "n_cells must be at least 2, got 1"),
    ],
)
def test_invalid_parameters(kwargs, message):
    x = kwargs.pop("x", cells(10))
    with pytest.raises(ValueError) as raised:
        run(x, **{"perplexity": 3.0, **kwargs})
    assert str(raised.value) == message


@pytest.mark.parametrize("method", ["Exact", "", "exact ", "FFT", 'a"b\\c\n'])
def test_method_spelling(method):
    with pytest.raises(ValueError) as raised:
        run(cells(10), perplexity=3.0, method=method)
    escaped = method.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    assert str(raised.value) == f"method must be 'auto', 'exact' or 'fft', got \"{escaped}\""


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'perplexity'"):
        run(cells(10), perplexity="3")
    with pytest.raises(OverflowError):
        run(cells(10), n_iterations=-1)
    with pytest.raises(ValueError, match="^embedding must be a 2-D numpy array of dtype"):
        run(cells(10).astype(np.float64), perplexity=3.0)


def test_exact_cell_limit_and_auto_threshold():
    # Two features refuse three components in the exact route's PCA; the FFT route asks for two.
    limit = cells(20000, 2)
    with pytest.raises(ValueError, match=r"^n_components must be at most min\(n_cells, n_genes\), got 3$"):
        run(limit, 3, n_iterations=0)
    beyond = cells(20001, 2)
    with pytest.raises(
        ValueError, match="^n_cells must be at most 20000 for the exact O\\(n\\^2\\) formulation, got 20001$"
    ):
        run(beyond, 3, n_iterations=0, method="exact")
    with pytest.raises(ValueError, match="^n_components must be 2 for the FFT-accelerated method, got 3$"):
        run(beyond, 3, n_iterations=0)
    with pytest.raises(ValueError, match="^n_components must be 2 for the FFT-accelerated method, got 3$"):
        run(limit, 3, n_iterations=0, method="fft")


def exact_layout():
    """The exact route's layout of a seeded cloud."""
    x = np.random.default_rng(5).normal(size=(700, 12)).astype(np.float32)
    return dict(layout=tl.tsne(x, 2, 25.0, 12.0, 200.0, 120, 0, "cpu", method="exact"))


def test_exact_layout_does_not_depend_on_the_pool(one_core_and_all_cores):
    one, many = one_core_and_all_cores(exact_layout)
    np.testing.assert_array_equal(one["layout"], many["layout"])


# ---- the FFT-accelerated formulation ------------------------------------------------------------


@pytest.fixture(scope="module")
def all_digits():
    return load_digits().data.astype(np.float32)


def test_fft_quality_matches_barnes_hut_and_the_exact_route(all_digits):
    x = all_digits
    y0 = run(x, n_iterations=0, method="fft")
    np.testing.assert_array_equal(y0, run(x, n_iterations=0, method="exact"))  # same start, input order
    fft = run(x, method="fft")
    exact = run(x, method="exact")
    reference = scikit_learn_tsne("barnes_hut", y0, n_jobs=-1)
    barnes_hut = reference.fit_transform(x)
    p = squareform(joint_probabilities(x, 30.0), checks=False)
    kl = {
        name: _kl_divergence(y.astype(np.float64).ravel(), p, 1, len(x), 2)[0]
        for name, y in (("fft", fft), ("exact", exact), ("barnes_hut", barnes_hut))
    }
    trust = {
        name: trustworthiness(x, y, n_neighbors=10)
        for name, y in (("fft", fft), ("exact", exact), ("barnes_hut", barnes_hut))
    }
    # Against scikit-learn's exact affinities, which neither neighbour-based method optimises.
    assert kl["fft"] <= 1.10 * kl["barnes_hut"]
    assert trust["fft"] >= trust["barnes_hut"] - 0.02
    assert trust["fft"] >= trust["exact"] - 0.02


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(early_exaggeration=1e30),
        dict(learning_rate=1e30),
    ],
)
@pytest.mark.parametrize("method", ["fft", "exact"])
def test_diverging_layouts_fail_cleanly(kwargs, method):
    with pytest.raises(
        RuntimeError, match=r"^t-SNE \(the layout diverged: .*\) did not converge after \d+ iterations$"
    ):
        run(cells(300, 5), perplexity=10.0, n_iterations=100, method=method, **kwargs)


def test_fft_refusals():
    with pytest.raises(ValueError, match="^n_cells must be at least 2, got 1$"):
        run(cells(1), perplexity=0.5, method="fft")
    with pytest.raises(ValueError, match="^n_components must be 2 for the FFT-accelerated method, got 3$"):
        run(cells(50), 3, perplexity=5.0, method="fft")
    # One feature: PCA cannot give two components.
    with pytest.raises(ValueError, match=r"^n_components must be at most min\(n_cells, n_genes\), got 2$"):
        run(cells(50, 1), perplexity=5.0, method="fft")


@pytest.mark.parametrize("perplexity", [0.2, 5.0, 30.0])
def test_fft_perplexities_small_inputs(perplexity):
    # k = 3 x perplexity: 1 neighbour, 15 (no widening), 90 (widened, more than the 59 other cells).
    y = run(cells(60, 4), perplexity=perplexity, learning_rate=10.0, n_iterations=120, method="fft")
    assert y.shape == (60, 2) and np.isfinite(y).all()


PROFILED = textwrap.dedent("""
    import numpy as np
    import tessaloom._tessaloom as tl
    x = np.random.default_rng(2).normal(size=(500, 6)).astype(np.float32)
    tl.tsne(x, 2, 20.0, 12.0, 200.0, 60, 0, "cpu", method="fft")
""")


@pytest.mark.parametrize("profile", [None, "", "1"])
def test_profile_lines(tmp_path, profile):
    env = {k: v for k, v in os.environ.items() if k != "TESSALOOM_PROFILE"}
    if profile is not None:
        env["TESSALOOM_PROFILE"] = profile
    done = subprocess.run([sys.executable, "-c", PROFILED], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    if profile is None:
        assert done.stderr == ""
        return
    lines = done.stderr.splitlines()
    seconds = r"\d+\.\d\d s"
    patterns = [
        f"tsne profile: neighbours {seconds}",
        f"tsne profile: affinities {seconds}",
        f"tsne profile: optimisation {seconds}",
        f"tsne profile: repulsion placement {seconds}, spread {seconds}, kernel fft {seconds}, "
        f"charge ffts {seconds}, gather {seconds}, attraction {seconds}, update {seconds}, "
        r"last grid \d+ nodes / fft (512|1024|2048|4096|8192)",
    ]
    assert len(lines) == 4
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), line


LARGE = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import tessaloom._tessaloom as tl
    rng = np.random.default_rng(0)
    centres = rng.normal(scale=4.0, size=(20, 50))
    x = (centres[rng.integers(0, 20, 100_000)] + rng.normal(size=(100_000, 50))).astype(np.float32)
    y = tl.tsne(x, 2, 30.0, 12.0, 200.0, 300, 0, "auto")
    assert y.shape == (100_000, 2) and np.isfinite(y).all()
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
""")


@pytest.mark.slow
def test_hundred_thousand_cells_in_linear_memory(tmp_path):
    done = subprocess.run([sys.executable, "-c", LARGE], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # n^2 float32 affinities alone would take 40 GB.
    assert int(done.stdout.split()[-1]) < 3000
