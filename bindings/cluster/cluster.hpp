// The clustering functions module initialisation adds itself: Leiden, Louvain and the first
// modularity (whose fourth parameter is `n_cols`; the metrics group later replaces it).
#pragma once

#include <cstdint>

#include "bindings/common/args.hpp"

namespace _tessaloom::cluster {

FunctionDef leiden_def();
FunctionDef louvain_def();
FunctionDef modularity_def();

// The body of both modularity registrations: the matrix, then the labels, converted with the lock
// held; the score computed with it released.
PyObject* modularity_of(PyObject* indptr, PyObject* indices, PyObject* values, std::uint64_t n_cols,
                        PyObject* labels, double resolution);

}  // namespace _tessaloom::cluster
