"""PCA: randomized PCA of a CSR matrix and of a dense matrix, Gram products, scatter PCA, projection."""

import os

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.decomposition import PCA
from threadpoolctl import threadpool_limits

import tessaloom._tessaloom as tl
from support import csr_args

NO_GPU = "no Metal device is available on this machine"
NOT_CONVERGED = "Jacobi eigenvalue iteration did not converge after 60 iterations"


@pytest.fixture(autouse=True)
def single_threaded_oracles():
    """numpy's own BLAS threads only slow the small reference decompositions down when they compete
    with the pool's threads for the cores."""
    with threadpool_limits(limits=1, user_api="blas"):
        yield


def low_rank_plus_noise(rng, n, g, strengths, noise=0.05, offset=2.0):
    """Dense rank-r signal with well separated singular values, plus small noise."""
    r = len(strengths)
    u = np.linalg.qr(rng.standard_normal((n, r)))[0]
    v = np.linalg.qr(rng.standard_normal((g, r)))[0]
    x = (u * np.asarray(strengths) * np.sqrt(n)) @ v.T + noise * rng.standard_normal((n, g)) + offset
    return x.astype(np.float32)


def sparse_low_rank(rng, n, g, strengths, density, noise=0.01):
    """Cell types with sparse expression profiles of distinct strengths, each cell scaled by its own
    depth, small noise on the stored values: sparse, and of rank len(strengths) up to the noise."""
    r = len(strengths)
    profiles = (rng.random((r, g)) < density) * rng.gamma(2.0, 1.0, (r, g)) * np.asarray(strengths)[:, None]
    x = profiles[rng.integers(0, r, n)] * rng.lognormal(0.0, 0.2, n)[:, None]
    x[x != 0] += noise * rng.standard_normal(np.count_nonzero(x))
    return x.astype(np.float32)


def signed(components):
    """The sign rule: the first entry of largest magnitude of each row is positive."""
    components = np.asarray(components, dtype=np.float64)
    lead = components[np.arange(components.shape[0]), np.argmax(np.abs(components), axis=1)]
    return components * np.where(lead < 0, -1.0, 1.0)[:, None]


def check_sign_rule(components):
    lead = components[np.arange(components.shape[0]), np.argmax(np.abs(components), axis=1)]
    assert np.all(lead >= 0)


def check_result(result, n, g, k):
    assert list(result) == ["embedding", "components", "explained_variance", "explained_variance_ratio"]
    assert result["embedding"].shape == (n, k) and result["components"].shape == (k, g)
    assert result["explained_variance"].shape == result["explained_variance_ratio"].shape == (k,)
    assert all(v.dtype == np.float32 for v in result.values())
    check_sign_rule(result["components"])


# Dense signal through the dense copy and through 2048-row densified blocks; sparse signal (below a
# quarter of the entries stored) through products straight from the CSR entries.
@pytest.mark.parametrize(
    "sparse, dense_mb",
    [(False, None), (False, "0"), (True, "0")],
    ids=["dense copy", "densified blocks", "CSR products"],
)
def test_matches_scikit_learn_full_pca(rng, monkeypatch, sparse, dense_mb):
    n, g, k = 5000, 300, 8
    if sparse:
        x = sparse_low_rank(rng, n, g, np.linspace(3, 1, 10), density=0.15)
    else:
        x = low_rank_plus_noise(rng, n, g, np.linspace(30, 8, 10))
    if dense_mb is not None:
        monkeypatch.setenv("TESSALOOM_PCA_DENSE_MB", dense_mb)
    result = tl.pca(*csr_args(x), k, True, 7, "cpu")
    check_result(result, n, g, k)
    reference = PCA(k, svd_solver="full").fit(x.astype(np.float64))
    np.testing.assert_allclose(result["explained_variance"], reference.explained_variance_, rtol=1e-4)
    np.testing.assert_allclose(result["explained_variance_ratio"], reference.explained_variance_ratio_, rtol=1e-4)
    np.testing.assert_allclose(result["components"], signed(reference.components_), atol=1e-4)
    centred = x.astype(np.float64) - x.mean(axis=0, dtype=np.float64)
    scores = centred @ result["components"].astype(np.float64).T
    np.testing.assert_allclose(result["embedding"], scores, atol=1e-4 * np.abs(scores).max())


