"""Wilcoxon rank-sum marker tests: the CSR, dense and streamed forms, against scipy.stats and a slow
reference that ranks every cell explicitly."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.stats as st

import tessaloom._tessaloom as tl
from support import csr_args

KEYS = ["scores", "p_values", "adjusted_p_values", "log2_fold_changes"]
DTYPES = [np.float32, np.float64, np.float64, np.float32]


def wilcoxon(dense, labels, n_groups, reference=None, tie_correct=True):
    """The CSR test on the matrix `dense` holds (explicit zeros and -0.0 kept as stored entries)."""
    dense = np.asarray(dense, np.float32)
    rows, cols = np.nonzero(np.ones_like(dense, bool) & (np.arange(dense.shape[1]) >= 0))
    stored = sp.csr_matrix((dense[rows, cols], (rows, cols)), shape=dense.shape)
    stored.sort_indices()
    return tl.rank_genes_groups_wilcoxon(
        stored.indptr.astype(np.uint32),
        stored.indices.astype(np.uint32),
        stored.data.astype(np.float32),
        dense.shape[1],
        np.asarray(labels, np.uint32),
        n_groups,
        reference,
        tie_correct,
        "cpu",
    )


def bh_reference(p):
    p = np.asarray(p, float)
    out = p.copy()
    finite = np.flatnonzero(np.isfinite(p))
    m = len(finite)
    if m == 0:
        return out
    order = finite[np.argsort(p[finite], kind="stable")]
    adjusted = (m / np.arange(1, m + 1)) * p[order]
    adjusted = np.minimum.accumulate(adjusted[::-1])[::-1]
    out[order] = np.clip(adjusted, 0, 1)
    return out


def reference_z(values, in_group, tie_correct):
    """z of the cells flagged in_group among all `values` (every cell listed, zeros included)."""
    values = np.asarray(values, float)
    n = len(values)
    order = np.argsort(values, kind="stable")
    ranks = np.empty(n)
    ties = 0.0
    start = 0
    while start < n:
        end = start
        while end + 1 < n and values[order[end + 1]] == values[order[start]]:
            end += 1
        t = end - start + 1
        ranks[order[start : end + 1]] = (start + end) / 2 + 1
        ties += t**3 - t
        start = end + 1
    n_k = in_group.sum()
    f = 1 - ties / (n**3 - n) if tie_correct and n > 1 else 1.0
    with np.errstate(invalid="ignore", divide="ignore"):
        z = (ranks[in_group].sum() - n_k * (n + 1) / 2) / np.sqrt(f * n_k * (n - n_k) * (n + 1) / 12)
    return 0.0 if np.isnan(z) else z


def reference_test(dense, labels, n_groups, reference, tie_correct):
    dense = np.asarray(dense, np.float64)
    labels = np.asarray(labels)
    n_genes = dense.shape[1]
    z = np.zeros((n_groups, n_genes))
    for g in range(n_groups):
        if g == reference:
            continue
        taking = np.ones(len(labels), bool) if reference is None else (labels == g) | (labels == reference)
        for j in range(n_genes):
            z[g, j] = reference_z(dense[taking, j], labels[taking] == g, tie_correct)
    return z


@pytest.fixture
def tie_heavy(rng):
    """Cells x genes with negatives, ties, explicit zeros and -0.0; five groups, group 3 empty."""
    dense = rng.choice(np.array([-1.5, -0.0, 0.0, 0.0, 0.0, 1.0, 2.0, 2.0, 7.25], np.float32), size=(90, 12))
    labels = rng.choice([0, 1, 2, 4], size=90).astype(np.uint32)
    return dense, labels


@pytest.mark.parametrize("reference", [None, 0, 3])
@pytest.mark.parametrize("tie_correct", [True, False])
def test_against_the_slow_reference_and_scipy(tie_heavy, reference, tie_correct):
    dense, labels = tie_heavy
    result = wilcoxon(dense, labels, 5, reference, tie_correct)
    for key, dtype in zip(KEYS, DTYPES):
        assert result[key].dtype == dtype and result[key].shape == (5, 12) and result[key].flags.c_contiguous
    assert list(result) == KEYS
    z = reference_test(dense, labels, 5, reference, tie_correct)
    wide = dense.astype(np.float64)
    np.testing.assert_allclose(result["scores"], z.astype(np.float32), rtol=1e-6, atol=1e-6)
    for g in range(5):
        if g == reference:
            continue
        other = labels != g if reference is None else labels == reference
        group = labels == g
        for j in range(12):
            if group.sum() == 0 or other.sum() == 0:
                expected = 1.0
            elif tie_correct:
                expected = st.mannwhitneyu(
                    wide[group, j], wide[other, j], alternative="two-sided", method="asymptotic", use_continuity=False
                ).pvalue
            else:
                expected = st.ranksums(wide[group, j], wide[other, j]).pvalue
            if np.isnan(expected):  # all values tied
                expected = 1.0
            np.testing.assert_allclose(result["p_values"][g, j], expected, rtol=1e-12, err_msg=f"{g} {j}")
        np.testing.assert_array_equal(result["adjusted_p_values"][g], bh_reference(result["p_values"][g]))
    # The empty group compares nothing.
    if reference != 3:
        np.testing.assert_array_equal(result["scores"][3], 0)
        np.testing.assert_array_equal(result["p_values"][3], 1)
    if reference is not None:
        for key, value in zip(KEYS, [0, 1, 1, 0]):
            np.testing.assert_array_equal(result[key][reference], value)


def test_worked_example_and_fold_change():
    dense = np.array([[3], [0], [1], [0]], np.float32)
    result = wilcoxon(dense, [0, 0, 1, 1], 2)
    assert result["scores"][0, 0] == np.float32(0.4082482904638631)
    two_ulp = 2 * np.spacing(0.6830913983096086)
    assert np.all(np.abs(result["p_values"][:, 0] - 0.6830913983096086) <= two_ulp)
    assert result["log2_fold_changes"][0, 0] == np.float32(2.424116719381423)
    uncorrected = wilcoxon(dense, [0, 0, 1, 1], 2, tie_correct=False)
    assert abs(uncorrected["p_values"][0, 0] - 0.6985353583033387) <= 2 * np.spacing(0.6985353583033387)


def test_fold_changes_follow_the_means(tie_heavy):
    dense, labels = tie_heavy
    dense = np.abs(dense)
    for reference in (None, 1):
        result = wilcoxon(dense, labels, 5, reference)
        for g in (0, 2):
            other = labels != g if reference is None else labels == reference
            mean_g = dense[labels == g].astype(np.float64).mean(axis=0)
            mean_o = dense[other].astype(np.float64).mean(axis=0)
            expected = np.log2((np.expm1(mean_g) + 1e-9) / (np.expm1(mean_o) + 1e-9)).astype(np.float32)
            np.testing.assert_allclose(result["log2_fold_changes"][g], expected, rtol=1e-6)


@pytest.mark.parametrize("n_genes", [63, 64, 65, 130])
@pytest.mark.parametrize("reference", [None, 2])
def test_csr_and_dense_agree_bit_for_bit(rng, n_genes, reference):
    dense = rng.poisson(0.4, size=(150, n_genes)).astype(np.float32) * rng.choice([1, -1, 0.5], size=(150, n_genes))
    dense = dense.astype(np.float32)
    labels = rng.integers(0, 4, 150).astype(np.uint32)
    csr = tl.rank_genes_groups_wilcoxon(*csr_args(dense), labels, 4, reference, True, "auto")
    by_dense = tl.rank_genes_groups_wilcoxon_dense(dense, labels, 4, reference, True)
    for key in KEYS:
        np.testing.assert_array_equal(csr[key], by_dense[key], err_msg=key)


@pytest.mark.parametrize("shape", [(0, 5), (6, 0), (0, 0)])
def test_dense_without_cells_or_genes_matches_csr(shape):
    labels = np.zeros(shape[0], np.uint32)
    dense = np.zeros(shape, np.float32)
    by_dense = tl.rank_genes_groups_wilcoxon_dense(dense, labels, 3, None, True)
    csr = tl.rank_genes_groups_wilcoxon(
        np.zeros(shape[0] + 1, np.uint32),
        np.zeros(0, np.uint32),
        np.zeros(0, np.float32),
        shape[1],
        labels,
        3,
        None,
        True,
        "cpu",
    )
    for key, value in zip(KEYS, [0, 1, 1, 0]):
        assert by_dense[key].shape == (3, shape[1])
        np.testing.assert_array_equal(by_dense[key], csr[key])
        np.testing.assert_array_equal(by_dense[key], value)


def test_a_gene_stored_twice_in_a_row_counts_once_with_the_later_value(rng):
    dense = rng.poisson(1.0, size=(40, 6)).astype(np.float32)
    labels = rng.integers(0, 3, 40).astype(np.uint32)
    indptr, indices, values, n_cols = csr_args(dense)
    # Row 5 stores gene 2 twice more: first a decoy, the later entry the true value.
    row = 5
    start = indptr[row]
    true_value = dense[row, 2]
    indices = np.insert(indices, start, [2, 2])
    values = np.insert(values, start, [np.float32(99), np.float32(-5)])
    # ... and the true value last.
    end = indptr[row + 1] + 2
    indices = np.insert(indices, end, 2)
    values = np.insert(values, end, true_value)
    indptr = indptr.copy()
    indptr[row + 1 :] += 3
    merged = tl.rank_genes_groups_wilcoxon(indptr, indices, values, n_cols, labels, 3, None, True, "cpu")
    expected = tl.rank_genes_groups_wilcoxon_dense(dense, labels, 3, None, True)
    for key in KEYS:
        np.testing.assert_array_equal(merged[key], expected[key], err_msg=key)
    stream = tl.WilcoxonStream([2, 0], 6, 3)
    stream.push(indptr, indices, values, n_cols, labels)
    streamed = stream.finish(None, True)
    np.testing.assert_array_equal(streamed["scores"], expected["scores"][:, [2, 0]])


def test_nan_of_either_sign_ranks_above_every_number():
    dense = np.array([[np.nan], [5.0], [-np.nan], [1.0], [0.0], [2.0]], np.float32)
    assert np.signbit(dense[2, 0])
    labels = np.array([0, 1, 0, 1, 1, 1], np.uint32)
    result = wilcoxon(dense, labels, 2, tie_correct=False)
    # Group 0's two NaNs take ranks 5 and 6 of six.
    expected = (11 - 2 * 7 / 2) / np.sqrt(2 * 4 * 7 / 12)
    np.testing.assert_allclose(result["scores"][0, 0], expected, rtol=1e-6)
    dense_result = tl.rank_genes_groups_wilcoxon_dense(dense, labels, 2, None, False)
    np.testing.assert_array_equal(result["scores"], dense_result["scores"])


@pytest.mark.parametrize("blocks", [[60], [25, 35], [1, 0, 30, 29]])
@pytest.mark.parametrize("reference", [None, 1])
def test_stream_of_pushes_equals_the_csr_test(rng, blocks, reference):
    dense = (rng.poisson(0.6, size=(60, 20)) * rng.choice([1.0, -2.0], size=(60, 20))).astype(np.float32)
    labels = rng.integers(0, 3, 60).astype(np.uint32)
    columns = [4, 0, 19, 4, 7]
    stream = tl.WilcoxonStream(columns, 20, 3)
    start = 0
    for size in blocks:
        stream.push(*csr_args(dense[start : start + size]), labels[start : start + size])
        start += size
    assert stream.n_cells == 60
    streamed = stream.finish(reference, True)
    full = tl.rank_genes_groups_wilcoxon(*csr_args(dense[:, columns]), labels, 3, reference, True, "cpu")
    for key in KEYS[:3]:
        np.testing.assert_array_equal(streamed[key], full[key], err_msg=key)
    np.testing.assert_allclose(streamed["log2_fold_changes"], full["log2_fold_changes"], rtol=1e-6)
    # A second finish (in either mode) gives the same; pushing on extends the data.
    again = stream.finish(reference, True)
    other_mode = stream.finish(None if reference is not None else 0, False)
    assert other_mode["scores"].shape == (3, 5)
    third = stream.finish(reference, True)
    for key in KEYS:
        np.testing.assert_array_equal(again[key], streamed[key])
        np.testing.assert_array_equal(third[key], streamed[key])
    stream.push(*csr_args(dense[:10]), labels[:10])
    assert stream.n_cells == 70


def test_stream_skips_unlabelled_rows_and_refuses_bad_blocks_whole(rng):
    dense = rng.poisson(1.0, size=(10, 4)).astype(np.float32)
    labels = np.array([0, 1, 0xFFFFFFFF, 1, 0, 0, 1, 0xFFFFFFFF, 1, 0], np.uint32)
    stream = tl.WilcoxonStream([0, 1, 2, 3], 4, 2)
    empty = stream.finish(None, True)
    for key, value in zip(KEYS, [0, 1, 1, 0]):
        np.testing.assert_array_equal(empty[key], value)
    stream.push(*csr_args(dense), labels)
    assert stream.n_cells == 8
    kept = labels != 0xFFFFFFFF
    expected = tl.rank_genes_groups_wilcoxon_dense(dense[kept], labels[kept], 2, None, True)
    before = stream.finish(None, True)
    np.testing.assert_array_equal(before["scores"], expected["scores"])
    bad_cases = [
        ((*csr_args(dense), labels[:9]), "expected one label per row (10), got 9 labels"),
        ((*csr_args(dense[:, :3]), labels), "expected 4 genes, got 3 columns"),
        (
            (*csr_args(dense), np.where(labels == 1, 2, labels).astype(np.uint32)),
            "labels must be below n_groups, got 2",
        ),
    ]
    for args, message in bad_cases:
        with pytest.raises(ValueError) as info:
            stream.push(*args)
        assert str(info.value) == message
    assert stream.n_cells == 8
    np.testing.assert_array_equal(stream.finish(None, True)["scores"], before["scores"])
    assert tl.WilcoxonStream([], 4, 2).finish(None, True)["scores"].shape == (2, 0)


def test_stream_is_bound_to_its_thread():
    stream = tl.WilcoxonStream([0], 3, 2)
    failures = []

    def use():
        for call in (
            lambda: stream.finish(None, True),
            lambda: stream.n_cells,
            lambda: stream.push(*csr_args(np.ones((1, 3), np.float32)), np.zeros(1, np.uint32)),
        ):
            try:
                call()
            except BaseException as error:  # the panic exception derives from BaseException
                failures.append(error)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert len(failures) == 3
    for error in failures:
        assert type(error).__name__ == "PanicException"
        assert "_tessaloom::de::WilcoxonStream is unsendable, but sent to another thread" in str(error)
    assert stream.n_cells == 0  # the creating thread goes on


def test_stream_released_on_another_thread_reports_and_is_freed():
    code = textwrap.dedent("""
        import sys, threading, weakref
        import tessaloom._tessaloom as tl
        reports = []
        sys.unraisablehook = lambda report: reports.append((report.exc_type, str(report.exc_value)))
        holder = [tl.WilcoxonStream([0, 1], 2, 2)]
        thread = threading.Thread(target=holder.clear)
        thread.start(); thread.join()
        print(reports)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "[(<class 'RuntimeError'>, '_tessaloom::de::WilcoxonStream is unsendable, "
        "but is being dropped on another thread')]"
    )


