// The PCA functions: `pca` of a CSR matrix (preprocess), and the dense-block ones of the fast group
// (`pca_dense`, `gram_dense`, `pca_from_scatter`, `project_dense`), which borrow the caller's arrays
// read-only for the whole call instead of copying them.
#include <string>

#include "bindings/args.hpp"
#include "bindings/borrow.hpp"
#include "bindings/convert.hpp"
#include "bindings/fast.hpp"
#include "bindings/gil.hpp"
#include "bindings/preprocess.hpp"
#include "core/base/device.hpp"
#include "core/pca/dense.hpp"
#include "core/pca/pca.hpp"

namespace _tessaloom {

namespace {

namespace core_pca = tessaloom_core::pca;
using tessaloom_core::device::DeviceKind;

// Two steps, each unwrapped: the text is parsed into a device kind, then that kind is resolved to
// a concrete device. A parse failure or an unusable device raises at once.
tessaloom_core::tensor::Device resolve_device(const std::string& text) {
  return unwrap(unwrap(DeviceKind::parse(text)).resolve());
}

// A borrowed C-contiguous 2-D array: the borrow, then the layout test ("<name> must be C-contiguous").
template <class T>
struct BorrowedMatrix {
  // Kept alive with the matrix, so the caller's array stays borrowed for as long as values is
  // read.
  Borrow borrow;
  // All rows times cols elements, row-major; it points into the caller's buffer and copies
  // nothing.
  std::span<const T> values;
  std::size_t rows;
  std::size_t cols;
};

// The borrow comes first, so a refused borrow is reported before any layout problem; then
// C-contiguity, then alignment. A 3x4 array gives 12 values with rows 3 and cols 4.
template <class T>
BorrowedMatrix<T> borrow_c_matrix(PyArrayObject* array, std::string_view name) {
  Borrow borrow = Borrow::acquire(array, BorrowMode::Read, name);
  if (!PyArray_IS_C_CONTIGUOUS(array)) throw PyErr::value_error(std::string(name) + " must be C-contiguous");
  require_aligned(array, name);
  const auto* data = static_cast<const T*>(PyArray_DATA(array));
  return BorrowedMatrix<T>{std::move(borrow), std::span<const T>(data, static_cast<std::size_t>(PyArray_SIZE(array))),
                           static_cast<std::size_t>(PyArray_DIM(array, 0)),
                           static_cast<std::size_t>(PyArray_DIM(array, 1))};
}

// A new dict holding `values` in the given key order; each value reference is stolen.
PyObject* new_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  // All value references are taken into PyRefs before the dict exists, so if check or PyDict_New
  // throws, the references already held are released.
  std::vector<PyRef> owned;
  for (const auto& item : items) owned.push_back(PyRef::steal(check(item.second)));
  PyRef dict = PyRef::steal(check(PyDict_New()));
  std::size_t i = 0;
  for (const auto& item : items) {
    // The dict takes its own reference to each value; the owned PyRefs drop theirs when the
    // function returns, leaving the dict as the holder.
    if (PyDict_SetItemString(dict.get(), item.first, owned[i++].get()) < 0) throw PyErrorAlreadySet{};
  }
  return dict.release();
}

PyObject* pca_result_to_py(core_pca::PcaResult&& result) {
  PyRef embedding = PyRef::steal(to_numpy(std::move(result.embedding)));
  PyRef components = PyRef::steal(to_numpy(std::move(result.components)));
  PyRef variance = PyRef::steal(to_numpy(std::move(result.explained_variance)));
  PyRef ratio = PyRef::steal(to_numpy(std::move(result.explained_variance_ratio)));
  // Each release hands ownership to new_dict, which steals it, so no value is released twice.
  return new_dict({{"embedding", embedding.release()},
                   {"components", components.release()},
                   {"explained_variance", variance.release()},
                   {"explained_variance_ratio", ratio.release()}});
}

constexpr auto kPca =
    signature("pca", "indptr", "indices", "values", "n_cols", "n_components", "zero_center", "seed", "device");

// The scalar arguments are read before the matrix is built, so a bad scalar is reported first. The
// CSR matrix is made from the first three objects and n_cols. Unlike the layout functions, the
// resolved device is passed into the computation.
PyObject* pca(Arguments<8>& a) {
  const std::uint64_t n_cols = arg_u64(a, 3);
  const std::uint64_t n_components = arg_u64(a, 4);
  const bool zero_center = arg_bool(a, 5);
  const std::uint64_t seed = arg_u64(a, 6);
  const std::string device_text = arg_text(a, 7);
  const auto matrix = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  const auto device = resolve_device(device_text);
  auto result = without_gil([&] { return core_pca::pca(matrix, n_components, zero_center, seed, device); });
  return pca_result_to_py(unwrap(std::move(result)));
}

constexpr auto kPcaDense = signature("pca_dense", "data", "n_components", "zero_center", "seed", "device");

// array_argument checks for a 2-D float32 array before the borrow is taken. The borrowed span is
// read inside the lock-free section, which is why the borrow lives until the function returns.
PyObject* pca_dense(Arguments<5>& a) {
  PyArrayObject* data_array = array_argument<float>(a.object(0), 2, a.name(0));
  const std::uint64_t n_components = arg_u64(a, 1);
  const bool zero_center = arg_bool(a, 2);
  const std::uint64_t seed = arg_u64(a, 3);
  const std::string device_text = arg_text(a, 4);
  const BorrowedMatrix<float> data = borrow_c_matrix<float>(data_array, "data");
  const auto device = resolve_device(device_text);
  auto result = without_gil([&] {
    return core_pca::pca_dense(data.values, data.rows, data.cols, n_components, zero_center, seed, device);
  });
  return pca_result_to_py(unwrap(std::move(result)));
}

constexpr auto kGramDense = signature("gram_dense", "data", "device");

PyObject* gram_dense(Arguments<2>& a) {
  PyArrayObject* data_array = array_argument<float>(a.object(0), 2, a.name(0));
  const std::string device_text = arg_text(a, 1);
  const BorrowedMatrix<float> data = borrow_c_matrix<float>(data_array, "data");
  const auto device = resolve_device(device_text);
  auto gram = without_gil([&] { return core_pca::gram_dense(data.values, data.rows, data.cols, device); });
  // The Gram matrix is square in the column count: a 100x20 block gives a 20x20 array of 400
  // values.
  const auto side = static_cast<npy_intp>(data.cols);
  return to_numpy(unwrap(std::move(gram)), {side, side});
}

constexpr auto kPcaFromScatter = signature("pca_from_scatter", "scatter", "n_cells", "n_components", "seed", "device");

// Only the scatter's row count is passed along with its values; n_cells is supplied by the caller
// and is not derived from the array.
PyObject* pca_from_scatter(Arguments<5>& a) {
  PyArrayObject* scatter_array = array_argument<double>(a.object(0), 2, a.name(0));
  const std::uint64_t n_cells = arg_u64(a, 1);
  const std::uint64_t n_components = arg_u64(a, 2);
  const std::uint64_t seed = arg_u64(a, 3);
  const std::string device_text = arg_text(a, 4);
  const BorrowedMatrix<double> scatter = borrow_c_matrix<double>(scatter_array, "scatter");
  const auto device = resolve_device(device_text);
  auto result = without_gil([&] {
    return core_pca::pca_from_scatter(scatter.values, scatter.rows, n_cells, n_components, seed, device);
  });
  // The result has no embedding, so its dict holds three keys in the order components,
  // explained_variance, explained_variance_ratio.
  core_pca::ScatterPcaResult axes = unwrap(std::move(result));
  PyRef components = PyRef::steal(to_numpy(std::move(axes.components)));
  PyRef variance = PyRef::steal(to_numpy(std::move(axes.explained_variance)));
  PyRef ratio = PyRef::steal(to_numpy(std::move(axes.explained_variance_ratio)));
  return new_dict({{"components", components.release()},
                   {"explained_variance", variance.release()},
                   {"explained_variance_ratio", ratio.release()}});
}

constexpr auto kProjectDense = signature("project_dense", "data", "components", "device");

PyObject* project_dense(Arguments<3>& a) {
  PyArrayObject* data_array = array_argument<float>(a.object(0), 2, a.name(0));
  PyArrayObject* components_array = array_argument<float>(a.object(1), 2, a.name(1));
  const std::string device_text = arg_text(a, 2);
  const BorrowedMatrix<float> data = borrow_c_matrix<float>(data_array, "data");
  // Loadings of any layout: held borrowed for the call, read in row-major order.
  const Borrow components_borrow = Borrow::acquire(components_array, BorrowMode::Read, "components");
  // The loadings are converted into an owned Array2 through the object, and its view is what the
  // projection reads, whatever the caller's layout.
  const tessaloom_core::Array2<float> components = array2_from_py(a.object(1), "components");
  const auto device = resolve_device(device_text);
  auto scores = without_gil(
      [&] { return core_pca::project_dense(data.values, data.rows, data.cols, components.view(), device); });
  return to_numpy(unwrap(std::move(scores)));
}

}  // namespace

namespace preprocess {
// The arity 8 must match the Arguments<8> that pca takes and the eight names in kPca.
FunctionDef pca_def() { return define<8, kPca, pca>(); }
}  // namespace preprocess

namespace fast {

// Uses the same five-argument arity as kPcaDense and pca_dense.
FunctionDef pca_dense_def() {
  return define<5, kPcaDense, pca_dense>(
      "PCA straight from a dense C-contiguous `float32` matrix: one upload, no sparse detour.");
}

FunctionDef gram_dense_def() {
  // Two arguments, data and device, matching kGramDense.
  return define<2, kGramDense, gram_dense>("`block^T block` of a dense `(n_rows, n_cols)` block, in `f64`, on `device`.");
}

FunctionDef pca_from_scatter_def() {
  // Its arity of five matches the names in kPcaFromScatter.
  return define<5, kPcaFromScatter, pca_from_scatter>(
      "Loadings and explained variance from an accumulated scatter matrix.");
}

FunctionDef project_dense_def() {
  // Three arguments: data, components, device.
  return define<3, kProjectDense, project_dense>(
      "Scores of a dense block on `(n_components, n_cols)` loadings, on `device`.");
}

}  // namespace fast

}  // namespace _tessaloom
