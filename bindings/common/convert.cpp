/*
 * Converts between numpy arrays and core containers. Inputs pass as_array_of (exact dimension
 * count, dtype equivalent to T) and are read-borrowed only while their data is copied into a
 * std::vector or Array2. CSR input is three such copies, checked together by CsrMatrix::create.
 * Output either allocates a fresh numpy array or moves a vector into a capsule that the new array
 * takes as its base, so the data is not copied. The explicit instantiations at the end fix which
 * element types the other files can use.
 */
#include "bindings/common/convert.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/common/args.hpp"
#include "core/base/checked.hpp"
#include "core/base/memory.hpp"

namespace _tessaloom {

using tessaloom_core::Array2;
using tessaloom_core::sparse::CsrMatrix;

template <class T>
PyArrayObject* as_array_of(PyObject* object, int ndim) {
  ensure_numpy();
  // A mismatch returns null rather than raising, so callers can try several dtypes in turn.
  if (!PyArray_Check(object)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != ndim) return nullptr;
  PyArray_Descr* wanted = PyArray_DescrFromType(NumpyType<T>::typenum);
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
  // PyArray_DescrFromType returns a new reference, dropped once the comparison is done.
  Py_DECREF(wanted);
  return equivalent ? array : nullptr;
}

// Fortran order is accepted too; for the 1-D arrays checked with it, both orders are the same
// layout.
bool is_contiguous(PyArrayObject* array) { return PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array); }

void require_aligned(PyArrayObject* array, std::string_view name) {
  if (!PyArray_ISALIGNED(array)) throw PyErr::value_error(std::string(name) + " must be aligned");
}

template <class T>
PyErr wrong_array(std::string_view name, int ndim) {
  return PyErr::value_error(std::string(name) + " must be a " + std::to_string(ndim) + "-D numpy array of " +
                            NumpyType<T>::repr);
}

template <class T>
PyArrayObject* array_argument(PyObject* object, int ndim, std::string_view name) {
  PyArrayObject* array = as_array_of<T>(object, ndim);
  if (array != nullptr) return array;
  // The "got" part reads like "'list' object", or for arrays "a 2-D array of dtype('float64')".
  std::string found = "'" + std::string(Py_TYPE(object)->tp_name) + "' object";
  if (PyArray_Check(object)) {
    auto* other = reinterpret_cast<PyArrayObject*>(object);
    PyRef dtype = PyRef::steal(check(PyObject_Repr(reinterpret_cast<PyObject*>(PyArray_DESCR(other)))));
    found = "a " + std::to_string(PyArray_NDIM(other)) + "-D array of " + PyUnicode_AsUTF8(dtype.get());
  }
  argument_type_error(name, "expected a " + std::to_string(ndim) + "-D numpy array of " +
                                std::string(NumpyType<T>::repr) + ", got " + found);
}

namespace {

// The array's elements of dtype T, copied as Stored (a type of the same layout); the borrow ends
// with the copy.
template <class T, class Stored = T>
std::vector<Stored> copy_vector(PyObject* object, std::string_view name) {
  // The equal sizes let bool elements be copied byte for byte as uint8.
  static_assert(sizeof(T) == sizeof(Stored));
  PyArrayObject* array = as_array_of<T>(object, 1);
  if (array == nullptr) throw wrong_array<T>(name, 1);
  Borrow borrow = Borrow::acquire(array, BorrowMode::Read, name);
  if (!is_contiguous(array)) throw PyErr::value_error(std::string(name) + " must be C-contiguous");
  const auto size = static_cast<std::size_t>(PyArray_SIZE(array));
  if (!PyArray_ISALIGNED(array)) {
    // Elements at unaligned addresses are copied as bytes, never read through a typed pointer.
    std::vector<Stored> out(size);
    // The size > 0 guard keeps memcpy away from the data pointer of an empty array.
    if (size > 0) std::memcpy(out.data(), PyArray_DATA(array), size * sizeof(Stored));
    return out;
  }
  const auto* data = static_cast<const Stored*>(PyArray_DATA(array));
  return tessaloom_core::memory::copy_to_vector(std::span<const Stored>(data, size));
}

}  // namespace

template <class T>
std::vector<T> vec_from_py(PyObject* object, std::string_view name) {
  return copy_vector<T>(object, name);
}

std::vector<std::uint8_t> flags_from_py(PyObject* object, std::string_view name) {
  return copy_vector<bool, std::uint8_t>(object, name);
}

