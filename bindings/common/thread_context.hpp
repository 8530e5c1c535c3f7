// A calling thread's MetalContext for one family of own kernels: made on the thread's first GPU call
// and released when the thread ends. A failed creation is remembered, so the thread keeps to the
// CPU route for the rest of its life. Needs no lock: only the owning thread reaches its slot.
#pragma once

#include <memory>

#include "gpu/context.hpp"

namespace _tessaloom {

class ThreadContextSlot {
 public:
  // The slot's context, creating it on the first request; null when creation failed.
  tessaloom_gpu::context::MetalContext* get() {
    if (!tried_) {
      tried_ = true;
      auto created = tessaloom_gpu::context::MetalContext::create();
      if (created) context_ = std::move(created).value();
    }
    return context_.get();
  }

 private:
  bool tried_ = false;
  std::unique_ptr<tessaloom_gpu::context::MetalContext> context_;  // null when creation failed
};

}  // namespace _tessaloom
