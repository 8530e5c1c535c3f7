// The chunked reader: a plan of one run per chunk touched (the requested part of that chunk),
// validated as a whole, then the runs read in parallel with positioned reads straight into the
// destination bytes. Values and indices are read at the same time (a two-way join); 8-byte indices
// go through one temporary and are narrowed to int32 on the pool.
#include "core/chunk_read/chunk_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::chunk_read {

// Stored values and indices are little-endian; they land in the result bytes unconverted.
static_assert(std::endian::native == std::endian::little, "the chunked reader copies little-endian bytes as they are");

namespace {

// The system's text for errno: "<description> (os error <number>)".
IoError system_error(int number) {
  return IoError{std::system_category().message(number) + " (os error " + std::to_string(number) + ")"};
}

IoError end_of_file() { return IoError{"failed to fill whole buffer"}; }

// The largest byte a positioned read can address (off_t is signed 64-bit).
constexpr std::uint64_t kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// One read asks for at most this many bytes.
constexpr std::size_t kLargestRead = 2147483647;
// Indices narrowed per task, at least.
constexpr std::size_t kNarrowChunk = 65536;

// One positioned read of a run: the requested part of one chunk.
struct Run {
  std::uint64_t file_offset;
  std::uint64_t destination_offset;  // in bytes
  std::uint64_t bytes;
};

// The runs that read elements [first, first + count) of one array: one per chunk c in
// [first_chunk, last_chunk]. Only made once every run has been checked, so its runs are sound. The
// offsets of those chunks are read once, into the plan: the caller's table may change meanwhile.
class ReadPlan {
 public:
  static IoResult<ReadPlan> make(ChunkLayout layout, std::uint64_t itemsize, std::uint64_t first, std::uint64_t count,
                                 std::optional<std::uint64_t> file_size);

  std::size_t runs() const { return count_ == 0 ? 0 : static_cast<std::size_t>(last_chunk_ - first_chunk_ + 1); }
  Run run(std::size_t i) const { return run_of_chunk(first_chunk_ + i); }

 private:
  ReadPlan(ChunkLayout layout, std::uint64_t itemsize, std::uint64_t first, std::uint64_t count)
      : layout_(layout), itemsize_(itemsize), first_(first), count_(count) {
    if (count > 0) {
      first_chunk_ = first / layout.chunk_len;
      last_chunk_ = (first + count - 1) / layout.chunk_len;
    }
  }

  // Chunk c's part of the request: elements [begin, end) of the chunk that starts at element
  // chunk_start. Never overflows: chunk_start is at most first + count - 1.
  struct Part {
    std::uint64_t chunk_start;
    std::uint64_t begin;
    std::uint64_t end;
  };
  Part part_of_chunk(std::uint64_t c) const {
    const std::uint64_t chunk_start = c * layout_.chunk_len;
    const std::uint64_t end = c == last_chunk_ ? first_ + count_ : chunk_start + layout_.chunk_len;
    return Part{chunk_start, std::max(first_, chunk_start), end};
  }

  // The run of chunk c; make() has checked that none of its arithmetic overflows.
  Run run_of_chunk(std::uint64_t c) const {
    const Part part = part_of_chunk(c);
    return Run{chunk_offset(c) + (part.begin - part.chunk_start) * itemsize_, (part.begin - first_) * itemsize_,
               (part.end - part.begin) * itemsize_};
  }

  // The byte range [start, stop) of chunk c's run, or nothing when it does not fit in a file offset.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> checked_range(std::uint64_t c) const;

  std::uint64_t chunk_offset(std::uint64_t c) const { return offsets_[static_cast<std::size_t>(c - first_chunk_)]; }

  ChunkLayout layout_;
  std::vector<std::uint64_t> offsets_;  // file offsets of chunks [first_chunk_, last_chunk_]
  std::uint64_t itemsize_;
  std::uint64_t first_;
  std::uint64_t count_;
  std::uint64_t first_chunk_ = 0;
  std::uint64_t last_chunk_ = 0;
};

std::optional<std::pair<std::uint64_t, std::uint64_t>> ReadPlan::checked_range(std::uint64_t c) const {
  const Part part = part_of_chunk(c);
  const auto skip = checked::checked_mul(part.begin - part.chunk_start, itemsize_);
  const auto bytes = checked::checked_mul(part.end - part.begin, itemsize_);
  if (!skip || !bytes) return std::nullopt;
  const auto start = checked::checked_add(chunk_offset(c), *skip);
  if (!start) return std::nullopt;
  const auto stop = checked::checked_add(*start, *bytes);
  if (!stop || *stop > kLargestOffset) return std::nullopt;
  return std::pair{*start, *stop};
}

IoResult<ReadPlan> ReadPlan::make(ChunkLayout layout, std::uint64_t itemsize, std::uint64_t first, std::uint64_t count,
                                  std::optional<std::uint64_t> file_size) {
  // The caller's contract (the binding checks it): positive sizes, a request that ends below 2^64.
  if (layout.chunk_len == 0 || itemsize == 0 || !checked::checked_add(first, count)) {
    throw std::invalid_argument("chunked read with a zero size or a request past 2^64 elements");
  }
  ReadPlan plan(layout, itemsize, first, count);
  if (count == 0) return plan;
  const std::uint64_t n_chunks = layout.offsets.size();
  if (plan.last_chunk_ >= n_chunks) {
    // The first element that cannot be placed: `first` itself, or the first element of chunk n_chunks.
    const std::uint64_t element = plan.first_chunk_ >= n_chunks ? first : n_chunks * layout.chunk_len;
    return IoError{"element " + std::to_string(element) + " lies past the last chunk"};
  }
  const auto touched = layout.offsets.subspan(static_cast<std::size_t>(plan.first_chunk_),
                                              static_cast<std::size_t>(plan.last_chunk_ - plan.first_chunk_ + 1));
  plan.offsets_.assign(touched.begin(), touched.end());
  for (std::uint64_t c = plan.first_chunk_; c <= plan.last_chunk_; ++c) {
    const auto range = plan.checked_range(c);
    if (!range) {
      const std::uint64_t element = std::max(first, c * layout.chunk_len);
      return IoError{"element " + std::to_string(element) + " lies beyond the largest file offset"};
    }
    // The read would meet the end of the file: the same failure, found before anything is allocated.
    if (file_size && range->second > *file_size) return end_of_file();
  }
  return plan;
}

// Performs the runs in parallel; after the first failure no further run starts.
std::optional<IoError> perform(const File& file, const ReadPlan& plan, std::span<std::byte> destination) {
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::optional<IoError> failure;
  parallel::for_ranges(plan.runs(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) {
      const Run run = plan.run(i);
      auto error = file.read_exact_at(run.file_offset, destination.subspan(run.destination_offset, run.bytes));
      if (error) {
        stop.store(true, std::memory_order_relaxed);
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(error);
      }
    }
  });
  return failure;
}

