"""Batch corrections: tessaloom's `regress_out` and `combat` against numpy float64 transcriptions of
the same models, and `harmony_integrate` against a float32 numpy transcription of Harmony (scikit-learn's
k-means for the first centres), in one run.

    .venv/bin/python bench/bench_batch.py [--cells 100000] [--genes 5000] [--density 0.05]
                                          [--harmony-cells 200000] [--dimensions 50]

The matrix has 2 covariates and 4 batches. The numpy baselines densify the matrix in blocks of 500
genes (a whole float64 copy would not fit beside the others) and fit by the same normal equations:
the design's pseudo-inverse times each block, the empirical-Bayes iteration vectorised over genes.
Every method runs in a fresh process; its peak memory is the rise of the resident set's high-water
mark over the call, beside the dense float32 result (cells x genes x 4 bytes).
"""

import argparse
import json
import os
import tempfile

import numpy as np
import scipy.sparse as sp

from common import resident_kib, run_fresh, timed

N_BATCHES = 4
BLOCK = 500


def make_data(path, n_cells, n_genes, density):
    rng = np.random.default_rng(0)
    matrix = sp.random(n_cells, n_genes, density=density, format="csr", random_state=rng, dtype=np.float32)
    batch = rng.integers(0, N_BATCHES, n_cells).astype(np.uint32)
    # A per-batch scale of every gene, so ComBat has something to remove.
    matrix.data *= 5.0 * rng.uniform(0.5, 1.5, (N_BATCHES, n_genes))[
        batch[np.repeat(np.arange(n_cells), np.diff(matrix.indptr))], matrix.indices
    ].astype(np.float32)
    covariates = np.column_stack([np.log1p(np.asarray(matrix.sum(axis=1)).ravel()), rng.normal(size=n_cells)])
    np.savez(
        path,
        indptr=matrix.indptr.astype(np.uint32),
        indices=matrix.indices.astype(np.uint32),
        values=matrix.data.astype(np.float32),
        n_cols=n_genes,
        batch=batch,
        covariates=covariates.astype(np.float32),
    )


def numpy_regress_out(matrix, covariates):
    x = np.column_stack([np.ones(matrix.shape[0]), covariates.astype(np.float64)])
    solve = np.linalg.solve(x.T @ x, x.T)
    columns = matrix.tocsc()
    out = np.empty(matrix.shape, np.float32)
    for start in range(0, matrix.shape[1], BLOCK):
        y = columns[:, start : start + BLOCK].toarray().astype(np.float64)
        out[:, start : start + BLOCK] = y - x @ (solve @ y)
    return out


def numpy_combat(matrix, batch, covariates):
    n, genes = matrix.shape
    x = np.zeros((n, N_BATCHES))
    x[np.arange(n), batch] = 1.0
    x = np.column_stack([x, covariates.astype(np.float64)])
    solve = np.linalg.solve(x.T @ x, x.T)
    counts = np.bincount(batch, minlength=N_BATCHES)
    columns = matrix.tocsc()
    masks = [batch == b for b in range(N_BATCHES)]

    def standardised(start):
        y = columns[:, start : start + BLOCK].toarray().astype(np.float64)
        coefficients = solve @ y
        mean = (counts / n) @ coefficients[:N_BATCHES] + x[:, N_BATCHES:] @ coefficients[N_BATCHES:]
        return y, coefficients, mean

    variance = np.empty(genes)
    s1, s2 = np.zeros((N_BATCHES, genes)), np.zeros((N_BATCHES, genes))
    for start in range(0, genes, BLOCK):
        y, coefficients, mean = standardised(start)
        block = slice(start, start + y.shape[1])
        variance[block] = ((y - x @ coefficients) ** 2).mean(axis=0)
        sd = np.sqrt(variance[block])
        z = np.where(sd > 0, (y - mean) / np.where(sd > 0, sd, 1.0), 0.0)
        for b in range(N_BATCHES):
            s1[b, block] = z[masks[b]].sum(axis=0)
            s2[b, block] = (z[masks[b]] ** 2).sum(axis=0)
    gammas, deltas = [], []
    for b in range(N_BATCHES):
        nb = counts[b]
        gamma_hat = s1[b] / nb
        delta_hat = (s2[b] - gamma_hat * gamma_hat * nb) / (nb - 1)
        gamma_bar, tau2 = gamma_hat.mean(), gamma_hat.var()
        m, var = delta_hat.mean(), delta_hat.var(ddof=1)
        a, b_prior = (m * m + 2 * var) / var, (m**3 + m * var) / var
        gamma, delta = gamma_hat, delta_hat
        for _ in range(1000):
            gamma_new = (gamma_bar * delta + nb * tau2 * gamma_hat) / (nb * tau2 + delta)
            delta_new = (b_prior + 0.5 * (gamma_new * gamma_new * nb + s2[b] - 2 * gamma_new * s1[b])) / (
                nb / 2 + a - 1
            )
            change = max(
                np.max(np.abs(gamma_new - gamma) / np.abs(gamma)), np.max(np.abs(delta_new - delta) / np.abs(delta))
            )
            gamma, delta = gamma_new, delta_new
            if change <= 1e-4:
                break
        gammas.append(gamma)
        deltas.append(delta)
    gammas, deltas = np.array(gammas), np.array(deltas)
    out = np.empty(matrix.shape, np.float32)
    for start in range(0, genes, BLOCK):
        y, coefficients, mean = standardised(start)
        block = slice(start, start + y.shape[1])
        sd = np.sqrt(variance[block])
        z = np.where(sd > 0, (y - mean) / np.where(sd > 0, sd, 1.0), 0.0)
        out[:, block] = sd * (z - gammas[batch, block]) / np.sqrt(deltas[batch, block]) + mean
    return out


