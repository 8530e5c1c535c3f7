// The fast-call argument parser, the argument conversions, and function definitions.
//
// A function is declared once by its Signature; the parser, the error messages and the docstring's
// text signature all derive from it, so they cannot disagree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/errors.hpp"
#include "bindings/python.hpp"

namespace _tessaloom {

// Parameters are written as in the text signature: "n_cols", or "min_genes=None" for one that may
// be omitted. Every parameter is positional-or-keyword; those with defaults come last.
template <std::size_t N>
struct Signature {
  std::string_view function;
  std::array<std::string_view, N> parameters;

  static constexpr std::string_view name_of(std::string_view parameter) {
    return parameter.substr(0, parameter.find('='));
  }
  constexpr std::string_view name(std::size_t i) const { return name_of(parameters[i]); }
  constexpr std::size_t required() const {
    std::size_t count = 0;
    while (count < N && parameters[count].find('=') == std::string_view::npos) ++count;
    return count;
  }
};

template <class... P>
constexpr Signature<sizeof...(P)> signature(std::string_view function, P... parameters) {
  return {function, {std::string_view(parameters)...}};
}

// The parser's view of a signature, independent of its length.
struct SignatureView {
  std::string_view function;
  const std::string_view* parameters;
  std::size_t count;
  std::size_t required;
  std::string_view name(std::size_t i) const { return parameters[i].substr(0, parameters[i].find('=')); }
};

// Matches positional and keyword arguments to the parameters; slots of omitted parameters stay null.
// Raises the interpreter's usual TypeErrors, naming the function.
void parse_arguments(const SignatureView& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);

// Parsed arguments (borrowed references, valid for the call), converted by parameter position.
template <std::size_t N>
class Arguments {
 public:
  Arguments(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : signature_(signature) {
    const SignatureView view{signature.function, signature.parameters.data(), N, signature.required()};
    parse_arguments(view, args, nargs, kwnames, objects_.data());
  }

  PyObject* object(std::size_t i) const { return objects_[i]; }
  std::string_view name(std::size_t i) const { return signature_.name(i); }
  // True when an optional argument was omitted or given as None.
  bool absent(std::size_t i) const { return objects_[i] == nullptr || objects_[i] == Py_None; }

 private:
  const Signature<N>& signature_;
  std::array<PyObject*, N> objects_{};
};

// Conversions of one argument. A TypeError of the conversion is re-raised as
// "argument '<name>': <message>"; other errors pass unchanged.
std::uint64_t to_u64(PyObject* object, std::string_view name);
std::uint32_t to_u32(PyObject* object, std::string_view name);
double to_f64(PyObject* object, std::string_view name);
float to_f32(PyObject* object, std::string_view name);  // the double rounded to the nearest float
bool to_bool(PyObject* object, std::string_view name);  // True/False or numpy's bool scalar only
std::string to_text(PyObject* object, std::string_view name);  // a str only

template <std::size_t N>
std::uint64_t arg_u64(const Arguments<N>& a, std::size_t i) { return to_u64(a.object(i), a.name(i)); }
template <std::size_t N>
std::uint32_t arg_u32(const Arguments<N>& a, std::size_t i) { return to_u32(a.object(i), a.name(i)); }
template <std::size_t N>
double arg_f64(const Arguments<N>& a, std::size_t i) { return to_f64(a.object(i), a.name(i)); }
template <std::size_t N>
float arg_f32(const Arguments<N>& a, std::size_t i) { return to_f32(a.object(i), a.name(i)); }
template <std::size_t N>
bool arg_bool(const Arguments<N>& a, std::size_t i) { return to_bool(a.object(i), a.name(i)); }
template <std::size_t N>
std::string arg_text(const Arguments<N>& a, std::size_t i) { return to_text(a.object(i), a.name(i)); }

// Optional forms: None (or an omitted argument) is absent.
template <std::size_t N>
std::optional<std::uint64_t> arg_opt_u64(const Arguments<N>& a, std::size_t i) {
  if (a.absent(i)) return std::nullopt;
  return arg_u64(a, i);
}
template <std::size_t N>
std::optional<float> arg_opt_f32(const Arguments<N>& a, std::size_t i) {
  if (a.absent(i)) return std::nullopt;
  return arg_f32(a, i);
}
template <std::size_t N>
std::optional<double> arg_opt_f64(const Arguments<N>& a, std::size_t i) {
  if (a.absent(i)) return std::nullopt;
  return arg_f64(a, i);
}

// Raises TypeError "argument '<name>': <reason>" for a typed argument that failed its check.
[[noreturn]] void argument_type_error(std::string_view name, const std::string& reason);

// ---- function definitions -------------------------------------------------------------------

using FastCallKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// What registration needs to make a function object: its name, entry and docstring.
struct FunctionDef {
  std::string name;
  FastCallKw entry;
  std::string doc;
};

std::string text_signature(std::string_view function, const std::string_view* parameters, std::size_t count);

// The entry point of a function: parse, run the body with every failure converted.
template <std::size_t N, const Signature<N>& S, PyObject* (*Body)(Arguments<N>&)>
PyObject* fast_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<N> arguments(S, args, nargs, kwnames);
    return Body(arguments);
  });
}

// A definition whose docstring is the text signature, "\n--\n\n", then the description lines.
template <std::size_t N, const Signature<N>& S, PyObject* (*Body)(Arguments<N>&)>
FunctionDef define(std::string_view description = {}) {
  std::string doc = text_signature(S.function, S.parameters.data(), N) + "\n--\n\n";
  doc += description;
  return FunctionDef{std::string(S.function), &fast_call<N, S, Body>, std::move(doc)};
}

// Registration: appends the name to the module's __all__ (made on first use), then sets the
// attribute, replacing an earlier one of that name.
void add_function(PyObject* module, const FunctionDef& def);
void add_object(PyObject* module, std::string_view name, PyObject* object);

}  // namespace _tessaloom
