"""Welch t-tests and logistic-regression markers against scipy.stats and scikit-learn."""

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.stats as st

import tessaloom._tessaloom as tl
from support import csr_args

KEYS = ["scores", "p_values", "adjusted_p_values", "log2_fold_changes"]
T_TESTS = [tl.rank_genes_groups_t_test, tl.rank_genes_groups_t_test_overestim_var]


def bh(p):
    order = np.argsort(p, kind="stable")
    m = len(p)
    adjusted = np.minimum.accumulate(((m / np.arange(1, m + 1)) * p[order])[::-1])[::-1]
    out = np.empty(m)
    out[order] = np.clip(adjusted, 0, 1)
    return out


@pytest.fixture
def counts(rng):
    dense = rng.poisson(rng.gamma(0.6, 1.5, size=25), size=(120, 25)).astype(np.float32)
    labels = rng.integers(0, 4, 120).astype(np.uint32)
    return dense, labels


@pytest.mark.parametrize("reference", [None, 2])
def test_t_test_against_scipy(counts, reference):
    dense, labels = counts
    wide = dense.astype(np.float64)
    result = tl.rank_genes_groups_t_test(*csr_args(dense), labels, 4, reference, "cpu")
    assert list(result) == KEYS
    for g in range(4):
        if g == reference:
            for key, value in zip(KEYS, [0, 1, 1, 0]):
                np.testing.assert_array_equal(result[key][g], value)
            continue
        other = labels != g if reference is None else labels == reference
        expected = st.ttest_ind(wide[labels == g], wide[other], equal_var=False)
        t = np.nan_to_num(expected.statistic, nan=0.0)
        p = np.nan_to_num(expected.pvalue, nan=1.0)
        np.testing.assert_allclose(result["scores"][g], t.astype(np.float32), rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(result["p_values"][g], p, rtol=1e-6, atol=1e-300)
        np.testing.assert_allclose(result["adjusted_p_values"][g], bh(result["p_values"][g]), rtol=1e-15)
        mean_g, mean_o = wide[labels == g].mean(axis=0), wide[other].mean(axis=0)
        fold = np.log2((np.expm1(mean_g) + 1e-9) / (np.expm1(mean_o) + 1e-9))
        np.testing.assert_allclose(result["log2_fold_changes"][g], fold.astype(np.float32), rtol=1e-6)


def test_overestimated_variance_against_summary_statistics(counts):
    dense, labels = counts
    wide = dense.astype(np.float64)
    result = tl.rank_genes_groups_t_test_overestim_var(*csr_args(dense), labels, 4, None, "cpu")
    for g in range(4):
        group, rest = wide[labels == g], wide[labels != g]
        n_g = len(group)
        # The rest's variance divided by the group's size: give the rest n_g observations.
        expected = st.ttest_ind_from_stats(
            group.mean(axis=0),
            group.std(axis=0, ddof=1),
            n_g,
            rest.mean(axis=0),
            rest.std(axis=0, ddof=1),
            n_g,
            equal_var=False,
        )
        np.testing.assert_allclose(
            result["scores"][g], np.nan_to_num(expected.statistic).astype(np.float32), rtol=1e-6, atol=1e-7
        )
        np.testing.assert_allclose(result["p_values"][g], np.nan_to_num(expected.pvalue, nan=1.0), rtol=1e-6)


def test_overestimated_variance_equals_the_plain_test_for_equal_sizes(rng):
    dense = rng.poisson(1.0, size=(40, 9)).astype(np.float32)
    labels = np.repeat([0, 1], 20).astype(np.uint32)
    plain = tl.rank_genes_groups_t_test(*csr_args(dense), labels, 2, None, "cpu")
    over = tl.rank_genes_groups_t_test_overestim_var(*csr_args(dense), labels, 2, None, "cpu")
    for key in KEYS:
        np.testing.assert_array_equal(plain[key], over[key])


def test_t_test_edge_cases():
    # Gene 0 absent everywhere; gene 1 constant 2 in group 0 and 5 in the rest; group 2 has one cell;
    # group 3 has none.
    dense = np.array([[0, 2, 1], [0, 2, 3], [0, 5, 4], [0, 5, 0], [0, 5, 7]], np.float32)
    labels = np.array([0, 0, 1, 1, 2], np.uint32)
    result = tl.rank_genes_groups_t_test(*csr_args(dense), labels, 4, None, "cpu")
    assert result["scores"][0, 0] == 0 and result["p_values"][0, 0] == 1 and result["log2_fold_changes"][0, 0] == 0
    assert result["scores"][0, 1] == -np.inf and result["p_values"][0, 1] == 0
    # A single cell: its variance is 0 and nu (0^2 / 0 in the denominator) is 1, a Student-t with one
    # degree of freedom.
    rest = dense[:4, 2].astype(np.float64)
    t = (7 - rest.mean()) / np.sqrt(rest.var(ddof=1) / 4)
    np.testing.assert_allclose(result["scores"][2, 2], t, rtol=1e-6)
    np.testing.assert_allclose(result["p_values"][2, 2], 2 * st.t.sf(abs(t), 1), rtol=1e-6)
    assert np.all(result["scores"][3] == 0) and np.all(result["p_values"][3] == 1)
    assert np.all(result["adjusted_p_values"][3] == 1) and np.all(np.isnan(result["log2_fold_changes"][3]))
    empty = tl.rank_genes_groups_t_test(
        np.zeros(1, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 3, np.zeros(0, np.uint32), 2, 1, "cpu"
    )
    assert np.all(empty["scores"] == 0) and np.all(empty["p_values"] == 1)
    assert np.all(np.isnan(empty["log2_fold_changes"][0])) and np.all(empty["log2_fold_changes"][1] == 0)
    assert tl.rank_genes_groups_t_test(*csr_args(np.zeros((3, 0))), labels[:3], 2, None, "cpu")["scores"].shape == (
        2,
        0,
    )


@pytest.mark.parametrize("call", T_TESTS)
@pytest.mark.parametrize(
    "labels, n_groups, reference, message",
    [
        (np.array([0, 1], np.uint32), 0, 5, "expected 3 group labels, got 2 group labels"),
        (np.array([0, 1, 1], np.uint32), 0, None, "n_groups must be at least 1, got 0"),
        (np.array([0, 2, 1], np.uint32), 2, 7, "group_labels must be below n_groups, got 2"),
        (np.array([0, 1, 1], np.uint32), 2, 2, "reference must be below n_groups, got 2"),
    ],
)
def test_t_test_validation_in_order(call, labels, n_groups, reference, message):
    with pytest.raises(ValueError) as info:
        call(*csr_args(np.eye(3)), labels, n_groups, reference, "cpu")
    assert str(info.value) == message


@pytest.mark.parametrize("call", T_TESTS + [tl.rank_genes_groups_logreg])
def test_device_is_resolved_after_the_arrays(call):
    labels = np.array([0, 1, 1], np.uint32)
    extra = (100,) if call is tl.rank_genes_groups_logreg else (None,)
    with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
        call(*csr_args(np.eye(3)), labels, 2, *extra, "gpu")
    with pytest.raises(ValueError, match="^labels must be a 1-D numpy array of dtype\\('uint32'\\)$"):
        call(*csr_args(np.eye(3)), labels.astype(np.int32), 2, *extra, "gpu")


def sklearn_coefficients(dense, labels):
    from sklearn.linear_model import LogisticRegression

    model = LogisticRegression(C=1.0, tol=1e-10, max_iter=5000).fit(sp.csr_matrix(dense), labels)
    return model.coef_


@pytest.mark.parametrize("n_groups", [2, 4])
def test_logreg_against_scikit_learn(rng, n_groups):
    profiles = rng.gamma(0.5, 2.0, size=(n_groups, 30))
    labels = rng.integers(0, n_groups, 400).astype(np.uint32)
    dense = np.log1p(rng.poisson(profiles[labels])).astype(np.float32)
    result = tl.rank_genes_groups_logreg(*csr_args(dense), labels, n_groups, 500, "cpu")
    expected = sklearn_coefficients(dense, labels)
    scores = result["scores"]
    assert scores.shape == (n_groups, 30) and scores.dtype == np.float32
    if n_groups == 2:
        np.testing.assert_array_equal(scores[0], scores[1])
        scores = scores[:1]
    np.testing.assert_allclose(scores, expected, atol=2e-3 * np.abs(expected).max())
    for g in range(len(scores)):
        assert set(np.argsort(-scores[g])[:5]) == set(np.argsort(-expected[g])[:5])
    for key in KEYS[1:]:
        assert np.all(np.isnan(result[key]))


def test_logreg_edge_cases(rng):
    labels = np.array([0, 1, 2, 0, 1, 2], np.uint32)
    zeros = tl.rank_genes_groups_logreg(*csr_args(np.zeros((6, 4))), labels, 3, 50, "cpu")
    np.testing.assert_array_equal(zeros["scores"], 0)
    # A row that stores a gene twice is read with its later value.
    dense = rng.poisson(2.0, size=(6, 4)).astype(np.float32)
    indptr, indices, values, n_cols = csr_args(dense)
    indices = np.insert(indices, 0, indices[0])
    values = np.insert(values, 0, np.float32(1000))
    indptr = indptr.copy()
    indptr[1:] += 1
    repeated = tl.rank_genes_groups_logreg(indptr, indices, values, n_cols, labels, 3, 50, "cpu")
    plain = tl.rank_genes_groups_logreg(*csr_args(dense), labels, 3, 50, "cpu")
    np.testing.assert_array_equal(repeated["scores"], plain["scores"])
    one = tl.rank_genes_groups_logreg(*csr_args(dense), labels, 3, 1, "cpu")
    assert not np.array_equal(one["scores"], plain["scores"])
    # Values so large that trial steps overflow the objective: such steps fail, no score is NaN.
    huge = tl.rank_genes_groups_logreg(*csr_args(dense * np.float32(1e30)), labels, 3, 50, "cpu")
    assert np.all(np.isfinite(huge["scores"]))


@pytest.mark.parametrize(
    "labels, n_groups, iterations, values, message",
    [
        (np.array([0, 1], np.uint32), 0, 0, None, "expected 3 group labels, got 2 group labels"),
        (np.array([0, 0, 0], np.uint32), 0, 0, None, "n_groups must be at least 1, got 0"),
        (np.array([0, 0, 0], np.uint32), 1, 0, None, "n_groups must be at least 2 for logreg, got 1"),
        (np.array([0, 1, 1], np.uint32), 3, 0, None, "max_iterations must be at least 1, got 0"),
        (np.array([0, 2, 2], np.uint32), 3, 10, None, "group_labels must be no empty group, got 1"),
        (np.array([0, 1, 1], np.uint32), 2, 10, [1, np.inf, 2], "matrix must be finite values, got inf"),
        (np.array([0, 1, 1], np.uint32), 2, 10, [np.nan, 1, 2], "matrix must be finite values, got NaN"),
    ],
)
def test_logreg_errors_in_order(labels, n_groups, iterations, values, message):
    indptr, indices, data, n_cols = csr_args(np.eye(3))
    if values is not None:
        data = np.array(values, np.float32)
    with pytest.raises(ValueError) as info:
        tl.rank_genes_groups_logreg(indptr, indices, data, n_cols, labels, n_groups, iterations, "cpu")
    assert str(info.value) == message


def test_marker_functions_release_the_lock(rng):
    from support import ticks_of_another_thread

    matrix = sp.random(40_000, 400, density=0.1, format="csr", random_state=rng, dtype=np.float32)
    args = (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data, 400)
    labels = rng.integers(0, 8, 40_000).astype(np.uint32)
    dense = matrix.toarray()
    stream = tl.WilcoxonStream(list(range(400)), 400, 8)
    stream.push(*args, labels)
    calls = {
        "wilcoxon": lambda: tl.rank_genes_groups_wilcoxon(*args, labels, 8, 1, True, "cpu"),
        "wilcoxon_dense": lambda: tl.rank_genes_groups_wilcoxon_dense(dense, labels, 8, 1, True),
        "stream finish": lambda: stream.finish(1, True),
        "t_test": lambda: tl.rank_genes_groups_t_test(*args, labels, 8, None, "cpu"),
        "logreg": lambda: tl.rank_genes_groups_logreg(*args, labels, 8, 20, "cpu"),
        "score_genes": lambda: tl.score_genes(*args, np.arange(0, 400, 3, dtype=np.uint32), 50, 10, 0, "cpu"),
    }
    for name, call in calls.items():
        _, during, duration = ticks_of_another_thread(call)
        assert during >= 1 or duration < 0.005, f"{name}: the other thread ran {during} times during {duration:.3f}s"
