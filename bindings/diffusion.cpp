// The diffusion group: diffmap and dpt.
#include <cstdint>
#include <string>

#include "bindings/args.hpp"
#include "bindings/convert.hpp"
#include "bindings/device.hpp"
#include "bindings/gil.hpp"
#include "bindings/groups.hpp"
#include "core/diffusion/diffusion_map.hpp"
#include "core/diffusion/pseudotime.hpp"

namespace _tessaloom::diffusion {

namespace core = tessaloom_core::diffusion;

namespace {

// The positions here are the indices read below: 0 indptr, 1 indices, 2 values, 3 n_cols, 4
// n_comps, 5 device.
constexpr auto kDiffmap = signature("diffmap", "indptr", "indices", "values", "n_cols", "n_comps", "device");

// The scalars and the graph are read before the device is resolved, so a malformed graph raises
// before an unavailable device does.
PyObject* diffmap(Arguments<6>& a) {
  const std::uint64_t n_cols = arg_u64(a, 3);
  const std::uint64_t n_comps = arg_u64(a, 4);
  const std::string device = arg_text(a, 5);
  const auto graph = csr_from_py(a.object(0), a.object(1), a.object(2), n_cols);
  // Every device computes on the host in this build: resolving only refuses a missing GPU.
  resolve_device(device);
  auto map = unwrap(without_gil([&] { return core::diffmap(graph, n_comps); }));
  // steal takes ownership of each new array, so if the second conversion or PyTuple_Pack fails,
  // both arrays are released. PyTuple_Pack adds its own references, and the tuple is ordered
  // embedding then eigenvalues.
  PyRef eigenvalues = PyRef::steal(to_numpy(std::move(map.eigenvalues)));
  PyRef embedding = PyRef::steal(to_numpy(std::move(map.embedding)));
  return check(PyTuple_Pack(2, embedding.get(), eigenvalues.get()));
}

constexpr auto kDpt = signature("dpt", "embedding", "eigenvalues", "root", "n_dcs");

PyObject* dpt(Arguments<4>& a) {
  const std::uint64_t root = arg_u64(a, 2);
  const std::uint64_t n_dcs = arg_u64(a, 3);
  // Both arrays are copied into the DiffusionMap while the lock is held, because reading them
  // needs the interpreter.
  core::DiffusionMap map{array2_from_py(a.object(0), "embedding"), vec_from_py<float>(a.object(1), "eigenvalues")};
  auto distances = without_gil([&] { return core::dpt(map, root, n_dcs); });
  return to_numpy(unwrap(std::move(distances)));
}

}  // namespace

void register_group(PyObject* module) {
  add_function(module, define<6, kDiffmap, diffmap>());
  add_function(module, define<4, kDpt, dpt>());
}

}  // namespace _tessaloom::diffusion
