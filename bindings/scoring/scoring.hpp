// The scoring group: gene-set scores.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::scoring {

FunctionDef score_genes_def();

}  // namespace _tessaloom::scoring
