import os
import subprocess
import sys

import numpy as np
import pytest

from support import run_compute_in_subprocess


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture
def one_core_and_all_cores(tmp_path):
    """Runs compute(**inputs) -- a module-level function of the test module, returning a dict of
    arrays -- in two fresh processes, one pinned to a single core (a pool of one thread) and one on
    every core; returns the two dicts (one core first), each loaded from a file of its own."""
    def run(compute, **inputs):
        one = run_compute_in_subprocess(compute, inputs, tmp_path, "one-core", one_core=True)
        every = run_compute_in_subprocess(compute, inputs, tmp_path, "all-cores", one_core=False)
        return one, every

    return run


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
