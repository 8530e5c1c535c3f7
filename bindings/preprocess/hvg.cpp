// Highly variable genes: the whole-matrix function, and the two functions of the streamed route
// (per-block sums, then the ranking from accumulated sums).
#include <optional>
#include <string>

#include "bindings/common/block_arrays.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/preprocess/preprocess.hpp"
#include "core/base/choice.hpp"
#include "core/preprocess/hvg.hpp"

namespace _tessaloom {

namespace hvg = tessaloom_core::preprocess::hvg;
namespace block = tessaloom_core::preprocess::block;

namespace {

namespace choice = tessaloom_core::choice;

// The texts of `flavor`; both functions' messages list them from here.
constexpr choice::Table<hvg::Flavor, 2> kFlavors{{
    {"seurat", hvg::Flavor::Seurat},
    {"cell_ranger", hvg::Flavor::CellRanger},
}};

// "one of seurat, cell_ranger", made once: an error's constraint is a text that lives for the process.
const char* flavor_constraint() {
  // A function-local static is built on the first failing parse and never changed, so the returned
  // `c_str()` pointer stays valid for the life of the process.
  static const std::string text = "one of " + choice::names_listed(kFlavors);
  return text.c_str();
}

// Builds one dict with four keys; `highly_variable` goes through `to_numpy_mask` and the other
// three through `to_numpy`.
PyObject* hvg_result_to_py(hvg::HvgResult&& result) {
  PyRef dict = PyRef::steal(check(PyDict_New()));
  set_new_item(dict.get(), "means", to_numpy(std::move(result.means)));
  set_new_item(dict.get(), "dispersions", to_numpy(std::move(result.dispersions)));
  set_new_item(dict.get(), "normalised_dispersions", to_numpy(std::move(result.normalised_dispersions)));
  set_new_item(dict.get(), "highly_variable", to_numpy_mask(std::move(result.highly_variable)));
  return dict.release();
}

}  // namespace

namespace preprocess {

namespace {

struct HighlyVariableGenesArguments {
  CsrArguments csr;
  std::uint64_t n_top_genes{};
  std::string flavor{};
  std::string device{};
};

constexpr auto kHighlyVariableGenes = function_signature<HighlyVariableGenesArguments>(
    "highly_variable_genes", csr_parameters(&HighlyVariableGenesArguments::csr),
    parameter("n_top_genes", &HighlyVariableGenesArguments::n_top_genes),
    parameter("flavor", &HighlyVariableGenesArguments::flavor),
    parameter("device", &HighlyVariableGenesArguments::device));

PyObject* highly_variable_genes(HighlyVariableGenesArguments& a) {
  // The matrix is converted before `flavor` is parsed, so bad CSR arrays are reported ahead of a
  // bad flavor.
  const auto matrix = csr_from_py(a.csr);
  const std::optional<hvg::Flavor> flavor = choice::parse(kFlavors, a.flavor);
  // An unknown flavor raises the core `invalid_parameter` error, carrying the text built by
  // `flavor_constraint` and the value given.
  if (!flavor) throw to_py_error(tessaloom_core::Error::invalid_parameter("flavor", flavor_constraint(), a.flavor));
  const auto device = resolve_device(a.device);
  // `*flavor` is read only after the empty case has thrown.
  auto result = without_gil([&] { return hvg::highly_variable_genes(matrix, a.n_top_genes, *flavor, device); });
  return hvg_result_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef highly_variable_genes_def() { return define<kHighlyVariableGenes, highly_variable_genes>(); }

namespace {

struct HvgPartialSumsArguments {
  BlockCsrArguments csr;
  bool expm1{};  // true sums expm1f of each value (Summand::Expm1)
};

constexpr auto kHvgPartialSums =
    function_signature<HvgPartialSumsArguments>("hvg_partial_sums", csr_parameters(&HvgPartialSumsArguments::csr),
                                                parameter("expm1", &HvgPartialSumsArguments::expm1));

PyObject* hvg_partial_sums(HvgPartialSumsArguments& a) {
  // With `expm1` true, each value is summed as `expm1f(value)`; otherwise the value is summed as
  // stored.
  const block::Summand summand = a.expm1 ? block::Summand::Expm1 : block::Summand::Value;
  const BorrowedF32 values = ro_f32(a.csr.values.array, "values");
  const IndexArray indptr = take_index_array(a.csr.indptr, "indptr");
  const IndexArray indices = take_index_array(a.csr.indices, "indices");
  const std::span<const float> stored = values.values;
  // `indptr` and `indices` are dispatched one inside the other, so each pair of their integer
  // types gets its own instantiation.
  auto sums = with_index_span(indptr, [&](auto offsets) {
    return with_index_span(indices, [&](auto columns) {
      return without_gil([&] { return block::hvg_partial_sums(offsets, columns, stored, a.csr.n_cols, summand); });
    });
  });
  block::GeneSums result = unwrap(std::move(sums));
  // Both arrays are owned by `PyRef` before packing. `PyTuple_Pack` adds its own references, so
  // these are dropped on return, and the arrays are freed if packing fails.
  PyRef sums_array = PyRef::steal(to_numpy(std::move(result.sums)));
  PyRef squared_array = PyRef::steal(to_numpy(std::move(result.squared_sums)));
  return check(PyTuple_Pack(2, sums_array.get(), squared_array.get()));
}

struct HighlyVariableGenesFromSumsArguments {
  ArrayArgument<double, 1> sums{};
  ArrayArgument<double, 1> squared_sums{};
  std::uint64_t n_cells{};
  std::uint64_t n_top_genes{};
  std::string flavor{};
};

constexpr auto kHighlyVariableGenesFromSums = function_signature<HighlyVariableGenesFromSumsArguments>(
    "highly_variable_genes_from_sums", parameter("sums", &HighlyVariableGenesFromSumsArguments::sums),
    parameter("squared_sums", &HighlyVariableGenesFromSumsArguments::squared_sums),
    parameter("n_cells", &HighlyVariableGenesFromSumsArguments::n_cells),
    parameter("n_top_genes", &HighlyVariableGenesFromSumsArguments::n_top_genes),
    parameter("flavor", &HighlyVariableGenesFromSumsArguments::flavor));

// A float64 vector borrowed read-only; the contiguity test comes after both borrows.
std::span<const double> doubles_of(PyArrayObject* array, std::string_view name) {
  // Reads the array's data as doubles over `PyArray_SIZE` elements; the caller takes the borrow
  // before calling.
  require_contiguous(array, name);
  return {static_cast<const double*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_SIZE(array))};
}

PyObject* highly_variable_genes_from_sums(HighlyVariableGenesFromSumsArguments& a) {
  // `flavor` is checked before any borrow. This error is a plain ValueError, worded with
  // `names_as_alternatives`, not the core error used by `highly_variable_genes`.
  const std::optional<hvg::Flavor> flavor = choice::parse(kFlavors, a.flavor);
  if (!flavor) {
    throw PyErr::value_error("flavor must be " + choice::names_as_alternatives(kFlavors) + ", got " +
                             quoted_text(a.flavor));
  }
  const Borrow sums_borrow = Borrow::acquire(a.sums.array, BorrowMode::Read, "sums");
  const Borrow squared_borrow = Borrow::acquire(a.squared_sums.array, BorrowMode::Read, "squared_sums");
  const auto sums = doubles_of(a.sums.array, "sums");
  const auto squared_sums = doubles_of(a.squared_sums.array, "squared_sums");
  auto result = without_gil(
      [&] { return hvg::highly_variable_genes_from_sums(sums, squared_sums, a.n_cells, a.n_top_genes, *flavor); });
  return hvg_result_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef hvg_partial_sums_def() {
  return define<kHvgPartialSums, hvg_partial_sums>(
      "Per-gene `sum(x)` and `sum(x^2)` of a block (`expm1` applied first for the\n"
      "`seurat` flavour), the accumulators `highly_variable_genes_from_sums` finishes.");
}

FunctionDef highly_variable_genes_from_sums_def() {
  return define<kHighlyVariableGenesFromSums, highly_variable_genes_from_sums>(
      "`highly_variable_genes` from accumulated sums (see `hvg_partial_sums`).");
}

}  // namespace preprocess

}  // namespace _tessaloom
