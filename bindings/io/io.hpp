// Reading matrices from files: the chunked CSR reader.
#pragma once

#include "bindings/common/args.hpp"

namespace _tessaloom::io {

FunctionDef read_csr_entries_def();

}  // namespace _tessaloom::io