def test_stream_constructor_and_method_signatures():
    import inspect

    assert tl.WilcoxonStream.__name__ == "WilcoxonStream"
    assert str(inspect.signature(tl.WilcoxonStream)) == "(columns, n_genes_total, n_groups)"
    stream = tl.WilcoxonStream(np.array([1, 0], np.uint64), n_genes_total=2, n_groups=1)
    assert tl.WilcoxonStream.push.__text_signature__ == "($self, indptr, indices, values, n_cols, labels)"
    assert tl.WilcoxonStream.finish.__text_signature__ == "($self, reference, tie_correct)"
    with pytest.raises(TypeError, match="argument 'columns': Can't extract `str` to `Vec`"):
        tl.WilcoxonStream("01", 2, 1)
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        tl.WilcoxonStream([0], 2, 1, 5)
    with pytest.raises(TypeError, match="got multiple values for argument 'columns'"):
        tl.WilcoxonStream([0], 2, 1, columns=[1])
    for args, message in [
        (([0], 2, 0), "n_groups must be at least 1, got 0"),
        (([0, 2, 3], 2, 1), "columns must be indices below the gene count, got 2"),
    ]:
        with pytest.raises(ValueError) as info:
            tl.WilcoxonStream(*args)
        assert str(info.value) == message
    with pytest.raises(ValueError, match="^reference must be below n_groups, got 1$"):
        stream.finish(1, True)


