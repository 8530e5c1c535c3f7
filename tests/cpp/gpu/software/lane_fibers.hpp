// The lanes of one threadgroup as fibers on the calling thread. Each lane runs until it waits (at a
// barrier or a SIMD-group exchange), then the next lane runs; a waiting lane goes on once it has
// been released. A wait costs a register save and a stack switch instead of an operating-system
// thread per lane, and a dispatch runs in the same order every time.
#pragma once

#include <cstddef>

#include "core/base/function_ref.hpp"

namespace tessaloom_software::fibers {

using tessaloom_core::FunctionRef;

// Runs `lane(i)` for every i < count, each on a fiber of its own, round after round in index
// order; `resume(i)` is called each time before lane i runs. `lane` must not throw. Returns false
// when lanes are left that all wait and none was released: they wait at different meeting points.
// The abandoned lanes never return; their stacks are reused.
bool run_lanes(std::size_t count, FunctionRef<void(std::size_t)> lane, FunctionRef<void(std::size_t)> resume);

// The running lane's index; only inside run_lanes.
std::size_t current();
// Suspends the running lane until release(current()) is called by another lane.
void wait();
void release(std::size_t lane);

}  // namespace tessaloom_software::fibers
