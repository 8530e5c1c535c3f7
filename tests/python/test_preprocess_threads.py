"""Results that must not depend on the pool's thread count: a run pinned to one core (the pool sizes
itself from the affinity mask) against a run on every core."""

import numpy as np
import scipy.sparse as sp

import tessaloom._tessaloom as tl


def preprocess_outputs():
    """The results on a seeded matrix of many row blocks."""
    rng = np.random.default_rng(7)
    matrix = sp.random(6000, 150, density=0.1, format="csr", random_state=rng, dtype=np.float32)
    indptr, indices = matrix.indptr.astype(np.int64), matrix.indices.astype(np.int32)
    values = (matrix.data * 37).astype(np.float32)
    normalised = values.copy()
    target = tl.normalize_total_inplace(indptr, normalised)
    threshold = float(np.median(np.asarray(matrix.sum(axis=1)).ravel() * 37))
    classic = (indptr.astype(np.uint32), indices.astype(np.uint32), values, 150)
    return dict(
        target=np.float64(target),
        normalised=normalised,
        cells_by_count=tl.filter_cells_mask(indptr, values, min_genes=15),
        cells_by_total=tl.filter_cells_mask(indptr, values, min_counts=threshold),
        genes_by_count=tl.filter_genes_mask(indptr, indices, values, 150, min_cells=600),
        scaled_block=tl.scale_dense(*classic, True, 4.0),
        scaled_classic=tl.scale(*classic, True, 4.0, "cpu"),
        scaled_small=tl.scale_dense(indptr[:201], indices[: indptr[200]], values[: indptr[200]], 150, False, None),
    )


def test_one_thread_and_many_threads_agree(one_core_and_all_cores):
    one, many = one_core_and_all_cores(preprocess_outputs)
    # Per-row results and counts do not depend on the split into tasks or blocks.
    for key in ("target", "normalised", "cells_by_count", "cells_by_total", "genes_by_count", "scaled_small"):
        np.testing.assert_array_equal(one[key], many[key], err_msg=key)
    # One thread means one row block: the block moments are then the serial ones of the classic
    # form, bit for bit. With several threads they may differ from them in the last bits only.
    np.testing.assert_array_equal(one["scaled_block"], one["scaled_classic"])
    np.testing.assert_array_equal(one["scaled_classic"], many["scaled_classic"])
    np.testing.assert_allclose(many["scaled_block"], many["scaled_classic"], rtol=1e-5, atol=1e-6)


def test_repeated_runs_are_identical():
    rng = np.random.default_rng(3)
    indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 40, 5000))]).astype(np.int64)
    indices = rng.integers(0, 80, indptr[-1]).astype(np.uint32)
    values = rng.random(indptr[-1], dtype=np.float32)
    first = tl.scale_dense(indptr, indices, values, 80, True, None)
    for _ in range(3):
        np.testing.assert_array_equal(tl.scale_dense(indptr, indices, values, 80, True, None), first)
