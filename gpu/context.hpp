// The context the own GPU kernels run on: the default device, one command queue, and a cache of
// compute pipelines compiled from source on the first request of each kernel name.
#pragma once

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

  // Copies `count` floats from the start of a shared buffer whose GPU writes have completed.
  static std::vector<float> read(const metal::Buffer& buffer, std::size_t count);

  metal::Device& device() const { return *device_; }
  metal::CommandQueue& queue() const { return *queue_; }

 private:
  MetalContext(std::shared_ptr<metal::Device> device, std::shared_ptr<metal::CommandQueue> queue)
      : device_(std::move(device)), queue_(std::move(queue)) {}

  std::shared_ptr<metal::Device> device_;
  std::shared_ptr<metal::CommandQueue> queue_;
  std::mutex pipelines_mutex_;
  std::unordered_map<std::string, std::shared_ptr<metal::ComputePipelineState>> pipelines_;
};

}  // namespace tessaloom_gpu::context
