#include "gpu/metal.hpp"

namespace tessaloom_gpu::metal {

const char* status_name(CommandBufferStatus status) {
  switch (status) {
    case CommandBufferStatus::NotEnqueued: return "NotEnqueued";
    case CommandBufferStatus::Enqueued: return "Enqueued";
    case CommandBufferStatus::Committed: return "Committed";
    case CommandBufferStatus::Scheduled: return "Scheduled";
    case CommandBufferStatus::Completed: return "Completed";
    case CommandBufferStatus::Error: return "Error";
  }
  return "Error";
}

#ifndef __APPLE__
// Reached only after the Metal probe found a device (MetalContext::create asks it first); builds
// without the system framework have no device to wrap.
std::shared_ptr<Device> system_default_device() { return nullptr; }
#endif

}  // namespace tessaloom_gpu::metal
