// The qc group: quality-control metrics and the square-root transform of a whole CSR matrix.
#include <string>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/qc/qc.hpp"
#include "core/qc/qc_metrics.hpp"

namespace _tessaloom::qc {

namespace core = tessaloom_core::qc;

namespace {

// The items of a sequence argument; a str is refused although it is a sequence.
std::vector<PyRef> sequence_items(PyObject* object, std::string_view name) {
  // A str passes PySequence_Check, so it is refused first with its own message; otherwise a string
  // would be split into its characters.
  if (PyUnicode_Check(object)) argument_type_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) {
    argument_type_error(name,
                        "'" + std::string(Py_TYPE(object)->tp_name) + "' object cannot be converted to 'Sequence'");
  }
  // PySequence_Fast yields a list or tuple, and its new reference is stolen into items, so every
  // path releases it.
  PyRef items = PyRef::steal(check(PySequence_Fast(object, "")));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<PyRef> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) out.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i)));
  return out;
}

// Each item is converted by to_u64, so a non-integer item fails with an error that names the
// argument.
std::vector<std::uint64_t> u64_items(PyObject* object, std::string_view name) {
  std::vector<std::uint64_t> out;
  for (const PyRef& item : sequence_items(object, name)) out.push_back(to_u64(item.get(), name));
  return out;
}

// A Python list of new float32 arrays, one per vector, each taking the vector over.
PyObject* per_cell_arrays(std::vector<std::vector<float>>&& vectors) {
  // PyList_SET_ITEM steals the new reference returned by to_numpy, so no slot needs a decref; the
  // finished list is released to the caller.
  PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(vectors.size()))));
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_numpy(std::move(vectors[i])));
  }
  return list.release();
}

// Results come as a pair of dicts, per-cell first and per-gene second; gene_total_counts is stored
// under the key total_counts, which the per-cell dict also uses.
PyObject* metrics_to_py(core::QcMetrics&& metrics) {
  PyRef cells = PyRef::steal(check(PyDict_New()));
  set_new_item(cells.get(), "n_genes_by_counts", to_numpy(std::move(metrics.n_genes_by_counts)));
  set_new_item(cells.get(), "total_counts", to_numpy(std::move(metrics.total_counts)));
  set_new_item(cells.get(), "pct_counts_in_top", per_cell_arrays(std::move(metrics.pct_counts_in_top)));
  set_new_item(cells.get(), "subset_totals", per_cell_arrays(std::move(metrics.subset_totals)));
  PyRef genes = PyRef::steal(check(PyDict_New()));
  set_new_item(genes.get(), "n_cells_by_counts", to_numpy(std::move(metrics.n_cells_by_counts)));
  set_new_item(genes.get(), "mean_counts", to_numpy(std::move(metrics.mean_counts)));
  set_new_item(genes.get(), "pct_dropout_by_counts", to_numpy(std::move(metrics.pct_dropout_by_counts)));
  set_new_item(genes.get(), "total_counts", to_numpy(std::move(metrics.gene_total_counts)));
  // PyTuple_Pack takes its own references to both dicts, and the PyRefs drop theirs on return.
  return check(PyTuple_Pack(2, cells.get(), genes.get()));
}

struct QcMetricsArguments {
  CsrArguments csr;
  // Both members stay raw Python objects until qc_metrics converts them, so their type errors come
  // from sequence_items.
  PyObject* percent_top = nullptr;
  PyObject* gene_subsets = nullptr;
};

constexpr auto kQcMetrics = function_signature<QcMetricsArguments>(
    "qc_metrics", csr_parameters(&QcMetricsArguments::csr), parameter("percent_top", &QcMetricsArguments::percent_top),
    parameter("gene_subsets", &QcMetricsArguments::gene_subsets));

PyObject* qc_metrics(QcMetricsArguments& a) {
  // Both sequence arguments are converted before the matrix is copied, so a bad percent_top or
  // gene_subsets fails without a CSR copy.
  const std::vector<std::uint64_t> percent_top = u64_items(a.percent_top, "percent_top");
  const std::vector<PyRef> subset_objects = sequence_items(a.gene_subsets, "gene_subsets");
  const auto matrix = csr_from_py(a.csr);
  // Each subset is copied and its borrow released before the next is taken.
  std::vector<std::vector<std::uint8_t>> gene_subsets;
  gene_subsets.reserve(subset_objects.size());
  for (const PyRef& subset : subset_objects) gene_subsets.push_back(flags_from_py(subset.get(), "gene_subsets"));
  // Every Python object has been turned into a C++ copy by this point, so the lambda touches
  // nothing that needs the GIL.
  auto metrics = without_gil([&] { return core::qc_metrics(matrix, percent_top, gene_subsets); });
  return metrics_to_py(unwrap(std::move(metrics)));
}

struct SqrtArguments {
  CsrArguments csr;
};

constexpr auto kSqrt = function_signature<SqrtArguments>("sqrt", csr_parameters(&SqrtArguments::csr));

PyObject* sqrt(SqrtArguments& a) {
  auto matrix = csr_from_py(a.csr);
  auto result = without_gil([&] { return core::sqrt(std::move(matrix)); });
  return csr_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef qc_metrics_def() { return define<kQcMetrics, qc_metrics>(); }
FunctionDef sqrt_def() { return define<kSqrt, sqrt>(); }

}  // namespace _tessaloom::qc
