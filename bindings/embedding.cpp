#include "bindings/args.hpp"
#include "bindings/groups.hpp"

namespace _tessaloom::embedding {

void register_group(PyObject* module) {
  (void)module;  // no function of this group is built yet
}

}  // namespace _tessaloom::embedding
