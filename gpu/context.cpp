/*
 * Sets up the GPU context and its helpers: create checks the device setting and the system's
 * default device, then with_device pairs that device with a new command queue. Kernel pipelines
 * are compiled from source once per name and cached under a mutex, so concurrent callers share one
 * compilation. Buffer allocation and command-buffer completion failures become kernel errors that
 * name the kernel.
 */
#include "gpu/context.hpp"

#include <cstring>
#include <string>

#include "core/base/environment.hpp"
#include "core/tensor/device.hpp"

namespace tessaloom_gpu::context {

namespace {

// Only an exact, case-sensitive "cpu" disables the kernels; an unset variable or any other value
// leaves them on.
bool own_kernels_disabled() {
  const char* value = tessaloom_core::environment::device();
  return value != nullptr && std::strcmp(value, "cpu") == 0;
}

}  // namespace

Result<std::unique_ptr<MetalContext>> MetalContext::create() {
  // Both refusals are checked before the default device is looked up.
  if (own_kernels_disabled() || tessaloom_core::tensor::metal_unavailable_reason()) return Error::no_gpu();
  auto device = metal::system_default_device();
  if (!device) return Error::no_gpu();
  return with_device(std::move(device));
}

std::unique_ptr<MetalContext> MetalContext::with_device(std::shared_ptr<metal::Device> device) {
  auto queue = device->new_command_queue();
  return std::unique_ptr<MetalContext>(new MetalContext(std::move(device), std::move(queue)));
}

Result<std::shared_ptr<metal::ComputePipelineState>> MetalContext::pipeline_with_language(
    std::string_view name, std::string_view source, std::optional<metal::LanguageVersion> language) {
  std::string key(name);
  std::lock_guard<std::mutex> lock(pipelines_mutex_);
  // The lookup and the compilation below run under one lock, so two threads asking for one new
  // name compile it once and the second gets the first's entry.
  if (auto hit = pipelines_.find(key); hit != pipelines_.end()) return hit->second;

  auto library = device_->new_library_with_source(source, language);
  // Each failure returns before emplace, so nothing is cached and a later request compiles again.
  if (auto* message = std::get_if<std::string>(&library)) return Error::kernel(name, std::move(*message));
  auto function = std::get<0>(library)->function(name);
  if (!function) return Error::kernel(name, "Function '" + key + "' does not exist");
  auto pipeline = device_->new_compute_pipeline_state(*function);
  if (auto* message = std::get_if<std::string>(&pipeline)) return Error::kernel(name, std::move(*message));

  auto state = std::get<0>(std::move(pipeline));
  pipelines_.emplace(std::move(key), state);
  return state;
}

Result<std::shared_ptr<metal::Buffer>> new_buffer(metal::Device& device, std::string_view kernel, std::size_t length,
                                                  const void* bytes) {
  auto buffer = bytes != nullptr ? device.new_buffer_with_bytes(bytes, length) : device.new_buffer(length);
  if (!buffer) return Error::kernel(kernel, "could not allocate a buffer of " + std::to_string(length) + " bytes");
  return buffer;
}

tessaloom_core::Status completion(const metal::CommandBuffer& commands, std::string_view kernel, const char* what) {
  const metal::CommandBufferStatus status = commands.status();
  if (status == metal::CommandBufferStatus::Completed) return {};
  return Error::kernel(kernel, std::string(what) + " ended in state " + metal::status_name(status));
}

tessaloom_core::Status commit_and_wait(metal::CommandBuffer& commands, std::string_view kernel, const char* what) {
  commands.commit();
  // Blocks the calling thread until the GPU finishes, so a command buffer that ended in any state
  // but Completed is reported before its results are read.
  commands.wait_until_completed();
  return completion(commands, kernel, what);
}

}  // namespace tessaloom_gpu::context
