// Devices of the tensor layer: the host, or a GPU reached through a back end.
//
// This build has no GPU back end: creating the Metal device fails with a TensorError carrying the
// reason of the one Metal probe (core/base/metal_probe.hpp), so device resolution falls back to (or
// refuses without) the host. A Metal back end plugs in by making `metal_backend` wrap the probed
// device in a working MetalBackend; nothing else changes.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace tessaloom_core::tensor {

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
