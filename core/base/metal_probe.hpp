// The one probe for a Metal device. The tensor layer's Metal back end and the GPU context of the own
// kernels both ask here before they make anything, so the two can never disagree about the machine.
//
// This platform has no Metal, so the answer is always no, with its reason. A build with Metal asks
// the system for its default device here and both layers start from that device.
#pragma once

#include <optional>
#include <string>

namespace tessaloom_core::metal_probe {

// The reason of a build without a Metal back end.
inline constexpr const char* kNoBackEnd = "this build has no Metal back end";

// Why no Metal device can be used, or nothing when one can. Asked afresh on every call.
std::optional<std::string> unavailable_reason();

}  // namespace tessaloom_core::metal_probe