template <class T>
std::span<std::byte> bytes_of(std::vector<T>& vector) {
  return std::as_writable_bytes(std::span<T>(vector));
}

// 64-bit indices into int32. The failure reported is the first out-of-range value in storage
// order: a worker stops once it is past a failure found at a lower position.
std::optional<IoError> narrow_indices(std::span<const std::int64_t> wide, std::span<std::int32_t> narrow) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> first_bad{kNone};
  parallel::for_ranges(wide.size(), kNarrowChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < first_bad.load(std::memory_order_relaxed); ++i) {
      if (!std::in_range<std::int32_t>(wide[i])) {
        std::size_t seen = first_bad.load(std::memory_order_relaxed);
        while (i < seen && !first_bad.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {}
        return;
      }
      narrow[i] = static_cast<std::int32_t>(wide[i]);
    }
  });
  const std::size_t bad = first_bad.load();
  if (bad == kNone) return std::nullopt;
  return IoError{"gene index " + std::to_string(wide[bad]) + " does not fit in int32"};
}

std::optional<IoError> read_indices(const File& file, const ReadPlan& plan, std::uint64_t itemsize,
                                    std::vector<std::int32_t>& indices) {
  if (itemsize == 4) return perform(file, plan, bytes_of(indices));
  std::vector<std::int64_t> wide(indices.size());
  if (auto failure = perform(file, plan, bytes_of(wide))) return failure;
  return narrow_indices(wide, indices);
}

}  // namespace

IoResult<File> File::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return IoError{"file name contained an unexpected NUL byte"};
  const std::string terminated(path);
  for (;;) {
    const int descriptor = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) return File(descriptor);
    if (errno != EINTR) return system_error(errno);
  }
}

File::~File() {
  if (descriptor_ >= 0) ::close(descriptor_);  // read-only: nothing is lost if closing fails
}

std::optional<IoError> File::read_exact_at(std::uint64_t offset, std::span<std::byte> destination) const {
  while (!destination.empty()) {
    const std::size_t ask = std::min(destination.size(), kLargestRead);
    const ssize_t got = ::pread(descriptor_, destination.data(), ask, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (got == 0) return end_of_file();
    offset += static_cast<std::uint64_t>(got);
    destination = destination.subspan(static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

IoResult<std::optional<std::uint64_t>> File::regular_size() const {
  struct stat status{};
  if (::fstat(descriptor_, &status) != 0) return system_error(errno);
  if (!S_ISREG(status.st_mode)) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(status.st_size)};
}

IoResult<Entries> read_csr_entries(const File& file, ChunkLayout data, ChunkLayout index, std::uint64_t index_itemsize,
                                   std::uint64_t first, std::uint64_t count) {
  if (index_itemsize != 4 && index_itemsize != 8) throw std::invalid_argument("index item size must be 4 or 8");
  std::optional<std::uint64_t> file_size;
  if (count > 0) {
    auto size = file.regular_size();
    if (!size) return size.error();
    file_size = size.value();
  }
  // Both plans are checked before anything is allocated; a failure of the values comes first.
  auto data_plan = ReadPlan::make(data, sizeof(float), first, count, file_size);
  auto index_plan = ReadPlan::make(index, index_itemsize, first, count, file_size);
  if (!data_plan) return data_plan.error();
  if (!index_plan) return index_plan.error();

  const std::size_t length = checked::alloc_size(count, sizeof(std::int64_t)) / sizeof(std::int64_t);
  Entries entries{std::vector<float>(length), std::vector<std::int32_t>(length)};
  std::optional<IoError> values_failure;
  std::optional<IoError> indices_failure;
  parallel::join([&] { values_failure = perform(file, data_plan.value(), bytes_of(entries.values)); },
                 [&] { indices_failure = read_indices(file, index_plan.value(), index_itemsize, entries.indices); });
  if (values_failure) return std::move(*values_failure);
  if (indices_failure) return std::move(*indices_failure);
  return entries;
}

}  // namespace tessaloom_core::chunk_read
