// The error value of the tensor layer: a message in the tensor layer's own words.
#pragma once

#include <string>

namespace tessaloom_core::tensor {

struct TensorError {
  std::string message;
};

}  // namespace tessaloom_core::tensor
