// A Metal device in software, for the tests of the GPU host code on machines without Metal. It
// "compiles" a source by finding the shader functions that the test build compiled from exactly
// that text (see kernel_abi.hpp), runs compute dispatches threadgroup by threadgroup, the lanes of a
// group as fibers (barriers, SIMD groups of 32 lanes, threadgroup memory per group), and draws
// point sprites into RGBA8 textures with blending. It counts what it made, so tests can see that
// every object was released, and can be told to fail the command buffers it runs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/metal.hpp"

namespace tessaloom_software {

namespace metal = tessaloom_gpu::metal;

struct SoftwareDeviceParams {
  std::size_t max_threadgroup_memory = 32768;    // bytes of threadgroup memory per group
  std::size_t max_threads_per_threadgroup = 64;  // every pipeline's thread limit
};

// One dispatch as the device ran it.
struct DispatchRecord {
  std::string pipeline;                                  // the kernel's function name
  std::size_t groups = 0;                                // threadgroups
  std::size_t threads = 0;                               // threads per threadgroup
  std::size_t grid = 0;                                  // threads in the grid
  std::array<std::size_t, 8> threadgroup_lengths{};      // bytes at each threadgroup index
  std::array<std::size_t, 31> argument_lengths{};        // bytes bound at each argument index
};

// One compilation request.
struct CompileRecord {
  std::optional<metal::LanguageVersion> language;
  bool found = false;  // whether a compiled shader matched the source
};

class SoftwareDevice : public metal::Device {
 public:
  explicit SoftwareDevice(SoftwareDeviceParams params = {});

  std::shared_ptr<metal::CommandQueue> new_command_queue() override;
  metal::Outcome<metal::Library> new_library_with_source(std::string_view source,
                                                         std::optional<metal::LanguageVersion> language) override;
  metal::Outcome<metal::ComputePipelineState> new_compute_pipeline_state(const metal::Function& function) override;
  metal::Outcome<metal::RenderPipelineState> new_render_pipeline_state(
      const metal::RenderPipelineDescriptor& descriptor) override;
  std::shared_ptr<metal::Buffer> new_buffer(std::size_t length) override;
  std::shared_ptr<metal::Buffer> new_buffer_with_bytes(const void* bytes, std::size_t length) override;
  std::shared_ptr<metal::Texture> new_render_target(std::size_t width, std::size_t height) override;
  std::size_t max_threadgroup_memory_length() const override { return params_.max_threadgroup_memory; }

  // From now on, every committed command buffer ends in the Error state without running.
  void fail_command_buffers(bool fail) { failing_ = fail; }
  bool failing() const { return failing_; }
  const SoftwareDeviceParams& params() const { return params_; }

  std::vector<CompileRecord> compilations() const;
  std::vector<DispatchRecord> dispatches() const;
  std::size_t draws() const;
  // Buffers, textures and command buffers alive now.
  std::size_t live_objects() const { return live_->load(); }

  // Used by the command buffers.
  void record(DispatchRecord record);
  void record_draw();
  std::shared_ptr<std::atomic<std::size_t>> live_counter() const { return live_; }

 private:
  SoftwareDeviceParams params_;
  std::atomic<bool> failing_{false};
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
  mutable std::mutex log_mutex_;
  std::vector<CompileRecord> compilations_;
  std::vector<DispatchRecord> dispatches_;
  std::size_t draws_ = 0;
};

}  // namespace tessaloom_software
