// Owns the module's numpy API table.
#define TESSALOOM_OWNS_NUMPY_API
#include "bindings/common/python.hpp"

#include "bindings/common/errors.hpp"

namespace _tessaloom {

void ensure_numpy() {
  static bool imported = false;  // only read and written with the interpreter lock held
  if (imported) return;
  if (_import_array() < 0) throw PyErrorAlreadySet{};
  imported = true;
}

}  // namespace _tessaloom
