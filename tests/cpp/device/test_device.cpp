/*
 * Checks that device names parse only as exact lower-case words, with metal as another word for
 * gpu. It also checks that on a build without a Metal back end, auto and cpu resolve to the CPU
 * while gpu fails with its own message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/device/device.hpp"

using tessaloom_core::device::DeviceKind;

TEST(DeviceKind, ParsesExactWords) {
  EXPECT_EQ(DeviceKind::parse("auto").value(), DeviceKind::Auto);
  EXPECT_EQ(DeviceKind::parse("gpu").value(), DeviceKind::Gpu);
  EXPECT_EQ(DeviceKind::parse("metal").value(), DeviceKind::Gpu);
  EXPECT_EQ(DeviceKind::parse("cpu").value(), DeviceKind::Cpu);
  // Changes of case, a leading space and the empty string are each refused, and the message
  // repeats the text as given.
  for (const char* text : {"GPU", "Cpu", " cpu", ""}) {
    auto parsed = DeviceKind::parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().display(), std::string("device must be one of auto, gpu, cpu, got ") + text);
  }
}

TEST(DeviceKind, ResolvesWithoutAGpu) {
  EXPECT_EQ(tessaloom_core::tensor::metal_unavailable_reason(), "this build has no Metal back end");
  EXPECT_FALSE(tessaloom_core::device::metal_device().has_value());
  EXPECT_TRUE(DeviceKind(DeviceKind::Cpu).resolve().value().is_cpu());
  EXPECT_TRUE(DeviceKind(DeviceKind::Auto).resolve().value().is_cpu());
  auto gpu = DeviceKind(DeviceKind::Gpu).resolve();
  ASSERT_FALSE(gpu.ok());
  EXPECT_EQ(gpu.error().display(), "no Metal device is available on this machine");
  // From the text: the parse error first, then the resolution's.
  EXPECT_TRUE(tessaloom_core::device::resolve("auto").value().is_cpu());
  EXPECT_EQ(tessaloom_core::device::resolve("metal").error().display(), "no Metal device is available on this machine");
  // Metal fails at parsing rather than at resolving, since parsing is case sensitive.
  EXPECT_EQ(tessaloom_core::device::resolve("Metal").error().display(),
            "device must be one of auto, gpu, cpu, got Metal");
}
