"""Randomized PCA of a sparse count matrix: tessaloom's `pca` against scikit-learn, in one run.

    .venv/bin/python bench/bench_pca.py [--cells 100000] [--genes 2000] [--density 0.1] [--components 50]

tessaloom runs twice: by default (the matrix fits TESSALOOM_PCA_DENSE_MB, so it is copied dense once)
and with TESSALOOM_PCA_DENSE_MB=0 (products straight from the CSR entries). The baselines are
scikit-learn's `PCA(svd_solver="randomized")` on the densified float32 matrix and `TruncatedSVD` on the
sparse one (which does not centre, so its variances answer a different question and are shown only
for its speed). Accuracy is measured against the exact eigen-decomposition of the float64 covariance
matrix: the relative error of the explained variances and the largest component error after the sign
rule. Times are wall-clock seconds of one call each.
"""

import argparse
import os

import numpy as np
import scipy.sparse as sp

from common import timed


def cell_type_log_counts(n_cells, n_genes, density, seed=0):
    """log1p counts of cell types with their own expression profiles, scaled to the target density."""
    rng = np.random.default_rng(seed)
    n_types = 12
    profiles = rng.gamma(0.6, 1.0, size=(n_types, n_genes))
    labels = rng.integers(0, n_types, n_cells)
    # Poisson means such that P(count > 0) averages to the density.
    scale = -np.log1p(-density) / profiles.mean()
    blocks = []
    for start in range(0, n_cells, 10_000):
        stop = min(start + 10_000, n_cells)
        counts = rng.poisson(profiles[labels[start:stop]] * scale).astype(np.float32)
        blocks.append(sp.csr_matrix(np.log1p(counts)))
    matrix = sp.vstack(blocks, format="csr")
    return matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32), matrix.data.astype(np.float32), matrix


def exact_reference(matrix, k):
    """Explained variances and components from the float64 covariance matrix."""
    n, g = matrix.shape
    cross = np.zeros((g, g))
    sums = np.zeros(g)
    for start in range(0, n, 10_000):
        block = matrix[start : start + 10_000].toarray().astype(np.float64)
        cross += block.T @ block
        sums += block.sum(axis=0)
    mean = sums / n
    covariance = (cross - n * np.outer(mean, mean)) / (n - 1)
    values, vectors = np.linalg.eigh(covariance)
    order = np.argsort(values)[::-1][:k]
    return values[order], signed(vectors[:, order].T)


def signed(components):
    """The sign rule: the first entry of largest magnitude of each component is positive."""
    components = np.array(components, dtype=np.float64)
    lead = components[np.arange(components.shape[0]), np.argmax(np.abs(components), axis=1)]
    return components * np.where(lead < 0, -1.0, 1.0)[:, None]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=2000)
    parser.add_argument("--density", type=float, default=0.1)
    parser.add_argument("--components", type=int, default=50)
    args = parser.parse_args()
    k = args.components

    import tessaloom._tessaloom as tl
    from sklearn.decomposition import PCA, TruncatedSVD

    indptr, indices, values, matrix = cell_type_log_counts(args.cells, args.genes, args.density)
    print(
        f"{args.cells} cells x {args.genes} genes, {values.size} stored ({values.size / matrix.shape[0] / matrix.shape[1]:.1%}), "
        f"{k} components, {os.cpu_count()} cores"
    )
    ev_exact, components_exact = exact_reference(matrix, k)

    runs = {}
    os.environ.pop("TESSALOOM_PCA_DENSE_MB", None)
    runs["tessaloom pca (dense copy)"] = timed(lambda: tl.pca(indptr, indices, values, args.genes, k, True, 0, "cpu"))
    os.environ["TESSALOOM_PCA_DENSE_MB"] = "0"
    runs["tessaloom pca (CSR products)"] = timed(lambda: tl.pca(indptr, indices, values, args.genes, k, True, 0, "cpu"))
    os.environ.pop("TESSALOOM_PCA_DENSE_MB", None)

    def sklearn_randomized():
        dense = matrix.toarray()  # the densification is part of that route
        model = PCA(k, svd_solver="randomized", random_state=0)
        scores = model.fit_transform(dense)
        return {"embedding": scores, "components": model.components_, "explained_variance": model.explained_variance_}

    runs["sklearn PCA randomized (dense)"] = timed(sklearn_randomized)

    def sklearn_truncated():
        model = TruncatedSVD(k, algorithm="randomized", random_state=0)
        scores = model.fit_transform(matrix)
        return {"embedding": scores, "components": model.components_, "explained_variance": None}

    runs["sklearn TruncatedSVD (sparse)"] = timed(sklearn_truncated)

    baseline = runs["sklearn PCA randomized (dense)"][0]
    # The 11 directions that separate the 12 cell types stand far above the noise; beyond them the
    # spectrum is flat noise, where no randomized method pins single components down.
    signal = 11
    print(f"{'':<34}{'':>9}{'':>16}{'EV error, relative':^28}{'component error':^16}")
    print(
        f"{'method':<34}{'seconds':>9}{'vs sklearn PCA':>16}{'leading 11':>14}{'all ' + str(k):>14}{'leading 11':>16}"
    )
    for name, (seconds, result) in runs.items():
        ev = result["explained_variance"]
        if ev is None:
            errors = f"{'(uncentred)':>28}{'-':>16}"
        else:
            relative = np.abs(np.asarray(ev, np.float64) / ev_exact - 1)
            components = np.abs(signed(result["components"][:signal]) - components_exact[:signal]).max()
            errors = f"{relative[:signal].max():>14.1e}{relative.max():>14.1e}{components:>16.1e}"
        print(f"{name:<34}{seconds:>9.2f}{baseline / seconds:>15.2f}x{errors}")
    gap = ev_exact[signal - 1] / ev_exact[signal]
    print(f"spectral gap after the leading {signal}: {gap:.1f}x in explained variance")


if __name__ == "__main__":
    main()
