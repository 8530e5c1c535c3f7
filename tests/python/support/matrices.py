"""Random test matrices."""

import numpy as np


def random_csr(rng, n_rows, n_cols, density=0.1):
    """A random count matrix as (indptr, indices, values, n_cols) with sorted unique columns per row."""
    import scipy.sparse as sp

    matrix = sp.random(
        n_rows, n_cols, density=density, format="csr", random_state=rng, data_rvs=lambda k: rng.integers(1, 20, size=k)
    )
    matrix.sort_indices()
    return (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data.astype(np.float32), n_cols)


def csr_args(matrix):
    """A dense or sparse matrix as the (indptr, indices, values, n_cols) arguments of the module."""
    import scipy.sparse as sp

    matrix = sp.csr_matrix(matrix)
    return (
        matrix.indptr.astype(np.uint32),
        matrix.indices.astype(np.uint32),
        matrix.data.astype(np.float32),
        matrix.shape[1],
    )
