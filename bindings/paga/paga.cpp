// paga(indptr, indices, values, n_cols, groups, n_groups): the group connectivities and their
// maximum spanning forest, each a flat row-major float32 array of n_groups^2 values.
#include "bindings/paga/paga.hpp"

#include <cstdint>
#include <vector>

#include "bindings/common/convert.hpp"
#include "bindings/common/gil.hpp"
#include "core/paga/paga.hpp"

namespace _tessaloom::paga {

namespace core = tessaloom_core::paga;

namespace {

// The groups stay a raw object until paga converts them into a uint32 vector.
struct PagaArguments {
  CsrArguments csr;
  PyObject* groups = nullptr;
  std::uint64_t n_groups = 0;
};

constexpr auto kPaga = function_signature<PagaArguments>("paga", csr_parameters(&PagaArguments::csr),
                                                         parameter("groups", &PagaArguments::groups),
                                                         parameter("n_groups", &PagaArguments::n_groups));

// The matrix and group labels are converted while the lock is held, and only the abstraction runs
// without it. The result is the tuple (connectivities, tree, group count).
PyObject* paga(PagaArguments& a) {
  const auto matrix = csr_from_py(a.csr);
  const std::vector<std::uint32_t> groups = vec_from_py<std::uint32_t>(a.groups, "groups");
  auto result = without_gil([&] { return core::paga(matrix, groups, a.n_groups); });
  core::PagaResult abstracted = unwrap(std::move(result));
  PyRef connectivities = PyRef::steal(to_numpy(std::move(abstracted.connectivities)));
  PyRef tree = PyRef::steal(to_numpy(std::move(abstracted.tree)));
  // The count comes from the result, not from the n_groups argument. check turns a failed
  // conversion into a raised error.
  PyRef count = PyRef::steal(check(PyLong_FromSize_t(abstracted.n_groups)));
  // Each PyRef still holds its own reference, so the tuple's references outlive these locals.
  return check(PyTuple_Pack(3, connectivities.get(), tree.get(), count.get()));
}

}  // namespace

FunctionDef paga_def() { return define<kPaga, paga>(); }

}  // namespace _tessaloom::paga
