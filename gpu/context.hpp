// The context the own GPU kernels run on: the default device, one command queue, and a cache of
// compute pipelines compiled from source on the first request of each kernel name.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "gpu/metal.hpp"

namespace tessaloom_gpu::context {

using tessaloom_core::Error;
using tessaloom_core::Result;

class MetalContext {
 public:
  // Refused with NoGpu when TESSALOOM_DEVICE is exactly "cpu" (read on every call) or when there is
  // no default device.
  static Result<std::unique_ptr<MetalContext>> create();

  // A context on the given device; `create` uses the system default device.
  static std::unique_ptr<MetalContext> with_device(std::shared_ptr<metal::Device> device);

  // The pipeline cached under `name`, compiling `source` on the first request. The cache key is the
  // name alone (a copy, so a name built at run time may go away after the call), and specialised
  // sources must carry unique names. Compilation runs under the cache lock; a failure caches nothing
  // and a later request compiles again.
  Result<std::shared_ptr<metal::ComputePipelineState>> pipeline_with_language(
      std::string_view name, std::string_view source, std::optional<metal::LanguageVersion> language);

  // Copies `count` 32-bit values (floats by default) from the start of a shared buffer whose GPU
  // writes have completed and which holds at least that many.
  template <class T = float>
  static std::vector<T> read(const metal::Buffer& buffer, std::size_t count) {
    static_assert(sizeof(T) == 4);
    std::vector<T> out(count);
    if (count > 0) std::memcpy(out.data(), buffer.contents(), count * sizeof(T));
    return out;
  }

  metal::Device& device() const { return *device_; }
  // A number no other context of the process carries, so that state kept for a context (a thread's
  // render pipeline) is never mistaken for another's, even one made at the same address.
  std::uint64_t identity() const { return identity_; }
  metal::CommandQueue& queue() const { return *queue_; }

 private:
  MetalContext(std::shared_ptr<metal::Device> device, std::shared_ptr<metal::CommandQueue> queue)
      : device_(std::move(device)), queue_(std::move(queue)), identity_(next_identity_.fetch_add(1) + 1) {}

  static inline std::atomic<std::uint64_t> next_identity_{0};

  std::shared_ptr<metal::Device> device_;
  std::shared_ptr<metal::CommandQueue> queue_;
  std::uint64_t identity_;
  std::mutex pipelines_mutex_;
  std::unordered_map<std::string, std::shared_ptr<metal::ComputePipelineState>> pipelines_;
};

// A shared buffer of `length` bytes, a copy of `bytes` or zero-filled when `bytes` is null; a kernel
// error for `kernel` when the device cannot make it.
Result<std::shared_ptr<metal::Buffer>> new_buffer(metal::Device& device, std::string_view kernel, std::size_t length,
                                                  const void* bytes = nullptr);

// Nothing when `commands` completed, else a kernel error for `kernel`: "<what> ended in state <status>".
tessaloom_core::Status completion(const metal::CommandBuffer& commands, std::string_view kernel,
                                  const char* what = "dispatch");

// Commits `commands`, waits for it and gives its completion.
tessaloom_core::Status commit_and_wait(metal::CommandBuffer& commands, std::string_view kernel,
                                       const char* what = "dispatch");

}  // namespace tessaloom_gpu::context
