// Copies of large arrays into fresh vectors. Fresh memory costs the kernel a page fault and a page
// clear on first touch, which for the hundreds of megabytes of a count matrix outweighs the copy
// itself; touching the pages from the pool first spreads that cost over the cores.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "core/base/parallel.hpp"

namespace tessaloom_core::memory {

// Below this many bytes the pages are touched by the copy itself.
constexpr std::size_t kParallelTouchBytes = std::size_t{8} << 20;

// Asks the kernel for 2 MiB pages over the whole 2 MiB blocks of a large fresh allocation: one fault
// per block instead of 512. Only a hint; where it is refused, ordinary pages serve.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Storage handed out uninitialised for the caller to fill in full. A build with
// TESSALOOM_POISON_OUTPUTS first fills it with a pattern that no computation writes by chance (a NaN
// with a payload of alternating bits for floats, 0xA5 bytes otherwise), so that a test run shows any
// element left unwritten.
template <class T>
  requires std::is_trivially_copyable_v<T>
void poison_fresh([[maybe_unused]] T* data, [[maybe_unused]] std::size_t count) {
#ifdef TESSALOOM_POISON_OUTPUTS
  if constexpr (std::is_same_v<T, float>) {
    std::fill(data, data + count, std::bit_cast<float>(std::uint32_t{0x7FA5A5A5}));
  } else if constexpr (std::is_same_v<T, double>) {
    std::fill(data, data + count, std::bit_cast<double>(std::uint64_t{0x7FF5A5A5A5A5A5A5}));
  } else {
    std::memset(static_cast<void*>(data), 0xA5, count * sizeof(T));
  }
#endif
}

namespace detail {

// Reserves `count` elements and writes once per page of that storage from the pool, so the copy or
// fill that follows meets pages already there.
template <class T>
void reserve_touched(std::vector<T>& out, std::size_t count) {
  out.reserve(count);
  constexpr std::size_t page_elements = 4096 / sizeof(T) > 0 ? 4096 / sizeof(T) : 1;
  T* storage = out.data();
  advise_huge_pages(storage, count * sizeof(T));
  parallel::for_ranges(count, std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; i += page_elements) storage[i] = T{};
  });
}

}  // namespace detail

// A vector holding a copy of `source`.
template <class T>
  requires std::is_trivially_copyable_v<T>
std::vector<T> copy_to_vector(std::span<const T> source) {
  std::vector<T> out;
  if (source.size_bytes() < kParallelTouchBytes) {
    out.assign(source.begin(), source.end());
    return out;
  }
  // Zeroing pages that are already there runs at several times the speed of a copy on one core, so
  // the copy itself can go to the pool.
  detail::reserve_touched(out, source.size());
  out.resize(source.size());
  T* target = out.data();
  parallel::for_ranges(source.size(), std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
    std::memcpy(target + begin, source.data() + begin, (end - begin) * sizeof(T));
  });
  return out;
}

// A vector of `count` value-initialised elements.
template <class T>
  requires std::is_trivially_copyable_v<T>
std::vector<T> zeroed_vector(std::size_t count) {
  std::vector<T> out;
  if (count * sizeof(T) >= kParallelTouchBytes) detail::reserve_touched(out, count);
  out.resize(count);
  return out;
}

}  // namespace tessaloom_core::memory
