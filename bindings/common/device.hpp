// The `device` argument of a binding, parsed and resolved with the interpreter lock held, after the
// arrays are converted and before the computation: a text other than auto, gpu, metal, cpu is a
// ValueError; "gpu"/"metal" without a usable Metal device is a RuntimeError; "auto" falls back to
// the host.
#pragma once

#include <string_view>

#include "bindings/common/errors.hpp"
#include "core/device/device.hpp"

namespace _tessaloom {

inline tessaloom_core::tensor::Device resolve_device(std::string_view text) {
  return unwrap(tessaloom_core::device::resolve(text));
}

}  // namespace _tessaloom
