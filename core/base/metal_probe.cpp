/*
 * Always gives the missing back end as the reason, on each call.
 */
#include "core/base/metal_probe.hpp"

namespace tessaloom_core::metal_probe {

std::optional<std::string> unavailable_reason() { return std::string(kNoBackEnd); }

}  // namespace tessaloom_core::metal_probe
