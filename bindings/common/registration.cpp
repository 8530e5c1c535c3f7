/*
 * Registers one table row by dispatching on the kind of its maker. For both function kinds it
 * checks that the made definition carries the row's name before adding it, and it raises a
 * logic_error that names the row, its group and the defined name.
 */
#include "bindings/common/registration.hpp"

#include <stdexcept>
#include <string>

namespace _tessaloom {

namespace {

// A row whose definition carries another name would leave __all__ and __name__ disagreeing.
void require_row_name(const Registration& row, std::string_view defined_name) {
  // The comparison keeps the name listed in __all__ equal to the function's own __name__.
  if (defined_name != row.name) {
    throw std::logic_error("registration row '" + std::string(row.name) + "' of the " + std::string(row.group) +
                           " group defines '" + std::string(defined_name) + "'");
  }
}

}  // namespace

void register_row(PyObject* module, const Registration& row) {
  if (const auto* make_function = std::get_if<FunctionMaker>(&row.definition)) {
    const FunctionDef def = (*make_function)();
    require_row_name(row, def.name);
    add_function(module, def);
  } else if (const auto* make_method = std::get_if<NoArgumentFunctionMaker>(&row.definition)) {
    PyMethodDef* method = (*make_method)();
    require_row_name(row, method->ml_name);
    // The module's name becomes the function's __module__, and the module itself becomes its self
    // argument.
    PyRef module_name = PyRef::steal(check(PyModule_GetNameObject(module)));
    PyRef function = PyRef::steal(check(PyCFunction_NewEx(method, module, module_name.get())));
    add_object(module, row.name, function.get());
  } else {
    // Classes get no name check; their Python name comes from the Spec given to their NativeClass.
    add_object(module, row.name, reinterpret_cast<PyObject*>(std::get<ClassMaker>(row.definition)()));
  }
}

}  // namespace _tessaloom