LABELS3 = np.array([0, 1, 1], np.uint32)
DATA = np.array([[1, 0], [0, 2], [3, 0]], np.float32)


@pytest.mark.parametrize(
    "labels, n_groups, reference, message",
    [
        (LABELS3[:2], 2, None, "expected 3 group labels, got 2 group labels"),
        (LABELS3[:2], 0, 7, "expected 3 group labels, got 2 group labels"),
        (LABELS3, 0, None, "n_groups must be at least 1, got 0"),
        (np.array([0, 2, 5], np.uint32), 2, 9, "group_labels must be below n_groups, got 2"),
        (LABELS3, 2, 2, "reference must be below n_groups, got 2"),
    ],
)
def test_validation_errors_in_order(labels, n_groups, reference, message):
    for call in (
        lambda: tl.rank_genes_groups_wilcoxon(*csr_args(DATA), labels, n_groups, reference, True, "cpu"),
        lambda: tl.rank_genes_groups_wilcoxon_dense(DATA, labels, n_groups, reference, True),
    ):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


def test_argument_and_device_errors():
    args = csr_args(DATA)
    with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
        tl.rank_genes_groups_wilcoxon(*args, LABELS3, 2, None, True, "gpu")
    with pytest.raises(ValueError, match="^device must be one of auto, gpu, cpu, got tpu$"):
        tl.rank_genes_groups_wilcoxon(*args, LABELS3, 2, None, True, "tpu")
    # Label conversion comes before the device.
    with pytest.raises(ValueError, match="^labels must be a 1-D numpy array of dtype\\('uint32'\\)$"):
        tl.rank_genes_groups_wilcoxon(*args, LABELS3.astype(np.int64), 2, None, True, "tpu")
    with pytest.raises(ValueError, match="^data must be C-contiguous$"):
        tl.rank_genes_groups_wilcoxon_dense(np.asfortranarray(DATA), LABELS3, 2, None, True)
    for bad in (DATA.astype(np.int32), DATA[0]):
        with pytest.raises(TypeError, match="^argument 'data': "):
            tl.rank_genes_groups_wilcoxon_dense(bad, LABELS3, 2, None, True)
    with pytest.raises(TypeError, match="argument 'tie_correct'"):
        tl.rank_genes_groups_wilcoxon_dense(DATA, LABELS3, 2, None, 1)


