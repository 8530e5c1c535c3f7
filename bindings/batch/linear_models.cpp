// `regress_out` and `combat`: least-squares corrections of a CSR expression matrix, returned dense.
#include <optional>
#include <string>

#include "bindings/batch/batch.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "core/batch/combat.hpp"
#include "core/batch/regress_out.hpp"

namespace _tessaloom::batch {

namespace {

namespace core_batch = tessaloom_core::batch;
using tessaloom_core::Array2;
using tessaloom_core::ArrayView2;

// Filled in parameter order: the four CSR parameters into csr, then covariates and device, none
// with a default.
struct RegressOutArguments {
  CsrArguments csr;
  PyObject* covariates = nullptr;
  std::string device;
};

constexpr auto kRegressOut = function_signature<RegressOutArguments>(
    "regress_out", csr_parameters(&RegressOutArguments::csr), parameter("covariates", &RegressOutArguments::covariates),
    parameter("device", &RegressOutArguments::device));

// Both inputs are converted and the device resolved with the lock held; only the least-squares
// work runs without it, and its result is unwrapped afterwards.
PyObject* regress_out(RegressOutArguments& a) {
  const auto matrix = csr_from_py(a.csr);
  const Array2<float> covariates = array2_from_py(a.covariates, "covariates");
  const auto device = resolve_device(a.device);
  auto result = without_gil([&] { return core_batch::regress_out_csr(matrix, covariates.view(), device); });
  return to_numpy(unwrap(std::move(result)));
}

// covariates has no default, so it must be passed, but None leaves covariates empty and combat_csr
// then gets no view.
struct CombatArguments {
  CsrArguments csr;
  PyObject* batch = nullptr;
  std::uint64_t n_batches = 0;
  PyObject* covariates = nullptr;
  std::string device;
};

constexpr auto kCombat = function_signature<CombatArguments>(
    "combat", csr_parameters(&CombatArguments::csr), parameter("batch", &CombatArguments::batch),
    parameter("n_batches", &CombatArguments::n_batches), parameter("covariates", &CombatArguments::covariates),
    parameter("device", &CombatArguments::device));

PyObject* combat(CombatArguments& a) {
  const auto matrix = csr_from_py(a.csr);
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.batch, "batch");
  std::optional<Array2<float>> covariates;
  if (!absent(a.covariates)) covariates = array2_from_py(a.covariates, "covariates");
  const auto device = resolve_device(a.device);
  auto result = without_gil([&] {
    // The view is taken inside the lock-free call from the owned Array2, which outlives that call.
    std::optional<ArrayView2<float>> covariate_view;
    if (covariates) covariate_view = covariates->view();
    return core_batch::combat_csr(matrix, labels, a.n_batches, covariate_view, device);
  });
  return to_numpy(unwrap(std::move(result)));
}

}  // namespace

// With no description, each docstring is only the text signature followed by its separator line.
FunctionDef regress_out_def() { return define<kRegressOut, regress_out>(); }
FunctionDef combat_def() { return define<kCombat, combat>(); }

}  // namespace _tessaloom::batch