def test_full_decomposition_and_the_power_iteration_switch(rng):
    # n_components = min(cells, genes): the block spans everything, so the result is exact.
    x = rng.standard_normal((60, 12)).astype(np.float32)
    result = tl.pca(*csr_args(x), 12, True, 0, "cpu")
    reference = PCA(12, svd_solver="full").fit(x.astype(np.float64))
    np.testing.assert_allclose(result["explained_variance"], reference.explained_variance_, rtol=1e-5)
    np.testing.assert_allclose(np.abs(result["components"] @ reference.components_.T), np.eye(12), atol=1e-4)
    np.testing.assert_allclose(result["explained_variance_ratio"].sum(), 1.0, rtol=1e-5)


def test_without_centring_matches_the_uncentred_svd(rng):
    n, g, k = 3000, 200, 6
    x = sparse_low_rank(rng, n, g, np.linspace(3, 1, 8), density=0.4)
    result = tl.pca(*csr_args(x), k, False, 1, "cpu")
    check_result(result, n, g, k)
    x64 = x.astype(np.float64)
    _, s, vt = np.linalg.svd(x64, full_matrices=False)
    np.testing.assert_allclose(result["components"], signed(vt[:k]), atol=1e-4)
    scores = x64 @ result["components"].astype(np.float64).T
    np.testing.assert_allclose(result["embedding"], scores, atol=1e-4 * np.abs(scores).max())
    # Explained variance: the population variance of each score column; the ratio divides by the
    # total population variance (divisor cells, not cells - 1).
    np.testing.assert_allclose(result["explained_variance"], scores.var(axis=0), rtol=1e-4)
    np.testing.assert_allclose(
        result["explained_variance_ratio"], scores.var(axis=0) / x64.var(axis=0).sum(), rtol=1e-4
    )


def test_pca_dense_matches_pca(rng):
    x = sparse_low_rank(rng, 2500, 150, np.linspace(3, 1, 6), density=0.5)
    for zero_center in (True, False):
        sparse = tl.pca(*csr_args(x), 5, zero_center, 11, "cpu")
        dense = tl.pca_dense(x, 5, zero_center, 11, "auto")
        check_result(dense, 2500, 150, 5)
        for key in sparse:
            np.testing.assert_allclose(dense[key], sparse[key], rtol=1e-5, atol=1e-5 * np.abs(sparse[key]).max())


def test_a_column_stored_twice_in_a_row_counts_once_with_its_later_value(rng):
    # Regression: the statistics used to add both values while the products saw only the later one,
    # so the centring belonged to another matrix.
    x = sparse_low_rank(rng, 400, 30, [3, 2, 1], density=0.2)
    indptr, indices, values, g = csr_args(x)
    row = 7
    start = int(indptr[row])
    column, kept_value = int(indices[start]), np.float32(values[start])
    # Row 7 stores its first column again, before the entry that holds the matrix's value.
    indices = np.insert(indices, start, column)
    values = np.insert(values, start, np.float32(1000.0))
    indptr = indptr.copy()
    indptr[row + 1 :] += 1
    assert values[start + 1] == kept_value
    repeated = tl.pca(indptr, indices, values, g, 3, True, 5, "cpu")
    for dense_mb in (None, "0"):
        env = {} if dense_mb is None else {"TESSALOOM_PCA_DENSE_MB": dense_mb}
        with pytest.MonkeyPatch.context() as patch:
            for name, value in env.items():
                patch.setenv(name, value)
            clean = tl.pca(*csr_args(x), 3, True, 5, "cpu")
            again = tl.pca(indptr, indices, values, g, 3, True, 5, "cpu")
        for key in clean:
            np.testing.assert_allclose(again[key], clean[key], rtol=1e-5, atol=1e-6)
    reference = PCA(3, svd_solver="full").fit(x.astype(np.float64))
    np.testing.assert_allclose(repeated["explained_variance_ratio"], reference.explained_variance_ratio_, rtol=1e-4)


def test_all_zero_matrix_gives_zeros():
    result = tl.pca(np.zeros(6, np.uint32), np.array([], np.uint32), np.array([], np.float32), 4, 2, True, 0, "cpu")
    for value in result.values():
        assert not np.any(value)


