// The slice of Metal that the own kernels use, as an interface of our own: a device with its
// command queue, buffers and textures in shared storage, libraries compiled from Metal Shading
// Language source, compute and point-rendering pipelines, and command buffers with their encoders.
// Objects are shared: a std::shared_ptr reference stands for one Metal retain, and the last one
// released frees the object, so every path out of a host function releases what it made.
//
// Whether a device exists is decided by the one Metal probe in core (core/tensor/device.hpp),
// which says no on this platform: every context creation is refused and callers take their CPU
// paths. The driver binding over the system framework lives in metal_apple.mm, built only where
// Metal is.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A value or the failure description that Metal gives.
template <class T>
using Outcome = std::variant<std::shared_ptr<T>, std::string>;

// Where a command buffer is in its life; the names are Metal's.
enum class CommandBufferStatus { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

// "NotEnqueued", "Enqueued", "Committed", "Scheduled", "Completed" or "Error".
const char* status_name(CommandBufferStatus status);

class Buffer {
 public:
  virtual ~Buffer() = default;
  // CPU-visible contents of a buffer in shared storage.
  virtual void* contents() = 0;
  virtual const void* contents() const = 0;
  virtual std::size_t length() const = 0;
};

// A two-dimensional RGBA8Unorm texture in shared storage, usable as a render target.
class Texture {
 public:
  virtual ~Texture() = default;
  virtual std::size_t width() const = 0;
  virtual std::size_t height() const = 0;
  // Copies the whole of mipmap level 0 into `out`, `bytes_per_row` bytes per row, top row first.
  virtual void get_bytes(void* out, std::size_t bytes_per_row) const = 0;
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

class ComputePipelineState {
 public:
  virtual ~ComputePipelineState() = default;
  virtual std::size_t max_total_threads_per_threadgroup() const = 0;
};

class RenderPipelineState {
 public:
  virtual ~RenderPipelineState() = default;
};

// Blend factors of a colour attachment; the operation is always addition.
enum class BlendFactor { Zero, One, SourceAlpha, OneMinusSourceAlpha };

// A render pipeline for one RGBA8Unorm colour attachment.
struct RenderPipelineDescriptor {
  std::shared_ptr<Function> vertex_function;
  std::shared_ptr<Function> fragment_function;
  bool blending_enabled = false;
  BlendFactor source_rgb = BlendFactor::One;
  BlendFactor destination_rgb = BlendFactor::Zero;
  BlendFactor source_alpha = BlendFactor::One;
  BlendFactor destination_alpha = BlendFactor::Zero;
};

// One render pass into a texture: cleared to `clear_colour` on load, stored at the end.
struct RenderPassDescriptor {
  std::shared_ptr<Texture> target;
  double clear_colour[4] = {0.0, 0.0, 0.0, 0.0};
};

class ComputeCommandEncoder {
 public:
  virtual ~ComputeCommandEncoder() = default;
  virtual void set_pipeline(std::shared_ptr<ComputePipelineState> pipeline) = 0;
  virtual void set_buffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t index) = 0;
  // Copies `length` bytes as an argument (Metal's setBytes:length:atIndex:).
  virtual void set_bytes(const void* bytes, std::size_t length, std::size_t index) = 0;
  virtual void set_threadgroup_memory_length(std::size_t length, std::size_t index) = 0;
  // `groups` threadgroups of `threads` threads (one-dimensional).
  virtual void dispatch_threadgroups(std::size_t groups, std::size_t threads) = 0;
  // `grid` threads in groups of `threads`, the last group cut short (one-dimensional).
  virtual void dispatch_threads(std::size_t grid, std::size_t threads) = 0;
  virtual void end_encoding() = 0;
};

class RenderCommandEncoder {
 public:
  virtual ~RenderCommandEncoder() = default;
  virtual void set_pipeline(std::shared_ptr<RenderPipelineState> pipeline) = 0;
  virtual void set_vertex_buffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t index) = 0;
  virtual void set_vertex_bytes(const void* bytes, std::size_t length, std::size_t index) = 0;
  virtual void set_fragment_bytes(const void* bytes, std::size_t length, std::size_t index) = 0;
  // Draws `count` points from vertex `start`.
  virtual void draw_points(std::size_t start, std::size_t count) = 0;
  virtual void end_encoding() = 0;
};

class CommandBuffer {
 public:
  virtual ~CommandBuffer() = default;
  virtual std::shared_ptr<ComputeCommandEncoder> compute_command_encoder() = 0;
  virtual std::shared_ptr<RenderCommandEncoder> render_command_encoder(const RenderPassDescriptor& pass) = 0;
  virtual void commit() = 0;
  // Blocks the calling thread until the GPU has finished the buffer (or failed it).
  virtual void wait_until_completed() = 0;
  virtual CommandBufferStatus status() const = 0;
};

class CommandQueue {
 public:
  virtual ~CommandQueue() = default;
  virtual std::shared_ptr<CommandBuffer> command_buffer() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::shared_ptr<CommandQueue> new_command_queue() = 0;
  virtual Outcome<Library> new_library_with_source(std::string_view source,
                                                   std::optional<LanguageVersion> language) = 0;
  virtual Outcome<ComputePipelineState> new_compute_pipeline_state(const Function& function) = 0;
  virtual Outcome<RenderPipelineState> new_render_pipeline_state(const RenderPipelineDescriptor& descriptor) = 0;
  // Shared-storage buffers (resource options 0): zero-filled, or a copy of `bytes`. None when the
  // device cannot allocate them.
  virtual std::shared_ptr<Buffer> new_buffer(std::size_t length) = 0;
  virtual std::shared_ptr<Buffer> new_buffer_with_bytes(const void* bytes, std::size_t length) = 0;
  // An RGBA8Unorm render-target texture in shared storage, or none.
  virtual std::shared_ptr<Texture> new_render_target(std::size_t width, std::size_t height) = 0;
  // The threadgroup memory one threadgroup may use, in bytes.
  virtual std::size_t max_threadgroup_memory_length() const = 0;
};

// The system default device, or none. Callers ask the Metal probe first.
std::shared_ptr<Device> system_default_device();

}  // namespace tessaloom_gpu::metal
