"""Block functions read the caller's arrays with the interpreter lock released, and plain numpy
assignment from another thread takes no borrow. While a writer thread scribbles over `indptr` and
`indices` (or a reader's offset tables), every call gives a ValueError (OSError for the reader) or
a result computed from some mixture of the contents, and never reads or writes outside the arrays:
no crash, and no sanitizer report in the sanitizer build."""

import threading
import time

import numpy as np
import pytest

import tessaloom._tessaloom as tl

N_ROWS, PER_ROW, N_COLS = 20_000, 20, 20


def block(index_dtype):
    indptr = np.arange(0, PER_ROW * N_ROWS + 1, PER_ROW, dtype=index_dtype)
    indices = np.tile(np.arange(PER_ROW, dtype=index_dtype), N_ROWS)
    values = np.random.default_rng(0).random(indices.size, dtype=np.float32) + 1
    return indptr, indices, values


def scribble(arrays, stop, seed):
    """Until stopped: a random stretch of each array set to random values of its whole range, then
    the original contents back."""
    rng = np.random.default_rng(seed)
    originals = [a.copy() for a in arrays]
    while not stop.is_set():
        for a in arrays:
            info = np.iinfo(a.dtype)
            begin = int(rng.integers(0, a.size))
            end = int(rng.integers(begin, a.size + 1))
            a[begin:end] = rng.integers(info.min, info.max, end - begin, dtype=a.dtype, endpoint=True)
        for a, original in zip(arrays, originals):
            a[:] = original


def call_while_rewritten(call, arrays, seconds, errors=(ValueError,)):
    stop = threading.Event()
    writer = threading.Thread(target=scribble, args=(arrays, stop, 0))
    writer.start()
    outcomes = {"result": 0, "error": 0}
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            try:
                call()
                outcomes["result"] += 1
            except errors:
                outcomes["error"] += 1
    finally:
        stop.set()
        writer.join()
    return outcomes


def block_calls(dtype):
    """(name, call, the arrays the writer rewrites) for each block function."""
    indptr, indices, values = block(dtype)
    means = np.ones(N_COLS, np.float32)
    deviations = np.full(N_COLS, 2, np.float32)
    return [
        ("filter_cells_mask", lambda: tl.filter_cells_mask(indptr, values, min_genes=3), [indptr]),
        (
            "filter_genes_mask",
            lambda: tl.filter_genes_mask(indptr, indices, values, N_COLS, min_cells=3),
            [indptr, indices],
        ),
        ("normalize_total_inplace", lambda: tl.normalize_total_inplace(indptr, values, 1.0), [indptr]),
        ("scale_dense", lambda: tl.scale_dense(indptr, indices, values, N_COLS, True, 10.0), [indptr, indices]),
        (
            "scale_dense_with",
            lambda: tl.scale_dense_with(indptr, indices, values, N_COLS, means, deviations, True),
            [indptr, indices],
        ),
        ("column_nnz", lambda: tl.column_nnz(indices, N_COLS), [indices]),
        ("hvg_partial_sums", lambda: tl.hvg_partial_sums(indptr, indices, values, N_COLS, True), [indptr, indices]),
    ]


NAMES = [name for name, _, _ in block_calls(np.int64)]


def run_block_function(name, dtype, seconds):
    _, call, arrays = next(case for case in block_calls(dtype) if case[0] == name)
    outcomes = call_while_rewritten(call, arrays, seconds)
    assert sum(outcomes.values()) > 0


@pytest.mark.parametrize("name", NAMES)
def test_block_functions_survive_a_writer_thread(name):
    # hvg_partial_sums once wrote outside its sums when indices changed after they were checked.
    run_block_function(name, np.int64, 0.25)


@pytest.mark.slow
@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint32])
@pytest.mark.parametrize("name", NAMES)
def test_block_functions_survive_a_writer_thread_for_longer(name, dtype):
    run_block_function(name, dtype, 3.0)


def test_chunked_reader_survives_a_writer_thread(tmp_path):
    values = np.arange(4000, dtype="<f4")
    indices = np.arange(4000, dtype="<i4")
    path = tmp_path / "matrix.bin"
    path.write_bytes(values.tobytes() + indices.tobytes())
    data_offsets = np.arange(0, 16000, 400, dtype=np.uint64)
    index_offsets = data_offsets + 16000
    outcomes = call_while_rewritten(
        lambda: tl.read_csr_entries(str(path), data_offsets, 100, index_offsets, 100, 4, 0, 4000),
        [data_offsets, index_offsets],
        0.25,
        errors=(OSError,),
    )
    assert sum(outcomes.values()) > 0
    # The tables back as written: the call reads the file as laid out.
    read_values, read_indices = tl.read_csr_entries(str(path), data_offsets, 100, index_offsets, 100, 4, 0, 4000)
    np.testing.assert_array_equal(read_values, values)
    np.testing.assert_array_equal(read_indices, indices)