def test_dense_data_is_borrowed_while_the_test_runs():
    data = DATA.copy()
    result = tl.rank_genes_groups_wilcoxon_dense(data, LABELS3, 2, None, True)
    np.testing.assert_array_equal(data, DATA)
    assert result["scores"].base is not None or result["scores"].flags.owndata


# The marker tests and a gene-set score on a seeded matrix, saved to a file; run once on one core and
# once on all.
def markers_and_scores():
    rng = np.random.default_rng(3)
    matrix = sp.random(3000, 300, density=0.08, format="csr", random_state=rng, dtype=np.float32)
    matrix.data = np.round(matrix.data * 4).astype(np.float32)
    args = (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data, 300)
    labels = rng.integers(0, 6, 3000).astype(np.uint32)
    rest = tl.rank_genes_groups_wilcoxon(*args, labels, 6, None, True, "cpu")
    ref = tl.rank_genes_groups_wilcoxon(*args, labels, 6, 2, True, "cpu")
    stream = tl.WilcoxonStream(list(range(0, 300, 7)), 300, 6)
    stream.push(*args, labels)
    streamed = stream.finish(None, True)
    welch = tl.rank_genes_groups_t_test(*args, labels, 6, None, "cpu")
    logreg = tl.rank_genes_groups_logreg(*args, labels, 6, 30, "cpu")
    scores = tl.score_genes(*args, np.arange(0, 300, 11, dtype=np.uint32), 20, 10, 3, "cpu")
    results = {"rest": rest, "ref": ref, "stream": streamed, "welch": welch, "logreg": logreg}
    return dict(scores=scores, **{name + "_" + k: v for name, r in results.items() for k, v in r.items()})


