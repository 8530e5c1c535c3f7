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
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/common/convert.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/python.hpp"

namespace _tessaloom {

// The parser's view of a signature: parameter names in order, how many are required (those
// with defaults come last), and each one's text in the text signature ("n_cols", "min_genes=None").
struct SignatureView {
  std::string_view function;
  const std::string_view* names;
  std::size_t count;
  std::size_t required;
};

// Matches positional and keyword arguments to the parameters; slots of omitted parameters stay null.
// Raises the interpreter's usual TypeErrors, naming the function.
void parse_arguments(const SignatureView& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);

// Conversions of one argument. A TypeError of the conversion is re-raised as
// "argument '<name>': <message>"; other errors pass unchanged.
std::uint64_t to_u64(PyObject* object, std::string_view name);
std::uint32_t to_u32(PyObject* object, std::string_view name);
double to_f64(PyObject* object, std::string_view name);
float to_f32(PyObject* object, std::string_view name);  // the double rounded to the nearest float
bool to_bool(PyObject* object, std::string_view name);  // True/False or numpy's bool scalar only
std::string to_text(PyObject* object, std::string_view name);  // a str only
// A sequence of unsigned 64-bit integers (a list, tuple, 1-D array, ...); a str is refused.
std::vector<std::uint64_t> to_u64_sequence(PyObject* object, std::string_view name);

// A typed array argument: checked by the parser, in parameter order, to be a numpy array of T with
// `Dimensions` dimensions (TypeError "argument '<name>': expected ..." otherwise). Not borrowed yet.
template <class T, int Dimensions>
struct ArrayArgument {
  PyArrayObject* array = nullptr;
};

// True when an optional object argument was omitted or given as None.
inline bool absent(PyObject* object) { return object == nullptr || object == Py_None; }

namespace detail {

// The conversion of a given argument into a member of the argument struct, by the member's type.
inline void convert_into(PyObject* object, std::string_view, PyObject*& out) { out = object; }
inline void convert_into(PyObject* object, std::string_view name, std::uint64_t& out) { out = to_u64(object, name); }
inline void convert_into(PyObject* object, std::string_view name, std::uint32_t& out) { out = to_u32(object, name); }
inline void convert_into(PyObject* object, std::string_view name, double& out) { out = to_f64(object, name); }
inline void convert_into(PyObject* object, std::string_view name, float& out) { out = to_f32(object, name); }
inline void convert_into(PyObject* object, std::string_view name, bool& out) { out = to_bool(object, name); }
inline void convert_into(PyObject* object, std::string_view name, std::string& out) { out = to_text(object, name); }
inline void convert_into(PyObject* object, std::string_view name, std::vector<std::uint64_t>& out) {
  out = to_u64_sequence(object, name);
}
template <class T, int Dimensions>
void convert_into(PyObject* object, std::string_view name, ArrayArgument<T, Dimensions>& out) {
  out.array = array_argument<T>(object, Dimensions, name);
}
template <class T>
void convert_into(PyObject* object, std::string_view name, std::optional<T>& out) {
  if (object == Py_None) {
    out.reset();
    return;
  }
  T value{};
  convert_into(object, name, value);
  out = std::move(value);
}

}  // namespace detail

// One parameter: its name, the member of the argument struct it fills, and the default shown in the
// text signature ("None" for an optional member that may be omitted). An omitted parameter keeps the
// member's initialiser. A std::optional member without a default is required but may be None.
template <class Arguments, class Member>
struct Parameter {
  using ArgumentsType = Arguments;
  std::string_view name;
  Member Arguments::* member;
  std::string_view default_text;  // empty: required

  Member& target(Arguments& arguments) const { return arguments.*member; }
};

template <class Arguments, class Member>
constexpr Parameter<Arguments, Member> parameter(std::string_view name, Member Arguments::* member,
                                                 std::string_view default_text = {}) {
  return {name, member, default_text};
}

// A parameter of a group: it fills a member of a struct nested in the argument struct (the four CSR
// parameters fill a CsrArguments). Required.
template <class Arguments, class Group, class Member>
struct GroupParameter {
  using ArgumentsType = Arguments;
  std::string_view name;
  Group Arguments::* group;
  Member Group::* member;
  std::string_view default_text;  // always empty: group parameters are required

