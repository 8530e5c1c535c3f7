// The PCA functions: `pca` of a CSR matrix, and the dense-block ones
// (`pca_dense`, `gram_dense`, `pca_from_scatter`, `project_dense`), which borrow the caller's arrays
// read-only for the whole call instead of copying them.
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/block_arrays.hpp"
#include "bindings/common/borrow.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/pca/pca.hpp"
#include "core/pca/dense.hpp"
#include "core/pca/pca.hpp"

namespace _tessaloom::pca {

namespace {

namespace core_pca = tessaloom_core::pca;

PyObject* pca_result_to_py(core_pca::PcaResult&& result) {
  PyRef dict = PyRef::steal(check(PyDict_New()));
  set_new_item(dict.get(), "embedding", to_numpy(std::move(result.embedding)));
  set_new_item(dict.get(), "components", to_numpy(std::move(result.components)));
  set_new_item(dict.get(), "explained_variance", to_numpy(std::move(result.explained_variance)));
  set_new_item(dict.get(), "explained_variance_ratio", to_numpy(std::move(result.explained_variance_ratio)));
  return dict.release();
}

// Members start from the core defaults where core has them (every parameter is still required).
struct PcaArguments {
  CsrArguments csr;
  std::uint64_t n_components = core_pca::PcaParams{}.n_components;
  bool zero_center = core_pca::PcaParams{}.zero_center;
  std::uint64_t seed = core_pca::PcaParams{}.seed;
  std::string device{};
};

constexpr auto kPca = function_signature<PcaArguments>(
    "pca", csr_parameters(&PcaArguments::csr), parameter("n_components", &PcaArguments::n_components),
    parameter("zero_center", &PcaArguments::zero_center), parameter("seed", &PcaArguments::seed),
    parameter("device", &PcaArguments::device));

// The options of a call, from its arguments.
template <class Arguments>
core_pca::PcaParams pca_options(const Arguments& a) {
  core_pca::PcaParams options;
  options.n_components = a.n_components;
  options.zero_center = a.zero_center;
  options.seed = a.seed;
  return options;
}

PyObject* pca(PcaArguments& a) {
  const core_pca::PcaParams options = pca_options(a);
  const auto matrix = csr_from_py(a.csr);
  const auto device = resolve_device(a.device);
  auto result = without_gil([&] { return core_pca::pca(matrix, options, device); });
  return pca_result_to_py(unwrap(std::move(result)));
}

struct PcaDenseArguments {
  PyObject* data = nullptr;
  std::uint64_t n_components = core_pca::PcaParams{}.n_components;
  bool zero_center = core_pca::PcaParams{}.zero_center;
  std::uint64_t seed = core_pca::PcaParams{}.seed;
  std::string device{};
};

constexpr auto kPcaDense = function_signature<PcaDenseArguments>(
    "pca_dense", parameter("data", &PcaDenseArguments::data),
    parameter("n_components", &PcaDenseArguments::n_components),
    parameter("zero_center", &PcaDenseArguments::zero_center), parameter("seed", &PcaDenseArguments::seed),
    parameter("device", &PcaDenseArguments::device));

PyObject* pca_dense(PcaDenseArguments& a) {
  PyArrayObject* data_array = array_argument<float>(a.data, 2, "data");
  const core_pca::PcaParams options = pca_options(a);
  const BorrowedMatrix<float> data = borrow_c_matrix<float>(data_array, "data");
  const auto device = resolve_device(a.device);
  auto result = without_gil([&] { return core_pca::pca_dense(data.values, data.rows, data.cols, options, device); });
  return pca_result_to_py(unwrap(std::move(result)));
}

struct GramDenseArguments {
  PyObject* data = nullptr;
  std::string device{};
};

constexpr auto kGramDense = function_signature<GramDenseArguments>(
    "gram_dense", parameter("data", &GramDenseArguments::data), parameter("device", &GramDenseArguments::device));

PyObject* gram_dense(GramDenseArguments& a) {
  PyArrayObject* data_array = array_argument<float>(a.data, 2, "data");
  const BorrowedMatrix<float> data = borrow_c_matrix<float>(data_array, "data");
  const auto device = resolve_device(a.device);
  auto gram = without_gil([&] { return core_pca::gram_dense(data.values, data.rows, data.cols, device); });
  const auto side = static_cast<npy_intp>(data.cols);
  return to_numpy(unwrap(std::move(gram)), {side, side});
}

struct PcaFromScatterArguments {
  PyObject* scatter = nullptr;
  std::uint64_t n_cells{};
  std::uint64_t n_components = core_pca::ScatterPcaParams{}.n_components;
  std::uint64_t seed = core_pca::ScatterPcaParams{}.seed;
  std::string device{};
};

constexpr auto kPcaFromScatter = function_signature<PcaFromScatterArguments>(
    "pca_from_scatter", parameter("scatter", &PcaFromScatterArguments::scatter),
    parameter("n_cells", &PcaFromScatterArguments::n_cells),
    parameter("n_components", &PcaFromScatterArguments::n_components),
    parameter("seed", &PcaFromScatterArguments::seed), parameter("device", &PcaFromScatterArguments::device));

PyObject* pca_from_scatter(PcaFromScatterArguments& a) {
  PyArrayObject* scatter_array = array_argument<double>(a.scatter, 2, "scatter");
  core_pca::ScatterPcaParams options;
  options.n_components = a.n_components;
  options.seed = a.seed;
  const BorrowedMatrix<double> scatter = borrow_c_matrix<double>(scatter_array, "scatter");
  const auto device = resolve_device(a.device);
  auto result =
      without_gil([&] { return core_pca::pca_from_scatter(scatter.values, scatter.rows, a.n_cells, options, device); });
  core_pca::ScatterPcaResult axes = unwrap(std::move(result));
  PyRef dict = PyRef::steal(check(PyDict_New()));
  set_new_item(dict.get(), "components", to_numpy(std::move(axes.components)));
  set_new_item(dict.get(), "explained_variance", to_numpy(std::move(axes.explained_variance)));
  set_new_item(dict.get(), "explained_variance_ratio", to_numpy(std::move(axes.explained_variance_ratio)));
  return dict.release();
}

struct ProjectDenseArguments {
  PyObject* data = nullptr;
  PyObject* components = nullptr;
  std::string device{};
};

constexpr auto kProjectDense = function_signature<ProjectDenseArguments>(
    "project_dense", parameter("data", &ProjectDenseArguments::data),
    parameter("components", &ProjectDenseArguments::components), parameter("device", &ProjectDenseArguments::device));

PyObject* project_dense(ProjectDenseArguments& a) {
  PyArrayObject* data_array = array_argument<float>(a.data, 2, "data");
  PyArrayObject* components_array = array_argument<float>(a.components, 2, "components");
  const BorrowedMatrix<float> data = borrow_c_matrix<float>(data_array, "data");
  // Loadings of any layout: held borrowed for the call, read in row-major order.
  const Borrow components_borrow = Borrow::acquire(components_array, BorrowMode::Read, "components");
  const tessaloom_core::Array2<float> components = array2_from_py(a.components, "components");
  const auto device = resolve_device(a.device);
  auto scores = without_gil(
      [&] { return core_pca::project_dense(data.values, data.rows, data.cols, components.view(), device); });
  return to_numpy(unwrap(std::move(scores)));
}

}  // namespace

FunctionDef pca_def() { return define<kPca, pca>(); }

FunctionDef pca_dense_def() {
  return define<kPcaDense, pca_dense>(
      "PCA straight from a dense C-contiguous `float32` matrix: one upload, no sparse detour.");
}

FunctionDef gram_dense_def() {
  return define<kGramDense, gram_dense>("`block^T block` of a dense `(n_rows, n_cols)` block, in `f64`, on `device`.");
}

FunctionDef pca_from_scatter_def() {
  return define<kPcaFromScatter, pca_from_scatter>(
      "Loadings and explained variance from an accumulated scatter matrix.");
}

FunctionDef project_dense_def() {
  return define<kProjectDense, project_dense>(
      "Scores of a dense block on `(n_components, n_cols)` loadings, on `device`.");
}

}  // namespace _tessaloom::pca
