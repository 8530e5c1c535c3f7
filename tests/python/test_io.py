"""read_csr_entries: chunked values and indices read from files written by numpy, every error in its
order, and offset tables that point anywhere."""

import os

import numpy as np
import pytest

import tessaloom._tessaloom as tl

U64 = np.uint64


def write_chunked(path, values, indices, data_chunk_len, index_chunk_len, rng, header=37):
    """Writes both arrays in fixed-length chunks, the chunks of both arrays shuffled together behind a
    header; returns the two offset tables."""
    pieces = [
        ("data", k, values[s : s + data_chunk_len].astype("<f4").tobytes())
        for k, s in enumerate(range(0, values.size, data_chunk_len))
    ]
    pieces += [
        ("index", k, indices[s : s + index_chunk_len].tobytes())
        for k, s in enumerate(range(0, indices.size, index_chunk_len))
    ]
    order = rng.permutation(len(pieces))
    offsets = {
        "data": np.zeros(sum(p[0] == "data" for p in pieces), U64),
        "index": np.zeros(sum(p[0] == "index" for p in pieces), U64),
    }
    with open(path, "wb") as f:
        f.write(b"\xab" * header)
        for i in order:
            kind, k, data = pieces[i]
            offsets[kind][k] = f.tell()
            f.write(data + b"\xcd" * int(rng.integers(0, 9)))  # gaps between chunks
    return offsets["data"], offsets["index"]


@pytest.fixture
def stored(tmp_path, rng):
    values = rng.random(2000, dtype=np.float32) * 100
    values[:3] = [np.nan, -0.0, np.inf]  # copied bit for bit
    indices = rng.integers(-(2**31), 2**31, size=2000).astype("<i4")
    path = tmp_path / "matrix.bin"
    data_offsets, index_offsets = write_chunked(path, values, indices, 1000, 7, rng)
    return str(path), values, indices, data_offsets, index_offsets


@pytest.mark.parametrize("lo, hi", [(0, 2000), (990, 1010), (0, 1), (1999, 2000), (5, 5), (0, 0), (13, 1777)])
def test_reads_runs_across_chunks_with_four_byte_indices(stored, lo, hi):
    path, values, indices, data_offsets, index_offsets = stored
    out_values, out_indices = tl.read_csr_entries(path, data_offsets, 1000, index_offsets, 7, 4, lo, hi)
    assert out_values.dtype == np.float32 and out_indices.dtype == np.int32
    np.testing.assert_array_equal(out_values.view(np.uint32), values[lo:hi].view(np.uint32))
    np.testing.assert_array_equal(out_indices, indices[lo:hi])


def test_eight_byte_indices_are_narrowed(tmp_path, rng):
    indices = rng.integers(-(2**31), 2**31, size=5000).astype("<i8")
    indices[:2] = [-1, 2**31 - 1]
    values = np.arange(5000, dtype=np.float32)
    path = str(tmp_path / "wide.bin")
    data_offsets, index_offsets = write_chunked(path, values, indices, 64, 100, rng)
    out_values, out_indices = tl.read_csr_entries(path, data_offsets, 64, index_offsets, 100, 8, 0, 5000)
    np.testing.assert_array_equal(out_values, values)
    np.testing.assert_array_equal(out_indices, indices.astype(np.int32))
    # The first index outside int32 in storage order is the one reported.
    indices[[4000, 3001, 4999]] = [-(2**31) - 1, 2**31, 2**40]
    data_offsets, index_offsets = write_chunked(path, values, indices, 64, 100, rng)
    with pytest.raises(OSError) as info:
        tl.read_csr_entries(path, data_offsets, 64, index_offsets, 100, 8, 0, 5000)
    assert str(info.value) == path + ": gene index 2147483648 does not fit in int32"
    assert info.value.errno is None
    out_values, out_indices = tl.read_csr_entries(path, data_offsets, 64, index_offsets, 100, 8, 3002, 4000)
    np.testing.assert_array_equal(out_indices, indices[3002:4000])


