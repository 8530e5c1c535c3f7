// Shared pieces of the GPU host tests: a context on a fresh software device, random points, a
// context source for the routes, a tensor-layer Metal device to route on, and environment variables
// set for one scope.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/base/array.hpp"
#include "core/tensor/device.hpp"
#include "gpu/context.hpp"
#include "gpu/routing.hpp"
#include "tests/cpp/gpu/software/software_device.hpp"

namespace gpu_test {

struct SoftwareContext {
  explicit SoftwareContext(tessaloom_software::SoftwareDeviceParams params = {})
      : device(std::make_shared<tessaloom_software::SoftwareDevice>(params)),
        context(tessaloom_gpu::context::MetalContext::with_device(device)) {}
  std::shared_ptr<tessaloom_software::SoftwareDevice> device;
  std::unique_ptr<tessaloom_gpu::context::MetalContext> context;
};

// n points of d standard normal coordinates.
inline tessaloom_core::Array2<float> random_points(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  tessaloom_core::Array2<float> points(n, d);
  for (float& v : points.flat()) v = normal(generator);
  return points;
}

// Hands every family the one given context, or none (a refused creation), and counts the requests.
class GivenContext final : public tessaloom_gpu::routing::ContextSource {
 public:
  explicit GivenContext(tessaloom_gpu::context::MetalContext* context) : context_(context) {}
  tessaloom_gpu::context::MetalContext* context(tessaloom_gpu::routing::KernelFamily) override {
    ++requests;
    return context_;
  }
  int requests = 0;

 private:
  tessaloom_gpu::context::MetalContext* context_;
};

// A tensor-layer Metal device whose back end only round-trips values, so that the routes take their
// Metal side; the tensor layer's own work on it still fails, as it does on this platform.
inline tessaloom_core::tensor::Device metal_tensor_device() {
  struct RoundTrip final : tessaloom_core::tensor::MetalBackend {
    std::string name() const override { return "round trip"; }
    tessaloom_core::Result<std::vector<float>> round_trip(std::span<const float> host) override {
      return std::vector<float>(host.begin(), host.end());
    }
  };
  return tessaloom_core::tensor::Device::on_backend(std::make_shared<RoundTrip>(), 0);
}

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
