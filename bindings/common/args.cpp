/*
 * Implements the call machinery of the header: parse_arguments maps fast-call positional and
 * keyword arguments onto parameter slots with the interpreter's usual TypeError texts, and the
 * to_* conversions turn one slot into a C++ value, rewriting a TypeError so it names the argument.
 * Failures leave as C++ exceptions, PyErrorAlreadySet once the interpreter's error is set, so the
 * lock must be held throughout. add_function builds a function object from a FunctionDef, keeping
 * its method table alive for the process, and add_object publishes it on the module and in
 * __all__.
 */
#include "bindings/common/args.hpp"

#include <deque>
#include <string>
#include <vector>

#include "core/base/checked.hpp"

namespace _tessaloom {

namespace {

// Joins names as the interpreter's messages do: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() == 2 ? " and " : ", and ") : ", ";
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

// The view points into the str object's UTF-8 buffer, so it is valid only while that object lives.
std::string_view utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw PyErrorAlreadySet{};
  return {data, static_cast<std::size_t>(size)};
}

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// Re-raises the pending exception of a failed conversion: a TypeError as a new TypeError naming the
// argument (keeping the original's cause), anything else unchanged.
[[noreturn]] void rethrow_conversion_error(std::string_view name) {
  // PyErr_Fetch takes the pending error and clears it; a non-TypeError, or no error at all, is put
  // back untouched.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr || !PyErr_GivenExceptionMatches(type, PyExc_TypeError)) {
    PyErr_Restore(type, value, traceback);
    throw PyErrorAlreadySet{};
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef original_type = PyRef::steal(type);
  PyRef original = PyRef::steal(value);
  PyRef original_traceback = PyRef::steal(traceback);

  PyRef text = PyRef::steal(check(PyObject_Str(original.get())));
  // A float passed for n_cols gives "argument 'n_cols': 'float' object cannot be interpreted as an
  // integer".
  const std::string message = "argument '" + std::string(name) + "': " + std::string(utf8_view(text.get()));
  PyRef message_object =
      PyRef::steal(check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))));
  PyRef replacement = PyRef::steal(check(PyObject_CallOneArg(PyExc_TypeError, message_object.get())));
  // GetCause returns a new reference and SetCause steals it, so the cause moves across without a
  // leak; the original's traceback is dropped with its PyRef.
  if (PyObject* cause = PyException_GetCause(original.get())) PyException_SetCause(replacement.get(), cause);
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  throw PyErrorAlreadySet{};
}

}  // namespace

void parse_arguments(const SignatureView& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots) {
  // Count 3 and required 2 with four positional arguments give "f() takes from 2 to 3 positional
  // arguments but 4 were given"; with no optional parameters the shorter "takes 3" form is used.
  const std::string function = std::string(signature.function) + "()";
  const auto given = static_cast<std::size_t>(nargs);
  if (given > signature.count) {
    const std::string verb = given == 1 ? "was" : "were";
    if (signature.required == signature.count) {
      throw PyErr::type_error(function + " takes " + std::to_string(signature.count) + " positional arguments but " +
                              std::to_string(given) + " " + verb + " given");
    }
    throw PyErr::type_error(function + " takes from " + std::to_string(signature.required) + " to " +
                            std::to_string(signature.count) + " positional arguments but " + std::to_string(given) +
                            " " + verb + " given");
  }
  // Slots past the positional arguments start null so keyword matching can detect duplicates and
  // the missing check can find gaps.
  for (std::size_t i = 0; i < signature.count; ++i) slots[i] = i < given ? args[i] : nullptr;

  // Fast-call keyword values follow the positional ones in args, in kwnames order, hence
  // args[nargs + k].
  const Py_ssize_t n_keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    const std::string_view keyword = utf8_view(PyTuple_GET_ITEM(kwnames, k));
    std::size_t index = 0;
    while (index < signature.count && signature.names[index] != keyword) ++index;
    if (index == signature.count) {
      throw PyErr::type_error(function + " got an unexpected keyword argument '" + std::string(keyword) + "'");
    }
    if (slots[index] != nullptr) {
      throw PyErr::type_error(function + " got multiple values for argument '" + std::string(keyword) + "'");
    }
    slots[index] = args[nargs + k];
  }

  std::vector<std::string_view> missing;
  // Only the first required slots are checked, since parameters with defaults come last; every
  // missing name goes into one message.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(signature.names[i]);
  }
  if (!missing.empty()) {
    throw PyErr::type_error(function + " missing " + std::to_string(missing.size()) + " required positional " +
                            (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_names(missing));
  }
}

