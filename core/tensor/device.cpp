#include "core/tensor/device.hpp"

#include <string>

#include "core/base/metal_probe.hpp"

namespace tessaloom_core::tensor {

Result<std::shared_ptr<MetalBackend>> metal_backend(int ordinal) {
  // Only the probe says whether there is a device; this build has no back end to wrap one in either.
  const std::string reason = metal_probe::unavailable_reason().value_or(metal_probe::kNoBackEnd);
  return TensorError{"Metal device " + std::to_string(ordinal) + " is not available: " + reason};
}

Result<Device> Device::metal(int ordinal) {
  TL_TRY_ASSIGN(auto backend, metal_backend(ordinal));
  return Device(std::move(backend), ordinal);
}

}  // namespace tessaloom_core::tensor