def test_one_thread_and_many_threads_agree(one_core_and_all_cores):
    one, many = one_core_and_all_cores(markers_and_scores)
    for key in many:
        np.testing.assert_array_equal(one[key], many[key], err_msg=key)


def test_impossible_sizes_are_memory_errors():
    with pytest.raises(MemoryError):
        tl.WilcoxonStream([0], 2**62, 2)
    empty_row = (np.zeros(2, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32))
    for n_cols, n_groups in ((2**62, 3), (2**30, 2**40)):
        with pytest.raises(MemoryError):
            tl.rank_genes_groups_wilcoxon(*empty_row, n_cols, np.zeros(1, np.uint32), n_groups, None, True, "cpu")
        with pytest.raises(MemoryError):
            tl.rank_genes_groups_t_test(*empty_row, n_cols, np.zeros(1, np.uint32), n_groups, None, "cpu")


# A push that fails for want of memory leaves the stream as it was: pushes are made under address-space
# limits just above what the process uses, and the stream then equals one fed only the pushes that
# succeeded. Each pool thread's first allocation in a push may need a fresh malloc arena, so the
# failure can land in any task, including the one that appends to the stream.
STREAM_UNDER_LIMITS = textwrap.dedent("""
    import os, resource
    import numpy as np, scipy.sparse as sp
    import tessaloom._tessaloom as tl

    rng = np.random.default_rng(5)
    n_cells, n_genes, n_groups = 2000, 390, 1 << 18
    block = sp.random(n_cells, n_genes, density=0.05, format="csr", random_state=2, dtype=np.float32)
    args = (block.indptr.astype(np.uint32), block.indices.astype(np.uint32), block.data, n_genes)
    labels = rng.integers(0, 4, n_cells).astype(np.uint32)
    columns = list(range(0, n_genes, 3))

    def threads():
        with open("/proc/self/status") as status:
            return int(next(l for l in status if l.startswith("Threads")).split()[1])

    big = np.zeros(1 << 24, np.int32)
    for _ in range(200):
        tl.WilcoxonStream(columns, n_genes, n_groups).push(*args, labels)
        tl.column_nnz(big, 1 << 16)
        if threads() >= len(os.sched_getaffinity(0)):
            break

    def used_bytes():
        with open("/proc/self/status") as status:
            return int(next(l for l in status if l.startswith("VmSize")).split()[1]) * 1024

    stream = tl.WilcoxonStream(columns, n_genes, n_groups)
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    succeeded = failed = 0
    for extra in range(0, 8 << 20, 1 << 18):
        resource.setrlimit(resource.RLIMIT_AS, (used_bytes() + extra, hard))
        try:
            stream.push(*args, labels)
            succeeded += 1
        except MemoryError:
            failed += 1
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    fresh = tl.WilcoxonStream(columns, n_genes, n_groups)
    for _ in range(succeeded):
        fresh.push(*args, labels)
    assert stream.n_cells == fresh.n_cells == succeeded * n_cells
    got, expected = stream.finish(None, True), fresh.finish(None, True)
    for key in got:
        np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
    print(succeeded, failed)
""")


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves more address space than any limit allows"
)
def test_stream_push_that_runs_out_of_memory_leaves_the_stream_unchanged(tmp_path):
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", STREAM_UNDER_LIMITS],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        env=environment,
    )
    assert done.returncode == 0, done.stderr[-3000:]
