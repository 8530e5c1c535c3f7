"""An allocation that fails inside parallel work: the call raises MemoryError every time and the
process goes on, whichever task failed first and whatever its siblings were doing. The address space
of a subprocess is limited a little above what it already uses, and each call asks for more than
that in several tasks at once, so the failure lands at a different point of the work each time."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    # Address-space limits do not mix with a sanitizer's shadow memory.
    pytest.mark.skipif(
        "asan" in os.environ.get("LD_PRELOAD", ""),
        reason="the sanitizer reserves more address space than any limit allows",
    ),
    pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs a pool of at least two threads"),
]

SCRIPT = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import tessaloom._tessaloom as tl

    iterations = int(sys.argv[1])
    rng = np.random.default_rng(int(sys.argv[2]))
    rows = np.zeros(1501, np.uint32)
    none_u32, none_f32 = np.zeros(0, np.uint32), np.zeros(0, np.float32)
    zeros = np.zeros(1 << 20, np.int32)
    # Each allocates an accumulator of n_cols 8-byte sums (or two) per row block or chunk, and there
    # are at least two of those on a pool of two threads or more.
    CASES = {
        "hvg_partial_sums": lambda n_cols: tl.hvg_partial_sums(rows, none_u32, none_f32, n_cols, True),
        "highly_variable_genes": lambda n_cols: tl.highly_variable_genes(rows, none_u32, none_f32, n_cols, 10,
                                                                       "seurat", "cpu"),
        "column_nnz": lambda n_cols: tl.column_nnz(zeros, n_cols),
        "filter_genes_mask": lambda n_cols: tl.filter_genes_mask(rows, none_u32, none_f32, n_cols, min_cells=1),
    }
    # The pool's threads must all exist before the limit is set: a worker the pool starts later could
    # not get its stack, which the pool cannot report. Workers start as work arrives, so warm it up
    # until every one runs.
    def threads():
        with open("/proc/self/status") as status:
            return int(next(l for l in status if l.startswith("Threads")).split()[1])

    big = np.zeros(1 << 24, np.int32)
    for _ in range(200):
        for call in CASES.values():
            call(10)
        tl.column_nnz(big, 1 << 16)
        if threads() >= len(os.sched_getaffinity(0)):
            break

    def used_bytes():
        with open("/proc/self/status") as status:
            line = next(l for l in status if l.startswith("VmSize"))
        return int(line.split()[1]) * 1024

    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    failures = {name: 0 for name in CASES}
    for _ in range(iterations):
        for name, call in CASES.items():
            budget = int(rng.integers(160, 480)) << 20
            # One accumulator fits the budget, all of them together never do.
            n_cols = int(budget * rng.uniform(0.35, 0.6)) // 8
            resource.setrlimit(resource.RLIMIT_AS, (used_bytes() + budget, hard))
            try:
                call(n_cols)
            except MemoryError:
                failures[name] += 1
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    print(failures)
""")


def run_calls(iterations, seed, directory):
    # Run outside the source tree, whose package has no compiled module.
    # One BLAS thread, so the process's thread count tells when the pool's workers all run. One malloc
    # arena: glibc gives up a thread's arena heap (64 MiB of address space) when it empties, which
    # during a call can free enough of the limit for every accumulator to fit.
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_ARENA_MAX="1")
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(iterations), str(seed)],
        cwd=directory,
        capture_output=True,
        text=True,
        timeout=600,
        env=environment,
    )
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
    failures = eval(done.stdout.strip().splitlines()[-1])
    # Every call needs more than its budget: each one failed, none crashed.
    assert failures == {name: iterations for name in failures}


def test_failed_allocations_in_parallel_sums_raise_memory_error(tmp_path):
    run_calls(iterations=4, seed=1, directory=tmp_path)


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(10))
def test_failed_allocations_in_parallel_sums_raise_memory_error_many_times(seed, tmp_path):
    run_calls(iterations=20, seed=seed, directory=tmp_path)
