// scale_dense and scale_dense_with: a block scaled into a new dense float32 array that is created
// first (uninitialised) and filled in place, so no other copy of the result is made.
#include <limits>
#include <new>

#include "bindings/common/block_arrays.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/preprocess/preprocess.hpp"
#include "core/base/checked.hpp"
#include "core/preprocess/scale_dense.hpp"

namespace _tessaloom::preprocess {

namespace block = tessaloom_core::preprocess::block;
namespace scale = tessaloom_core::preprocess::scale;

namespace {

// The output array with its write borrow.
struct DenseOutput {
  // Members are destroyed in reverse order, so `borrow` is released before `array` drops its
  // reference.
  PyRef array;
  Borrow borrow;
  std::span<float> values;
};

// The checks of `indptr` as any numpy array, then the (elements of indptr - 1) x n_cols output.
DenseOutput dense_output(PyObject* indptr, std::uint64_t n_cols) {
  // NumPy's C API must be ready before `PyArray_Check` and `PyArray_SIZE` are used.
  ensure_numpy();
  if (!PyArray_Check(indptr)) throw PyErr::type_error("indptr must be a numpy array");
  // `PyArray_SIZE` counts all elements whatever the shape or dtype. Rows are elements minus one,
  // so an indptr of 4 elements gives 3 rows.
  const npy_intp elements = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(indptr));
  // With zero elements, the `elements - 1` below would wrap to a huge row count, so this case is
  // rejected first.
  if (elements == 0) throw PyErr::value_error("indptr is empty");
  const auto n_rows = static_cast<std::uint64_t>(elements - 1);
  // A shape numpy cannot describe is an impossible allocation, whatever the number of rows.
  constexpr auto kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max());
  // This test covers the column count alone, before `alloc_size` checks the rows-by-columns size.
  if (n_cols > kMaxBytes / sizeof(float)) throw std::bad_alloc();
  tessaloom_core::checked::alloc_size(n_rows, n_cols);

  // The array's contents are uninitialised, so the caller sees only what the core fill writes into
  // it.
  PyArrayObject* created = empty_array<float>({static_cast<npy_intp>(n_rows), static_cast<npy_intp>(n_cols)});
  // From here `out` owns the new reference, so an exception below drops the array.
  DenseOutput out{PyRef::steal(reinterpret_cast<PyObject*>(created)), {}, {}};
  // The write borrow is taken before the contiguity test and the fill, and stays with `out` until
  // the caller's `out` is destroyed.
  out.borrow = Borrow::acquire(created, BorrowMode::Write, "out");
  if (!is_contiguous(created)) throw PyErr::value_error("out not contiguous");
  out.values = f32_elements(created);
  return out;
}

// Dispatches the index arrays (indptr first), runs fill(offsets, columns) with the lock released and
// returns the filled output.
template <class Fill>
PyObject* fill_output(PyObject* indptr_object, PyObject* indices_object, DenseOutput& out, Fill fill) {
  // `dense_output` has already tested `indptr`; here it is dispatched by integer type, ahead of
  // `indices`.
  const IndexArray indptr = take_index_array(indptr_object, "indptr");
  const IndexArray indices = take_index_array(indices_object, "indices");
  auto status = with_index_spans(
      indptr, indices, [&](auto offsets, auto columns) { return without_gil([&] { return fill(offsets, columns); }); });
  // A core error throws here, before `release`, so on failure the caller's `out` frees the array
  // during unwinding.
  unwrap(std::move(status));
  // Only on success is the array's reference handed to Python.
  return out.array.release();
}

struct ScaleDenseArguments {
  BlockCsrArguments csr;
  bool zero_center = scale::ScaleParams{}.zero_center;
  std::optional<float> max_value = scale::ScaleParams{}.max_value;
};

constexpr auto kScaleDense =
    function_signature<ScaleDenseArguments>("scale_dense", csr_parameters(&ScaleDenseArguments::csr),
                                            parameter("zero_center", &ScaleDenseArguments::zero_center),
                                            parameter("max_value", &ScaleDenseArguments::max_value));

PyObject* scale_dense(ScaleDenseArguments& a) {
  const scale::ScaleParams options{a.zero_center, a.max_value};
  // `values` is borrowed before the output is created, so a bad `values` argument fails before
  // anything is allocated.
  const BorrowedF32 values = ro_f32(a.csr.values.array, "values");
  DenseOutput out = dense_output(a.csr.indptr, a.csr.n_cols);
  // The fill writes straight into `out.values`, the span over the array that is returned.
  return fill_output(a.csr.indptr, a.csr.indices, out, [&](auto offsets, auto columns) {
    return block::scale_dense(offsets, columns, std::span<const float>(values.values), a.csr.n_cols, options,
                              out.values);
  });
}

struct ScaleDenseWithArguments {
  BlockCsrArguments csr;
  ArrayArgument<float, 1> means{};
  ArrayArgument<float, 1> deviations{};
  bool zero_center = scale::ScaleParams{}.zero_center;
  std::optional<float> max_value = scale::ScaleParams{}.max_value;
};

constexpr auto kScaleDenseWith = function_signature<ScaleDenseWithArguments>(
    "scale_dense_with", csr_parameters(&ScaleDenseWithArguments::csr),
    parameter("means", &ScaleDenseWithArguments::means), parameter("deviations", &ScaleDenseWithArguments::deviations),
    parameter("zero_center", &ScaleDenseWithArguments::zero_center),
    parameter("max_value", &ScaleDenseWithArguments::max_value, "None"));

PyObject* scale_dense_with(ScaleDenseWithArguments& a) {
  const scale::ScaleParams options{a.zero_center, a.max_value};
  const BorrowedF32 values = ro_f32(a.csr.values.array, "values");
  // Both read borrows are taken before either contiguity test, and both stay held to the end of
  // the call.
  const Borrow means_borrow = Borrow::acquire(a.means.array, BorrowMode::Read, "means");
  const Borrow deviations_borrow = Borrow::acquire(a.deviations.array, BorrowMode::Read, "deviations");
  require_contiguous(a.means.array, "means");
  require_contiguous(a.deviations.array, "deviations");
  // `means` and `deviations` are read as float spans over each array's own data and passed to core
  // with the block.
  const std::span<const float> means = f32_elements(a.means.array);
  const std::span<const float> deviations = f32_elements(a.deviations.array);
  // The output is sized from `indptr` and `n_cols` only; the lengths of `means` and `deviations`
  // are left for core to check.
  DenseOutput out = dense_output(a.csr.indptr, a.csr.n_cols);
  return fill_output(a.csr.indptr, a.csr.indices, out, [&](auto offsets, auto columns) {
    return block::scale_into_with(offsets, columns, std::span<const float>(values.values), a.csr.n_cols, options, means,
                                  deviations, out.values);
  });
}

}  // namespace

FunctionDef scale_dense_def() {
  return define<kScaleDense, scale_dense>(
      "Scale a CSR matrix into a new dense `float32` array, in one fused multi-core pass.");
}

FunctionDef scale_dense_with_def() {
  return define<kScaleDenseWith, scale_dense_with>(
      "`scale_dense` with the per-gene mean and deviation supplied, for one block of\na streamed matrix.");
}

}  // namespace _tessaloom::preprocess
