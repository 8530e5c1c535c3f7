// Python classes that wrap one native value. An instance belongs to the thread that created it:
// every method and property checks the calling thread first and raises the panic exception
// "<type> is unsendable, but sent to another thread" elsewhere. An instance released on another
// thread reports "<type> is unsendable, but is being dropped on another thread" (RuntimeError,
// through the interpreter's unraisable-exception hook) and is freed all the same, since the native
// values kept here are plain memory with no tie to their thread.
//
// A class is described once by a NativeClass<T> specialisation's pieces: its names, its constructor
// (arguments parsed by name as for functions) and its methods and properties.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/python.hpp"

namespace _tessaloom {

namespace detail {

// Raises (as a C++ PyErr) the panic exception for an instance used off its thread.
[[noreturn]] void throw_unsendable(std::string_view native_name);
// Reports, through the unraisable hook, a release on a foreign thread; keeps any pending exception.
void report_foreign_release(std::string_view native_name);
// Makes a heap type from its slots; the texts must outlive the type.
PyTypeObject* make_type(const char* qualified_name, std::size_t basic_size, std::vector<PyType_Slot> slots);
// The vectorcall form (arguments then keyword values, keyword names) of a tuple and a dict.
struct VectorArguments {
  std::vector<PyObject*> values;
  PyRef kwnames;
  Py_ssize_t nargs = 0;
};
VectorArguments vector_arguments(PyObject* args, PyObject* kwargs);

}  // namespace detail

// The instance layout of a class wrapping a T.
template <class T>
struct NativeObject {
  PyObject_HEAD
  T* value;                // owned; null until the constructor succeeded
  std::thread::id owner;   // the creating thread
  bool in_use;             // a method runs on the value
};

// A class wrapping T: its description, the checks of its methods and its release. The type object
// is made on first use.
template <class T>
class NativeClass {
 public:
  using Object = NativeObject<T>;

  struct Spec {
    const char* qualified_name;  // tp_name, "tessaloom._tessaloom.WilcoxonStream"
    const char* native_name;     // the name in thread errors, "_tessaloom::de::WilcoxonStream"
    std::string doc;
    newfunc constructor;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> properties;
  };

  // The value of `self` for a call from the owning thread; raises otherwise.
  static T& owned(PyObject* self, std::string_view native_name) {
    auto* object = reinterpret_cast<Object*>(self);
    if (object->owner != std::this_thread::get_id()) detail::throw_unsendable(native_name);
    if (object->value == nullptr) throw PyErr(PyExc_RuntimeError, "the object was not initialised");
    return *object->value;
  }

  // Marks the value as in use for the duration of a method that may release the interpreter lock.
  class Use {
   public:
    Use(PyObject* self, std::string_view native_name)
        : object_(reinterpret_cast<Object*>(self)), value_(owned(self, native_name)) {
      if (object_->in_use) throw PyErr(PyExc_RuntimeError, "Already borrowed");
      object_->in_use = true;
    }
    ~Use() { object_->in_use = false; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    T& value() { return value_; }

   private:
    Object* object_;
    T& value_;
  };

  // A new instance of `type` taking over `value`, owned by the calling thread.
  static PyObject* wrap(PyTypeObject* type, T&& value) {
    PyRef self = PyRef::steal(check(type->tp_alloc(type, 0)));
    auto* object = reinterpret_cast<Object*>(self.get());
    object->owner = std::this_thread::get_id();
    object->in_use = false;
    object->value = new T(std::move(value));
    return self.release();
  }

  static void dealloc(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (object->value != nullptr && object->owner != std::this_thread::get_id()) {
      detail::report_foreign_release(native_name());
    }
    delete object->value;
    object->value = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
  }

  // Makes the type object from its description (once; later calls return the same type).
  static PyTypeObject* type(const Spec& spec) {
    static PyTypeObject* made = nullptr;
    if (made != nullptr) return made;
    // Tables and texts live for the process, like the type.
    static std::deque<std::string> texts;
    static std::vector<PyMethodDef> methods;
    static std::vector<PyGetSetDef> properties;
    native_name() = spec.native_name;
    methods = spec.methods;
    methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    properties = spec.properties;
    properties.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    const std::string& doc = texts.emplace_back(spec.doc);
    std::vector<PyType_Slot> slots{
        {Py_tp_new, reinterpret_cast<void*>(spec.constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&NativeClass::dealloc)},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, properties.data()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
    };
    made = detail::make_type(spec.qualified_name, sizeof(Object), std::move(slots));
    return made;
  }

 private:
  static std::string& native_name() {
    static std::string name;
    return name;
  }
};

// The constructor entry (tp_new): arguments parsed by name into S's struct, then Make(arguments)
// gives the value.
template <class T, const auto& S, auto Make>
PyObject* native_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    detail::VectorArguments vector = detail::vector_arguments(args, kwargs);
    typename std::remove_cvref_t<decltype(S)>::ArgumentsType arguments{};
    bind_arguments(S, vector.values.data(), vector.nargs, vector.kwnames.get(), arguments);
    return NativeClass<T>::wrap(type, Make(arguments));
  });
}

// A method entry: the thread check and the in-use mark first, then the arguments, then
// Body(value, arguments).
template <class T, const char* NativeName, const auto& S, auto Body>
PyObject* native_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    typename NativeClass<T>::Use use(self, NativeName);
    typename std::remove_cvref_t<decltype(S)>::ArgumentsType arguments{};
    bind_arguments(S, args, nargs, kwnames, arguments);
    return Body(use.value(), arguments);
  });
}

// A method's docstring: "name($self, parameters)\n--\n\n" then the description.
template <const auto& S>
const char* method_doc(std::string_view description = {}) {
  static const std::string doc = [&] {
    std::string text = S.text();
    const std::size_t open = text.find('(');
    text.insert(open + 1, S.count > 0 ? "$self, " : "$self");
    return text + "\n--\n\n" + std::string(description);
  }();
  return doc.c_str();
}

template <class T, const char* NativeName, const auto& S, auto Body>
PyMethodDef native_method_def(std::string_view description = {}) {
  return PyMethodDef{
      S.function.data(),
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&native_method<T, NativeName, S, Body>)),
      METH_FASTCALL | METH_KEYWORDS, method_doc<S>(description)};
}

// A read-only property: the thread check, then Get(value) with the interpreter lock held.
template <class T, const char* NativeName, auto Get>
PyObject* native_getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return Get(NativeClass<T>::owned(self, NativeName)); });
}

}  // namespace _tessaloom
