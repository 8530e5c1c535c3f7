#include "core/tensor/device.hpp"

#include <string>

namespace tessaloom_core::tensor {

std::optional<std::string> metal_unavailable_reason() { return std::string(kNoMetalBackEnd); }

Result<std::shared_ptr<MetalBackend>> metal_backend(int ordinal) {
  // Only the probe says whether there is a device; this build has no back end to wrap one in either.
  const std::string reason = metal_unavailable_reason().value_or(kNoMetalBackEnd);
  return TensorError{"Metal device " + std::to_string(ordinal) + " is not available: " + reason};
}

Result<Device> Device::metal(int ordinal) {
  TL_TRY_ASSIGN(auto backend, metal_backend(ordinal));
  return on_backend(std::move(backend), ordinal);
}

}  // namespace tessaloom_core::tensor
