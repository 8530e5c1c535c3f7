// Reading stored entries of a CSR matrix straight from a file that holds its values and column
// indices as uncompressed fixed-length chunks at known byte offsets.
//
// Element e of an array lies at offsets[e / chunk_len] + (e mod chunk_len) * itemsize. Every read is
// planned and range-checked (chunk present, byte range representable and, for a regular file,
// inside the file) before any result memory is allocated, so a hostile offset table or a short file
// fails with an I/O error instead of a huge allocation or a read outside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaloom_core::chunk_read {

// An I/O failure; the binding reports its text after the path.
struct IoError {
  std::string message;
};

// A value or an IoError.
template <class T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  IoResult(IoError error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const IoError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, IoError> state_;
};

// A file opened read-only, closed when the value ends. Reads are positioned, so tasks on the pool
// share it without a file position.
class File {
 public:
  // A path with a NUL character is refused before the system sees it.
  static IoResult<File> open(std::string_view path);

  File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  // Fills `destination` with the bytes from `offset` on (offset + size at most 2^63 - 1).
  std::optional<IoError> read_exact_at(std::uint64_t offset, std::span<std::byte> destination) const;
  // The size of a regular file; nothing for other kinds of file, whose end only a read can find.
  IoResult<std::optional<std::uint64_t>> regular_size() const;

 private:
  explicit File(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

// Where one array's chunks lie in the file.
struct ChunkLayout {
  std::span<const std::uint64_t> offsets;  // byte offset of each chunk's first element, chunk 0 first
  std::uint64_t chunk_len;                 // elements per chunk, at least 1
};

// The stored entries [first, first + count): float32 values copied bit for bit, and column indices
// stored in 4 bytes (copied) or 8 bytes (narrowed to int32; a value outside it is an error).
struct Entries {
  std::vector<float> values;
  std::vector<std::int32_t> indices;
};
IoResult<Entries> read_csr_entries(const File& file, ChunkLayout data, ChunkLayout index, std::uint64_t index_itemsize,
                                   std::uint64_t first, std::uint64_t count);

}  // namespace tessaloom_core::chunk_read
