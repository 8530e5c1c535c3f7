// Conversions between numpy arrays and host data. Inputs are copied into owned, validated values
// (the caller may change its arrays while the computation runs); results become numpy arrays that
// take over the computed vectors without another copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/common/borrow.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/python.hpp"
#include "core/base/array.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace _tessaloom {

template <class T>
struct NumpyType;
template <>
struct NumpyType<float> {
  static constexpr int typenum = NPY_FLOAT32;
  static constexpr const char* repr = "dtype('float32')";
};
template <>
struct NumpyType<double> {
  static constexpr int typenum = NPY_FLOAT64;
  static constexpr const char* repr = "dtype('float64')";
};
template <>
struct NumpyType<std::uint32_t> {
  static constexpr int typenum = NPY_UINT32;
  static constexpr const char* repr = "dtype('uint32')";
};
template <>
struct NumpyType<std::int32_t> {
  static constexpr int typenum = NPY_INT32;
  static constexpr const char* repr = "dtype('int32')";
};
template <>
struct NumpyType<std::int64_t> {
  static constexpr int typenum = NPY_INT64;
  static constexpr const char* repr = "dtype('int64')";
};
template <>
struct NumpyType<std::uint64_t> {
  static constexpr int typenum = NPY_UINT64;
  static constexpr const char* repr = "dtype('uint64')";
};
template <>
struct NumpyType<std::uint8_t> {
  static constexpr int typenum = NPY_UINT8;
  static constexpr const char* repr = "dtype('uint8')";
};
template <>
struct NumpyType<bool> {
  static constexpr int typenum = NPY_BOOL;
  static constexpr const char* repr = "dtype('bool')";
};

// The array when `object` is a numpy array (subclasses included) with `ndim` dimensions and a dtype
// equivalent to the native-order T; otherwise null. No casting.
template <class T>
PyArrayObject* as_array_of(PyObject* object, int ndim);

// C- or Fortran-contiguous (for one dimension: unit stride, or at most one element).
bool is_contiguous(PyArrayObject* array);

// ValueError "<name> must be aligned" for an array whose data numpy marks as unaligned (a view
// into packed bytes): arrays the algorithms read or write in place must hold their elements at
// addresses of the element's alignment.
void require_aligned(PyArrayObject* array, std::string_view name);

// A 2-D array borrowed for reading while the value lives, checked C-contiguous ("<name> must be
// C-contiguous") and aligned after the borrow is taken.
template <class T>
struct BorrowedMatrix {
  Borrow borrow;
  std::span<const T> values;
  std::size_t rows;
  std::size_t cols;
};
template <class T>
BorrowedMatrix<T> borrow_c_matrix(PyArrayObject* array, std::string_view name) {
  Borrow borrow = Borrow::acquire(array, BorrowMode::Read, name);
  if (!PyArray_IS_C_CONTIGUOUS(array)) throw PyErr::value_error(std::string(name) + " must be C-contiguous");
  require_aligned(array, name);
  const auto* data = static_cast<const T*>(PyArray_DATA(array));
  return BorrowedMatrix<T>{std::move(borrow), std::span<const T>(data, static_cast<std::size_t>(PyArray_SIZE(array))),
                           static_cast<std::size_t>(PyArray_DIM(array, 0)),
                           static_cast<std::size_t>(PyArray_DIM(array, 1))};
}

// dict[key] = value, where `value` is a new reference the dict takes over (released on failure).
void set_new_item(PyObject* dict, const char* key, PyObject* value);

// ValueError "<name> must be a <ndim>-D numpy array of dtype('<T>')".
template <class T>
PyErr wrong_array(std::string_view name, int ndim);

// The check of a typed array argument: the array, or TypeError "argument '<name>': expected a
// <ndim>-D numpy array of dtype('<T>'), got ..." naming what was given.
template <class T>
PyArrayObject* array_argument(PyObject* object, int ndim, std::string_view name);

// A copy of a 1-D array of T (float32 or uint32).
template <class T>
std::vector<T> vec_from_py(PyObject* object, std::string_view name);

// A copy of a 1-D bool array, one byte per flag (non-zero: set), with the rules of vec_from_py.
std::vector<std::uint8_t> flags_from_py(PyObject* object, std::string_view name);

// A copy of a 2-D float32 array, whatever its strides.
tessaloom_core::Array2<float> array2_from_py(PyObject* object, std::string_view name);
// The same for a 2-D uint32 array (neighbour ids).
tessaloom_core::Array2<std::uint32_t> array2_u32_from_py(PyObject* object, std::string_view name);

// The four CSR arguments of a function (parsed by args.hpp's csr_parameters).
struct CsrArguments {
  PyObject* indptr = nullptr;
  PyObject* indices = nullptr;
  PyObject* values = nullptr;
  std::uint64_t n_cols = 0;
};

// indptr, indices and values copied and validated into a CsrMatrix.
tessaloom_core::sparse::CsrMatrix csr_from_py(const CsrArguments& csr);

// The CSR 4-tuple (uint32 indptr, uint32 indices, float32 values, n_cols) of new arrays, which take
// over the matrix's vectors.
PyObject* csr_to_py(tessaloom_core::sparse::CsrMatrix&& matrix);

// A new numpy array of the given shape that takes over `values` (row-major).
template <class T>
PyObject* to_numpy(std::vector<T>&& values, std::initializer_list<npy_intp> shape);

template <class T>
PyObject* to_numpy(std::vector<T>&& values) {
  const auto length = static_cast<npy_intp>(values.size());
  return to_numpy(std::move(values), {length});
}

inline PyObject* to_numpy(tessaloom_core::Array2<float>&& array) {
  const auto rows = static_cast<npy_intp>(array.rows());
  const auto cols = static_cast<npy_intp>(array.cols());
  return to_numpy(std::move(array).into_vector(), {rows, cols});
}

// A new bool array that takes over a vector of 0/1 bytes.
PyObject* to_numpy_mask(std::vector<std::uint8_t>&& mask);

// A new uninitialised C-ordered array of T.
template <class T>
PyArrayObject* empty_array(std::initializer_list<npy_intp> shape);

}  // namespace _tessaloom
