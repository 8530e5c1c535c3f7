"""What the module registers: the names in registration order, and each function's text signature and
docstring. A new function adds its row to the table."""

import inspect

import pytest

import tessaloom._tessaloom as tl

# The full registration order; the module holds this sequence restricted to what is built.
REGISTRATION_ORDER = [
    "gpu_available",
    "leiden",
    "louvain",
    "modularity",
    "normalize_total",
    "log1p",
    "filter_cells",
    "filter_genes",
    "scale",
    "highly_variable_genes",
    "pca",
    "filter_cells_mask",
    "filter_genes_mask",
    "normalize_total_inplace",
    "log1p_inplace",
    "scale_dense",
    "pca_dense",
    "umap_parallel",
    "umap_metal",
    "column_nnz",
    "hvg_partial_sums",
    "highly_variable_genes_from_sums",
    "scale_dense_with",
    "gram_dense",
    "pca_from_scatter",
    "project_dense",
    "read_csr_entries",
    "knn",
    "knn_approximate",
    "connectivities",
    "umap",
    "tsne",
    "render_points",
    "WilcoxonStream",
    "rank_genes_groups_wilcoxon_dense",
    "rank_genes_groups_wilcoxon",
    "diffmap",
    "dpt",
    "morans_i",
    "gearys_c",
    "modularity",
    "rank_genes_groups_t_test",
    "rank_genes_groups_t_test_overestim_var",
    "rank_genes_groups_logreg",
    "paga",
    "qc_metrics",
    "sqrt",
    "subsample",
    "downsample_counts",
    "regress_out",
    "combat",
    "harmony_integrate",
    "score_genes",
    "dendrogram",
    "draw_graph",
    "embedding_density",
]