def numpy_harmony(
    x, batch, n_batches, k, theta=2.0, sigma=0.1, alpha=0.2, max_iter_harmony=10, max_iter_kmeans=20, seed=0
):
    """Harmony in float32 numpy: the same clustering, penalties, objective and ridge correction."""
    from sklearn.cluster import KMeans

    f32 = np.float32
    n, d = x.shape
    rng = np.random.default_rng(seed)
    onehot = np.eye(n_batches, dtype=f32)[batch]
    proportions = onehot.mean(axis=0)

    def unit_rows(a):
        return a / np.maximum(np.linalg.norm(a, axis=1, keepdims=True), f32(1e-30))

    def unit_columns(a):
        return a / np.maximum(np.linalg.norm(a, axis=0, keepdims=True), f32(1e-30))

    def soft(affinity):
        return affinity / np.maximum(affinity.sum(axis=1, keepdims=True), f32(1e-30))

    z = unit_rows(x)
    centres = KMeans(k, init="k-means++", n_init=1, max_iter=10, random_state=seed).fit(z).cluster_centers_
    dist = 2 * (1 - z @ unit_columns(centres.T.astype(f32)))
    r = soft(np.exp(-dist / f32(sigma)))
    observed = r.T @ onehot
    expected = np.outer(r.sum(axis=0), proportions)

    def objective():
        diversity = theta * np.log((observed + 1) / (expected + 1))
        logs = np.log(np.where(r > 0, r, 1))
        return (r * dist).sum() - sigma * (r * logs).sum() + sigma * (r * diversity[:, batch].T).sum()

    curve, corrected = [], x.copy()
    for _ in range(max_iter_harmony):
        previous = np.inf
        for _ in range(max_iter_kmeans):
            dist = 2 * (1 - z @ unit_columns(z.T @ r))
            affinity = np.exp(-dist / f32(sigma))
            for block in np.array_split(rng.permutation(n), 20):
                removed = r[block].T @ onehot[block]
                observed -= removed
                expected -= np.outer(removed.sum(axis=1), proportions)
                penalty = np.maximum((expected + 1) / (observed + 1), f32(1e-30)) ** f32(theta)
                r[block] = soft(affinity[block] * penalty[:, batch[block]].T)
                added = r[block].T @ onehot[block]
                observed += added
                expected += np.outer(added.sum(axis=1), proportions)
            value = objective()
            if np.isfinite(previous) and abs(previous - value) / max(abs(previous), 1e-9) < 0.001:
                break
            previous = value
        design = np.column_stack([np.ones(n, f32), onehot]).astype(np.float64)
        corrected = x.copy()
        for c in range(k):
            weighted = design * r[:, c, None]
            masses = weighted[:, 1:].sum(axis=0)
            a = design.T @ weighted
            a[np.arange(1, n_batches + 1), np.arange(1, n_batches + 1)] += alpha * masses
            w = np.linalg.solve(a, weighted.T @ x.astype(np.float64))[1:].astype(f32)
            corrected -= r[:, c, None] * w[batch]
        z = unit_rows(corrected)
        curve.append(objective())
        if len(curve) >= 2 and abs(curve[-2] - curve[-1]) / max(abs(curve[-2]), 1e-9) < 0.01:
            break
    return corrected, curve


def harmony_data(n_cells, n_dimensions, n_batches=N_BATCHES, n_types=12):
    """Cell types as clusters in a PCA-like embedding, each batch shifted as a whole."""
    rng = np.random.default_rng(1)
    scales = np.linspace(3.0, 0.3, n_dimensions)
    types = rng.integers(0, n_types, n_cells)
    batch = rng.integers(0, n_batches, n_cells).astype(np.uint32)
    x = (rng.normal(size=(n_types, n_dimensions)) * scales)[types] + rng.normal(size=(n_cells, n_dimensions)) * 0.3
    x += (rng.normal(size=(n_batches, n_dimensions)) * 0.4 * scales)[batch]
    return x.astype(np.float32), batch


