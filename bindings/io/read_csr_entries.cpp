// read_csr_entries: the binding checks its arguments in their fixed order, borrows the two offset
// tables for the whole call, and opens, reads and closes the file with the interpreter lock released.
#include "bindings/io/io.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bindings/common/borrow.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/gil.hpp"
#include "core/chunk_read/chunk_read.hpp"

namespace _tessaloom::io {

namespace chunk_read = tessaloom_core::chunk_read;

namespace {

// A typed uint64 offsets argument, borrowed read-only for the whole call.
struct Offsets {
  Borrow borrow;
  PyArrayObject* array;
  std::vector<std::uint64_t> aligned_copy;  // only for a misaligned buffer
};

Offsets offsets_argument(const ArrayArgument<std::uint64_t, 1>& argument, std::string_view name) {
  return Offsets{Borrow::acquire(argument.array, BorrowMode::Read, name), argument.array, {}};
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

struct ReadCsrEntriesArguments {
  std::string path{};
  ArrayArgument<std::uint64_t, 1> data_offsets;
  std::uint64_t data_chunk_len{};
  ArrayArgument<std::uint64_t, 1> index_offsets;
  std::uint64_t index_chunk_len{};
  std::uint64_t index_itemsize{};
  std::uint64_t lo{};
  std::uint64_t hi{};
};

constexpr auto kReadCsrEntries = function_signature<ReadCsrEntriesArguments>(
    "read_csr_entries", parameter("path", &ReadCsrEntriesArguments::path),
    parameter("data_offsets", &ReadCsrEntriesArguments::data_offsets),
    parameter("data_chunk_len", &ReadCsrEntriesArguments::data_chunk_len),
    parameter("index_offsets", &ReadCsrEntriesArguments::index_offsets),
    parameter("index_chunk_len", &ReadCsrEntriesArguments::index_chunk_len),
    parameter("index_itemsize", &ReadCsrEntriesArguments::index_itemsize),
    parameter("lo", &ReadCsrEntriesArguments::lo), parameter("hi", &ReadCsrEntriesArguments::hi));

PyObject* read_csr_entries(ReadCsrEntriesArguments& a) {
  Offsets data_offsets = offsets_argument(a.data_offsets, "data_offsets");
  Offsets index_offsets = offsets_argument(a.index_offsets, "index_offsets");

  if (a.hi < a.lo) throw PyErr::value_error("hi must not be below lo");
  if (a.data_chunk_len == 0 || a.index_chunk_len == 0) throw PyErr::value_error("chunk lengths must be positive");
  if (a.index_itemsize != 4 && a.index_itemsize != 8) throw PyErr::value_error("index_itemsize must be 4 or 8");
  for (const Offsets* offsets : {&data_offsets, &index_offsets}) {
    if (!is_contiguous(offsets->array)) throw PyErr::type_error("The given array is not contiguous");
  }
  const chunk_read::ChunkLayout data{offsets_span(data_offsets), a.data_chunk_len};
  const chunk_read::ChunkLayout index{offsets_span(index_offsets), a.index_chunk_len};

  // The file is opened and closed with the interpreter lock released.
  auto result = without_gil([&]() -> chunk_read::IoResult<chunk_read::Entries> {
    auto file = chunk_read::File::open(a.path);
    if (!file) return file.error();
    return chunk_read::read_csr_entries(file.value(), data, index, a.index_itemsize, a.lo, a.hi - a.lo);
  });
  if (!result) throw PyErr(PyExc_OSError, a.path + ": " + result.error().message);
  chunk_read::Entries& entries = result.value();
  PyRef values = PyRef::steal(to_numpy(std::move(entries.values)));
  PyRef indices = PyRef::steal(to_numpy(std::move(entries.indices)));
  return check(PyTuple_Pack(2, values.get(), indices.get()));
}

}  // namespace

FunctionDef read_csr_entries_def() {
  return define<kReadCsrEntries, read_csr_entries>(
      "Stored entries `[lo, hi)` of a CSR matrix as `(float32 values, int32 gene indices)`.");
}

}  // namespace _tessaloom::io
