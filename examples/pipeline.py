"""The tessaloom pipeline on a seeded synthetic count matrix, printing what each step produced.

Run through `bash scripts/demo.sh`. Every step of the analysis that the module offers is added here.
"""
import time

import numpy as np
import scipy.sparse as sp

import tessaloom._tessaloom as tl


def synthetic_counts(n_cells=5000, n_genes=2000, n_types=5, seed=0):
    """Counts of a few cell types: each type has its own mean expression profile."""
    rng = np.random.default_rng(seed)
    profiles = rng.gamma(0.3, 2.0, size=(n_types, n_genes))
    labels = rng.integers(0, n_types, size=n_cells)
    depth = rng.lognormal(0.0, 0.4, size=n_cells)[:, None]
    counts = rng.poisson(profiles[labels] * depth).astype(np.float32)
    matrix = sp.csr_matrix(counts)
    return (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32),
            matrix.data.astype(np.float32), n_genes), labels


def step(name):
    def wrap(function):
        start = time.perf_counter()
        result = function()
        print(f"{name:<28} {1e3 * (time.perf_counter() - start):8.1f} ms  {describe(result)}")
        return result
    return wrap


def describe(result):
    if isinstance(result, tuple) and len(result) == 4 and isinstance(result[3], int):
        indptr, indices, values, n_cols = result
        return f"CSR {indptr.size - 1} x {n_cols}, {values.size} stored, values {values.min():.3g}..{values.max():.3g}"
    if isinstance(result, np.ndarray):
        return f"{result.dtype} array {result.shape}, sum {result.sum():.6g}"
    return repr(result)


def main():
    (indptr, indices, values, n_cols), labels = synthetic_counts()
    print(f"synthetic counts: {indptr.size - 1} cells x {n_cols} genes, {values.size} stored entries, "
          f"{len(set(labels.tolist()))} cell types")
    print(f"GPU available: {tl.gpu_available()}")

    step("column_nnz (cells per gene)")(lambda: tl.column_nnz(indices, n_cols))
    logged = step("log1p (classic)")(lambda: tl.log1p(indptr, indices, values, n_cols))
    in_place = values.copy()
    step("log1p_inplace")(lambda: tl.log1p_inplace(in_place))
    assert np.array_equal(in_place, logged[2])


if __name__ == "__main__":
    main()
