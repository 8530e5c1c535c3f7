// The embedding group's t-SNE: the arguments, the device and the route to the exact or the
// FFT-accelerated formulation.
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/embedding/embedding.hpp"
#include "core/base/choice.hpp"
#include "core/tsne/params.hpp"
#include "gpu/routing.hpp"

namespace _tessaloom::embedding {

namespace tsne_core = tessaloom_core::tsne;
using tessaloom_core::Array2;
using tsne_core::TsneMethod;
using tsne_core::TsneParams;

namespace {

namespace choice = tessaloom_core::choice;

// The texts of `method`.
constexpr choice::Table<TsneMethod, 3> kMethods{{
    {"auto", TsneMethod::Auto},
    {"exact", TsneMethod::Exact},
    {"fft", TsneMethod::Fft},
}};

// Each numeric default is read from a default-constructed TsneParams, so the Python defaults
// follow the core's. Only method has its own default, "auto", and kTsne repeats that default as
// quoted text.
struct TsneArguments {
  PyObject* embedding = nullptr;
  std::uint64_t n_components = TsneParams{}.n_components;
  float perplexity = TsneParams{}.perplexity;
  float early_exaggeration = TsneParams{}.early_exaggeration;
  float learning_rate = TsneParams{}.learning_rate;
  std::uint64_t n_iterations = TsneParams{}.n_iterations;
  std::uint64_t seed = TsneParams{}.seed;
  std::string device;
  std::string method = "auto";
};

constexpr auto kTsne = function_signature<TsneArguments>(
    "tsne", parameter("embedding", &TsneArguments::embedding), parameter("n_components", &TsneArguments::n_components),
    parameter("perplexity", &TsneArguments::perplexity),
    parameter("early_exaggeration", &TsneArguments::early_exaggeration),
    parameter("learning_rate", &TsneArguments::learning_rate), parameter("n_iterations", &TsneArguments::n_iterations),
    parameter("seed", &TsneArguments::seed), parameter("device", &TsneArguments::device),
    parameter("method", &TsneArguments::method, "\"auto\""));

// The checks run in a fixed order. The embedding is copied first, then method is parsed, then the
// device is resolved. A bad embedding therefore raises before an unknown method, and an unknown
// method raises a ValueError listing every text in kMethods before an unavailable device is
// reported.
PyObject* tsne(TsneArguments& a) {
  const Array2<float> embedding = array2_from_py(a.embedding, "embedding");
  const std::optional<TsneMethod> method = choice::parse(kMethods, a.method);
  if (!method) {
    throw PyErr::value_error("method must be " + choice::names_as_alternatives(kMethods) + ", got " +
                             quoted_text(a.method));
  }
  const auto device = resolve_device(a.device);

  // The parameters are set field by field from the arguments, and method takes the parsed enum
  // rather than the text.
  TsneParams params;
  params.n_components = a.n_components;
  params.n_iterations = a.n_iterations;
  params.seed = a.seed;
  params.perplexity = a.perplexity;
  params.early_exaggeration = a.early_exaggeration;
  params.learning_rate = a.learning_rate;
  params.method = *method;

  // The view points into the copied embedding. That copy outlives the lambda, because without_gil
  // returns the lambda's result before tsne continues. tessaloom_gpu::routing::tsne receives both
  // the resolved device and the chosen method.
  auto layout = without_gil([&] { return tessaloom_gpu::routing::tsne(embedding.view(), params, device); });
  return to_numpy(unwrap(std::move(layout)));
}

}  // namespace

// Unlike the umap variants, define is given no extra docstring text here.
FunctionDef tsne_def() { return define<kTsne, tsne>(); }

}  // namespace _tessaloom::embedding
