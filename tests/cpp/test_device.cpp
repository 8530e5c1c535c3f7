/*
 * Checks device selection in a build with no Metal back end. DeviceKind::parse accepts only the
 * exact lowercase words, with "metal" as another name for the GPU. Auto and cpu resolve to the CPU
 * while gpu fails, and MetalContext::create fails whether TESSALOOM_DEVICE is unset or set to cpu.
 * The context test edits the process environment and clears the variable again at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/base/device.hpp"
#include "core/base/metal_probe.hpp"
#include "gpu/context.hpp"

using tessaloom_core::device::DeviceKind;
using tessaloom_gpu::context::MetalContext;

TEST(DeviceKind, ParsesExactWords) {
  EXPECT_EQ(DeviceKind::parse("auto").value(), DeviceKind::Auto);
  EXPECT_EQ(DeviceKind::parse("gpu").value(), DeviceKind::Gpu);
  EXPECT_EQ(DeviceKind::parse("metal").value(), DeviceKind::Gpu);
  EXPECT_EQ(DeviceKind::parse("cpu").value(), DeviceKind::Cpu);
  // Upper case, a leading space and the empty string are refused, and the message appends the text
  // as given.
  for (const char* text : {"GPU", "Cpu", " cpu", ""}) {
    auto parsed = DeviceKind::parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().display(), std::string("device must be one of auto, gpu, cpu, got ") + text);
  }
}

TEST(DeviceKind, ResolvesWithoutAGpu) {
  EXPECT_EQ(tessaloom_core::metal_probe::unavailable_reason(), "this build has no Metal back end");
  EXPECT_FALSE(tessaloom_core::device::metal_device().has_value());
  EXPECT_TRUE(DeviceKind(DeviceKind::Cpu).resolve().value().is_cpu());
  EXPECT_TRUE(DeviceKind(DeviceKind::Auto).resolve().value().is_cpu());
  auto gpu = DeviceKind(DeviceKind::Gpu).resolve();
  ASSERT_FALSE(gpu.ok());
  EXPECT_EQ(gpu.error().display(), "no Metal device is available on this machine");
}

TEST(MetalContext, RefusedWithoutADeviceOrWhenTurnedOff) {
  ::unsetenv("TESSALOOM_DEVICE");
  // The variable is cleared first, so the failure reflects the missing device rather than a
  // setting inherited from the environment.
  auto context = MetalContext::create();
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().display(), "no Metal device is available on this machine");
  ::setenv("TESSALOOM_DEVICE", "cpu", 1);
  EXPECT_FALSE(MetalContext::create().ok());
  ::unsetenv("TESSALOOM_DEVICE");
}

