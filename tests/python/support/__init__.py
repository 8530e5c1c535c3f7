"""Helpers shared by the test modules: matrices, C-library oracles, threads and borrows, and the runs
that pin the pool to one core. Slow plain-Python models live beside them (`seeded_model`,
`nndescent_reference`)."""

from support.matrices import csr_args, random_csr
from support.oracles import c_library
from support.pool import run_compute_in_subprocess
from support.threads import borrow_held_by_another_thread, ticks_of_another_thread

__all__ = [
    "borrow_held_by_another_thread",
    "c_library",
    "csr_args",
    "random_csr",
    "run_compute_in_subprocess",
    "ticks_of_another_thread",
]