def test_four_bytes_of_255_read_as_minus_one(tmp_path):
    path = tmp_path / "ones.bin"
    path.write_bytes(b"\x00\x00\x80\x3f" + b"\xff" * 4)
    out = tl.read_csr_entries(str(path), np.array([0], U64), 1, np.array([4], U64), 1, 4, 0, 1)
    assert out[0].tolist() == [1.0] and out[1].tolist() == [-1]


def test_offset_arrays_are_only_read(stored):
    path, values, _, data_offsets, index_offsets = stored
    frozen = data_offsets.copy()
    frozen.flags.writeable = False
    before = index_offsets.copy()
    out, _ = tl.read_csr_entries(
        path=path,
        data_offsets=frozen,
        data_chunk_len=1000,
        index_offsets=index_offsets,
        index_chunk_len=7,
        index_itemsize=4,
        lo=10,
        hi=20,
    )
    np.testing.assert_array_equal(out, values[10:20])
    np.testing.assert_array_equal(index_offsets, before)
    # A buffer at an odd address is read as well.
    raw = np.zeros(index_offsets.size * 8 + 1, np.uint8)
    shifted = raw[1:].view(U64)
    shifted[:] = index_offsets
    assert not shifted.flags.aligned
    _, out_indices = tl.read_csr_entries(path, data_offsets, 1000, shifted, 7, 4, 0, 2000)
    np.testing.assert_array_equal(out_indices, stored[2])


def call(
    path, data_offsets=None, data_chunk_len=4, index_offsets=None, index_chunk_len=4, index_itemsize=4, lo=0, hi=4
):
    data_offsets = np.array([0, 16], U64) if data_offsets is None else data_offsets
    index_offsets = np.array([32, 48], U64) if index_offsets is None else index_offsets
    return tl.read_csr_entries(
        path, data_offsets, data_chunk_len, index_offsets, index_chunk_len, index_itemsize, lo, hi
    )


@pytest.fixture
def small(tmp_path):
    """Eight values at bytes 0..31 and eight 4-byte indices at bytes 32..63."""
    path = tmp_path / "small.bin"
    path.write_bytes(np.arange(8, dtype="<f4").tobytes() + np.arange(8, dtype="<i4").tobytes())
    return str(path)


@pytest.mark.parametrize(
    "kwargs, exception, message",
    [
        # the binding's checks, in order, before the file is opened
        ({"lo": 5, "hi": 4, "data_chunk_len": 0}, ValueError, "hi must not be below lo"),
        ({"data_chunk_len": 0, "index_itemsize": 3}, ValueError, "chunk lengths must be positive"),
        ({"index_chunk_len": 0}, ValueError, "chunk lengths must be positive"),
        (
            {"index_itemsize": 2, "data_offsets": np.arange(8, dtype=U64)[::2]},
            ValueError,
            "index_itemsize must be 4 or 8",
        ),
        ({"data_offsets": np.array([0, 1, 16, 1], U64)[::2]}, TypeError, "The given array is not contiguous"),
        ({"index_offsets": np.array([32, 1, 48, 1], U64)[::2]}, TypeError, "The given array is not contiguous"),
        (
            {"data_offsets": np.array([0, 16], np.int64)},
            TypeError,
            "argument 'data_offsets': expected a 1-D numpy array of dtype('uint64'), got a 1-D array of dtype('int64')",
        ),
        (
            {"index_offsets": np.array([[32, 48]], U64)},
            TypeError,
            "argument 'index_offsets': expected a 1-D numpy array of dtype('uint64'), got a 2-D array of dtype('uint64')",
        ),
        (
            {"data_offsets": [0, 16]},
            TypeError,
            "argument 'data_offsets': expected a 1-D numpy array of dtype('uint64'), got 'list' object",
        ),
        # the reader's failures, after the path
        ({"hi": 9}, OSError, "{path}: element 8 lies past the last chunk"),
        ({"data_chunk_len": 10, "hi": 25}, OSError, "{path}: element 20 lies past the last chunk"),
        ({"data_chunk_len": 10, "lo": 30, "hi": 31}, OSError, "{path}: element 30 lies past the last chunk"),
        ({"index_offsets": np.array([32], U64), "hi": 5}, OSError, "{path}: element 4 lies past the last chunk"),
        ({"index_offsets": np.array([32, 60], U64), "hi": 8}, OSError, "{path}: failed to fill whole buffer"),
        (
            {"index_offsets": np.array([32, 48], U64), "index_itemsize": 8, "hi": 8},
            OSError,
            "{path}: failed to fill whole buffer",
        ),
        # a failure of the values comes before one of the indices
        (
            {"data_offsets": np.array([0], U64), "index_offsets": np.array([60, 70], U64), "hi": 8},
            OSError,
            "{path}: element 4 lies past the last chunk",
        ),
    ],
)
def test_errors_in_their_order(small, kwargs, exception, message):
    with pytest.raises(exception) as info:
        call(small, **kwargs)
    assert type(info.value) is exception
    assert str(info.value) == message.format(path=small)


