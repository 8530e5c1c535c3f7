"""A computation run in a fresh process, optionally pinned to one core: the pool sizes itself from the
process's CPU affinity, so a pinned run computes on a pool of one thread."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

TESTS = pathlib.Path(__file__).resolve().parent.parent

RUNNER = textwrap.dedent("""
    import importlib, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    module = importlib.import_module(sys.argv[2])
    inputs = dict(np.load(sys.argv[4]))
    np.savez(sys.argv[5], **getattr(module, sys.argv[3])(**inputs))
""")


def run_compute_in_subprocess(compute, inputs, directory, name, one_core):
    """compute(**inputs) -- a module-level function of a test module returning a dict of arrays -- in a
    fresh process started in `directory`; returns its dict, saved to and loaded from `<name>.npz`."""
    np.savez(directory / f"{name}-inputs.npz", **inputs)
    output = directory / f"{name}.npz"
    cpu = min(os.sched_getaffinity(0))
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if one_core else None
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            RUNNER,
            str(TESTS),
            compute.__module__,
            compute.__name__,
            str(directory / f"{name}-inputs.npz"),
            str(output),
        ],
        cwd=directory,
        capture_output=True,
        text=True,
        preexec_fn=pin,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    with np.load(output) as saved:
        return dict(saved)
