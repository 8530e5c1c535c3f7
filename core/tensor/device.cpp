#include "core/tensor/device.hpp"

#include <array>
#include <string>

namespace tessaloom_core::device {

std::optional<std::string> metal_unavailable_reason() { return std::string(kNoMetalBackEnd); }

}  // namespace tessaloom_core::device

namespace tessaloom_core::tensor {

Result<std::shared_ptr<MetalBackend>> metal_backend(int ordinal) {
  // Only the probe says whether there is a device; this build has no back end to wrap one in either.
  const std::string reason = device::metal_unavailable_reason().value_or(device::kNoMetalBackEnd);
  return TensorError{"Metal device " + std::to_string(ordinal) + " is not available: " + reason};
}

Result<Device> Device::metal(int ordinal) {
  TL_TRY_ASSIGN(auto backend, metal_backend(ordinal));
  return on_backend(std::move(backend), ordinal);
}

}  // namespace tessaloom_core::tensor

namespace tessaloom_core::device {

Result<DeviceKind> DeviceKind::parse(std::string_view text) {
  if (text == "auto") return DeviceKind(Auto);
  if (text == "gpu" || text == "metal") return DeviceKind(Gpu);
  if (text == "cpu") return DeviceKind(Cpu);
  return Error::invalid_parameter("device", "one of auto, gpu, cpu", std::string(text));
}

Result<tensor::Device> DeviceKind::resolve() const {
  switch (value_) {
    case Cpu:
      return tensor::Device::cpu();
    case Gpu:
      if (auto device = metal_device()) return *std::move(device);
      return Error::no_gpu();
    case Auto:
      if (auto device = metal_device()) return *std::move(device);
      return tensor::Device::cpu();
  }
  return tensor::Device::cpu();
}

Result<tensor::Device> resolve(std::string_view text) {
  TL_TRY_ASSIGN(const DeviceKind kind, DeviceKind::parse(text));
  return kind.resolve();
}

std::optional<tensor::Device> metal_device() {
  try {
    auto device = tensor::Device::metal(0);
    if (!device) return std::nullopt;
    const std::array<float, 1> one{1.0f};
    auto back = device.value().backend()->round_trip(one);
    if (!back || back.value().size() != 1 || back.value()[0] != 1.0f) return std::nullopt;
    return std::move(device).value();
  } catch (...) {
    // A failing probe reports nothing: it only means there is no usable device.
    return std::nullopt;
  }
}

}  // namespace tessaloom_core::device