std::uint64_t to_u64(PyObject* object, std::string_view name) {
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats and str with a
  // TypeError, which is renamed.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) rethrow_conversion_error(name);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 is also a valid result, so only a set error marks failure; a negative or too large value
  // raises OverflowError, which passes unchanged.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_conversion_error(name);
  return value;
}

std::uint32_t to_u32(PyObject* object, std::string_view name) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) rethrow_conversion_error(name);
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) rethrow_conversion_error(name);
  // Range 0 to 4294967295; outside it the OverflowError is raised here without the argument's
  // name.
  if (value < 0 || static_cast<unsigned long>(value) > 0xFFFFFFFFul) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PyErrorAlreadySet{};
  }
  return static_cast<std::uint32_t>(value);
}

double to_f64(PyObject* object, std::string_view name) {
  // Exact floats are read directly; others go through PyFloat_AsDouble, which also takes ints and
  // objects with __float__.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) rethrow_conversion_error(name);
  return value;
}

float to_f32(PyObject* object, std::string_view name) {
  return tessaloom_core::checked::narrow_to_float(to_f64(object, name));
}

bool to_bool(PyObject* object, std::string_view name) {
  if (PyBool_Check(object)) return object == Py_True;
  ensure_numpy();
  // PyArray_IsScalar reads numpy's C API, hence ensure_numpy first; ints such as 1 or 0 fall
  // through and are refused.
  if (PyArray_IsScalar(object, Bool)) return PyObject_IsTrue(object) == 1;
  argument_type_error(name, "'" + type_name(object) + "' object is not a bool");
}

std::string to_text(PyObject* object, std::string_view name) {
  if (!PyUnicode_Check(object)) argument_type_error(name, "'" + type_name(object) + "' object is not a str");
  return std::string(utf8_view(object));
}

std::vector<std::uint64_t> to_u64_sequence(PyObject* object, std::string_view name) {
  // A str is itself a sequence, so it is refused before the sequence check.
  if (PyUnicode_Check(object)) argument_type_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) {
    argument_type_error(name, "'" + type_name(object) + "' object cannot be converted to 'Sequence'");
  }
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) throw PyErrorAlreadySet{};
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyRef item = PyRef::steal(check(PySequence_GetItem(object, i)));
    out.push_back(to_u64(item.get(), name));
  }
  return out;
}

void argument_type_error(std::string_view name, const std::string& reason) {
  throw PyErr::type_error("argument '" + std::string(name) + "': " + reason);
}

void add_object(PyObject* module, std::string_view name, PyObject* object) {
  PyRef name_object =
      PyRef::steal(check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
  // A missing __all__ is created as an empty list; any other lookup error, or an __all__ that is
  // not a list, is raised.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorAlreadySet{};
    PyErr_Clear();
    all = PyRef::steal(check(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrorAlreadySet{};
  } else if (!PyList_Check(all.get())) {
    throw PyErr::type_error("the module's __all__ is not a list");
  }
  // The name is appended before the attribute is set, so registering a name twice lists it twice
  // in __all__ while the attribute holds the later object.
  if (PyList_Append(all.get(), name_object.get()) < 0) throw PyErrorAlreadySet{};
  if (PyObject_SetAttr(module, name_object.get(), object) < 0) throw PyErrorAlreadySet{};
}

void add_function(PyObject* module, const FunctionDef& def) {
  // Method definitions and their texts must outlive the function objects: they live for the
  // process, like the module. Only touched with the interpreter lock held.
  static std::deque<std::string> texts;
  // std::deque keeps earlier elements at their addresses on emplace_back, which the c_str pointers
  // and the PyMethodDef handed to the interpreter rely on.
  static std::deque<PyMethodDef> methods;
  const std::string& name = texts.emplace_back(def.name);
  const std::string& doc = texts.emplace_back(def.doc);
  // The four-argument entry is stored as PyCFunction through void(*)(); METH_FASTCALL |
  // METH_KEYWORDS makes the interpreter call it with its real signature.
  PyMethodDef& method = methods.emplace_back(
      PyMethodDef{name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.entry)),
                  METH_FASTCALL | METH_KEYWORDS, doc.c_str()});

  PyRef module_name = PyRef::steal(check(PyModule_GetNameObject(module)));
  // The module becomes the function's self and its name the __module__; the published name is then
  // read back from the function's __name__.
  PyRef function = PyRef::steal(check(PyCFunction_NewEx(&method, module, module_name.get())));
  PyRef registered_name = PyRef::steal(check(PyObject_GetAttrString(function.get(), "__name__")));
  if (!PyUnicode_Check(registered_name.get())) throw PyErr::type_error("__name__ must be a str");
  add_object(module, utf8_view(registered_name.get()), function.get());
}

}  // namespace _tessaloom
