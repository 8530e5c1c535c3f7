import ctypes
import ctypes.util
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


def one_core_and_all_cores(tmp_path, script):
    """Runs `script` (which saves its results to the .npz named by sys.argv[1]) twice in fresh
    interpreters: pinned to one core, so the pool has one thread, and with every core. Returns the
    two loaded results."""
    import os
    import subprocess
    import sys

    results = []
    cpu = min(os.sched_getaffinity(0))
    for name, pin in (("one", True), ("all", False)):
        path = tmp_path / f"{name}.npz"
        done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, cwd=tmp_path,
                              preexec_fn=(lambda: os.sched_setaffinity(0, {cpu})) if pin else None)
        assert done.returncode == 0, done.stderr
        results.append(np.load(path))
    return results
