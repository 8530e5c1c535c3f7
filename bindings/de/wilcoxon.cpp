// The Wilcoxon rank-sum tests on a CSR matrix (copied) and on a dense matrix (borrowed in place).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/borrow.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/de/comparison_to_py.hpp"
#include "bindings/de/de.hpp"
#include "core/markers/wilcoxon.hpp"

namespace _tessaloom::de {

namespace markers = tessaloom_core::markers;

namespace {

// Filled by name through kWilcoxon: csr receives the four CSR parameters, and each other member
// receives the parameter of the same name.
struct WilcoxonArguments {
  CsrArguments csr;
  PyObject* labels = nullptr;
  std::uint64_t n_groups = 0;
  std::optional<std::uint32_t> reference;
  bool tie_correct = false;
  std::string device;
};

constexpr auto kWilcoxon = function_signature<WilcoxonArguments>(
    "rank_genes_groups_wilcoxon", csr_parameters(&WilcoxonArguments::csr),
    parameter("labels", &WilcoxonArguments::labels), parameter("n_groups", &WilcoxonArguments::n_groups),
    parameter("reference", &WilcoxonArguments::reference), parameter("tie_correct", &WilcoxonArguments::tie_correct),
    parameter("device", &WilcoxonArguments::device));

// The device is resolved as every device argument is, but the test runs on the host cores.
PyObject* rank_genes_groups_wilcoxon(WilcoxonArguments& a) {
  // Both inputs are copied and validated with the lock held, before the device text is checked, so
  // a bad array is reported ahead of a bad device.
  tessaloom_core::sparse::CsrMatrix matrix = csr_from_py(a.csr);
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.labels, "labels");
  // The resolved device is discarded; the call only raises for an unknown text or for a GPU
  // request with no usable Metal device.
  resolve_device(a.device);
  // Inside, only the owned matrix copy, the labels vector and plain scalars are used, so no Python
  // object is touched while the lock is released.
  auto result = without_gil([&] {
    return markers::rank_genes_groups_wilcoxon(
        std::move(matrix),
        {.labels = labels, .n_groups = a.n_groups, .reference = a.reference, .tie_correct = a.tie_correct});
  });
  // unwrap raises a core error as ValueError or RuntimeError only after the lock is taken back;
  // comparison_to_py then takes over the result's tables.
  return comparison_to_py(unwrap(std::move(result)));
}

// Unlike the CSR test, the dense test takes no device argument.
struct DenseArguments {
  ArrayArgument<float, 2> data;
  PyObject* labels = nullptr;
  std::uint64_t n_groups = 0;
  std::optional<std::uint32_t> reference;
  bool tie_correct = false;
};

constexpr auto kDense = function_signature<DenseArguments>(
    "rank_genes_groups_wilcoxon_dense", parameter("data", &DenseArguments::data),
    parameter("labels", &DenseArguments::labels), parameter("n_groups", &DenseArguments::n_groups),
    parameter("reference", &DenseArguments::reference), parameter("tie_correct", &DenseArguments::tie_correct));

// `data` stays borrowed for reading until the result is built, keeping cooperating writers away
// while the lock is released.
PyObject* rank_genes_groups_wilcoxon_dense(DenseArguments& a) {
  // The borrow is taken before labels are copied, and it lives in data until the function returns,
  // past both the computation and the result's construction.
  const BorrowedMatrix<float> data = borrow_c_matrix<float>(a.data.array, "data");
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.labels, "labels");
  // data.values points into numpy's own buffer, which is read in place while the lock is released.
  auto result = without_gil([&] {
    return markers::rank_genes_groups_wilcoxon_dense(
        data.values, data.rows, data.cols,
        {.labels = labels, .n_groups = a.n_groups, .reference = a.reference, .tie_correct = a.tie_correct});
  });
  return comparison_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef rank_genes_groups_wilcoxon_def() { return define<kWilcoxon, rank_genes_groups_wilcoxon>(); }

FunctionDef rank_genes_groups_wilcoxon_dense_def() {
  // The second string becomes the description in the function's docstring.
  return define<kDense, rank_genes_groups_wilcoxon_dense>(
      "`rank_genes_groups_wilcoxon` on a dense row-major `(n_cells, n_genes)` matrix,\n"
      "borrowed from numpy: no CSR conversion, no copy, a gene-block working set.");
}

}  // namespace _tessaloom::de
