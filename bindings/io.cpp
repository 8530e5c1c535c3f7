// read_csr_entries: the binding checks its arguments in their fixed order, borrows the two offset
// tables for the whole call, and opens, reads and closes the file with the interpreter lock released.
#include "bindings/io.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bindings/borrow.hpp"
#include "bindings/convert.hpp"
#include "bindings/gil.hpp"
#include "core/io/chunk_read.hpp"

namespace _tessaloom::io {

namespace chunk_read = tessaloom_core::chunk_read;

namespace {

// A typed uint64 offsets argument, borrowed read-only for the whole call.
struct Offsets {
  Borrow borrow;
  PyArrayObject* array;
  std::vector<std::uint64_t> aligned_copy;  // only for a misaligned buffer
};

template <std::size_t N>
Offsets offsets_argument(const Arguments<N>& a, std::size_t i) {
  PyArrayObject* array = vector_argument<std::uint64_t>(a.object(i), a.name(i));
  return Offsets{Borrow::acquire(array, BorrowMode::Read, a.name(i)), array, {}};
}

// The offsets as the reader takes them; a misaligned buffer (a view at an odd byte position) is
// copied once, since reading it in place would be a misaligned access.
std::span<const std::uint64_t> offsets_span(Offsets& offsets) {
  const auto length = static_cast<std::size_t>(PyArray_SIZE(offsets.array));
  const void* data = PyArray_DATA(offsets.array);
  if (PyArray_ISALIGNED(offsets.array)) return {static_cast<const std::uint64_t*>(data), length};
  offsets.aligned_copy.resize(length);
  if (length > 0) std::memcpy(offsets.aligned_copy.data(), data, length * sizeof(std::uint64_t));
  return offsets.aligned_copy;
}

constexpr auto kReadCsrEntries = signature("read_csr_entries", "path", "data_offsets", "data_chunk_len",
                                           "index_offsets", "index_chunk_len", "index_itemsize", "lo", "hi");

PyObject* read_csr_entries(Arguments<8>& a) {
  const std::string path = arg_text(a, 0);
  Offsets data_offsets = offsets_argument(a, 1);
  const std::uint64_t data_chunk_len = arg_u64(a, 2);
  Offsets index_offsets = offsets_argument(a, 3);
  const std::uint64_t index_chunk_len = arg_u64(a, 4);
  const std::uint64_t index_itemsize = arg_u64(a, 5);
  const std::uint64_t lo = arg_u64(a, 6);
  const std::uint64_t hi = arg_u64(a, 7);

  if (hi < lo) throw PyErr::value_error("hi must not be below lo");
  if (data_chunk_len == 0 || index_chunk_len == 0) throw PyErr::value_error("chunk lengths must be positive");
  if (index_itemsize != 4 && index_itemsize != 8) throw PyErr::value_error("index_itemsize must be 4 or 8");
  for (const Offsets* offsets : {&data_offsets, &index_offsets}) {
    if (!is_contiguous(offsets->array)) throw PyErr::type_error("The given array is not contiguous");
  }
  const chunk_read::ChunkLayout data{offsets_span(data_offsets), data_chunk_len};
  const chunk_read::ChunkLayout index{offsets_span(index_offsets), index_chunk_len};

  // The file is opened and closed with the interpreter lock released.
  auto result = without_gil([&]() -> chunk_read::IoResult<chunk_read::Entries> {
    auto file = chunk_read::File::open(path);
    if (!file) return file.error();
    return chunk_read::read_csr_entries(file.value(), data, index, index_itemsize, lo, hi - lo);
  });
  if (!result) throw PyErr(PyExc_OSError, path + ": " + result.error().message);
  chunk_read::Entries& entries = result.value();
  PyRef values = PyRef::steal(to_numpy(std::move(entries.values)));
  PyRef indices = PyRef::steal(to_numpy(std::move(entries.indices)));
  return check(PyTuple_Pack(2, values.get(), indices.get()));
}

}  // namespace

FunctionDef read_csr_entries_def() {
  return define<8, kReadCsrEntries, read_csr_entries>(
      "Stored entries `[lo, hi)` of a CSR matrix as `(float32 values, int32 gene indices)`.");
}

}  // namespace _tessaloom::io
