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
