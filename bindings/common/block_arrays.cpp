/*
 * Turns numpy arrays into borrowed, layout-checked views for the block functions: float32 vectors
 * become spans, and index arrays become a raw pointer tagged with its element type. Each result
 * carries the Borrow that registered it, so the registry entry and the array reference last
 * exactly as long as the returned struct.
 */
#include "bindings/common/block_arrays.hpp"

#include <string>

#include "bindings/common/gil.hpp"

namespace _tessaloom {

void require_contiguous(PyArrayObject* array, std::string_view name) {
  if (!is_contiguous(array)) throw PyErr::value_error(std::string(name) + " must be C-contiguous");
  require_aligned(array, name);
}

std::span<float> f32_elements(PyArrayObject* array) {
  return {static_cast<float*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_SIZE(array))};
}

namespace {

// The borrow is taken before the layout tests, so a conflicting borrow is reported first; if a
// test then throws, the local Borrow's destructor releases the registration.
BorrowedF32 borrow_f32(PyArrayObject* array, BorrowMode mode, std::string_view name) {
  Borrow borrow = Borrow::acquire(array, mode, name);
  require_contiguous(array, name);
  return BorrowedF32{std::move(borrow), f32_elements(array)};
}

}  // namespace

BorrowedF32 values_mut(PyArrayObject* array) { return borrow_f32(array, BorrowMode::Write, "values"); }

BorrowedF32 ro_f32(PyArrayObject* array, std::string_view name) { return borrow_f32(array, BorrowMode::Read, name); }

IndexArray take_index_array(PyObject* object, std::string_view name) {
  IndexArray::Type type;
  PyArrayObject* array = nullptr;
  // Each attempt also requires exactly one dimension, so a 2-D int32 array falls through every
  // branch to the TypeError.
  if ((array = as_array_of<std::int32_t>(object, 1))) {
    type = IndexArray::Type::Int32;
  } else if ((array = as_array_of<std::int64_t>(object, 1))) {
    type = IndexArray::Type::Int64;
  } else if ((array = as_array_of<std::uint32_t>(object, 1))) {
    type = IndexArray::Type::UInt32;
  } else {
    throw PyErr::type_error(std::string(name) + " must be an int32, int64 or uint32 numpy array");
  }
  Borrow borrow = Borrow::acquire(array, BorrowMode::Read, name);
  require_contiguous(array, name);
  return IndexArray{type, std::move(borrow), PyArray_DATA(array), static_cast<std::size_t>(PyArray_SIZE(array))};
}

}  // namespace _tessaloom
