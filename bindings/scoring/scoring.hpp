// The scoring group: gene-set scores.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::scoring {

FunctionDef score_genes_def();

void register_group(PyObject* module);

}  // namespace _tessaloom::scoring
