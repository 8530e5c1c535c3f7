// The cluster group: Leiden, Louvain and the first modularity (whose fourth parameter is `n_cols`;
// the metrics group's registration later replaces it).
#pragma once

#include <cstdint>
#include <string_view>

#include "bindings/common/args.hpp"

namespace _tessaloom::cluster {

FunctionDef leiden_def();
FunctionDef louvain_def();
FunctionDef modularity_def();

// Both modularity registrations: the same arguments and work, the fourth parameter (the node count)
// named by the registration.
struct ModularityArguments {
  PyObject* indptr = nullptr;
  PyObject* indices = nullptr;
  PyObject* values = nullptr;
  std::uint64_t n_nodes = 0;
  PyObject* labels = nullptr;
  double resolution = 0.0;
};

constexpr auto modularity_signature(std::string_view node_count_name) {
  return function_signature<ModularityArguments>(
      "modularity", parameter("indptr", &ModularityArguments::indptr),
      parameter("indices", &ModularityArguments::indices), parameter("values", &ModularityArguments::values),
      parameter(node_count_name, &ModularityArguments::n_nodes), parameter("labels", &ModularityArguments::labels),
      parameter("resolution", &ModularityArguments::resolution));
}

// The matrix, then the labels, converted with the lock held; the score computed with it released.
PyObject* modularity(ModularityArguments& a);

}  // namespace _tessaloom::cluster
