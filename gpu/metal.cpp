#include "gpu/metal.hpp"

namespace tessaloom_gpu::metal {

// Reached only after the Metal probe found a device (MetalContext::create asks it first); this build
// has no Metal classes to wrap one in.
std::shared_ptr<Device> system_default_device() { return nullptr; }

}  // namespace tessaloom_gpu::metal
