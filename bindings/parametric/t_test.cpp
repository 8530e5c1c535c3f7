// The Welch t-tests: the plain one and the one that divides the comparison set's variance by the
// tested group's size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/de/comparison_to_py.hpp"
#include "bindings/parametric/parametric.hpp"
#include "core/markers/t_test.hpp"

namespace _tessaloom::parametric {

namespace markers = tessaloom_core::markers;

namespace {

struct TTestArguments {
  CsrArguments csr;
  PyObject* labels = nullptr;
  std::uint64_t n_groups = 0;
  std::optional<std::uint32_t> reference;
  std::string device;
};

constexpr auto t_test_signature(std::string_view name) {
  return function_signature<TTestArguments>(
      name, csr_parameters(&TTestArguments::csr), parameter("labels", &TTestArguments::labels),
      parameter("n_groups", &TTestArguments::n_groups), parameter("reference", &TTestArguments::reference),
      parameter("device", &TTestArguments::device));
}

constexpr auto kTTest = t_test_signature("rank_genes_groups_t_test");
constexpr auto kTTestOverestimVar = t_test_signature("rank_genes_groups_t_test_overestim_var");

// The device is resolved (so an unusable GPU is reported) and held, but the test runs on the host.
template <markers::RestVariance Variance>
PyObject* t_test(TTestArguments& a) {
  const tessaloom_core::sparse::CsrMatrix matrix = csr_from_py(a.csr);
  const std::vector<std::uint32_t> labels = vec_from_py<std::uint32_t>(a.labels, "labels");
  const auto device = resolve_device(a.device);
  auto result = without_gil([&] {
    return markers::welch_t_tests(matrix, {.labels = labels, .n_groups = a.n_groups, .reference = a.reference},
                                  Variance);
  });
  return de::comparison_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef rank_genes_groups_t_test_def() { return define<kTTest, t_test<markers::RestVariance::OwnSize>>(); }

FunctionDef rank_genes_groups_t_test_overestim_var_def() {
  return define<kTTestOverestimVar, t_test<markers::RestVariance::GroupSize>>();
}

}  // namespace _tessaloom::parametric
