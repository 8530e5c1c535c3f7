// The block-function frame: how the block functions take the caller's arrays as they are. `values`
// is a float32 array borrowed read-only or read-write; each index array is int32, int64 or uint32
// (tried in that order), borrowed read-only and used without a cast through one generic body.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "bindings/common/args.hpp"
#include "bindings/common/borrow.hpp"
#include "bindings/common/convert.hpp"

namespace _tessaloom {

// The four CSR arguments of a block function (parsed by args.hpp's csr_parameters): the index arrays
// as given, taken later by take_index_array, and `values` checked by the parser as a float32 vector.
struct BlockCsrArguments {
  PyObject* indptr = nullptr;
  PyObject* indices = nullptr;
  ArrayArgument<float, 1> values{};
  std::uint64_t n_cols = 0;
};

// ValueError "<name> must be C-contiguous" unless the array is contiguous, then "<name> must be
// aligned" unless its elements sit at aligned addresses.
void require_contiguous(PyArrayObject* array, std::string_view name);

// The elements of a contiguous float32 array.
std::span<float> f32_elements(PyArrayObject* array);

// A borrowed float32 vector: the borrow, then the contiguity test ("<name> must be C-contiguous").
struct BorrowedF32 {
  Borrow borrow;
  std::span<float> values;  // writable only when borrowed read-write
};
BorrowedF32 values_mut(PyArrayObject* array);
BorrowedF32 ro_f32(PyArrayObject* array, std::string_view name);

// An index array after dispatch, borrow and contiguity test.
struct IndexArray {
  enum class Type { Int32, Int64, UInt32 };
  Type type;
  Borrow borrow;
  const void* data;
  std::size_t length;
};
IndexArray take_index_array(PyObject* object, std::string_view name);

// Calls f with the index array as a span of its own element type.
template <class F>
decltype(auto) with_index_span(const IndexArray& array, F&& f) {
  switch (array.type) {
    case IndexArray::Type::Int32:
      return f(std::span<const std::int32_t>(static_cast<const std::int32_t*>(array.data), array.length));
    case IndexArray::Type::Int64:
      return f(std::span<const std::int64_t>(static_cast<const std::int64_t*>(array.data), array.length));
    case IndexArray::Type::UInt32: break;
  }
  return f(std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(array.data), array.length));
}

// Calls f with both index arrays as spans of their own element types (nine combinations).
template <class F>
decltype(auto) with_index_spans(const IndexArray& first, const IndexArray& second, F&& f) {
  return with_index_span(first, [&](auto first_span) {
    return with_index_span(second, [&](auto second_span) { return f(first_span, second_span); });
  });
}

}  // namespace _tessaloom
