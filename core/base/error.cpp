/*
 * Renders an Error in two forms by visiting its variant with one lambda per payload: display gives
 * the sentence users see, and diagnostic names the variant and each field, with texts quoted and
 * escaped.
 */
#include "core/base/error.hpp"

#include <string>
#include <type_traits>

namespace tessaloom_core::error {

namespace {

// Inherits the call operator of every lambda it is built from, so std::visit picks the overload
// that matches the held payload.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its lambda types from the arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Wraps text in double quotes and puts a backslash before each quote or backslash, so a"b becomes
// "a\"b".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Error::display() const {
  return std::visit(Overloaded{
                        [](const Shape& e) { return "expected " + e.expected + ", got " + e.actual; },
                        [](const InvalidParameter& e) {
                          // The value is already text, so it is appended as it stands, e.g. "k
                          // must be positive, got 0".
                          return std::string(e.parameter) + " must be " + e.constraint + ", got " + e.value;
                        },
                        [](const NoGpu&) { return std::string("no Metal device is available on this machine"); },
                        [](const Kernel& e) { return "Metal kernel " + std::string(e.name) + ": " + e.message; },
                        [](const NotConverged& e) {
                          return std::string(e.operation) + " did not converge after " + std::to_string(e.iterations) +
                                 " iterations";
                        },
                        [](const TensorError& e) { return e.message; },
                    },
                    variant_);
}

std::string Error::diagnostic() const {
  return std::visit(
      Overloaded{
          [](const Shape& e) {
            return "Shape { expected: " + quoted(e.expected) + ", actual: " + quoted(e.actual) + " }";
          },
          [](const InvalidParameter& e) {
            return "InvalidParameter { parameter: " + quoted(e.parameter) + ", constraint: " + quoted(e.constraint) +
                   ", value: " + quoted(e.value) + " }";
          },
          [](const NoGpu&) { return std::string("NoGpu"); },
          [](const Kernel& e) { return "Kernel { name: " + quoted(e.name) + ", message: " + quoted(e.message) + " }"; },
          [](const NotConverged& e) {
            return "NotConverged { operation: " + quoted(e.operation) +
                   ", iterations: " + std::to_string(e.iterations) + " }";
          },
          [](const TensorError& e) { return "Tensor(" + quoted(e.message) + ")"; },
      },
      variant_);
}

}  // namespace tessaloom_core::error