def pca_outputs(x):
    m = sp.csr_matrix(x)
    a = (m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data.astype(np.float32), x.shape[1])
    out = {}
    for route in ("", "0"):
        os.environ["TESSALOOM_PCA_DENSE_MB"] = route or "4096"
        for key, value in tl.pca(*a, 5, True, 2, "cpu").items():
            out[route + key] = value
    for key, value in tl.pca_dense(x, 5, False, 2, "cpu").items():
        out["dense" + key] = value
    out["gram"] = tl.gram_dense(x, "cpu")
    return out


def test_results_do_not_depend_on_the_pool_size(rng, one_core_and_all_cores):
    x = sparse_low_rank(rng, 9000, 120, np.linspace(3, 1, 6), density=0.15)
    single, many = one_core_and_all_cores(pca_outputs, x=x)
    assert single.keys() == many.keys()
    for key in single:
        np.testing.assert_array_equal(single[key], many[key], err_msg=key)


def test_gram_dense_and_project_dense_against_numpy(rng):
    np.testing.assert_array_equal(
        tl.gram_dense(np.array([[1, 2], [3, 4]], np.float32), "cpu"), np.array([[10.0, 14.0], [14.0, 20.0]])
    )
    x = rng.standard_normal((3000, 70)).astype(np.float32)
    gram = tl.gram_dense(x, "cpu")
    assert gram.dtype == np.float64 and gram.shape == (70, 70)
    np.testing.assert_allclose(gram, x.T.astype(np.float64) @ x, rtol=1e-4, atol=1e-3)
    loadings = rng.standard_normal((9, 70)).astype(np.float32)
    expected = x.astype(np.float64) @ loadings.T
    # Loadings of any layout are read by (row, column).
    for layout in (loadings, np.asfortranarray(loadings), np.ascontiguousarray(loadings[::-1])[::-1]):
        scores = tl.project_dense(x, layout, "cpu")
        assert scores.dtype == np.float32 and scores.shape == (3000, 9)
        np.testing.assert_allclose(scores, expected, rtol=1e-4, atol=1e-4)
    assert tl.project_dense(np.zeros((0, 70), np.float32), loadings, "cpu").shape == (0, 9)
    assert tl.gram_dense(np.zeros((0, 3), np.float32), "cpu").tolist() == [[0.0] * 3] * 3


def test_pca_from_scatter_against_eigh(rng):
    n, g, k = 4000, 120, 6
    x = low_rank_plus_noise(rng, n, g, np.linspace(9, 3, 8), noise=0.3)
    centred = x.astype(np.float64) - x.mean(axis=0, dtype=np.float64)
    scatter = centred.T @ centred
    result = tl.pca_from_scatter(scatter, n, k, 4, "cpu")
    assert list(result) == ["components", "explained_variance", "explained_variance_ratio"]
    assert result["components"].shape == (k, g) and result["components"].dtype == np.float32
    check_sign_rule(result["components"])
    values, vectors = np.linalg.eigh(scatter)
    order = np.argsort(values)[::-1][:k]
    np.testing.assert_allclose(result["components"], signed(vectors[:, order].T), atol=1e-4)
    np.testing.assert_allclose(result["explained_variance"], values[order] / (n - 1), rtol=1e-4)
    np.testing.assert_allclose(result["explained_variance_ratio"], values[order] / np.trace(scatter), rtol=1e-4)


def test_pca_from_scatter_edge_cases():
    # The explained variance is a Rayleigh quotient of the caller's 64-bit matrix.
    result = tl.pca_from_scatter(np.diag([4.0, 1.0]), 5, 1, 0, "cpu")
    np.testing.assert_allclose(np.abs(result["components"]), [[1.0, 0.0]], atol=1e-6)
    np.testing.assert_allclose(result["explained_variance"], [1.0], rtol=1e-6)
    np.testing.assert_allclose(result["explained_variance_ratio"], [0.8], rtol=1e-6)
    zero = tl.pca_from_scatter(np.zeros((3, 3)), 10, 3, 0, "cpu")
    assert np.all(zero["explained_variance_ratio"] == 0)
    # n_components = n_genes uses every direction.
    full = tl.pca_from_scatter(np.diag([1.0, 3.0, 2.0]), 3, 3, 0, "cpu")
    np.testing.assert_allclose(full["explained_variance"], [1.5, 1.0, 0.5], rtol=1e-6)