  Member& target(Arguments& arguments) const { return (arguments.*group).*member; }
};

template <class Arguments, class Group, class Member>
constexpr GroupParameter<Arguments, Group, Member> group_parameter(std::string_view name, Group Arguments::* group,
                                                                   Member Group::* member) {
  return {name, group, member, {}};
}

// The names of a CSR matrix's four parameters, in their order.
struct CsrNames {
  std::string_view indptr = "indptr";
  std::string_view indices = "indices";
  std::string_view values = "values";
  std::string_view n_cols = "n_cols";
};

// The four parameters of a CSR matrix (indptr, indices, values, n_cols), filling the struct `csr`
// of the argument struct: a CsrArguments, or any struct with those four members.
template <class Arguments, class Csr>
constexpr auto csr_parameters(Csr Arguments::* csr, const CsrNames& names = {}) {
  return std::tuple{group_parameter(names.indptr, csr, &Csr::indptr),
                    group_parameter(names.indices, csr, &Csr::indices),
                    group_parameter(names.values, csr, &Csr::values), group_parameter(names.n_cols, csr, &Csr::n_cols)};
}

// A function's name and parameters, bound to the struct its arguments are parsed into. The parser,
// the error messages and the docstring's text signature all derive from it.
template <class Arguments, class... Parameters>
struct FunctionSignature {
  static_assert((std::is_same_v<typename Parameters::ArgumentsType, Arguments> && ...));
  using ArgumentsType = Arguments;
  static constexpr std::size_t count = sizeof...(Parameters);

  std::string_view function;
  std::tuple<Parameters...> parameters;

  constexpr std::array<std::string_view, count> names() const {
    return std::apply([](const auto&... p) { return std::array<std::string_view, count>{p.name...}; }, parameters);
  }
  // Parameters without a default; those with one come last.
  constexpr std::size_t required() const {
    const std::array<bool, count> has_default =
        std::apply([](const auto&... p) { return std::array<bool, count>{!p.default_text.empty()...}; }, parameters);
    std::size_t required = 0;
    while (required < count && !has_default[required]) ++required;
    return required;
  }
  // "knn(embedding, k, device)", "tsne(..., method=\"auto\")".
  std::string text() const {
    std::string out(function);
    out += '(';
    std::size_t i = 0;
    std::apply(
        [&](const auto&... p) {
          ((out += (i++ > 0 ? ", " : ""), out += p.name,
            out += (p.default_text.empty() ? std::string() : "=" + std::string(p.default_text))),
           ...);
        },
        parameters);
    out += ')';
    return out;
  }
};

namespace detail {

// A parameter, or a tuple of them (a group), as a tuple.
template <class Single>
constexpr std::tuple<Single> parameter_tuple(const Single& single) {
  return std::tuple<Single>{single};
}
template <class... Parameters>
constexpr std::tuple<Parameters...> parameter_tuple(const std::tuple<Parameters...>& group) {
  return group;
}

}  // namespace detail

// The signature from its parameters in order: single parameters and groups (csr_parameters).
template <class Arguments, class... Entries>
constexpr auto function_signature(std::string_view function, Entries... entries) {
  return std::apply(
      [&](auto... parameters) {
        return FunctionSignature<Arguments, decltype(parameters)...>{function, {parameters...}};
      },
      std::tuple_cat(detail::parameter_tuple(entries)...));
}

// Parses the call's arguments into `arguments`, converting each given one in parameter order.
template <class Signature>
void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    typename Signature::ArgumentsType& arguments) {
  static_assert(Signature::count > 0);
  static const std::array<std::string_view, Signature::count> names = signature.names();
  const SignatureView view{signature.function, names.data(), Signature::count, signature.required()};
  std::array<PyObject*, Signature::count> slots{};
  parse_arguments(view, args, nargs, kwnames, slots.data());
  std::size_t i = 0;
  std::apply(
      [&](const auto&... p) {
        ((slots[i] != nullptr ? detail::convert_into(slots[i], p.name, p.target(arguments)) : void(), ++i), ...);
      },
      signature.parameters);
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

// The entry point of a function: parse into a fresh argument struct, run the body with every
// failure converted.
template <const auto& S, auto Body>
PyObject* fast_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    typename std::remove_cvref_t<decltype(S)>::ArgumentsType arguments{};
    bind_arguments(S, args, nargs, kwnames, arguments);
    return Body(arguments);
  });
}

// A definition whose docstring is the text signature, "\n--\n\n", then the description lines.
template <const auto& S, auto Body>
FunctionDef define(std::string_view description = {}) {
  std::string doc = S.text() + "\n--\n\n";
  doc += description;
  return FunctionDef{std::string(S.function), &fast_call<S, Body>, std::move(doc)};
}

// Registration: appends the name to the module's __all__ (made on first use), then sets the
// attribute, replacing an earlier one of that name.
void add_function(PyObject* module, const FunctionDef& def);
void add_object(PyObject* module, std::string_view name, PyObject* object);

}  // namespace _tessaloom
