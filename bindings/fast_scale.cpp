// scale_dense and scale_dense_with: a block scaled into a new dense float32 array that is created
// first (uninitialised) and filled in place, so no other copy of the result is made.
#include <limits>
#include <new>

#include "bindings/fast.hpp"
#include "bindings/gil.hpp"
#include "core/base/checked.hpp"
#include "core/preprocess/scale_dense.hpp"

namespace _tessaloom::fast {

namespace inplace = tessaloom_core::preprocess::inplace;
namespace scale = tessaloom_core::preprocess::scale;

namespace {

// The output array with its write borrow.
struct DenseOutput {
  // array owns the new numpy array until fill_output releases it. Members are destroyed in reverse
  // order, so the write borrow ends before this reference is dropped.
  PyRef array;
  Borrow borrow;
  std::span<float> values;
};

// The checks of `indptr` as any numpy array, then the (elements of indptr - 1) x n_cols output.
DenseOutput dense_output(PyObject* indptr, std::uint64_t n_cols) {
  // The numpy C API is made ready before the PyArray_ calls below.
  ensure_numpy();
  if (!PyArray_Check(indptr)) throw PyErr::type_error("indptr must be a numpy array");
  // PyArray_SIZE counts every element, whatever the array's shape. For example, an indptr of 4
  // elements gives a 3-row output.
  const npy_intp elements = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(indptr));
  // Without this check, a zero-element indptr would make elements - 1 equal -1, and the cast to
  // uint64 would wrap it to a huge row count.
  if (elements == 0) throw PyErr::value_error("indptr is empty");
  const auto n_rows = static_cast<std::uint64_t>(elements - 1);
  // A shape numpy cannot describe is an impossible allocation, whatever the number of rows.
  constexpr auto kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max());
  // Checking n_cols against the largest npy_intp divided by sizeof(float) happens before any
  // multiplication, so it cannot overflow. checked::alloc_size then receives both dimensions
  // before memory is requested.
  if (n_cols > kMaxBytes / sizeof(float)) throw std::bad_alloc();
  tessaloom_core::checked::alloc_size(n_rows, n_cols);

  // The new array's contents are uninitialised, so the fill is relied on to write the output.
  PyArrayObject* created = empty_array<float>({static_cast<npy_intp>(n_rows), static_cast<npy_intp>(n_cols)});
  // Once stolen, the reference belongs to out, so a throw from the borrow or the contiguity check
  // drops the new array.
  DenseOutput out{PyRef::steal(reinterpret_cast<PyObject*>(created)), {}, {}};
  out.borrow = Borrow::acquire(created, BorrowMode::Write, "out");
  if (!is_contiguous(created)) throw PyErr::value_error("out not contiguous");
  out.values = f32_elements(created);
  return out;
}

// Dispatches the index arrays (indptr first), runs fill(offsets, columns) with the lock released and
// returns the filled output.
template <class Fill>
PyObject* fill_output(PyObject* indptr_object, PyObject* indices_object, DenseOutput& out, Fill fill) {
  // indptr was only inspected as a generic numpy array in dense_output; here it is taken as an
  // index array of its own type.
  const IndexArray indptr = take_index_array(indptr_object, "indptr");
  const IndexArray indices = take_index_array(indices_object, "indices");
  auto status = with_index_spans(indptr, indices, [&](auto offsets, auto columns) {
    return without_gil([&] { return fill(offsets, columns); });
  });
  // unwrap raises a failed status before release, so on error out.array still owns the array and
  // drops it.
  unwrap(std::move(status));
  // release hands the reference to the caller. The write borrow still lives in the caller's out
  // and ends when that function returns.
  return out.array.release();
}

constexpr auto kScaleDense = signature("scale_dense", "indptr", "indices", "values", "n_cols", "zero_center",
                                       "max_value");

// Every argument is checked, and values is read-borrowed, before dense_output allocates, so a bad
// argument raises without allocating the output. zero_center and max_value become ScaleOptions.
PyObject* scale_dense(Arguments<6>& a) {
  PyArrayObject* values_array = f32_vector_argument(a.object(2), a.name(2));
  const std::uint64_t n_cols = arg_u64(a, 3);
  const scale::ScaleOptions options{arg_bool(a, 4), arg_opt_f32(a, 5)};
  const BorrowedF32 values = ro_f32(values_array, "values");
  DenseOutput out = dense_output(a.object(0), n_cols);
  // The lambda captures out by reference, so the fill writes straight into the array that is
  // returned.
  return fill_output(a.object(0), a.object(1), out, [&](auto offsets, auto columns) {
    return inplace::scale_dense(offsets, columns, std::span<const float>(values.values), n_cols, options, out.values);
  });
}

constexpr auto kScaleDenseWith = signature("scale_dense_with", "indptr", "indices", "values", "n_cols", "means",
                                           "deviations", "zero_center", "max_value=None");

// means and deviations are each checked as float32 vectors, read-borrowed and required contiguous
// before their spans are taken. Their lengths go to scale_into_with as spans. The output is
// created last.
PyObject* scale_dense_with(Arguments<8>& a) {
  PyArrayObject* values_array = f32_vector_argument(a.object(2), a.name(2));
  const std::uint64_t n_cols = arg_u64(a, 3);
  PyArrayObject* means_array = f32_vector_argument(a.object(4), a.name(4));
  PyArrayObject* deviations_array = f32_vector_argument(a.object(5), a.name(5));
  const scale::ScaleOptions options{arg_bool(a, 6), arg_opt_f32(a, 7)};
  const BorrowedF32 values = ro_f32(values_array, "values");
  // These borrows are locals held until return, so both arrays stay borrowed through the whole
  // fill.
  const Borrow means_borrow = Borrow::acquire(means_array, BorrowMode::Read, "means");
  const Borrow deviations_borrow = Borrow::acquire(deviations_array, BorrowMode::Read, "deviations");
  require_contiguous(means_array, "means");
  require_contiguous(deviations_array, "deviations");
  const std::span<const float> means = f32_elements(means_array);
  const std::span<const float> deviations = f32_elements(deviations_array);
  DenseOutput out = dense_output(a.object(0), n_cols);
  return fill_output(a.object(0), a.object(1), out, [&](auto offsets, auto columns) {
    return inplace::scale_into_with(offsets, columns, std::span<const float>(values.values), n_cols, options, means,
                                    deviations, out.values);
  });
}

}  // namespace

// scale_dense computes its statistics itself, whereas scale_dense_with takes them as arguments.
FunctionDef scale_dense_def() {
  return define<6, kScaleDense, scale_dense>(
      "Scale a CSR matrix into a new dense `float32` array, in one fused multi-core pass.");
}

FunctionDef scale_dense_with_def() {
  return define<8, kScaleDenseWith, scale_dense_with>(
      "`scale_dense` with the per-gene mean and deviation supplied, for one block of\na streamed matrix.");
}

}  // namespace _tessaloom::fast