def test_nan_input_does_not_converge(rng):
    x = rng.standard_normal((50, 8)).astype(np.float32)
    x[3, 2] = np.nan
    with pytest.raises(RuntimeError) as error:
        tl.pca(*csr_args(x), 2, True, 0, "cpu")
    assert str(error.value) == NOT_CONVERGED
    with pytest.raises(RuntimeError, match="^Jacobi eigenvalue iteration did not converge after 60 iterations$"):
        tl.pca_dense(x, 2, True, 0, "cpu")
    scatter = np.eye(8)
    scatter[1, 2] = scatter[2, 1] = np.nan
    with pytest.raises(RuntimeError, match="^Jacobi"):
        tl.pca_from_scatter(scatter, 10, 2, 0, "cpu")


def bad_csr():
    return np.array([3, 3], np.uint32), np.array([], np.uint32), np.array([], np.float32)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a: tl.pca(*a, 0, True, 0, "cpu"), ValueError, "n_components must be at least 1, got 0"),
        (
            lambda a: tl.pca(*a, 11, True, 0, "cpu"),
            ValueError,
            "n_components must be at most min(n_cells, n_genes), got 11",
        ),
        (
            lambda a: tl.pca(a[0][:2], a[1][: a[0][1]], a[2][: a[0][1]], a[3], 1, True, 0, "cpu"),
            ValueError,
            "n_cells must be at least 2, got 1",
        ),
        (
            lambda a: tl.pca(np.array([0], np.uint32), a[1][:0], a[2][:0], 10, 1, True, 0, "cpu"),
            ValueError,
            "n_components must be at most min(n_cells, n_genes), got 1",
        ),
        # Order: argument conversion, then the CSR arrays, then the device, then the parameters.
        (lambda a: tl.pca(*a, 0, True, 0, 5), TypeError, "argument 'device'"),
        (
            lambda a: tl.pca(*bad_csr(), 10, 0, True, 0, "GPU"),
            ValueError,
            "expected indptr starting at 0, got indptr starting at 3",
        ),
        (lambda a: tl.pca(*a, 0, True, 0, "GPU"), ValueError, "device must be one of auto, gpu, cpu, got GPU"),
        (lambda a: tl.pca(*a, 0, True, 0, "gpu"), RuntimeError, NO_GPU),
        (lambda a: tl.pca(*a, 0, True, 0, "metal"), RuntimeError, NO_GPU),
    ],
)
def test_pca_errors_in_order(rng, call, error, message):
    x = rng.standard_normal((20, 10)).astype(np.float32)
    with pytest.raises(error) as raised:
        call(csr_args(x))
    assert str(raised.value).startswith(message)
    if error is not TypeError:
        assert str(raised.value) == message


