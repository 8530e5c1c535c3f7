// The tensor layer's devices (the host, or a GPU reached through a back end) and the one Metal probe.
//
// The probe is the one place that says whether the machine has a Metal device: the tensor layer's
// Metal back end and the GPU context of the own kernels both ask it before they make anything, so
// the two can never disagree about the machine. This platform has no Metal, so its answer is always
// no, with its reason, and creating the Metal device fails with a TensorError carrying that reason;
// device resolution then falls back to (or refuses without) the host. A build with Metal asks the
// system for its default device in the probe, and a Metal back end plugs in by making
// `metal_backend` wrap that device in a working MetalBackend; nothing else changes.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace tessaloom_core::tensor {

// The tensor layer's failures are the payload of Error's Tensor variant.
using error::TensorError;

// The reason of a build without a Metal back end.
inline constexpr const char* kNoMetalBackEnd = "this build has no Metal back end";

// Why no Metal device can be used, or nothing when one can. Asked afresh on every call.
std::optional<std::string> metal_unavailable_reason();

// What a GPU back end provides to the tensor layer: buffers on its device and copies to and from
// host memory. Operations on device tensors are added here as the tensor layer needs them.
class MetalBackend {
 public:
  virtual ~MetalBackend() = default;
  virtual std::string name() const = 0;
  // Uploads host floats and reads them back through the device: the probe's round trip.
  virtual Result<std::vector<float>> round_trip(std::span<const float> host) = 0;
};

// The Metal back end for the GPU with this ordinal, or the tensor layer's error when none exists.
Result<std::shared_ptr<MetalBackend>> metal_backend(int ordinal);

class Device {
 public:
  enum class Type { Cpu, Metal };

  static Device cpu() { return Device(); }
  static Result<Device> metal(int ordinal);
  // The Metal device with this ordinal on a back end already made; `metal` makes its back end first.
  static Device on_backend(std::shared_ptr<MetalBackend> backend, int ordinal) {
    return Device(std::move(backend), ordinal);
  }

  Type type() const { return backend_ ? Type::Metal : Type::Cpu; }
  bool is_cpu() const { return !backend_; }
  bool is_metal() const { return backend_ != nullptr; }
  int ordinal() const { return ordinal_; }
  MetalBackend* backend() const { return backend_.get(); }

  friend bool operator==(const Device& a, const Device& b) {
    return a.backend_ == b.backend_ && a.ordinal_ == b.ordinal_;
  }

 private:
  Device() = default;
  Device(std::shared_ptr<MetalBackend> backend, int ordinal) : backend_(std::move(backend)), ordinal_(ordinal) {}

  std::shared_ptr<MetalBackend> backend_;  // null for the host
  int ordinal_ = 0;
};

}  // namespace tessaloom_core::tensor
