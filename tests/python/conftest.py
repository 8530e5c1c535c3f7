import ctypes
import ctypes.util
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest


def c_library(name):
    """The C maths library's single-precision `name`, applied value by value to a float32 array."""
    function = getattr(ctypes.CDLL(ctypes.util.find_library("m")), name)
    function.restype, function.argtypes = ctypes.c_float, [ctypes.c_float]
    return lambda values: np.array([function(float(v)) for v in values], np.float32)


def random_csr(rng, n_rows, n_cols, density=0.1):
    """A random count matrix as (indptr, indices, values, n_cols) with sorted unique columns per row."""
    import scipy.sparse as sp

    matrix = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng,
                       data_rvs=lambda k: rng.integers(1, 20, size=k))
    matrix.sort_indices()
    return (matrix.indptr.astype(np.uint32), matrix.indices.astype(np.uint32),
            matrix.data.astype(np.float32), n_cols)


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def ticks_of_another_thread(call):
    """Runs call() while another Python thread ticks every millisecond; returns (ticks seen before
    the call, ticks during it, the call's duration). Ticks during the call show the lock released."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.01)
    before = len(ticks)
    start = time.perf_counter()
    try:
        call()
    finally:
        duration = time.perf_counter() - start
        stop.set()
        thread.join()
    during = [t for t in ticks if start <= t <= start + duration]
    return before, len(during), duration


def run_on_one_core(code, path):
    """Runs `code`, which defines compute(path) saving arrays with np.savez, in a fresh interpreter
    pinned to one core (the pool sizes itself from the affinity mask); returns what it saved."""
    cpu = min(os.sched_getaffinity(0))
    done = subprocess.run([sys.executable, "-c", code + f"\ncompute({str(path)!r})\n"], cwd=path.parent,
                          capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    assert done.returncode == 0, done.stderr
    return np.load(path)


def run_here(code, path):
    """The same computation in this process, on the whole pool."""
    namespace = {}
    exec(code, namespace)
    namespace["compute"](path)
    return np.load(path)