F32_2D = "expected a 2-D numpy array of dtype('float32'), got "


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda x: tl.pca_dense(x[:1], 1, True, 0, "cpu"), ValueError, "n_cells must be at least 2, got 1"),
        (
            lambda x: tl.pca_dense(x[:10, :5].copy(), 6, True, 0, "cpu"),
            ValueError,
            "n_components must be at most min(n_cells, n_genes), got 6",
        ),
        (lambda x: tl.pca_dense(x, 0, True, 0, "cpu"), ValueError, "n_components must be at least 1, got 0"),
        (
            lambda x: tl.pca_dense(x.astype(np.float64), 1, True, 0, "cpu"),
            TypeError,
            "argument 'data': " + F32_2D + "a 2-D array of dtype('float64')",
        ),
        (lambda x: tl.pca_dense(x[0], 1, True, 0, "cpu"), TypeError, "argument 'data': " + F32_2D + "a 1-D array"),
        (lambda x: tl.pca_dense(x.tolist(), 1, True, 0, "cpu"), TypeError, "argument 'data': " + F32_2D + "'list'"),
        (lambda x: tl.pca_dense(np.asfortranarray(x), 1, True, 0, "bad"), ValueError, "data must be C-contiguous"),
        (lambda x: tl.pca_dense(x[:, :5], 1, True, 0, "cpu"), ValueError, "data must be C-contiguous"),
        (lambda x: tl.pca_dense(x, 0, True, 0, "GPU"), ValueError, "device must be one of auto, gpu, cpu, got GPU"),
        (lambda x: tl.pca_dense(x, 0, True, 0, "gpu"), RuntimeError, NO_GPU),
        (lambda x: tl.gram_dense(x.T, "cpu"), ValueError, "data must be C-contiguous"),
        (lambda x: tl.gram_dense(x, "metal"), RuntimeError, NO_GPU),
        (lambda x: tl.gram_dense(x.astype(np.float64), "cpu"), TypeError, "argument 'data': " + F32_2D),
        (
            lambda x: tl.project_dense(x, x[:2, :3].copy(), "cpu"),
            ValueError,
            "expected 20 rows of 8 values and loadings 8 wide, got 160 values, loadings 3 wide",
        ),
        (lambda x: tl.project_dense(x[:, ::2], x[:2, :3], "bad"), ValueError, "data must be C-contiguous"),
        (lambda x: tl.project_dense(x, x[:2, :3], "bad"), ValueError, "device must be one of auto, gpu, cpu, got bad"),
        (lambda x: tl.project_dense(x, x[:2, :3], "gpu"), RuntimeError, NO_GPU),
        (lambda x: tl.project_dense(x, x[0], "cpu"), TypeError, "argument 'components': " + F32_2D),
        (
            lambda x: tl.pca_from_scatter(np.zeros((3, 4)), 5, 1, 0, "cpu"),
            ValueError,
            "expected 9 values, got 12 values",
        ),
        (
            lambda x: tl.pca_from_scatter(np.asfortranarray(np.ones((3, 2))), 5, 1, 0, "bad"),
            ValueError,
            "scatter must be C-contiguous",
        ),
        (
            lambda x: tl.pca_from_scatter(np.eye(3), 5, 0, 0, "cpu"),
            ValueError,
            "n_components must be between 1 and n_genes, got 0",
        ),
        (
            lambda x: tl.pca_from_scatter(np.eye(3), 5, 4, 0, "cpu"),
            ValueError,
            "n_components must be between 1 and n_genes, got 4",
        ),
        (
            lambda x: tl.pca_from_scatter(np.zeros((0, 0)), 2, 1, 0, "cpu"),
            ValueError,
            "n_components must be between 1 and n_genes, got 1",
        ),
        (lambda x: tl.pca_from_scatter(np.eye(3), 1, 0, 0, "cpu"), ValueError, "n_cells must be at least 2, got 1"),
        (
            lambda x: tl.pca_from_scatter(np.eye(3).astype(np.float32), 5, 1, 0, "cpu"),
            TypeError,
            "argument 'scatter': expected a 2-D numpy array of dtype('float64'), got a 2-D array of dtype('float32')",
        ),
        (lambda x: tl.pca_from_scatter(np.eye(3), 5, 1, 0, "gpu"), RuntimeError, NO_GPU),
    ],
)
def test_dense_errors_in_order(rng, call, error, message):
    x = np.ascontiguousarray(rng.standard_normal((20, 8)), dtype=np.float32)
    with pytest.raises(error) as raised:
        call(x)
    if error is TypeError:
        assert str(raised.value).startswith(message)
    else:
        assert str(raised.value) == message


def test_sizes_beyond_memory_raise_instead_of_aborting():
    # n_genes of 2^62: the per-gene statistics cannot be allocated.
    empty_rows = np.zeros(3, np.uint32), np.array([], np.uint32), np.array([], np.float32)
    with pytest.raises(MemoryError):
        tl.pca(*empty_rows, 2**62, 1, True, 0, "cpu")
    with pytest.raises(MemoryError):
        tl.gram_dense(np.zeros((0, 2**31), np.float32), "cpu")  # a 2^62-entry Gram matrix
    # genes x genes beyond 64 bits is a shape error, not a wrapped product.
    with pytest.raises(ValueError, match="^expected 8589934592 x 8589934592 values, got 0 values$"):
        tl.pca_from_scatter(np.zeros((2**33, 0)), 5, 1, 0, "cpu")
