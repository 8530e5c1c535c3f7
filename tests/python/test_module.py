"""The module itself: import, the argument parser, conversions, borrows."""

import importlib.util
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tessaloom._tessaloom as tl
from support import borrow_held_by_another_thread, ticks_of_another_thread


def test_reimport_returns_the_same_module():
    code = textwrap.dedent("""
        import sys
        import tessaloom._tessaloom as first
        del sys.modules["tessaloom._tessaloom"]
        import tessaloom._tessaloom as second
        assert first is second
        print("same")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "same"


SUB_INTERPRETER_IMPORT = {
    # CPython 3.11 and 3.12: a failure in the sub-interpreter is raised in the caller.
    "_xxsubinterpreters": """
        import _xxsubinterpreters as interpreters
        import tessaloom._tessaloom
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import tessaloom._tessaloom")
            print("imported")
        except interpreters.RunFailedError as error:
            print(error)
    """,
    # CPython 3.13: the failure comes back as a description.
    "_interpreters": """
        import _interpreters as interpreters
        import tessaloom._tessaloom
        interp = interpreters.create()
        failure = interpreters.run_string(interp, "import tessaloom._tessaloom")
        print(failure.formatted if failure else "imported")
    """,
}


def test_sub_interpreter_is_refused():
    api = next((name for name in SUB_INTERPRETER_IMPORT if importlib.util.find_spec(name)), None)
    if api is None:
        pytest.skip("this interpreter offers no sub-interpreter API to tests")
    code = textwrap.dedent(SUB_INTERPRETER_IMPORT[api])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0, out.stderr
    # Our own refusal names sub-interpreters; 3.13's isolated interpreters refuse the module first.
    assert "ImportError" in out.stdout and ("sub-interpreters" in out.stdout or "subinterpreters" in out.stdout)


def test_gpu_available_on_this_platform():
    assert tl.gpu_available() is False
    with pytest.raises(TypeError, match="takes no arguments"):
        tl.gpu_available(1)


CSR = (np.array([0, 1, 2], np.uint32), np.array([0, 1], np.uint32), np.array([1, 2], np.float32))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tl.log1p(*CSR), "log1p() missing 1 required positional argument: 'n_cols'"),
        (lambda: tl.log1p(*CSR[:2]), "log1p() missing 2 required positional arguments: 'values' and 'n_cols'"),
        (
            lambda: tl.log1p(CSR[0]),
            "log1p() missing 3 required positional arguments: 'indices', 'values', and 'n_cols'",
        ),
        (lambda: tl.log1p(*CSR, 2, 5), "log1p() takes 4 positional arguments but 5 were given"),
        (lambda: tl.log1p_inplace(CSR[2], CSR[2]), "log1p_inplace() takes 1 positional arguments but 2 were given"),
        (lambda: tl.log1p(*CSR, 2, colour=1), "log1p() got an unexpected keyword argument 'colour'"),
        (lambda: tl.log1p(*CSR, 2, indptr=CSR[0]), "log1p() got multiple values for argument 'indptr'"),
        (lambda: tl.column_nnz(CSR[1], 2.0), "argument 'n_cols': 'float' object cannot be interpreted as an integer"),
        (lambda: tl.column_nnz(CSR[1], "2"), "argument 'n_cols': 'str' object cannot be interpreted as an integer"),
        (
            lambda: tl.log1p_inplace([1.0]),
            "argument 'values': expected a 1-D numpy array of dtype('float32'), got 'list' object",
        ),
        (
            lambda: tl.log1p_inplace(np.zeros((2, 2), np.float32)),
            "argument 'values': expected a 1-D numpy array of dtype('float32'), got a 2-D array of dtype('float32')",
        ),
    ],
)
def test_argument_errors_are_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_calls_match_positional_calls():
    by_position = tl.log1p(*CSR, 2)
    by_keyword = tl.log1p(n_cols=2, values=CSR[2], indices=CSR[1], indptr=CSR[0])
    for a, b in zip(by_position[:3], by_keyword[:3]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("n_cols", [-1, 2**64])
def test_integers_out_of_range_raise_overflow_error(n_cols):
    with pytest.raises(OverflowError):
        tl.log1p(*CSR, n_cols)


def test_integer_like_objects_are_accepted():
    assert tl.log1p(*CSR, np.uint64(2))[3] == 2
    assert tl.log1p(*CSR, 2**64 - 1)[3] == 2**64 - 1


@pytest.mark.parametrize(
    "arrays, message",
    [
        ((list(CSR[0]), CSR[1], CSR[2]), "indptr must be a 1-D numpy array of dtype('uint32')"),
        ((CSR[0].astype(np.int64), CSR[1], CSR[2]), "indptr must be a 1-D numpy array of dtype('uint32')"),
        ((CSR[0].reshape(1, 3), CSR[1], CSR[2]), "indptr must be a 1-D numpy array of dtype('uint32')"),
        ((CSR[0], CSR[1].astype(">u4"), CSR[2]), "indices must be a 1-D numpy array of dtype('uint32')"),
        ((CSR[0], CSR[1], CSR[2].astype(np.float64)), "values must be a 1-D numpy array of dtype('float32')"),
        ((CSR[0], CSR[1], np.array([1, 9, 2, 9], np.float32)[::2]), "values must be C-contiguous"),
        ((CSR[0], CSR[1], 3.0), "values must be a 1-D numpy array of dtype('float32')"),
    ],
)
def test_conversion_errors(arrays, message):
    with pytest.raises(ValueError) as info:
        tl.log1p(*arrays, 2)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "indptr, indices, values, n_cols, message",
    [
        ([], [0, 1, 2], [1, 2], 3, "expected indptr with at least one entry, got empty indptr"),
        ([5, 6], [0, 1, 2], [1, 2], 3, "expected 3 values, got 2 values"),
        ([3, 3], [], [], 3, "expected indptr starting at 0, got indptr starting at 3"),
        (
            [0, 2, 1, 3],
            [0, 1, 2],
            [1, 2, 3],
            3,
            "expected a non-decreasing indptr, got indptr[1] = 2 followed by 1, so row 1 runs backwards",
        ),
        ([0, 2, 2], [0, 1, 2], [1, 2, 3], 3, "expected 2 stored entries (from indptr), got 3 stored entries"),
        ([0, 1], [3], [1], 3, "expected column indices below 3, got an out-of-range column index"),
    ],
)
def test_csr_validation_messages(indptr, indices, values, n_cols, message):
    with pytest.raises(ValueError) as info:
        tl.log1p(np.array(indptr, np.uint32), np.array(indices, np.uint32), np.array(values, np.float32), n_cols)
    assert str(info.value) == message


def test_valid_edge_matrices():
    # Zero rows, with any n_cols (0 included); a column index of n_cols - 1; one-element strided view.
    for n_cols in (0, 7):
        out = tl.log1p(np.array([0], np.uint32), np.array([], np.uint32), np.array([], np.float32), n_cols)
        assert [a.tolist() for a in out[:3]] == [[0], [], []] and out[3] == n_cols
        assert (out[0].dtype, out[1].dtype, out[2].dtype) == (np.uint32, np.uint32, np.float32)
    one = np.array([5, 9], np.float32)[::2]
    out = tl.log1p(np.array([0, 1], np.uint32), np.array([2], np.uint32), one, 3)
    assert out[2][0] == np.log1p(np.float32(5))


def test_read_only_arrays_are_accepted():
    arrays = [a.copy() for a in CSR]
    for a in arrays:
        a.flags.writeable = False
    read_only = tl.log1p(*arrays, 2)
    writeable = tl.log1p(*(a.copy() for a in arrays), 2)
    assert len(read_only) == len(writeable) == 4 and read_only[3] == writeable[3]
    for got, expected in zip(read_only[:3], writeable[:3]):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_allclose(read_only[2], np.log1p(CSR[2]), rtol=1e-6)


def test_reading_a_buffer_that_another_thread_rewrites_is_refused():
    values = np.random.default_rng(0).random(20_000, dtype=np.float32)
    indptr = np.array([0, values.size], np.uint32)
    indices = np.zeros(values.size, np.uint32)
    # Another thread holds values as log1p_inplace running there would.
    with borrow_held_by_another_thread(values, write=True):
        with pytest.raises(ValueError) as refused:
            tl.log1p(indptr, indices, values, 1)
    assert str(refused.value) == "values: The given array is already borrowed"
    tl.log1p(indptr, indices, values, 1)


def test_lock_is_released_during_long_calls():
    values = np.random.default_rng(0).random(30_000_000, dtype=np.float32)
    before, during, duration = ticks_of_another_thread(lambda: [tl.log1p_inplace(values) for _ in range(5)])
    assert before > 0
    assert during >= 3, f"the other thread ran {during} times during {duration:.3f}s"
