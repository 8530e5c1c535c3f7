"""What the benchmarks share: timing, resident memory, fresh processes, and the seeded synthetic inputs.

The scripts import it by name (`from common import ...`): Python puts a script's own folder first on the path.
"""

import json
import resource
import subprocess
import sys
import threading
import time

import numpy as np


def timed(function, repeats=1):
    """(best wall-clock seconds over `repeats` calls, the last call's result)."""
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def timed_with_cpu(function):
    """(wall-clock seconds, the process's processor seconds over all threads, result) of one call."""
    cpu = time.process_time()
    seconds, result = timed(function)
    return seconds, time.process_time() - cpu, result


def resident_kib(field):
    """A memory field of /proc/self/status in KiB, e.g. "VmRSS:" (resident now) or "VmHWM:" (its high-water
    mark)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def peak_resident_kib():
    """The process's peak resident set in KiB, as the kernel accounts it for getrusage."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def timed_with_peak(function):
    """(seconds, peak resident bytes above the start, result) of one call; the resident set is sampled every
    5 ms on a thread of its own."""
    baseline = resident_kib("VmRSS:") * 1024
    peak = [baseline]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], resident_kib("VmRSS:") * 1024)
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    start = time.perf_counter()
    try:
        result = function()
    finally:
        seconds = time.perf_counter() - start
        done.set()
        sampler.join()
    return seconds, max(peak[0], resident_kib("VmRSS:") * 1024) - baseline, result


def run_fresh(script, *arguments):
    """Runs `script` with `arguments` in a fresh interpreter, so that no thread pool or heap left by an earlier
    method weighs on this one, and returns the JSON object its last line of output prints."""
    command = [sys.executable, script, *(str(argument) for argument in arguments)]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def clustered_embedding(cells, dims, types=20, spread=4.0, isotropic=False, seed=0):
    """Points around seeded cluster centres, as PCA scores of cell types look: unless `isotropic`, the centres'
    and the noise's scale falls off as 1 / sqrt(component). Returns the float32 points and each one's type."""
    rng = np.random.default_rng(seed)
    scale = np.ones(dims) if isotropic else 1.0 / np.sqrt(np.arange(1, dims + 1))
    centres = rng.normal(scale=spread, size=(types, dims)) * scale
    labels = rng.integers(0, types, cells)
    return (centres[labels] + rng.normal(size=(cells, dims)) * scale).astype(np.float32), labels


def synthetic_counts(n_cells, n_genes, density, seed=0, rows_per_block=2000):
    """A CSR count matrix (indptr, indices, values, n_genes): sorted unique columns per row (gaps drawn
    geometrically), counts with gene-specific means; the draws are made block by block, so the block size is
    part of what fixes the matrix."""
    rng = np.random.default_rng(seed)
    gene_means = rng.gamma(0.8, 2.0, size=n_genes)
    indptr = [np.zeros(1, np.int64)]
    indices, values = [], []
    width = int(n_genes * density * 1.5) + 64
    offset = 0
    for start in range(0, n_cells, rows_per_block):
        rows = min(rows_per_block, n_cells - start)
        positions = np.cumsum(rng.geometric(density, size=(rows, width)), axis=1) - 1
        keep = positions < n_genes
        columns = positions[keep]
        counts = keep.sum(axis=1)
        indices.append(columns.astype(np.uint32))
        values.append((1 + rng.poisson(gene_means[columns])).astype(np.float32))
        indptr.append(offset + np.cumsum(counts))
        offset += counts.sum()
    return (np.concatenate(indptr).astype(np.uint32), np.concatenate(indices), np.concatenate(values), n_genes)
