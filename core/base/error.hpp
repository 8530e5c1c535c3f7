// The one failure value of the algorithms and GPU components, and the Result that carries it.
//
// Algorithms return a value or an Error and never throw for bad input; a thrown exception means a
// broken invariant (or std::bad_alloc) and is turned into a Python exception at the binding boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessaloom_core::error {

// Variant payloads, in declared order. Fixed texts are string literals that live for the process.
struct Shape {
  std::string expected;
  std::string actual;
};
struct InvalidParameter {
  const char* parameter;
  const char* constraint;
  std::string value;
};
struct NoGpu {};
struct Kernel {
  std::string name;  // owned: names of specialised kernels are built at run time
  std::string message;
};
struct NotConverged {
  const char* operation;
  std::size_t iterations;
};
// A failure of the tensor layer, in that layer's own words.
struct TensorError {
  std::string message;
};

// The variant an Error holds, in declared order.
enum class ErrorKind { Shape, InvalidParameter, NoGpu, Kernel, NotConverged, Tensor };

class Error {
 public:
  using Kind = ErrorKind;

  Error(Shape e) : variant_(std::move(e)) {}
  Error(InvalidParameter e) : variant_(std::move(e)) {}
  Error(NoGpu e) : variant_(e) {}
  Error(Kernel e) : variant_(std::move(e)) {}
  Error(NotConverged e) : variant_(e) {}
  // Tensor-layer failures convert implicitly, so algorithms pass them on unwrapped.
  Error(TensorError e) : variant_(std::move(e)) {}

  static Error shape(std::string_view expected, std::string_view actual) {
    return Shape{std::string(expected), std::string(actual)};
  }
  // The value is written out by the overloads in core/base/format.hpp (integers, floats, texts).
  static Error invalid_parameter(const char* parameter, const char* constraint, std::string value) {
    return InvalidParameter{parameter, constraint, std::move(value)};
  }
  static Error no_gpu() { return NoGpu{}; }
  static Error kernel(std::string_view name, std::string message) {
    return Kernel{std::string(name), std::move(message)};
  }
  static Error not_converged(const char* operation, std::size_t iterations) {
    return NotConverged{operation, iterations};
  }

  Kind kind() const { return static_cast<Kind>(variant_.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&variant_);
  }

  // The text users see, e.g. "expected indptr starting at 0, got indptr starting at 3".
  std::string display() const;
  // Names the variant and each field; only for reports of broken invariants.
  std::string diagnostic() const;

 private:
  std::variant<Shape, InvalidParameter, NoGpu, Kernel, NotConverged, TensorError> variant_;
};

}  // namespace tessaloom_core::error

namespace tessaloom_core {

using error::Error;

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  template <class E>
    requires std::is_constructible_v<Error, E> && (!std::is_constructible_v<T, E>)
  Result(E error) : state_(std::in_place_index<1>, Error(std::move(error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}
  template <class E>
    requires std::is_constructible_v<Error, E>
  Result(E error) : error_(Error(std::move(error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_{error::NoGpu{}};  // meaningful only when failed_
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tessaloom_core

// Propagate a failed Result to the caller; otherwise bind its value.
#define TL_CONCAT_INNER(a, b) a##b
#define TL_CONCAT(a, b) TL_CONCAT_INNER(a, b)
#define TL_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                       \
  if (!tmp) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define TL_TRY_ASSIGN(lhs, expr) TL_TRY_ASSIGN_IMPL(TL_CONCAT(tl_result_, __LINE__), lhs, expr)
#define TL_TRY(expr)                                       \
  do {                                                     \
    auto tl_status_ = (expr);                              \
    if (!tl_status_) return std::move(tl_status_).error(); \
  } while (false)
