"""The binding pattern seen through the preprocessing functions: device texts, the parser with
optional parameters, strict bools, borrow conflicts within one call, alignment."""

import numpy as np
import pytest

import tessaloom._tessaloom as tl

CSR = (np.array([0, 2, 3], np.uint32), np.array([0, 1, 1], np.uint32), np.array([1, 3, 4], np.float32), 2)


@pytest.mark.parametrize("device", ["GPU", "Cpu", " cpu", "", "cpu ", "Metal"])
def test_unknown_device_texts_are_value_errors(device):
    with pytest.raises(ValueError) as info:
        tl.normalize_total(*CSR, 8.0, device)
    assert str(info.value) == f"device must be one of auto, gpu, cpu, got {device}"


@pytest.mark.parametrize("device", ["gpu", "metal"])
def test_gpu_devices_without_a_metal_device_are_runtime_errors(device):
    with pytest.raises(RuntimeError) as info:
        tl.normalize_total(*CSR, 8.0, device)
    assert str(info.value) == "no Metal device is available on this machine"


@pytest.mark.parametrize("device", ["auto", "cpu"])
def test_auto_and_cpu_compute(device):
    np.testing.assert_array_equal(tl.normalize_total(*CSR, 8.0, device)[2], [2, 6, 8])
    np.testing.assert_array_equal(tl.normalize_total(*CSR, 8.0, device=device)[2], [2, 6, 8])


def test_device_must_be_a_str():
    with pytest.raises(TypeError, match="^argument 'device': 'NoneType' object is not a str$"):
        tl.normalize_total(*CSR, 8.0, None)


INDPTR = np.array([0, 2, 3], np.int32)
VALUES = np.array([1, 3, 4], np.float32)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: tl.filter_cells_mask(INDPTR, VALUES, 1, None, 5),
            "filter_cells_mask() takes from 2 to 4 positional arguments but 5 were given",
        ),
        (
            lambda: tl.filter_genes_mask(INDPTR, CSR[1], VALUES, 2, 1, 1.0, 7),
            "filter_genes_mask() takes from 4 to 6 positional arguments but 7 were given",
        ),
        (
            lambda: tl.normalize_total_inplace(INDPTR),
            "normalize_total_inplace() missing 1 required positional argument: 'values'",
        ),
        (
            lambda: tl.normalize_total(*CSR, device="cpu"),
            "normalize_total() missing 1 required positional argument: 'target_sum'",
        ),
        (
            lambda: tl.scale_dense(INDPTR, CSR[1], VALUES, 2, True),
            "scale_dense() missing 1 required positional argument: 'max_value'",
        ),
        (
            lambda: tl.scale_dense_with(INDPTR, CSR[1], VALUES, 2),
            "scale_dense_with() missing 3 required positional arguments: 'means', 'deviations', and 'zero_center'",
        ),
        (
            lambda: tl.filter_cells_mask(INDPTR, VALUES, min_genes=1, min_cell=1),
            "filter_cells_mask() got an unexpected keyword argument 'min_cell'",
        ),
        (
            lambda: tl.filter_cells_mask(INDPTR, VALUES, 1, min_genes=1),
            "filter_cells_mask() got multiple values for argument 'min_genes'",
        ),
    ],
)
def test_parser_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_optional_parameters_may_be_omitted():
    # Both thresholds absent: the call runs and the filter's own rule refuses it.
    with pytest.raises(ValueError, match="^min_genes/min_counts must be exactly one of the two, got neither$"):
        tl.filter_cells_mask(INDPTR, VALUES)
    np.testing.assert_array_equal(tl.filter_cells_mask(INDPTR, VALUES, min_counts=4.0), [True, True])
    np.testing.assert_array_equal(tl.filter_genes_mask(INDPTR, CSR[1], VALUES, 2, min_counts=4.0), [False, True])
    values = VALUES.copy()
    assert tl.normalize_total_inplace(INDPTR, values) == 4.0  # the median of the totals 4 and 4
    by_keyword = tl.scale_dense_with(
        indptr=INDPTR,
        indices=CSR[1],
        values=VALUES,
        n_cols=2,
        means=np.zeros(2, np.float32),
        deviations=np.ones(2, np.float32),
        zero_center=False,
    )
    np.testing.assert_array_equal(by_keyword, [[1, 3], [0, 4]])


