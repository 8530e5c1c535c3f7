// The slice of Metal that the own kernels use, as an interface of our own. Whether a device exists
// is decided by the one Metal probe in core (core/base/metal_probe.hpp), which says no on this
// platform: every context creation is refused and callers take their CPU paths. A real Metal back
// end implements these classes over the system framework, wrapping the probed device.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessaloom_gpu::metal {

// A Metal Shading Language version, e.g. {3, 0}.
struct LanguageVersion {
  int major;
  int minor;
};

class ComputePipelineState {
 public:
  virtual ~ComputePipelineState() = default;
};

class Function {
 public:
  virtual ~Function() = default;
};

class Library {
 public:
  virtual ~Library() = default;
  // The function with this name, or none.
  virtual std::shared_ptr<Function> function(std::string_view name) = 0;
};

class Buffer {
 public:
  virtual ~Buffer() = default;
  // CPU-visible contents of a buffer in shared storage.
  virtual const void* contents() const = 0;
  virtual std::size_t length() const = 0;
};

class CommandQueue {
 public:
  virtual ~CommandQueue() = default;
};

// A value or the failure description that Metal gives.
template <class T>
using Outcome = std::variant<std::shared_ptr<T>, std::string>;

class Device {
 public:
  virtual ~Device() = default;
  virtual std::shared_ptr<CommandQueue> new_command_queue() = 0;
  virtual Outcome<Library> new_library_with_source(std::string_view source,
                                                   std::optional<LanguageVersion> language) = 0;
  virtual Outcome<ComputePipelineState> new_compute_pipeline_state(const Function& function) = 0;
};

// The system default device, or none. Callers ask the Metal probe first.
std::shared_ptr<Device> system_default_device();

}  // namespace tessaloom_gpu::metal
