/*
 * Registers the scoring group's one function, score_genes, on the module.
 */
#include "bindings/scoring/scoring.hpp"

namespace _tessaloom::scoring {

void register_group(PyObject* module) { add_function(module, score_genes_def()); }

}  // namespace _tessaloom::scoring