@pytest.mark.parametrize(
    "data_offsets, data_chunk_len, lo, hi, reason",
    [
        # offsets whose byte ranges wrap past 2^64 or lie beyond any file offset
        ([2**64 - 8, 0], 4, 0, 4, "element 0 lies beyond the largest file offset"),
        ([0, 2**64 - 1], 4, 0, 8, "element 4 lies beyond the largest file offset"),
        ([2**63, 0], 4, 1, 3, "element 1 lies beyond the largest file offset"),
        ([2**63 - 8, 0], 4, 0, 4, "element 0 lies beyond the largest file offset"),
        # chunks so long that their bytes do not fit in 64 bits: no allocation is attempted
        ([0, 0], 2**62, 0, 2**63, "element 0 lies beyond the largest file offset"),
        # a huge request meets the end of the offset table, or the end of a short file
        ([0, 16], 4, 0, 2**64 - 1, "element 8 lies past the last chunk"),
        ([0, 16], 2**40, 0, 2**41, "failed to fill whole buffer"),
        ([10**12, 0], 4, 0, 4, "failed to fill whole buffer"),
        (list(range(0, 2**20, 8)), 2, 0, 2**18, "failed to fill whole buffer"),
    ],
)
def test_hostile_offset_tables_fail_cleanly(small, data_offsets, data_chunk_len, lo, hi, reason):
    with pytest.raises(OSError) as info:
        call(
            small,
            data_offsets=np.array(data_offsets, U64),
            data_chunk_len=data_chunk_len,
            index_chunk_len=2**62,
            index_offsets=np.array([32], U64),
            lo=lo,
            hi=hi,
        )
    assert str(info.value) == f"{small}: {reason}"


def test_file_errors(tmp_path, small):
    missing = str(tmp_path / "missing.bin")
    for lo, hi in ((0, 0), (0, 4)):  # the file is opened even when nothing is read
        with pytest.raises(OSError) as info:
            call(missing, lo=lo, hi=hi)
        assert str(info.value) == missing + ": No such file or directory (os error 2)"
        assert type(info.value) is OSError and info.value.errno is None
    with pytest.raises(OSError) as info:
        call(small + "\0tail")
    assert str(info.value) == small + "\0tail: file name contained an unexpected NUL byte"
    with pytest.raises(OSError) as info:
        call(str(tmp_path))
    assert str(info.value) == str(tmp_path) + ": Is a directory (os error 21)"
    empty = call(small, lo=3, hi=3)
    assert empty[0].shape == (0,) and empty[1].shape == (0,)
    assert (empty[0].dtype, empty[1].dtype) == (np.float32, np.int32)


def test_a_file_of_unknown_size_fails_at_its_end():
    # A device has no size to check the plan against: the read itself meets the end.
    with pytest.raises(OSError) as info:
        call(os.devnull)
    assert str(info.value) == os.devnull + ": failed to fill whole buffer"