namespace {

// Read-borrows a 2-D array of T for the time of the copy; element (r, c) of the copy is element
// (r, c) of the input, whatever its strides.
template <class T>
Array2<T> copy_array2(PyObject* object, std::string_view name) {
  PyArrayObject* array = as_array_of<T>(object, 2);
  if (array == nullptr) throw wrong_array<T>(name, 2);
  Borrow borrow = Borrow::acquire(array, BorrowMode::Read, name);
  const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  Array2<T> out(rows, cols);
  // Arrays with a zero dimension return before their data is touched.
  if (out.size() == 0) return out;
  // A C-contiguous input is one block copy, relying on Array2 storing its rows back to back.
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    std::memcpy(out.data(), PyArray_DATA(array), out.size() * sizeof(T));
    return out;
  }
  const auto* base = static_cast<const char*>(PyArray_DATA(array));
  const npy_intp row_stride = PyArray_STRIDE(array, 0);
  const npy_intp col_stride = PyArray_STRIDE(array, 1);
  // Other layouts are read element by element at byte offset r*row_stride + c*col_stride. Example:
  // the 3×2 transpose of a 2×3 float32 C array has strides (4, 12), so (2, 1) is read at byte 20.
  for (std::size_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<npy_intp>(r) * row_stride;
    for (std::size_t c = 0; c < cols; ++c) {
      std::memcpy(&out(r, c), row + static_cast<npy_intp>(c) * col_stride, sizeof(T));
    }
  }
  return out;
}

}  // namespace

Array2<float> array2_from_py(PyObject* object, std::string_view name) { return copy_array2<float>(object, name); }

Array2<std::uint32_t> array2_u32_from_py(PyObject* object, std::string_view name) {
  return copy_array2<std::uint32_t>(object, name);
}

CsrMatrix csr_from_py(const CsrArguments& csr) {
  // Both index arrays are taken only as uint32; CsrMatrix::create then checks the three vectors
  // against each other and n_cols.
  auto indptr_vector = vec_from_py<std::uint32_t>(csr.indptr, "indptr");
  auto indices_vector = vec_from_py<std::uint32_t>(csr.indices, "indices");
  auto values_vector = vec_from_py<float>(csr.values, "values");
  return unwrap(
      CsrMatrix::create(std::move(indptr_vector), std::move(indices_vector), std::move(values_vector), csr.n_cols));
}

template <class T>
PyArrayObject* empty_array(std::initializer_list<npy_intp> shape) {
  ensure_numpy();
  auto* dims = const_cast<npy_intp*>(shape.begin());
  auto* array = reinterpret_cast<PyArrayObject*>(
      check(PyArray_EMPTY(static_cast<int>(shape.size()), dims, NumpyType<T>::typenum, 0)));
  // The fresh, uninitialised elements are handed to poison_fresh before the array is returned.
  tessaloom_core::memory::poison_fresh(static_cast<T*>(PyArray_DATA(array)),
                                       static_cast<std::size_t>(PyArray_SIZE(array)));
  return array;
}

namespace {

template <class T>
void free_vector(PyObject* capsule) {
  // Runs when numpy drops the capsule that is the array's base, deleting the vector that held the
  // array's data.
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "tessaloom.vector"));
}

}  // namespace

