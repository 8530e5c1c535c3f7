// score_genes: per-cell gene-set scores against expression-matched control genes.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/convert.hpp"
#include "bindings/common/device.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/scoring/scoring.hpp"
#include "core/scoring/score_genes.hpp"

namespace _tessaloom::scoring {

namespace {

// gene_set stays a raw Python object until the handler converts it; the numeric members start at
// zero.
struct ScoreGenesArguments {
  CsrArguments csr;
  PyObject* gene_set = nullptr;
  std::uint64_t ctrl_size = 0;
  std::uint64_t n_bins = 0;
  std::uint64_t seed = 0;
  std::string device;
};

constexpr auto kScoreGenes = function_signature<ScoreGenesArguments>(
    "score_genes", csr_parameters(&ScoreGenesArguments::csr), parameter("gene_set", &ScoreGenesArguments::gene_set),
    parameter("ctrl_size", &ScoreGenesArguments::ctrl_size), parameter("n_bins", &ScoreGenesArguments::n_bins),
    parameter("seed", &ScoreGenesArguments::seed), parameter("device", &ScoreGenesArguments::device));

PyObject* score_genes(ScoreGenesArguments& a) {
  // The matrix and gene_set are both copied before the device is resolved, so their conversion
  // errors come first.
  const tessaloom_core::sparse::CsrMatrix matrix = csr_from_py(a.csr);
  const std::vector<std::uint32_t> gene_set = vec_from_py<std::uint32_t>(a.gene_set, "gene_set");
  const auto device = resolve_device(a.device);
  // Unlike normalize_total and scale, this handler passes the resolved device on to the core
  // function.
  auto scores = without_gil(
      [&] { return tessaloom_core::scoring::score_genes(matrix, gene_set, a.ctrl_size, a.n_bins, a.seed, device); });
  return to_numpy(unwrap(std::move(scores)));
}

}  // namespace

FunctionDef score_genes_def() { return define<kScoreGenes, score_genes>(); }

}  // namespace _tessaloom::scoring
