"""regress_out and combat: least-squares corrections of a CSR expression matrix, returned dense."""

import os

import numpy as np
import pytest
import scipy.sparse as sp

import tessaloom._tessaloom as tl
from support import csr_args, random_csr


def dense_of(csr):
    indptr, indices, values, n_cols = csr
    return sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols)).toarray().astype(np.float64)


def lstsq_residuals(y, covariates):
    x = np.column_stack([np.ones(y.shape[0]), covariates.astype(np.float64)])
    coefficients = np.linalg.lstsq(x, y, rcond=None)[0]
    return y - x @ coefficients


def machine_budget_text():
    """The budget half of the memory message, from this machine's physical memory."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    budget = int(memory * 0.6 * 0.25)
    return f"a dense result within {budget * 4 / 2**30:.1f} GiB, 60% of this machine's memory", budget


# ---- regress_out ------------------------------------------------------------------------------


@pytest.mark.parametrize("n_cells, n_genes, density", [(300, 40, 0.2), (131072, 150, 0.01)])
def test_regress_out_matches_lstsq_residuals(rng, n_cells, n_genes, density):
    # The second shape spans three gene blocks (64 genes each for 2^17 cells).
    csr = random_csr(rng, n_cells, n_genes, density)
    covariates = np.column_stack([rng.normal(size=n_cells), rng.poisson(3.0, n_cells)]).astype(np.float32)
    result = tl.regress_out(*csr, covariates, "cpu")
    assert result.dtype == np.float32 and result.shape == (n_cells, n_genes)
    expected = lstsq_residuals(dense_of(csr), covariates)
    np.testing.assert_allclose(result, expected, rtol=1e-4, atol=1e-4 * np.abs(expected).max())


def test_regress_out_without_covariates_centres_each_gene(rng):
    indptr, indices, values, _ = random_csr(rng, 50, 6, 0.3)
    csr = (indptr, indices, values, 8)  # genes 6 and 7 hold no entries
    # Covariates in Fortran order: any strides are accepted.
    result = tl.regress_out(*csr, np.zeros((50, 0), np.float32, order="F"), "auto")
    y = dense_of(csr)
    np.testing.assert_allclose(result, y - y.mean(axis=0), rtol=1e-5, atol=1e-5)
    assert not result[:, 6:].any()


def test_regress_out_refuses_a_result_beyond_the_memory_budget():
    # Nothing of the size of n_cols may be allocated before this check.
    budget_text, budget = machine_budget_text()
    n_cols = 2**40
    indptr, indices, values = np.zeros(3, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32)
    with pytest.raises(ValueError) as error:
        tl.regress_out(indptr, indices, values, n_cols, np.zeros((2, 1), np.float32), "cpu")
    assert str(error.value) == (
        f"expected {budget_text}, got 2 cells x {n_cols} genes needs {2 * n_cols * 4 / 2**30:.1f} GiB"
    )


def regress_out_case(n_cells, covariates):
    indptr = np.arange(n_cells + 1, dtype=np.uint32)
    return (
        indptr,
        np.zeros(n_cells, np.uint32),
        np.arange(1, n_cells + 1, dtype=np.float32),
        3,
        np.asarray(covariates, np.float32),
        "cpu",
    )


@pytest.mark.parametrize(
    "args, error, message",
    [
        (
            regress_out_case(5, np.ones((5, 1))),
            ValueError,
            "covariates must be a design of full column rank, got column 1 is a linear combination of the columns "
            "before it",
        ),
        (
            regress_out_case(5, [[1, 1], [2, 2], [0, 0], [3, 3], [5, 5]]),
            ValueError,
            "covariates must be a design of full column rank, got column 2 is a linear combination of the columns "
            "before it",
        ),
        (regress_out_case(5, np.ones((4, 1))), ValueError, "expected 5 covariate rows, one per cell, got 4 rows"),
        (regress_out_case(1, np.ones((1, 0))), ValueError, "expected at least 2 cells, got 1 cells"),
        (regress_out_case(3, np.eye(3)), ValueError, "expected at least 4 cells for a 4-column design, got 3 cells"),
        (regress_out_case(3, np.ones(3)), ValueError, "covariates must be a 2-D numpy array of dtype('float32')"),
        # A non-finite covariate is named, rather than reported as a column dependence.
        (
            regress_out_case(5, [[1.0], [2.0], [np.nan], [3.0], [5.0]]),
            ValueError,
            "covariates must be finite, got NaN at row 2, column 0",
        ),
        # Covariates near the float range's lower end: the 32-bit solve overflows, or finite it overflows the fit.
        (
            regress_out_case(5, np.array([[1], [2], [0], [3], [5]]) * 1e-43),
            ValueError,
            "covariates must be of a scale whose least-squares fit is finite in 32-bit floats, got a non-finite solve for "
            "design column 1",
        ),
        (
            regress_out_case(5, np.array([[1], [2], [0], [3], [5]]) * 1e-39),
            ValueError,
            "covariates must be of a scale whose least-squares fit is finite in 32-bit floats, got a non-finite "
            "coefficient of design column 1 for gene 0",
        ),
        (
            regress_out_case(3, np.ones((3, 1)))[:5] + ("metal",),
            RuntimeError,
            "no Metal device is available on this machine",
        ),
        (
            regress_out_case(3, np.ones((3, 1)))[:5] + ("tpu",),
            ValueError,
            "device must be one of auto, gpu, cpu, got tpu",
        ),
    ],
)
def test_regress_out_errors(args, error, message):
    with pytest.raises(error) as raised:
        tl.regress_out(*args)
    assert str(raised.value) == message


# ---- combat -------------------------------------------------------------------------------------


def combat_reference(y, batch, n_batches, covariates=None):
    """ComBat in float64, written from the model: least-squares fit on batch indicators and
    covariates, standardisation by the pooled variance, moment priors, the fixed-point posterior
    iteration, and the transformation back."""
    n, genes = y.shape
    x = np.zeros((n, n_batches))
    x[np.arange(n), batch] = 1.0
    if covariates is not None:
        x = np.column_stack([x, covariates.astype(np.float64)])
    coefficients = np.linalg.lstsq(x, y, rcond=None)[0]
    variance = ((y - x @ coefficients) ** 2).mean(axis=0)
    counts = np.bincount(batch, minlength=n_batches)
    mean = (counts / n) @ coefficients[:n_batches] + x[:, n_batches:] @ coefficients[n_batches:]
    sd = np.sqrt(variance)
    z = np.where(sd > 0, (y - mean) / np.where(sd > 0, sd, 1.0), 0.0)
    out = np.empty_like(y)
    for b in range(n_batches):
        cells = batch == b
        zb, nb = z[cells], counts[b]
        gamma_hat = zb.mean(axis=0)
        delta_hat = zb.var(axis=0, ddof=1)
        gamma_bar, tau2 = gamma_hat.mean(), gamma_hat.var()
        m, s2 = delta_hat.mean(), delta_hat.var(ddof=1)
        a, b_prior = (m * m + 2 * s2) / s2, (m**3 + m * s2) / s2
        gamma, delta = gamma_hat, delta_hat
        for _ in range(1000):
            gamma_new = (gamma_bar * delta + nb * tau2 * gamma_hat) / (nb * tau2 + delta)
            delta_new = (b_prior + 0.5 * ((zb - gamma_new) ** 2).sum(axis=0)) / (nb / 2 + a - 1)
            change = max(
                np.max(np.abs(gamma_new - gamma) / np.abs(gamma)), np.max(np.abs(delta_new - delta) / np.abs(delta))
            )
            gamma, delta = gamma_new, delta_new
            if change <= 1e-4:
                break
        out[cells] = (
            sd * (zb - gamma) / np.sqrt(delta) + mean[cells]
            if mean.ndim == 2
            else sd * (zb - gamma) / np.sqrt(delta) + mean
        )
    return out


def batch_shifted(rng, n_cells=600, n_genes=30, n_batches=3):
    """Counts with a per-batch, per-gene shift and scale on top of a shared expression profile."""
    batch = rng.integers(0, n_batches, n_cells).astype(np.uint32)
    base = rng.gamma(2.0, 2.0, n_genes)
    shift = rng.normal(0, 1.5, (n_batches, n_genes))
    scale = rng.uniform(0.5, 2.0, (n_batches, n_genes))
    y = np.maximum(base + shift[batch] + scale[batch] * rng.normal(size=(n_cells, n_genes)), 0).astype(np.float32)
    y[rng.random(y.shape) < 0.3] = 0  # dropouts
    return csr_args(y), batch


@pytest.mark.parametrize("with_covariates", [False, True])
def test_combat_matches_a_float64_reference(rng, with_covariates):
    csr, batch = batch_shifted(rng)
    covariates = rng.normal(size=(batch.size, 2)).astype(np.float32) if with_covariates else None
    result = tl.combat(*csr, batch, 3, covariates, "cpu")
    expected = combat_reference(dense_of(csr), batch, 3, covariates)
    assert result.dtype == np.float32 and result.shape == expected.shape
    np.testing.assert_allclose(result, expected, rtol=1e-3, atol=1e-3 * np.abs(expected).max())


def test_combat_moves_the_batch_means_together(rng):
    csr, batch = batch_shifted(rng)
    y = dense_of(csr)
    result = tl.combat(*csr, batch, 3, None, "cpu")

    def spread(values):
        means = np.stack([values[batch == b].mean(axis=0) for b in range(3)])
        return np.abs(means - means.mean(axis=0)).mean()

    assert spread(result) < 0.1 * spread(y)


def test_combat_none_covariates_equal_zero_columns_and_constant_genes_stay(rng):
    csr, batch = batch_shifted(rng, n_genes=12)
    y = dense_of(csr)
    y[:, 4] = 2.5  # a constant gene
    y[:, 7] = 0.0  # a gene without entries
    matrix = sp.csr_matrix(y.astype(np.float32))
    csr = (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data, 12)
    without = tl.combat(*csr, batch, 3, None, "cpu")
    with_zero = tl.combat(*csr, batch, 3, np.zeros((batch.size, 0), np.float32), "cpu")
    np.testing.assert_array_equal(without, with_zero)
    np.testing.assert_allclose(without[:, 4], 2.5, rtol=1e-5)  # the fitted mean, up to rounding
    assert not without[:, 7].any()


@pytest.mark.parametrize("constant", [2.5, 1 / 3])
@pytest.mark.parametrize("with_covariates", [False, True])
def test_combat_a_constant_gene_leaves_the_other_genes_alone(rng, constant, with_covariates):
    # The 32-bit fit leaves rounding noise on a constant gene; standardised, it must not pass for a gene
    # that varies and pull the others' priors.
    csr, batch = batch_shifted(rng, n_cells=400, n_genes=60)
    covariates = rng.normal(size=(400, 2)).astype(np.float32) if with_covariates else None
    y = dense_of(csr)
    without = tl.combat(*csr, batch, 3, covariates, "cpu")
    together = tl.combat(
        *csr_args(np.column_stack([y, np.full(400, constant)]).astype(np.float32)), batch, 3, covariates, "cpu"
    )
    np.testing.assert_allclose(together[:, :60], without, rtol=0, atol=1e-4 * np.abs(y).max())
    np.testing.assert_allclose(together[:, 60], np.float32(constant), rtol=1e-5)


def test_combat_genes_of_equal_variance_leave_no_scale_prior(rng):
    # Gene 1 is twice gene 0: their standardised values, and so their variances in each batch, are equal.
    counts = rng.poisson(3.0, 60).astype(np.float32)
    with pytest.raises(ValueError) as raised:
        tl.combat(
            *csr_args(np.column_stack([counts, 2 * counts])), (np.arange(60) % 2).astype(np.uint32), 2, None, "cpu"
        )
    assert str(raised.value) == (
        "genes must be of differing variances within every batch, since the scale prior is "
        "fitted across them, got the same variance in every gene of batch 0"
    )


def test_combat_without_genes_returns_an_empty_matrix():
    indptr = np.zeros(5, np.uint32)
    result = tl.combat(
        indptr, np.zeros(0, np.uint32), np.zeros(0, np.float32), 0, np.array([0, 0, 1, 1], np.uint32), 2, None, "cpu"
    )
    assert result.shape == (4, 0) and result.dtype == np.float32


def combat_case(batch, n_batches, covariates=None, n_cols=3, n_cells=None):
    n_cells = len(batch) if n_cells is None else n_cells
    indptr = np.arange(n_cells + 1, dtype=np.uint32)
    indices = (np.arange(n_cells) % max(n_cols, 1)).astype(np.uint32)
    values = np.arange(1, n_cells + 1, dtype=np.float32)
    if covariates is not None:
        covariates = np.asarray(covariates, np.float32)
    return (indptr, indices, values, n_cols, np.asarray(batch, np.uint32), n_batches, covariates, "cpu")


@pytest.mark.parametrize(
    "args, message",
    [
        # The label count is checked before n_batches is looked at.
        (combat_case([0, 0, 1], 0, n_cells=4), "expected 4 batch labels, one per cell, got 3 labels"),
        (combat_case([0, 0, 1, 1], 0), "n_batches must be at least 1, got 0"),
        (combat_case([0, 0, 2, 1, 1], 2), "batch must be a label below n_batches, got 2 with n_batches = 2"),
        (combat_case([0, 0, 1, 2, 2], 3), "batch must be at least 2 cells in every batch, got batch 1 has 1"),
        (combat_case([0, 0, 1, 1], 2**60), "batch must be at least 2 cells in every batch, got batch 2 has 0"),
        (combat_case([0, 0, 1, 1], 2, np.ones((3, 1))), "expected 4 covariate rows, one per cell, got 3 rows"),
        (
            combat_case([0, 0, 1, 1], 2, n_cols=1),
            "n_cols must be at least 2 genes, since the priors are estimated across genes, got 1",
        ),
        (
            combat_case([0, 0, 1, 1, 1], 2, [[1], [1], [0], [0], [0]]),
            "covariates must be a design of full column rank, got column 2 is a linear combination of the columns "
            "before it",
        ),
        (
            combat_case([0, 0, 1, 1, 1], 2, np.full((5, 1), 3.0)),
            "covariates must be a design of full column rank, got column 2 is a linear combination of the columns "
            "before it",
        ),
        (
            combat_case([0, 0, 0, 1, 1, 1], 2, np.ones((6, 5))),
            "expected at least 7 cells for a 7-column design, got 6 cells",
        ),
        (
            combat_case([0, 0, 1, 1, 1], 2, [[1], [-np.inf], [0], [2], [0]]),
            "covariates must be finite, got -inf at row 1, column 0",
        ),
        (
            combat_case([0, 0, 1, 1, 1], 2, np.array([[1], [4], [0], [2], [7]]) * 1e-43),
            "covariates must be of a scale whose least-squares fit is finite in 32-bit floats, got a non-finite solve for "
            "design column 2",
        ),
        # Genes 0 and 2 are constant within each batch, so only gene 1 varies.
        (
            csr_args(np.array([[1, 3, 5], [1, 0, 5], [1, 4, 5], [2, 1, 5], [2, 7, 5], [2, 2, 5]], np.float32))
            + (np.array([0, 0, 0, 1, 1, 1], np.uint32), 2, None, "cpu"),
            "genes must be at least 2 with a non-zero pooled variance, since the priors are estimated across genes, "
            "got 1",
        ),
        (combat_case([0, 0, 1, 1], 2, np.ones(4)), "covariates must be a 2-D numpy array of dtype('float32')"),
        (
            combat_case([0, 0, 1, 1], 2)[:4] + (np.array([0, 0, 1, 1], np.int64), 2, None, "cpu"),
            "batch must be a 1-D numpy array of dtype('uint32')",
        ),
    ],
)
def test_combat_errors_in_order(args, message):
    with pytest.raises(ValueError) as raised:
        tl.combat(*args)
    assert str(raised.value) == message


def test_combat_refuses_a_result_beyond_the_memory_budget():
    budget_text, _ = machine_budget_text()
    args = combat_case([0, 0, 1, 1], 2, n_cols=2**40)
    with pytest.raises(ValueError) as raised:
        tl.combat(*args)
    assert str(raised.value) == f"expected {budget_text}, got 4 cells x {2**40} genes needs 16384.0 GiB"


@pytest.mark.parametrize("function", ["regress_out", "combat"])
def test_keywords_match_positions(rng, function):
    csr, batch = batch_shifted(rng, n_cells=60, n_genes=8)
    covariates = rng.normal(size=(60, 1)).astype(np.float32)
    if function == "regress_out":
        positional = tl.regress_out(*csr, covariates, "cpu")
        keywords = tl.regress_out(
            device="cpu", covariates=covariates, n_cols=csr[3], values=csr[2], indices=csr[1], indptr=csr[0]
        )
    else:
        positional = tl.combat(*csr, batch, 3, covariates, "cpu")
        keywords = tl.combat(
            csr[0], csr[1], csr[2], csr[3], batch=batch, n_batches=3, covariates=covariates, device="cpu"
        )
    np.testing.assert_array_equal(positional, keywords)


def corrections_of_a_large_matrix():
    """Both corrections on a matrix of several gene blocks and many cells per batch."""
    rng = np.random.default_rng(11)
    matrix = sp.random(70000, 300, density=0.05, format="csr", random_state=rng, dtype=np.float32)
    csr = (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data * 9, 300)
    batch = rng.integers(0, 4, 70000).astype(np.uint32)
    covariates = rng.normal(size=(70000, 2)).astype(np.float32)
    return dict(
        regressed=tl.regress_out(*csr, covariates, "cpu"), corrected=tl.combat(*csr, batch, 4, covariates, "cpu")
    )


def test_one_thread_and_many_threads_agree(one_core_and_all_cores):
    one, many = one_core_and_all_cores(corrections_of_a_large_matrix)
    for key in ("regressed", "corrected"):
        np.testing.assert_array_equal(one[key], many[key], err_msg=key)