namespace {

// The number of elements of `shape`, or none when the product overflows.
std::optional<std::size_t> element_count(std::initializer_list<npy_intp> shape) {
  // Example: shape {3, 4} gives 12. A negative extent or an overflowing product gives nullopt.
  std::size_t count = 1;
  for (const npy_intp extent : shape) {
    const auto product =
        extent < 0 ? std::nullopt : tessaloom_core::checked::checked_mul(count, static_cast<std::size_t>(extent));
    if (!product) return std::nullopt;
    count = *product;
  }
  return count;
}

template <class T>
PyObject* adopt_vector(std::vector<T>&& values, std::initializer_list<npy_intp> shape, int typenum) {
  // A shape that does not match the vector would let numpy read past it: a broken invariant.
  const std::optional<std::size_t> count = element_count(shape);
  // Example: 6 values with shape (2, 4) throw "a result of 6 values cannot take the shape (2, 4)".
  if (!count || *count != values.size()) {
    std::string dims;
    for (const npy_intp extent : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(extent);
    throw std::logic_error("a result of " + std::to_string(values.size()) + " values cannot take the shape (" + dims +
                           ")");
  }
  ensure_numpy();
  // An empty vector gets a fresh numpy allocation instead of a capsule.
  if (values.empty()) {
    auto* dims = const_cast<npy_intp*>(shape.begin());
    return check(PyArray_EMPTY(static_cast<int>(shape.size()), dims, typenum, 0));
  }
  // The vector moves into a capsule that becomes the array's base; numpy frees it with the array.
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  // The data pointer stays valid after the move into the heap-allocated vector, because moving a
  // vector keeps its buffer.
  void* data = owned->data();
  PyRef capsule = PyRef::steal(check(PyCapsule_New(owned.get(), "tessaloom.vector", &free_vector<T>)));
  // The capsule takes ownership only after PyCapsule_New succeeds; if that call throws, unique_ptr
  // still deletes the vector.
  owned.release();
  auto* dims = const_cast<npy_intp*>(shape.begin());
  PyRef array = PyRef::steal(check(PyArray_New(&PyArray_Type, static_cast<int>(shape.size()), dims, typenum, nullptr,
                                               data, 0, NPY_ARRAY_CARRAY, nullptr)));
  // capsule.release() hands the reference to the call; on failure, the array PyRef frees the array
  // as the exception unwinds.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw PyErrorAlreadySet{};
  }
  return array.release();
}

}  // namespace

template <class T>
PyObject* to_numpy(std::vector<T>&& values, std::initializer_list<npy_intp> shape) {
  return adopt_vector(std::move(values), shape, NumpyType<T>::typenum);
}

PyObject* csr_to_py(CsrMatrix&& matrix) {
  // n_cols is read before the matrix is moved into its parts.
  const std::uint64_t n_cols = matrix.n_cols();
  auto parts = std::move(matrix).into_parts();
  PyRef indptr = PyRef::steal(to_numpy(std::move(parts.indptr)));
  PyRef indices = PyRef::steal(to_numpy(std::move(parts.indices)));
  PyRef values = PyRef::steal(to_numpy(std::move(parts.values)));
  PyRef n_cols_object = PyRef::steal(check(PyLong_FromUnsignedLongLong(n_cols)));
  // PyTuple_Pack adds its own references, so the PyRefs can drop theirs when they go out of scope.
  return check(PyTuple_Pack(4, indptr.get(), indices.get(), values.get(), n_cols_object.get()));
}

void set_new_item(PyObject* dict, const char* key, PyObject* value) {
  // The value is wrapped before insertion, so it is released even when insertion fails; the dict
  // keeps its own reference.
  PyRef owned = PyRef::steal(value);
  if (PyDict_SetItemString(dict, key, owned.get()) < 0) throw PyErrorAlreadySet{};
}

PyObject* to_numpy_mask(std::vector<std::uint8_t>&& mask) {
  const auto length = static_cast<npy_intp>(mask.size());
  // The uint8 storage is exposed as NPY_BOOL, which has the same one-byte elements.
  return adopt_vector(std::move(mask), {length}, NPY_BOOL);
}

// Each listed type gets the four templates defined in this file, so other files can link against
// them.
#define TL_INSTANTIATE(T)                                                  \
  template PyArrayObject* as_array_of<T>(PyObject*, int);                  \
  template PyErr wrong_array<T>(std::string_view, int);                    \
  template PyArrayObject* empty_array<T>(std::initializer_list<npy_intp>); \
  template PyObject* to_numpy<T>(std::vector<T>&&, std::initializer_list<npy_intp>);
TL_INSTANTIATE(float)
TL_INSTANTIATE(double)
TL_INSTANTIATE(std::uint32_t)
TL_INSTANTIATE(std::int32_t)
TL_INSTANTIATE(std::int64_t)
TL_INSTANTIATE(std::uint64_t)
TL_INSTANTIATE(std::uint8_t)
#undef TL_INSTANTIATE

template PyArrayObject* as_array_of<bool>(PyObject*, int);
template PyErr wrong_array<bool>(std::string_view, int);
template PyArrayObject* array_argument<float>(PyObject*, int, std::string_view);
template PyArrayObject* array_argument<double>(PyObject*, int, std::string_view);
template PyArrayObject* array_argument<std::uint64_t>(PyObject*, int, std::string_view);
template PyArrayObject* array_argument<std::uint32_t>(PyObject*, int, std::string_view);
template std::vector<float> vec_from_py<float>(PyObject*, std::string_view);
template std::vector<std::uint32_t> vec_from_py<std::uint32_t>(PyObject*, std::string_view);

}  // namespace _tessaloom
