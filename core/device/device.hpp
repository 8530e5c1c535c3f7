// The `device` argument of the functions that take one: its three kinds, the parse of its text, and
// the resolution of a kind to a device of the tensor layer by the probe of core/tensor/device.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/tensor/device.hpp"

namespace tessaloom_core::device {

// The `device` argument, parsed.
class DeviceKind {
 public:
  enum Value : std::uint8_t { Auto, Gpu, Cpu };

  constexpr DeviceKind(Value value) : value_(value) {}  // NOLINT: implicit from its values

  // Exactly "auto", "gpu", "metal" (same as "gpu") or "cpu"; anything else is InvalidParameter.
  static Result<DeviceKind> parse(std::string_view text);

  // Cpu: the host without probing. Gpu: the probed Metal device or NoGpu. Auto: either, probing.
  Result<tensor::Device> resolve() const;

  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(DeviceKind a, DeviceKind b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// The `device` text parsed, then resolved: the parse error first, then NoGpu.
Result<tensor::Device> resolve(std::string_view text);

// Probes afresh for a usable Metal device: one float uploaded and read back must come back as 1.0.
// Every failure inside, a thrown exception included, means none.
std::optional<tensor::Device> metal_device();

}  // namespace tessaloom_core::device