# (name, text signature, docstring or None), in registration order.
REGISTERED = [
    ("gpu_available", "()", None),
    ("leiden", "(indptr, indices, values, n_cols, resolution, n_iterations, seed, device)", None),
    ("louvain", "(indptr, indices, values, n_cols, resolution, seed, device)", None),
    ("modularity", "(indptr, indices, values, n_cells, labels, resolution)", None),
    ("normalize_total", "(indptr, indices, values, n_cols, target_sum, device)", None),
    ("log1p", "(indptr, indices, values, n_cols)", None),
    ("filter_cells", "(indptr, indices, values, n_cols, min_genes, min_counts)", None),
    ("filter_genes", "(indptr, indices, values, n_cols, min_cells, min_counts)", None),
    ("scale", "(indptr, indices, values, n_cols, zero_center, max_value, device)", None),
    ("highly_variable_genes", "(indptr, indices, values, n_cols, n_top_genes, flavor, device)", None),
    ("pca", "(indptr, indices, values, n_cols, n_components, zero_center, seed, device)", None),
    (
        "filter_cells_mask",
        "(indptr, values, min_genes=None, min_counts=None)",
        "`filter_cells` mask straight off numpy's CSR arrays: no index cast, no copy.",
    ),
    (
        "filter_genes_mask",
        "(indptr, indices, values, n_cols, min_cells=None, min_counts=None)",
        "`filter_genes` mask straight off numpy's CSR arrays: no index cast, no copy.",
    ),
    (
        "normalize_total_inplace",
        "(indptr, values, target_sum=None)",
        "Normalise the stored values of a CSR matrix in place; returns the target used.",
    ),
    ("log1p_inplace", "(values)", "`log1p` on the stored values, in place."),
    (
        "scale_dense",
        "(indptr, indices, values, n_cols, zero_center, max_value)",
        "Scale a CSR matrix into a new dense `float32` array, in one fused multi-core pass.",
    ),
    (
        "pca_dense",
        "(data, n_components, zero_center, seed, device)",
        "PCA straight from a dense C-contiguous `float32` matrix: one upload, no sparse detour.",
    ),
    (
        "umap_parallel",
        "(indptr, indices, values, n_cols, n_components, n_epochs, min_dist, spread, learning_rate, "
        "negative_sample_rate, seed)",
        "UMAP with the opt-in multi-core Hogwild optimiser (`tl.umap(..., parallel=True)`).",
    ),
    (
        "umap_metal",
        "(indptr, indices, values, n_cols, n_components, n_epochs, min_dist, spread, learning_rate, "
        "negative_sample_rate, seed)",
        "UMAP with the layout optimised on the GPU (Hogwild kernel, all epochs resident), the\n"
        "Metal path of `tl.umap(..., parallel=True)`. Same edge list and initial layout as\n"
        "`umap_parallel`.",
    ),
    ("column_nnz", "(indices, n_cols)", "Stored entries per column of a block."),
    (
        "hvg_partial_sums",
        "(indptr, indices, values, n_cols, expm1)",
        "Per-gene `sum(x)` and `sum(x^2)` of a block (`expm1` applied first for the\n"
        "`seurat` flavour), the accumulators `highly_variable_genes_from_sums` finishes.",
    ),
    (
        "highly_variable_genes_from_sums",
        "(sums, squared_sums, n_cells, n_top_genes, flavor)",
        "`highly_variable_genes` from accumulated sums (see `hvg_partial_sums`).",
    ),
    (
        "scale_dense_with",
        "(indptr, indices, values, n_cols, means, deviations, zero_center, max_value=None)",
        "`scale_dense` with the per-gene mean and deviation supplied, for one block of\na streamed matrix.",
    ),
    ("gram_dense", "(data, device)", "`block^T block` of a dense `(n_rows, n_cols)` block, in `f64`, on `device`."),
    (
        "pca_from_scatter",
        "(scatter, n_cells, n_components, seed, device)",
        "Loadings and explained variance from an accumulated scatter matrix.",
    ),
    (
        "project_dense",
        "(data, components, device)",
        "Scores of a dense block on `(n_components, n_cols)` loadings, on `device`.",
    ),
    (
        "read_csr_entries",
        "(path, data_offsets, data_chunk_len, index_offsets, index_chunk_len, index_itemsize, lo, hi)",
        "Stored entries `[lo, hi)` of a CSR matrix as `(float32 values, int32 gene indices)`.",
    ),
    ("knn", "(embedding, k, device)", None),
    (
        "knn_approximate",
        "(embedding, k, seed)",
        "Approximate k nearest neighbours by NN-descent on the CPU cores; see\n`tessaloom_core::nndescent`.",
    ),
    ("connectivities", "(indices, distances)", None),
    (
        "umap",
        "(indptr, indices, values, n_cols, n_components, n_epochs, min_dist, spread, learning_rate, "
        "negative_sample_rate, seed, device)",
        None,
    ),
    (
        "tsne",
        "(embedding, n_components, perplexity, early_exaggeration, learning_rate, n_iterations, seed, device, "
        'method="auto")',
        None,
    ),
    (
        "render_points",
        "(xy, rgba, width, height, point_size, x_min, x_max, y_min, y_max, background, device)",
        "Render points to an RGBA8 image, `(height, width, 4)`, top row first. On a Metal\n"
        "device the GPU renderer runs when a usable GPU exists; otherwise the cores.",
    ),
    ("WilcoxonStream", "(columns, n_genes_total, n_groups)", ""),
    (
        "rank_genes_groups_wilcoxon_dense",
        "(data, labels, n_groups, reference, tie_correct)",
        "`rank_genes_groups_wilcoxon` on a dense row-major `(n_cells, n_genes)` matrix,\n"
        "borrowed from numpy: no CSR conversion, no copy, a gene-block working set.",
    ),
    (
        "rank_genes_groups_wilcoxon",
        "(indptr, indices, values, n_cols, labels, n_groups, reference, tie_correct, device)",
        None,
    ),
    (
        "diffmap",
        "(indptr, indices, values, n_cols, n_comps, device)",
        "The n_comps leading eigenvectors and eigenvalues of the graph's symmetric transition operator.",
    ),
    (
        "dpt",
        "(embedding, eigenvalues, root, n_dcs)",
        "Diffusion pseudotime of every cell from the root cell, scaled to [0, 1].",
    ),
    (
        "morans_i",
        "(graph_indptr, graph_indices, graph_values, n_cells, indptr, indices, values, n_cols, device)",
        "Moran's I of every gene (column of the data) over the cell graph.",
    ),
    (
        "gearys_c",
        "(graph_indptr, graph_indices, graph_values, n_cells, indptr, indices, values, n_cols, device)",
        "Geary's C of every gene (column of the data) over the cell graph.",
    ),
    ("modularity", "(indptr, indices, values, n_cells, labels, resolution)", None),
    ("rank_genes_groups_t_test", "(indptr, indices, values, n_cols, labels, n_groups, reference, device)", None),
    (
        "rank_genes_groups_t_test_overestim_var",
        "(indptr, indices, values, n_cols, labels, n_groups, reference, device)",
        None,
    ),
    ("rank_genes_groups_logreg", "(indptr, indices, values, n_cols, labels, n_groups, max_iterations, device)", None),
    ("paga", "(indptr, indices, values, n_cols, groups, n_groups)", None),
    ("qc_metrics", "(indptr, indices, values, n_cols, percent_top, gene_subsets)", None),
    ("sqrt", "(indptr, indices, values, n_cols)", None),
    ("subsample", "(n_cells, n_keep, replace, seed)", None),
    ("downsample_counts", "(indptr, indices, values, n_cols, counts_per_cell, total_counts, replace, seed)", None),
    ("regress_out", "(indptr, indices, values, n_cols, covariates, device)", None),
    ("combat", "(indptr, indices, values, n_cols, batch, n_batches, covariates, device)", None),
    (
        "harmony_integrate",
        "(embedding, batch, n_batches, theta, sigma, lambda, n_clusters, max_iter_harmony, max_iter_kmeans, seed, "
        "device, alpha=0.2, batch_prop_cutoff=1e-5)",
        "Harmony batch-effect correction on a dense PCA embedding. Returns the corrected\n"
        "embedding and the harmony objective at each outer iteration (the convergence curve).",
    ),
    ("score_genes", "(indptr, indices, values, n_cols, gene_set, ctrl_size, n_bins, seed, device)", None),
    ("dendrogram", "(centroids)", None),
    ("draw_graph", "(indptr, indices, values, n_cols, n_iterations, seed, device)", None),
    (
        "embedding_density",
        "(embedding, device)",
        "Gaussian kernel density (Scott's bandwidth) at every cell of the embedding, scaled to [0, 1].",
    ),
]


