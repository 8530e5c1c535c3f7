// One row of the module's registration table and how a row is registered. The table itself is
// bindings/registration_table.cpp.
#pragma once

#include <string_view>
#include <variant>

#include "bindings/common/args.hpp"
#include "bindings/common/python.hpp"

namespace _tessaloom {

// How a row's object is made: a function with named arguments, a function that takes none, or a
// class (its type object, made on first use).
using FunctionMaker = FunctionDef (*)();
using NoArgumentFunctionMaker = PyMethodDef* (*)();
using ClassMaker = PyTypeObject* (*)();

struct Registration {
  std::string_view name;   // the Python name, as __all__ lists it
  std::string_view group;  // the binding group, the folder under bindings/ that defines it
  std::variant<FunctionMaker, NoArgumentFunctionMaker, ClassMaker> definition;
};

// Makes the row's object and adds it under the row's name (appended to __all__, then set as the
// attribute, replacing an earlier one of that name).
void register_row(PyObject* module, const Registration& row);

}  // namespace _tessaloom
