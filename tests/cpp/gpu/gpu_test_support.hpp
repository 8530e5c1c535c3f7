// Shared pieces of the GPU host tests: a context on a fresh software device, and environment
// variables set for one scope.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "gpu/context.hpp"
#include "tests/cpp/gpu/software/software_device.hpp"

namespace gpu_test {

struct SoftwareContext {
  explicit SoftwareContext(tessaloom_software::SoftwareDeviceParams params = {})
      : device(std::make_shared<tessaloom_software::SoftwareDevice>(params)),
        context(tessaloom_gpu::context::MetalContext::with_device(device)) {}
  std::shared_ptr<tessaloom_software::SoftwareDevice> device;
  std::unique_ptr<tessaloom_gpu::context::MetalContext> context;
};

// Sets (or, given none, removes) an environment variable until the end of the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

template <class T>
std::string failure(const T& result) {
  return result ? std::string("ok") : result.error().display();
}

}  // namespace gpu_test