# Functions with a parameter named like a Python keyword (harmony_integrate's `lambda`): inspect
# cannot parse their text signature, and callers pass that argument by position or through **.
KEYWORD_PARAMETERS = {"harmony_integrate"}


def test_all_follows_the_registration_order():
    built = set(tl.__all__)
    assert tl.__all__ == [name for name in REGISTRATION_ORDER if name in built]
    for name in built:
        assert getattr(tl, name) is not None


def test_every_registered_name_has_a_row():
    assert [name for name, _, _ in REGISTERED] == tl.__all__


def test_module_basics():
    assert tl.__name__ == "tessaloom._tessaloom"
    assert tl.__doc__ == ""
    assert not hasattr(tl, "PanicException")


@pytest.mark.parametrize("name, signature, docstring", REGISTERED, ids=[row[0] for row in REGISTERED])
def test_text_signature_and_docstring(name, signature, docstring):
    registered = getattr(tl, name)
    # The interpreter splits "name(params)\n--\n\n" off the docstring into __text_signature__.
    assert registered.__text_signature__ == signature
    assert registered.__doc__ == docstring
    if name in KEYWORD_PARAMETERS:
        return
    # inspect writes string defaults in single quotes.
    assert str(inspect.signature(registered)) == signature.replace('"', "'")
    if not isinstance(registered, type):
        parameters = inspect.signature(registered).parameters.values()
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
