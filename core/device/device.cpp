/*
 * Parses the device argument through a name table and resolves the kind to a tensor-layer device.
 * Gpu and Auto probe Metal afresh on every call. The free resolve function parses first and then
 * resolves.
 */
#include "core/device/device.hpp"

#include <array>
#include <string>

#include "core/base/choice.hpp"

namespace tessaloom_core::device {

namespace {

// "metal" is another name of "gpu"; the message lists each kind once.
constexpr choice::Table<DeviceKind::Value, 4> kDeviceNames{
    {{"auto", DeviceKind::Auto}, {"gpu", DeviceKind::Gpu}, {"metal", DeviceKind::Gpu}, {"cpu", DeviceKind::Cpu}}};

}  // namespace

Result<DeviceKind> DeviceKind::parse(std::string_view text) {
  // Both "gpu" and "metal" map to Gpu.
  if (const auto kind = choice::parse(kDeviceNames, text)) return DeviceKind(*kind);
  return Error::invalid_parameter("device", "one of auto, gpu, cpu", std::string(text));
}

Result<tensor::Device> DeviceKind::resolve() const {
  switch (value_) {
    // Cpu never probes.
    case Cpu: return tensor::Device::cpu();
    case Gpu:
      if (auto device = metal_device()) return *std::move(device);
      return Error::no_gpu();
    case Auto:
      // Auto falls back to the host instead of failing.
      if (auto device = metal_device()) return *std::move(device);
      return tensor::Device::cpu();
  }
  // Reached only if value_ holds none of the three enumerators.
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
    // A one-float round trip tests upload and readback; an error, a wrong size or a changed value
    // means no usable device.
    auto back = device.value().backend()->round_trip(one);
    if (!back || back.value().size() != 1 || back.value()[0] != 1.0f) return std::nullopt;
    return std::move(device).value();
  } catch (...) {
    // A failing probe reports nothing: it only means there is no usable device.
    return std::nullopt;
  }
}

}  // namespace tessaloom_core::device
