// What a compiled shader asks of the software device while it runs on one lane: the barriers of
// its threadgroup and SIMD group, its place in the SIMD group, the group's exchange slots for SIMD
// operations, and the fragment discard flag. Implemented by software_device.cpp.
#pragma once

#include <cstdint>

namespace tessaloom_software {

// Bytes of one lane's exchange slot; a SIMD group has one slot per lane.
inline constexpr unsigned kSimdSlotBytes = 16;
inline constexpr unsigned kSimdWidth = 32;

void lane_threadgroup_barrier();
void lane_simdgroup_barrier();
unsigned lane_simd_index();
// Publishes this lane's value (at most kSimdSlotBytes) in its SIMD group's slots, waits for the
// group's other lanes, and returns the slots with the mask of the lanes that published. The slots
// stay readable until the lane's next exchange.
const unsigned char* lane_simd_publish(const void* value, unsigned bytes, std::uint32_t* published);
// For a combination equal on every lane: the result a lane of the latest exchange shared (null
// before any did), and sharing one (at most kSimdSlotBytes).
const unsigned char* lane_simd_shared_result();
void lane_simd_share_result(const void* result, unsigned bytes);
void lane_discard_fragment();

}  // namespace tessaloom_software
