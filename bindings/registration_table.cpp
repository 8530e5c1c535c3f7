// The one list of what the module registers, in order: module initialisation registers each row in
// turn, so __all__ is this table's name column. The rows keep the order in which the functions were
// added to the module, which callers see in __all__, so a group's rows need not stand together.
// `modularity` has two rows: the metrics group's (fourth parameter `n_cells`) replaces the
// clustering group's (`n_cols`) as the attribute, and __all__ names it twice.
#include "bindings/registration_table.hpp"

#include "bindings/batch/batch.hpp"
#include "bindings/cluster/cluster.hpp"
#include "bindings/de/de.hpp"
#include "bindings/device/device.hpp"
#include "bindings/diffusion/diffusion.hpp"
#include "bindings/embedding/embedding.hpp"
#include "bindings/io/io.hpp"
#include "bindings/layout/layout.hpp"
#include "bindings/metrics/metrics.hpp"
#include "bindings/paga/paga.hpp"
#include "bindings/parametric/parametric.hpp"
#include "bindings/pca/pca.hpp"
#include "bindings/preprocess/preprocess.hpp"
#include "bindings/qc/qc.hpp"
#include "bindings/raster/raster.hpp"
#include "bindings/sampling/sampling.hpp"
#include "bindings/scoring/scoring.hpp"

namespace _tessaloom {

namespace {

// Each row holds an exported name, the group whose bindings namespace supplies the entry, and a
// function that builds the definition. The table has 56 rows for 55 names. WilcoxonStream is the
// only row whose entry is not a _def function. As an example of groups being interleaved, the
// preprocess rows fall into three runs, broken by pca and embedding rows.
constexpr Registration kRegistrationTable[] = {
    {"gpu_available", "device", device::gpu_available_def},
    {"leiden", "cluster", cluster::leiden_def},
    {"louvain", "cluster", cluster::louvain_def},
    {"modularity", "cluster", cluster::modularity_def},
    {"normalize_total", "preprocess", preprocess::normalize_total_def},
    {"log1p", "preprocess", preprocess::log1p_def},
    {"filter_cells", "preprocess", preprocess::filter_cells_def},
    {"filter_genes", "preprocess", preprocess::filter_genes_def},
    {"scale", "preprocess", preprocess::scale_def},
    {"highly_variable_genes", "preprocess", preprocess::highly_variable_genes_def},
    {"pca", "pca", pca::pca_def},
    {"filter_cells_mask", "preprocess", preprocess::filter_cells_mask_def},
    {"filter_genes_mask", "preprocess", preprocess::filter_genes_mask_def},
    {"normalize_total_inplace", "preprocess", preprocess::normalize_total_inplace_def},
    {"log1p_inplace", "preprocess", preprocess::log1p_inplace_def},
    {"scale_dense", "preprocess", preprocess::scale_dense_def},
    {"pca_dense", "pca", pca::pca_dense_def},
    {"umap_parallel", "embedding", embedding::umap_parallel_def},
    {"umap_metal", "embedding", embedding::umap_metal_def},
    {"column_nnz", "preprocess", preprocess::column_nnz_def},
    {"hvg_partial_sums", "preprocess", preprocess::hvg_partial_sums_def},
    {"highly_variable_genes_from_sums", "preprocess", preprocess::highly_variable_genes_from_sums_def},
    {"scale_dense_with", "preprocess", preprocess::scale_dense_with_def},
    {"gram_dense", "pca", pca::gram_dense_def},
    {"pca_from_scatter", "pca", pca::pca_from_scatter_def},
    {"project_dense", "pca", pca::project_dense_def},
    {"read_csr_entries", "io", io::read_csr_entries_def},
    {"knn", "embedding", embedding::knn_def},
    {"knn_approximate", "embedding", embedding::knn_approximate_def},
    {"connectivities", "embedding", embedding::connectivities_def},
    {"umap", "embedding", embedding::umap_def},
    {"tsne", "embedding", embedding::tsne_def},
    {"render_points", "raster", raster::render_points_def},
    {"WilcoxonStream", "de", de::wilcoxon_stream_type},
    {"rank_genes_groups_wilcoxon_dense", "de", de::rank_genes_groups_wilcoxon_dense_def},
    {"rank_genes_groups_wilcoxon", "de", de::rank_genes_groups_wilcoxon_def},
    {"diffmap", "diffusion", diffusion::diffmap_def},
    {"dpt", "diffusion", diffusion::dpt_def},
    {"morans_i", "metrics", metrics::morans_i_def},
    {"gearys_c", "metrics", metrics::gearys_c_def},
    {"modularity", "metrics", metrics::modularity_def},
    {"rank_genes_groups_t_test", "parametric", parametric::rank_genes_groups_t_test_def},
    {"rank_genes_groups_t_test_overestim_var", "parametric", parametric::rank_genes_groups_t_test_overestim_var_def},
    {"rank_genes_groups_logreg", "parametric", parametric::rank_genes_groups_logreg_def},
    {"paga", "paga", paga::paga_def},
    {"qc_metrics", "qc", qc::qc_metrics_def},
    {"sqrt", "qc", qc::sqrt_def},
    {"subsample", "sampling", sampling::subsample_def},
    {"downsample_counts", "sampling", sampling::downsample_counts_def},
    {"regress_out", "batch", batch::regress_out_def},
    {"combat", "batch", batch::combat_def},
    {"harmony_integrate", "batch", batch::harmony_integrate_def},
    {"score_genes", "scoring", scoring::score_genes_def},
    {"dendrogram", "layout", layout::dendrogram_def},
    {"draw_graph", "layout", layout::draw_graph_def},
    {"embedding_density", "layout", layout::embedding_density_def},
};

}  // namespace

// The table is a constexpr array with static storage, so the span stays valid for the whole
// program and covers all 56 rows.
std::span<const Registration> registration_table() { return kRegistrationTable; }

}  // namespace _tessaloom
