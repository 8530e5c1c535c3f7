"""Batch corrections of an expression matrix: tessaloom's `regress_out` and `combat` against numpy
float64 transcriptions of the same models, in one run.

    .venv/bin/python bench/bench_batch.py [--cells 100000] [--genes 5000] [--density 0.05]

The matrix has 2 covariates and 4 batches. The numpy baselines densify the matrix in blocks of 500
genes (a whole float64 copy would not fit beside the others) and fit by the same normal equations:
the design's pseudo-inverse times each block, the empirical-Bayes iteration vectorised over genes.
Every method runs in a fresh process; its peak memory is the rise of the resident set's high-water
mark over the call, beside the dense float32 result (cells x genes x 4 bytes).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

N_BATCHES = 4
BLOCK = 500


def make_data(path, n_cells, n_genes, density):
    rng = np.random.default_rng(0)
    matrix = sp.random(n_cells, n_genes, density=density, format="csr", random_state=rng, dtype=np.float32)
    batch = rng.integers(0, N_BATCHES, n_cells).astype(np.uint32)
    # A per-batch scale of every gene, so ComBat has something to remove.
    matrix.data *= 5.0 * rng.uniform(0.5, 1.5, (N_BATCHES, n_genes))[batch[np.repeat(np.arange(n_cells),
                                                                                          np.diff(matrix.indptr))],
                                                                        matrix.indices].astype(np.float32)
    covariates = np.column_stack([np.log1p(np.asarray(matrix.sum(axis=1)).ravel()), rng.normal(size=n_cells)])
    np.savez(path, indptr=matrix.indptr.astype(np.uint32), indices=matrix.indices.astype(np.uint32),
             values=matrix.data.astype(np.float32), n_cols=n_genes, batch=batch,
             covariates=covariates.astype(np.float32))


def numpy_regress_out(matrix, covariates):
    x = np.column_stack([np.ones(matrix.shape[0]), covariates.astype(np.float64)])
    solve = np.linalg.solve(x.T @ x, x.T)
    columns = matrix.tocsc()
    out = np.empty(matrix.shape, np.float32)
    for start in range(0, matrix.shape[1], BLOCK):
        y = columns[:, start:start + BLOCK].toarray().astype(np.float64)
        out[:, start:start + BLOCK] = y - x @ (solve @ y)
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
        y = columns[:, start:start + BLOCK].toarray().astype(np.float64)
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
        a, b_prior = (m * m + 2 * var) / var, (m ** 3 + m * var) / var
        gamma, delta = gamma_hat, delta_hat
        for _ in range(1000):
            gamma_new = (gamma_bar * delta + nb * tau2 * gamma_hat) / (nb * tau2 + delta)
            delta_new = (b_prior + 0.5 * (gamma_new * gamma_new * nb + s2[b] - 2 * gamma_new * s1[b])) / (nb / 2 + a - 1)
            change = max(np.max(np.abs(gamma_new - gamma) / np.abs(gamma)),
                         np.max(np.abs(delta_new - delta) / np.abs(delta)))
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


def memory_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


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
    before = memory_kib("VmRSS:")
    start = time.perf_counter()
    result = calls[method]()
    seconds = time.perf_counter() - start
    peak = memory_kib("VmHWM:") - before
    np.save(out_path, result)
    print(f"{seconds} {peak}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=5000)
    parser.add_argument("--density", type=float, default=0.05)
    parser.add_argument("--run", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        run_one(*args.run)
        return

    with tempfile.TemporaryDirectory() as directory:
        data_path = os.path.join(directory, "data.npz")
        make_data(data_path, args.cells, args.genes, args.density)
        result_mib = args.cells * args.genes * 4 / 2**20
        print(f"{args.cells} cells x {args.genes} genes ({args.density:.0%} stored), 2 covariates, {N_BATCHES} "
              f"batches, {os.cpu_count()} cores; dense result {result_mib:.0f} MiB")
        print(f"{'method':<24}{'seconds':>9}{'speed-up':>10}{'peak MiB':>10}{'beyond result':>15}{'max |diff|':>12}")
        for family in ("regress_out", "combat"):
            rows = {}
            for who in ("numpy", "tessaloom"):
                method = f"{who} {family}"
                out_path = os.path.join(directory, f"{who}.npy")
                done = subprocess.run([sys.executable, __file__, "--run", data_path, method, out_path],
                                      capture_output=True, text=True, check=True)
                seconds, peak_kib = done.stdout.split()
                rows[who] = (float(seconds), int(peak_kib) / 1024, out_path)
            reference = np.load(rows["numpy"][2], mmap_mode="r")
            ours = np.load(rows["tessaloom"][2], mmap_mode="r")
            difference = max(float(np.abs(ours[:, s:s + 500] - reference[:, s:s + 500]).max())
                             for s in range(0, args.genes, 500))
            for who in ("numpy", "tessaloom"):
                seconds, peak, _ = rows[who]
                ratio = rows["numpy"][0] / seconds
                diff = f"{difference:>12.2e}" if who == "tessaloom" else f"{'-':>12}"
                print(f"{who + ' ' + family:<24}{seconds:>9.2f}{ratio:>9.1f}x{peak:>10.0f}{peak - result_mib:>15.0f}{diff}")


if __name__ == "__main__":
    main()
