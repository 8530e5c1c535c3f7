#include "core/tensor/device.hpp"

namespace tessaloom_core::tensor {

Result<std::shared_ptr<MetalBackend>> metal_backend(int ordinal) {
  return TensorError{"Metal device " + std::to_string(ordinal) + " is not available: this build has no Metal back end"};
}

Result<Device> Device::metal(int ordinal) {
  TL_TRY_ASSIGN(auto backend, metal_backend(ordinal));
  return Device(std::move(backend), ordinal);
}

}  // namespace tessaloom_core::tensor
