// The cluster group: Leiden, Louvain and the first modularity (whose fourth parameter is `n_cols`;
// the metrics group's registration later replaces it).
#pragma once

#include <string_view>

#include "bindings/common/args.hpp"

namespace _tessaloom::cluster {

FunctionDef leiden_def();
FunctionDef louvain_def();
FunctionDef modularity_def();

// Both modularity registrations: the same arguments and work, the fourth parameter (the node count)
// named by the registration.
struct ModularityArguments {
  CsrArguments graph;
  PyObject* labels = nullptr;
  double resolution = 0.0;
};

constexpr auto modularity_signature(std::string_view node_count_name) {
  return function_signature<ModularityArguments>(
      "modularity", csr_parameters(&ModularityArguments::graph, {"indptr", "indices", "values", node_count_name}),
      parameter("labels", &ModularityArguments::labels), parameter("resolution", &ModularityArguments::resolution));
}

// The matrix, then the labels, converted with the lock held; the score computed with it released.
PyObject* modularity(ModularityArguments& a);

}  // namespace _tessaloom::cluster