def bench_harmony(n_cells, n_dimensions):
    import tessaloom._tessaloom as tl

    x, batch = harmony_data(n_cells, n_dimensions)
    k = min(max(int(np.floor(n_cells / 30 + 0.5)), 1), 100)
    print(
        f"\nharmony_integrate: {n_cells} cells x {n_dimensions} dimensions, {N_BATCHES} batches, {k} clusters, "
        f"theta 2, sigma 0.1, at most 10 outer and 20 clustering iterations"
    )
    print(f"{'method':<24}{'seconds':>9}{'speed-up':>10}{'outer its':>11}{'s per outer':>13}")
    rows = {"numpy harmony": timed(lambda: numpy_harmony(x, batch, N_BATCHES, k)[1])}
    rows["tessaloom harmony"] = timed(
        lambda: tl.harmony_integrate(x, batch, N_BATCHES, 2.0, 0.1, None, 0, 10, 20, 0, "cpu")[1]
    )
    for name, (seconds, curve) in rows.items():
        ratio = rows["numpy harmony"][0] / seconds
        print(f"{name:<24}{seconds:>9.2f}{ratio:>9.1f}x{len(curve):>11}{seconds / max(len(curve), 1):>13.3f}")


def run_one(data_path, method, out_path):
    """In a fresh process: load the inputs, reset the high-water mark, time one call."""
    import tessaloom._tessaloom as tl

    data = np.load(data_path)
    csr = (data["indptr"], data["indices"], data["values"], int(data["n_cols"]))
    matrix = sp.csr_matrix((csr[2], csr[1], csr[0]), shape=(csr[0].size - 1, csr[3]))
    batch, covariates = data["batch"], data["covariates"]
    calls = {
        "tessaloom regress_out": lambda: tl.regress_out(*csr, covariates, "cpu"),
        "numpy regress_out": lambda: numpy_regress_out(matrix, covariates),
        "tessaloom combat": lambda: tl.combat(*csr, batch, N_BATCHES, covariates, "cpu"),
        "numpy combat": lambda: numpy_combat(matrix, batch, covariates),
    }
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set to the current one
    before = resident_kib("VmRSS:")
    seconds, result = timed(calls[method])
    peak = resident_kib("VmHWM:") - before
    np.save(out_path, result)
    print(json.dumps({"seconds": seconds, "peak_kib": peak}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=5000)
    parser.add_argument("--density", type=float, default=0.05)
    parser.add_argument("--harmony-cells", type=int, default=200_000)
    parser.add_argument("--dimensions", type=int, default=50)
    parser.add_argument("--run", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        run_one(*args.run)
        return

    with tempfile.TemporaryDirectory() as directory:
        data_path = os.path.join(directory, "data.npz")
        make_data(data_path, args.cells, args.genes, args.density)
        result_mib = args.cells * args.genes * 4 / 2**20
        print(
            f"{args.cells} cells x {args.genes} genes ({args.density:.0%} stored), 2 covariates, {N_BATCHES} "
            f"batches, {os.cpu_count()} cores; dense result {result_mib:.0f} MiB"
        )
        print(f"{'method':<24}{'seconds':>9}{'speed-up':>10}{'peak MiB':>10}{'beyond result':>15}{'max |diff|':>12}")
        for family in ("regress_out", "combat"):
            rows = {}
            for who in ("numpy", "tessaloom"):
                method = f"{who} {family}"
                out_path = os.path.join(directory, f"{who}.npy")
                report = run_fresh(__file__, "--run", data_path, method, out_path)
                rows[who] = (report["seconds"], report["peak_kib"] / 1024, out_path)
            reference = np.load(rows["numpy"][2], mmap_mode="r")
            ours = np.load(rows["tessaloom"][2], mmap_mode="r")
            difference = max(
                float(np.abs(ours[:, s : s + 500] - reference[:, s : s + 500]).max()) for s in range(0, args.genes, 500)
            )
            for who in ("numpy", "tessaloom"):
                seconds, peak, _ = rows[who]
                ratio = rows["numpy"][0] / seconds
                diff = f"{difference:>12.2e}" if who == "tessaloom" else f"{'-':>12}"
                print(
                    f"{who + ' ' + family:<24}{seconds:>9.2f}{ratio:>9.1f}x{peak:>10.0f}{peak - result_mib:>15.0f}{diff}"
                )
    bench_harmony(args.harmony_cells, args.dimensions)


if __name__ == "__main__":
    main()
