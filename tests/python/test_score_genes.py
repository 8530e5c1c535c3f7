"""score_genes against a numpy oracle drawing its controls with numpy.random.RandomState."""

import numpy as np
import pytest
import scipy.stats as st

import tessaloom._tessaloom as tl
from support import csr_args


def oracle(dense, gene_set, ctrl_size, n_bins, seed):
    n_genes = dense.shape[1]
    genes = np.unique(gene_set)
    means = dense.astype(np.float64).mean(axis=0)
    width = int(np.round(n_genes / (n_bins - 1)))
    bins = st.rankdata(means, method="min").astype(np.int64) // width
    generator = np.random.RandomState(seed)
    chosen = set()
    for b in np.unique(bins[genes]):
        candidates = np.flatnonzero(bins == b)
        if ctrl_size < len(candidates):
            order = np.arange(len(candidates))
            generator.shuffle(order)
            chosen |= set(candidates[order[:ctrl_size]].tolist())
        else:
            chosen |= set(candidates.tolist())
    controls = sorted(chosen - set(genes.tolist()))
    return dense[:, genes].mean(axis=1) - dense[:, controls].mean(axis=1)


@pytest.fixture
def expression(rng):
    # Integer counts, so that many genes share a mean and therefore a rank and a bin.
    dense = rng.poisson(rng.gamma(0.7, 1.0, size=60), size=(200, 60)).astype(np.float32)
    dense[:, 10] = dense[:, 11]
    return dense


@pytest.mark.parametrize(
    "gene_set, ctrl_size, n_bins, seed",
    [
        ([3, 7, 7, 20, 41], 5, 6, 0),
        ([50, 1], 2, 4, 4294967295),
        ([0, 10, 11, 12, 59], 100, 3, 17),
        ([30], 3, 13, 5),
    ],
)
def test_against_the_numpy_oracle(expression, gene_set, ctrl_size, n_bins, seed):
    scores = tl.score_genes(*csr_args(expression), np.array(gene_set, np.uint32), ctrl_size, n_bins, seed, "cpu")
    assert scores.dtype == np.float32 and scores.shape == (200,)
    np.testing.assert_allclose(scores, oracle(expression, gene_set, ctrl_size, n_bins, seed), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("n_genes, n_bins, expected_width", [(5, 3, 2), (7, 3, 4)])
def test_bin_width_rounds_halves_to_even(n_genes, n_bins, expected_width):
    # Gene means 1..n; with width K the gene of rank r sits in bin r // K. A set of the top gene with
    # ctrl_size large takes every other gene of its bin as control.
    dense = np.tile(np.arange(1, n_genes + 1, dtype=np.float32), (2, 1))
    scores = tl.score_genes(*csr_args(dense), np.array([n_genes - 1], np.uint32), 100, n_bins, 0, "cpu")
    top_bin = n_genes // expected_width
    controls = [g for g in range(n_genes) if (g + 1) // expected_width == top_bin and g != n_genes - 1]
    np.testing.assert_allclose(scores, n_genes - np.mean(np.array(controls) + 1.0))


@pytest.mark.parametrize(
    "args, message",
    [
        (dict(n_bins=1), "n_bins must be at least 2, got 1"),
        (dict(rows=0), "matrix must be at least one cell, got 0"),
        (dict(gene_set=[1, 9, 12]), "gene_set must be column indices inside the matrix, got 9"),
        (dict(gene_set=[]), "gene_set must be non-empty, got 0"),
        (dict(bad=np.inf), "matrix must be finite values, got inf"),
        (dict(n_bins=20), "n_bins must be no larger than the number of genes, got 20"),
        (dict(seed=2**32), "seed must be below 2^32, as numpy requires, got 4294967296"),
        (dict(ctrl_size=0), "ctrl_size must be large enough to leave control genes outside the gene set, got 0"),
    ],
)
def test_errors_in_order(args, message):
    dense = np.arange(1, 25, dtype=np.float32).reshape(3, 8)
    if "bad" in args:
        dense[2, 7] = args["bad"]
    dense = dense[: args.get("rows", 3)]
    gene_set = np.array(args.get("gene_set", [1, 2]), np.uint32)
    with pytest.raises(ValueError) as info:
        tl.score_genes(
            *csr_args(dense), gene_set, args.get("ctrl_size", 2), args.get("n_bins", 3), args.get("seed", 0), "cpu"
        )
    assert str(info.value) == message


def test_a_set_alone_in_its_bin_has_no_controls():
    dense = np.tile(np.array([1, 2, 3, 100], np.float32), (4, 1))
    with pytest.raises(ValueError, match="^ctrl_size must be large enough"):
        tl.score_genes(*csr_args(dense), np.array([3], np.uint32), 10, 5, 0, "cpu")


def test_device_errors():
    dense = np.eye(4, dtype=np.float32)
    with pytest.raises(RuntimeError, match="^no Metal device is available on this machine$"):
        tl.score_genes(*csr_args(dense), np.array([0], np.uint32), 2, 2, 0, "gpu")
    np.testing.assert_array_equal(
        tl.score_genes(*csr_args(dense), np.array([0], np.uint32), 2, 2, 0, "auto"),
        tl.score_genes(*csr_args(dense), np.array([0], np.uint32), 2, 2, 0, "cpu"),
    )
