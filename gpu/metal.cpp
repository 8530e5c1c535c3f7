#include "gpu/metal.hpp"

namespace tessaloom_gpu::metal {

std::shared_ptr<Device> system_default_device() { return nullptr; }

}  // namespace tessaloom_gpu::metal
