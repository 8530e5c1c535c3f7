#include "bindings/preprocess.hpp"

#include "bindings/convert.hpp"
#include "bindings/gil.hpp"
#include "core/preprocess/normalize.hpp"

namespace _tessaloom::preprocess {

namespace normalize = tessaloom_core::preprocess::normalize;

namespace {

constexpr auto kLog1p = signature("log1p", "indptr", "indices", "values", "n_cols");

PyObject* log1p(Arguments<4>& a) {
  const std::uint64_t n_cols = arg_u64(a, 3);
  auto matrix = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  auto result = without_gil([&] { return normalize::log1p(matrix); });
  return csr_to_py(unwrap(std::move(result)));
}

}  // namespace

FunctionDef log1p_def() { return define<4, kLog1p, log1p>(); }

}  // namespace _tessaloom::preprocess
