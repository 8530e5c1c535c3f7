// The classic preprocessing functions: whole CSR matrices copied in, new matrices or arrays out.
#pragma once

#include "bindings/args.hpp"

namespace _tessaloom::preprocess {

FunctionDef log1p_def();
FunctionDef highly_variable_genes_def();

}  // namespace _tessaloom::preprocess
