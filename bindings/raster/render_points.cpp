// render_points: the GPU renderer on a Metal device when this thread has a working context, the CPU
// rasteriser otherwise and whenever the GPU renderer fails.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/borrow.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/raster/raster.hpp"
#include "core/raster/render_points.hpp"
#include "gpu/routing.hpp"

namespace _tessaloom::raster {

namespace raster_core = tessaloom_core::raster;

namespace {

// Every numeric member starts from the core RenderParams default.
struct RenderPointsArguments {
  ArrayArgument<float, 2> xy{};
  ArrayArgument<std::uint32_t, 1> rgba{};
  std::uint64_t width = raster_core::RenderParams{}.width;
  std::uint64_t height = raster_core::RenderParams{}.height;
  float point_size = raster_core::RenderParams{}.point_size;
  float x_min = raster_core::RenderParams{}.x_min;
  float x_max = raster_core::RenderParams{}.x_max;
  float y_min = raster_core::RenderParams{}.y_min;
  float y_max = raster_core::RenderParams{}.y_max;
  std::uint32_t background = raster_core::RenderParams{}.background;
  std::string device;
};

constexpr auto kRenderPoints = function_signature<RenderPointsArguments>(
    "render_points", parameter("xy", &RenderPointsArguments::xy), parameter("rgba", &RenderPointsArguments::rgba),
    parameter("width", &RenderPointsArguments::width), parameter("height", &RenderPointsArguments::height),
    parameter("point_size", &RenderPointsArguments::point_size), parameter("x_min", &RenderPointsArguments::x_min),
    parameter("x_max", &RenderPointsArguments::x_max), parameter("y_min", &RenderPointsArguments::y_min),
    parameter("y_max", &RenderPointsArguments::y_max), parameter("background", &RenderPointsArguments::background),
    parameter("device", &RenderPointsArguments::device));

PyObject* render_points(RenderPointsArguments& a) {
  // The device is resolved first, so a bad device string fails before any array is borrowed or
  // copied.
  const auto device = resolve_device(a.device);

  // Both arrays stay borrowed until the call returns. xy's elements are taken in row-major order
  // whatever its strides; consecutive elements form the (x, y) pairs.
  const Borrow xy_borrow = Borrow::acquire(a.xy.array, BorrowMode::Read, "xy");
  // The flattened copy of n points holds 2n floats; for example, [[1, 2], [3, 4]] becomes 1, 2, 3,
  // 4.
  const std::vector<float> xy = std::move(array2_from_py(reinterpret_cast<PyObject*>(a.xy.array), "xy")).into_vector();
  // rgba must be contiguous, and this is checked before it is borrowed; xy has no such rule
  // because array2_from_py follows its strides.
  if (!is_contiguous(a.rgba.array)) throw PyErr::type_error("The given array is not contiguous");
  const Borrow rgba_borrow = Borrow::acquire(a.rgba.array, BorrowMode::Read, "rgba");
  const std::vector<std::uint32_t> rgba = vec_from_py<std::uint32_t>(reinterpret_cast<PyObject*>(a.rgba.array), "rgba");

  // params starts from the core defaults, and the arguments then overwrite each field set below.
  raster_core::RenderParams params;
  params.x_min = a.x_min;
  params.x_max = a.x_max;
  params.y_min = a.y_min;
  params.y_max = a.y_max;
  params.width = a.width;
  params.height = a.height;
  params.point_size = a.point_size;
  params.background = a.background;

  // The GIL is released while the routing layer picks and runs a renderer for the resolved device.
  auto image = without_gil([&] { return tessaloom_gpu::routing::render_points(xy, rgba, params, device); });
  // The output shape comes from params; for example, width 640 and height 480 give a (480, 640, 4)
  // array.
  const auto height = static_cast<npy_intp>(params.height);
  const auto width = static_cast<npy_intp>(params.width);
  return to_numpy(unwrap(std::move(image)), {height, width, 4});
}

}  // namespace

FunctionDef render_points_def() {
  return define<kRenderPoints, render_points>(
      "Render points to an RGBA8 image, `(height, width, 4)`, top row first. On a Metal\n"
      "device the GPU renderer runs when a usable GPU exists; otherwise the cores.");
}

}  // namespace _tessaloom::raster