@pytest.mark.parametrize("zero_center", [1, 0, None, "True", np.int64(1)])
def test_bools_are_strict(zero_center):
    with pytest.raises(TypeError) as info:
        tl.scale(*CSR, zero_center, None, "cpu")
    assert str(info.value).startswith("argument 'zero_center': ")
    with pytest.raises(TypeError, match="^argument 'zero_center': "):
        tl.scale_dense(INDPTR, CSR[1], VALUES, 2, zero_center, None)


def test_numpy_bools_are_accepted():
    np.testing.assert_array_equal(tl.scale(*CSR, np.True_, None, "cpu"), tl.scale(*CSR, True, None, "cpu"))
    np.testing.assert_array_equal(tl.scale(*CSR, np.bool_(False), None, "cpu"), tl.scale(*CSR, False, None, "cpu"))


def test_one_call_whose_arguments_view_one_buffer_is_refused():
    # `values` is borrowed for writing first, so the read borrow of `indptr` on the same memory fails.
    buffer = np.array([0, 0, 0, 0], np.float32)
    buffer[[0, 1]] = np.array([0, 2], np.int32).view(np.float32)
    before = buffer.copy()
    with pytest.raises(ValueError) as info:
        tl.normalize_total_inplace(buffer[:2].view(np.int32), buffer, 1.0)
    assert str(info.value) == "indptr: The given array is already borrowed"
    np.testing.assert_array_equal(buffer.view(np.int32), before.view(np.int32))
    # Reading functions may take overlapping arrays: read borrows do not conflict.
    indptr = np.array([0, 1], np.int32)
    tl.filter_genes_mask(indptr, indptr[1:], np.ones(1, np.float32), 2, min_cells=1)


def unaligned(array):
    """A copy of `array` whose elements start one byte past an aligned address."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    view = raw[1:].view(array.dtype).reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned
    return view


def test_arrays_used_in_place_must_be_aligned_and_copied_ones_need_not():
    indptr, indices, values = (
        np.array([0, 2, 3], np.int32),
        np.array([0, 1, 1], np.int32),
        np.array([1, 2, 3], np.float32),
    )
    in_place = [
        ("values", lambda v: tl.log1p_inplace(v), values),
        ("values", lambda v: tl.normalize_total_inplace(indptr, v, 1.0), values),
        ("indices", lambda i: tl.column_nnz(i, 2), indices),
        ("indptr", lambda p: tl.filter_genes_mask(p, indices, values, 2, min_cells=1), indptr),
        ("sums", lambda s: tl.highly_variable_genes_from_sums(s, s, 3, 1, "seurat"), np.ones(2)),
        ("data", lambda d: tl.pca_dense(d, 1, True, 0, "cpu"), np.eye(3, dtype=np.float32)),
    ]
    for name, call, array in in_place:
        odd = unaligned(array)
        before = odd.copy()
        with pytest.raises(ValueError, match=f"^{name} must be aligned$"):
            call(odd)
        np.testing.assert_array_equal(odd, before)
    # The classic functions copy their arrays, so the address does not matter to them.
    expected = tl.log1p(indptr.astype(np.uint32), indices.astype(np.uint32), values, 2)
    got = tl.log1p(unaligned(indptr.astype(np.uint32)), unaligned(indices.astype(np.uint32)), unaligned(values), 2)
    for a, b in zip(expected, got):
        np.testing.assert_array_equal(a, b)
    x = np.arange(12, dtype=np.float32).reshape(4, 3)
    np.testing.assert_array_equal(tl.knn(unaligned(x), 2, "cpu")[0], tl.knn(x, 2, "cpu")[0])
