"""The tessaloom pipeline on a seeded synthetic count matrix, printing what each step produced.

Run through `bash scripts/demo.sh`. Every step of the analysis that the module offers is added here.
"""

import os
import tempfile
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse import csgraph

import tessaloom._tessaloom as tl


def synthetic_counts(n_cells=5000, n_genes=2000, n_types=5, seed=0):
    """Counts of a few cell types: each type has its own mean expression profile."""
    rng = np.random.default_rng(seed)
    profiles = rng.gamma(0.3, 2.0, size=(n_types, n_genes))
    labels = rng.integers(0, n_types, size=n_cells)
    depth = rng.lognormal(0.0, 0.4, size=n_cells)[:, None]
    counts = rng.poisson(profiles[labels] * depth).astype(np.float32)
    matrix = sp.csr_matrix(counts)
    return (
        matrix.indptr.astype(np.uint32),
        matrix.indices.astype(np.uint32),
        matrix.data.astype(np.float32),
        n_genes,
    ), labels


def write_chunked(path, values, indices, data_chunk_len, index_chunk_len):
    """Writes values and indices as fixed-length chunks; returns the byte offset of every chunk."""
    offsets = ([], [])
    with open(path, "wb") as f:
        for array, chunk_len, table in ((values, data_chunk_len, offsets[0]), (indices, index_chunk_len, offsets[1])):
            for start in range(0, array.size, chunk_len):
                table.append(f.tell())
                f.write(array[start : start + chunk_len].tobytes())
    return np.array(offsets[0], np.uint64), np.array(offsets[1], np.uint64)


def step(name):
    def wrap(function):
        start = time.perf_counter()
        result = function()
        print(f"{name:<28} {1e3 * (time.perf_counter() - start):8.1f} ms  {describe(result)}")
        return result

    return wrap


def describe(result):
    if isinstance(result, tuple) and len(result) == 4 and isinstance(result[3], int):
        indptr, indices, values, n_cols = result
        return f"CSR {indptr.size - 1} x {n_cols}, {values.size} stored, values {values.min():.3g}..{values.max():.3g}"
    if isinstance(result, tuple) and all(isinstance(part, np.ndarray) and part.ndim == 1 for part in result):
        return ", ".join(f"{part.dtype} {part.shape}" for part in result)
    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[1], list):
        corrected, curve = result
        return f"corrected {corrected.shape}, objective {' -> '.join(f'{v:.5g}' for v in curve)}"
    if (
        isinstance(result, tuple)
        and len(result) == 2
        and isinstance(result[0], np.ndarray)
        and result[0].dtype == np.float64
        and result[1].dtype == np.uint32
    ):
        linkage, leaves = result
        return f"{len(linkage)} merges of {len(leaves)} groups, heights {linkage[0, 2]:.3g} .. {linkage[-1, 2]:.3g}"
    if (
        isinstance(result, tuple)
        and len(result) == 2
        and isinstance(result[0], np.ndarray)
        and result[0].ndim == 2
        and result[1].ndim == 1
    ):
        embedding, eigenvalues = result
        return f"embedding {embedding.shape}, eigenvalues {eigenvalues[0]:.4g} .. {eigenvalues[-1]:.4g}"
    if isinstance(result, tuple) and len(result) == 3 and isinstance(result[1], float):
        clusters, q, count = result
        return f"{count} communities, modularity {q:.4f}, largest {np.bincount(clusters).max()} cells"
    if isinstance(result, tuple) and len(result) == 3 and isinstance(result[2], int):
        connectivities, tree, count = result
        return (
            f"{count} groups, {np.count_nonzero(connectivities) // 2} connected pairs, "
            f"{np.count_nonzero(tree)} tree edges"
        )
    if isinstance(result, float):
        return f"{result:.4f}"
    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], np.ndarray):
        indices, distances = result
        return (
            f"kNN graph {indices.shape[0]} cells x {indices.shape[1]} neighbours, mean distance {distances.mean():.4g}"
        )
    if isinstance(result, np.ndarray) and result.dtype == np.uint8 and result.ndim == 3:
        drawn = (result != result[0, 0]).any(axis=2).mean()
        return f"RGBA image {result.shape[1]} x {result.shape[0]}, {100 * drawn:.1f}% of pixels drawn on"
    if isinstance(result, np.ndarray) and result.dtype == np.bool_:
        return f"keep-mask: {int(result.sum())} of {result.size} kept"
    if isinstance(result, np.ndarray):
        return f"{result.dtype} array {result.shape}, sum {result.sum():.6g}"
    if isinstance(result, dict) and "embedding" in result:
        return (
            f"scores {result['embedding'].shape}, loadings {result['components'].shape}, "
            f"explained variance {result['explained_variance'][0]:.4g} .. {result['explained_variance'][-1]:.4g}"
        )
    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], dict) and "components" in result[0]:
        axes, scores = result
        return f"loadings {axes['components'].shape}, scores {scores.shape}"
    if isinstance(result, dict) and "adjusted_p_values" in result:
        scores = result["scores"]
        return f"{scores.shape[0]} groups x {scores.shape[1]} genes, |score| up to {np.nanmax(np.abs(scores)):.3g}"
    if isinstance(result, dict) and "highly_variable" in result:
        flags = result["highly_variable"]
        return f"{flags.sum()} of {flags.size} genes flagged highly variable"
    if isinstance(result, tuple) and len(result) == 2 and all(isinstance(d, dict) for d in result):
        cells, genes = result
        return (
            f"median {np.median(cells['n_genes_by_counts']):.0f} genes and "
            f"{np.median(cells['total_counts']):.0f} counts per cell, "
            f"{(genes['n_cells_by_counts'] == 0).sum()} genes never detected"
        )
    return repr(result)


def main():
    (indptr, indices, values, n_cols), labels = synthetic_counts()
    print(
        f"synthetic counts: {indptr.size - 1} cells x {n_cols} genes, {values.size} stored entries, "
        f"{len(set(labels.tolist()))} cell types"
    )
    print(f"GPU available: {tl.gpu_available()}")

    step("column_nnz (cells per gene)")(lambda: tl.column_nnz(indices, n_cols))
    mito = np.zeros(n_cols, bool)
    mito[:13] = True  # stand-in for the mitochondrial genes
    cells, _ = step("qc_metrics")(lambda: tl.qc_metrics(indptr, indices, values, n_cols, [50, 100, 200], [mito]))
    print(
        f"{'':<42}top-50 genes hold {np.median(cells['pct_counts_in_top'][0]):.1%} of a median cell; "
        f"subset holds {np.median(cells['subset_totals'][0] / cells['total_counts']):.1%}"
    )
    step("sqrt")(lambda: tl.sqrt(indptr, indices, values, n_cols))
    logged = step("log1p (classic)")(lambda: tl.log1p(indptr, indices, values, n_cols))
    in_place = values.copy()
    step("log1p_inplace")(lambda: tl.log1p_inplace(in_place))
    assert np.array_equal(in_place, logged[2])

    seurat = step("hvg seurat (whole matrix)")(lambda: tl.highly_variable_genes(*logged, 500, "seurat", "auto"))
    step("hvg cell_ranger (counts)")(
        lambda: tl.highly_variable_genes(indptr, indices, values, n_cols, 500, "cell_ranger", "cpu")
    )

    def streamed_hvg(block_rows=1000):
        # The streamed route: per-gene sums of row blocks, added up, then ranked once.
        log_indptr, log_indices, log_values, _ = logged
        sums, squared = np.zeros(n_cols), np.zeros(n_cols)
        n_cells = log_indptr.size - 1
        for lo in range(0, n_cells, block_rows):
            hi = min(lo + block_rows, n_cells)
            a, b = log_indptr[lo], log_indptr[hi]
            block = tl.hvg_partial_sums(log_indptr[lo : hi + 1] - a, log_indices[a:b], log_values[a:b], n_cols, True)
            sums += block[0]
            squared += block[1]
        return tl.highly_variable_genes_from_sums(sums, squared, n_cells, 500, "seurat")

    streamed = step("hvg seurat (5 row blocks)")(streamed_hvg)
    same = np.array_equal(streamed["highly_variable"], seurat["highly_variable"])
    print(f"{'':<42}streamed selection {'matches' if same else 'DIFFERS FROM'} the whole-matrix one")

    scores = principal_components(logged, seurat["highly_variable"])
    integrate_batches(scores, labels)
    graph = step("knn (k = 15, exact)")(lambda: tl.knn(scores, 15, "auto"))
    same_type = (labels[graph[0]] == labels[:, None]).mean()
    print(f"{'':<42}{100 * same_type:.1f}% of neighbours share the cell's type")
    approximate = step("knn_approximate (NN-descent)")(lambda: tl.knn_approximate(scores, 15, 0))
    found = np.mean([len(np.intersect1d(a, b)) for a, b in zip(approximate[0], graph[0])]) / 15
    print(f"{'':<42}{100 * found:.1f}% of the exact neighbours found")
    connectivities = step("connectivities (fuzzy union)")(lambda: tl.connectivities(*graph))
    adjacency = sp.csr_matrix(connectivities[2::-1], shape=(connectivities[3],) * 2)
    print(
        f"{'':<42}{adjacency.nnz / adjacency.shape[0]:.1f} neighbours per cell, "
        f"{'symmetric' if (adjacency != adjacency.T).nnz == 0 else 'NOT SYMMETRIC'}"
    )
    umap_picture(connectivities, labels)
    clusters, coarse_clusters = cluster_and_abstract(connectivities, labels)
    graph_analysis(connectivities)
    layout_and_autocorrelation(connectivities, logged, seurat["highly_variable"], scores, labels, clusters)

    embeddings(scores, labels)
    marker_genes(logged, coarse_clusters)

    totals = np.add.reduceat(values.astype(np.int64), indptr[:-1].astype(np.int64))
    batch_corrections(logged, seurat["highly_variable"], totals)
    per_cell = step("downsample_counts (per cell)")(
        lambda: tl.downsample_counts(indptr, indices, values, n_cols, 500, None, False, 0)
    )
    print(f"{'':<42}{np.count_nonzero(totals > 500)} cells above 500 counts thinned to 500")
    step("downsample_counts (total)")(
        lambda: tl.downsample_counts(indptr, indices, values, n_cols, None, float(totals.sum() // 2), True, 0)
    )
    kept = step("subsample (1000 cells)")(lambda: tl.subsample(indptr.size - 1, 1000, False, 0))
    step("subsample (with replacement)")(lambda: tl.subsample(indptr.size - 1, 1000, True, 0))
    print(f"{'':<42}first cells kept: {kept[:6].tolist()}")

    # The matrix as a file of chunked arrays (float32 values, int64 gene indices), read back in blocks.
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "counts.bin")
        data_offsets, index_offsets = write_chunked(path, per_cell[2], per_cell[1].astype("<i8"), 4096, 3000)
        read = step("read_csr_entries (all)")(
            lambda: tl.read_csr_entries(path, data_offsets, 4096, index_offsets, 3000, 8, 0, per_cell[2].size)
        )
        assert np.array_equal(read[0], per_cell[2]) and np.array_equal(read[1], per_cell[1])
        lo, hi = int(per_cell[0][1000]), int(per_cell[0][2000])
        block = step("read_csr_entries (a block)")(
            lambda: tl.read_csr_entries(path, data_offsets, 4096, index_offsets, 3000, 8, lo, hi)
        )
        assert np.array_equal(block[0], per_cell[2][lo:hi])
        step("column_nnz (of that block)")(lambda: tl.column_nnz(block[1], n_cols))

    filter_normalise_scale(indptr, indices, values, n_cols)


def graph_analysis(connectivities):
    """The diffusion map of the connectivity graph and a pseudotime from one root cell."""
    try:
        tl.diffmap(*connectivities, 15, "auto")
    except ValueError as refusal:
        print(f"{'diffmap (whole graph)':<42}refused: {refusal}")
    # The cell types are separate components here; the map is taken of the largest one.
    adjacency = sp.csr_matrix(connectivities[2::-1], shape=(connectivities[3],) * 2)
    _, component = csgraph.connected_components(adjacency, directed=False)
    cells = np.flatnonzero(component == np.bincount(component).argmax())
    piece = adjacency[cells][:, cells].tocsr()
    piece_graph = (piece.indptr.astype(np.uint32), piece.indices.astype(np.uint32), piece.data, len(cells))
    embedding, eigenvalues = step(f"diffmap ({len(cells)} cells, 15)")(lambda: tl.diffmap(*piece_graph, 15, "auto"))
    print(f"{'':<42}eigenvalues {', '.join(f'{v:.4f}' for v in eigenvalues[:6])}, ...")
    root = int(np.argmin(embedding[:, 1]))
    pseudotime = step("dpt (root: an extreme cell)")(lambda: tl.dpt(embedding, eigenvalues, root, 10))
    quartiles = np.quantile(pseudotime, [0.25, 0.5, 0.75])
    print(
        f"{'':<42}pseudotime from cell {root}: quartiles {', '.join(f'{q:.3f}' for q in quartiles)}, "
        f"farthest cell {int(np.argmax(pseudotime))}"
    )


def layout_and_autocorrelation(connectivities, logged, highly_variable, scores, labels, clusters):
    """Moran's I and Geary's C of the highly variable genes, the dendrogram of the Leiden clusters,
    and a picture of the force-directed layout coloured by cell type and by embedding density."""
    moran = step("morans_i (all genes)")(lambda: tl.morans_i(*connectivities, *logged, "auto"))
    geary = step("gearys_c (all genes)")(lambda: tl.gearys_c(*connectivities, *logged, "auto"))
    genes = np.flatnonzero(highly_variable)
    top = genes[np.argsort(-moran[genes])[:5]]
    print(
        f"{'':<42}top highly variable genes by Moran's I: "
        + ", ".join(f"gene {g} (I {moran[g]:.3f}, C {geary[g]:.3f})" for g in top)
    )
    groups = np.unique(clusters)
    centroids = np.stack([scores[clusters == c].mean(axis=0) for c in groups]).astype(np.float32)
    linkage, leaves = step("dendrogram (cluster centroids)")(lambda: tl.dendrogram(centroids))
    print(
        f"{'':<42}leaf order {leaves.tolist()}; first merge: clusters {int(linkage[0, 0])} and "
        f"{int(linkage[0, 1])} at distance {linkage[0, 2]:.3f}"
    )
    layout = step("draw_graph (200 iterations)")(lambda: tl.draw_graph(*connectivities, 200, 0, "auto"))
    density = step("embedding_density (layout)")(lambda: tl.embedding_density(layout, "auto"))
    path = os.path.abspath("draw_graph.png")
    render_layout(layout, labels, density, path)
    print(f"{'':<42}layout picture written to {path}")


def render_layout(layout, labels, density, path, size=480):
    """Two panels: the layout coloured by cell type, and by embedding density (dark blue to yellow)."""
    from PIL import Image, ImageDraw

    palette = [(228, 26, 28), (55, 126, 184), (77, 175, 74), (152, 78, 163), (255, 127, 0), (166, 86, 40)]
    low, high = np.array([68, 1, 84]), np.array([253, 231, 37])
    picture = Image.new("RGB", (2 * size, size), "white")
    draw = ImageDraw.Draw(picture)
    span = layout.max(axis=0) - layout.min(axis=0)
    xy = (layout - layout.min(axis=0)) / np.where(span > 0, span, 1) * (size - 20) + 10
    for panel in range(2):
        for i in np.argsort(density) if panel else range(len(xy)):
            x, y = xy[i, 0] + panel * size, size - xy[i, 1]
            colour = (
                palette[labels[i] % len(palette)]
                if panel == 0
                else tuple(int(c) for c in low + (high - low) * density[i])
            )
            draw.ellipse((x - 1.5, y - 1.5, x + 1.5, y + 1.5), fill=colour)
    picture.save(path)


def embeddings(scores, labels):
    """t-SNE of the PCA scores: the exact formulation on a subsample of the cells, the FFT-accelerated
    one on all of them, each rendered coloured by cell type."""
    chosen = np.sort(np.random.default_rng(1).choice(len(scores), size=1500, replace=False))
    sample = np.ascontiguousarray(scores[chosen, :20])
    layout = step("tsne (exact, 1500 cells)")(
        lambda: tl.tsne(sample, 2, 30.0, 12.0, 200.0, 1000, 0, "auto", method="exact")
    )
    print(f"{'':<42}{same_type_share(layout, labels[chosen]):.1%} of each cell's 15 layout neighbours share its type")
    points_picture(layout, labels[chosen], "tsne_exact.png", 600)
    everything = np.ascontiguousarray(scores[:, :20])
    layout = step(f"tsne (fft, {len(scores)} cells)")(
        lambda: tl.tsne(everything, 2, 30.0, 12.0, 200.0, 750, 0, "auto", method="fft")
    )
    print(f"{'':<42}{same_type_share(layout, labels):.1%} of each cell's 15 layout neighbours share its type")
    points_picture(layout, labels, "tsne_fft.png", 600)


def same_type_share(layout, labels, k=15):
    neighbours = tl.knn(np.ascontiguousarray(layout, np.float32), k, "cpu")[0]
    return (labels[neighbours] == labels[:, None]).mean()


def filter_normalise_scale(indptr, indices, values, n_cols):
    """The classic preprocessing route and its block forms side by side: filter, normalise, log1p, scale."""
    # Filter: cells with at least 400 expressed genes, genes expressed in at least 300 cells.
    cells = step("filter_cells (classic)")(lambda: tl.filter_cells(indptr, indices, values, n_cols, 400, None))
    cells_block = step("filter_cells_mask")(lambda: tl.filter_cells_mask(indptr, values, min_genes=400))
    assert np.array_equal(cells, cells_block)
    genes = step("filter_genes (classic)")(lambda: tl.filter_genes(indptr, indices, values, n_cols, 300, None))
    genes_block = step("filter_genes_mask")(
        lambda: tl.filter_genes_mask(indptr, indices, values, n_cols, min_cells=300)
    )
    assert np.array_equal(genes, genes_block)
    kept = sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols))[cells][:, genes]
    kept.sort_indices()
    indptr, indices, values, n_cols = (
        kept.indptr.astype(np.uint32),
        kept.indices.astype(np.uint32),
        kept.data.astype(np.float32),
        kept.shape[1],
    )
    print(f"{'filtered matrix':<28} {'':>11}  CSR {indptr.size - 1} x {n_cols}, {values.size} stored")

    # Normalise each cell to 10,000 counts, then log1p, both classic and in place on the caller's values.
    normalised = step("normalize_total (classic)")(
        lambda: tl.normalize_total(indptr, indices, values, n_cols, 1e4, "auto")
    )
    values = values.copy()
    target = step("normalize_total_inplace")(lambda: tl.normalize_total_inplace(indptr, values, 1e4))
    assert target == 1e4 and np.array_equal(values, normalised[2])
    step("log1p_inplace (normalised)")(lambda: tl.log1p_inplace(values))

    # Scale every gene to zero mean and unit variance, clipped at 10.
    scaled = step("scale_dense")(lambda: tl.scale_dense(indptr, indices, values, n_cols, True, 10.0))
    by_copy = step("scale (classic)")(lambda: tl.scale(indptr, indices, values, n_cols, True, 10.0, "auto"))
    print(
        f"{'':<28} {'':>11}  scale_dense vs scale: max difference {np.abs(scaled - by_copy).max():.3g}, "
        f"largest column mean {np.abs(scaled.mean(axis=0)).max():.2g}"
    )


def marker_genes(logged, labels, n_top=5):
    """Marker genes of the clusters: each cluster against the rest by the Wilcoxon rank-sum test on the
    log-transformed matrix (whole, against cluster 0, and streamed in row blocks over a few genes), by
    Welch's t-test and by logistic regression; then a gene-set score and a dot plot of the markers."""
    n_types = int(labels.max()) + 1
    groups = labels.astype(np.uint32)
    result = step("wilcoxon (clusters vs rest)")(
        lambda: tl.rank_genes_groups_wilcoxon(*logged, groups, n_types, None, True, "auto")
    )
    for g in range(n_types):
        top = np.argsort(-result["scores"][g], kind="stable")[:n_top]
        genes = ", ".join(
            f"g{j} (z {result['scores'][g, j]:.1f}, lfc {result['log2_fold_changes'][g, j]:.1f})" for j in top
        )
        print(f"{'':<42}cluster {g}: {genes}")
    significant = (result["adjusted_p_values"] < 0.01).sum(axis=1)
    print(f"{'':<42}genes at adjusted p < 0.01 per cluster: {significant.tolist()}")
    step("wilcoxon (vs cluster 0)")(lambda: tl.rank_genes_groups_wilcoxon(*logged, groups, n_types, 0, True, "auto"))

    columns = list(range(0, 200, 4))

    def streamed(block_rows=1000):
        indptr, indices, values, n_cols = logged
        stream = tl.WilcoxonStream(columns, n_cols, n_types)
        for lo in range(0, indptr.size - 1, block_rows):
            hi = min(lo + block_rows, indptr.size - 1)
            a, b = indptr[lo], indptr[hi]
            stream.push(indptr[lo : hi + 1] - a, indices[a:b], values[a:b], n_cols, groups[lo:hi])
        return stream.finish(None, True)

    by_stream = step("WilcoxonStream (5 blocks)")(streamed)
    same = np.array_equal(by_stream["scores"], result["scores"][:, columns])
    print(f"{'':<42}streamed z-scores of {len(columns)} genes {'match' if same else 'DIFFER FROM'} the whole test")

    def top_sets(scores):
        return [set(np.argsort(-row, kind="stable")[:20].tolist()) for row in scores]

    wilcoxon_top = top_sets(result["scores"])
    welch = step("t-test (clusters vs rest)")(
        lambda: tl.rank_genes_groups_t_test(*logged, groups, n_types, None, "auto")
    )
    step("t-test overestim_var")(
        lambda: tl.rank_genes_groups_t_test_overestim_var(*logged, groups, n_types, None, "auto")
    )
    logreg = step("logreg (100 iterations)")(lambda: tl.rank_genes_groups_logreg(*logged, groups, n_types, 100, "auto"))
    for name, other in (("t-test", welch), ("logreg", logreg)):
        shared = [len(a & b) for a, b in zip(wilcoxon_top, top_sets(other["scores"]))]
        print(f"{'':<42}{name}: top-20 genes shared with the Wilcoxon test per cluster: {shared}")

    # Score every cell for cluster 0's top markers against expression-matched controls.
    marker_set = np.array(sorted(wilcoxon_top[0]), np.uint32)
    scores = step("score_genes (20 markers)")(lambda: tl.score_genes(*logged, marker_set, 50, 25, 0, "auto"))
    by_type = [float(scores[labels == g].mean()) for g in range(n_types)]
    print(f"{'':<42}mean score per cluster: {', '.join(f'{v:.2f}' for v in by_type)}")

    top = [int(j) for g in range(n_types) for j in np.argsort(-result["scores"][g], kind="stable")[:3]]
    path = os.path.abspath("markers.png")
    marker_dotplot(logged, labels, top, path)
    print(f"{'':<42}dot plot of the top 3 markers per cluster written to {path}")
    return result


def marker_dotplot(logged, labels, genes, path, cell=36):
    """Groups as rows, marker genes as columns: a dot's area is the share of the group's cells that
    express the gene, its colour the group's mean expression relative to the gene's largest (dark blue
    to yellow)."""
    from PIL import Image, ImageDraw

    indptr, indices, values, n_cols = logged
    matrix = sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols))[:, genes].toarray()
    types = np.unique(labels)
    share = np.stack([(matrix[labels == t] > 0).mean(axis=0) for t in types])
    mean = np.stack([matrix[labels == t].mean(axis=0) for t in types])
    mean = mean / np.maximum(mean.max(axis=0), 1e-12)
    low, high = np.array([68, 1, 84]), np.array([253, 231, 37])
    left, top = 70, 60
    picture = Image.new("RGB", (left + cell * len(genes) + 10, top + cell * len(types) + 10), "white")
    draw = ImageDraw.Draw(picture)
    for column, gene in enumerate(genes):
        draw.text((left + column * cell + 4, 10 + (column % 2) * 20), f"g{gene}", fill="black")
    for row, t in enumerate(types):
        draw.text((10, top + row * cell + cell // 2 - 6), f"cluster {t}", fill="black")
        for column in range(len(genes)):
            radius = 0.45 * cell * np.sqrt(share[row, column])
            x, y = left + column * cell + cell / 2, top + row * cell + cell / 2
            colour = tuple(int(c) for c in low + (high - low) * mean[row, column])
            draw.ellipse((x - radius, y - radius, x + radius, y + radius), fill=colour)
    picture.save(path)


def batch_corrections(logged, highly_variable, totals, seed=1):
    """Regresses the sequencing depth out of the log-normalised HVGs, then adds a synthetic batch
    effect to half of the cells and removes it again with ComBat."""
    indptr, indices, values, n_cols = logged
    genes = sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols))[:, highly_variable]
    genes.sort_indices()
    hvg = (
        genes.indptr.astype(np.uint32),
        genes.indices.astype(np.uint32),
        genes.data.astype(np.float32),
        genes.shape[1],
    )
    depth = np.log1p(totals).astype(np.float32)[:, None]

    def depth_correlation(matrix):
        centred = matrix - matrix.mean(axis=0)
        d = depth[:, 0] - depth.mean()
        r = centred.T @ d / (np.linalg.norm(centred, axis=0) * np.linalg.norm(d) + 1e-30)
        return np.abs(r).mean()

    regressed = step("regress_out (log depth)")(lambda: tl.regress_out(*hvg, depth, "auto"))
    print(
        f"{'':<42}mean |correlation| of a gene with log depth: {depth_correlation(genes.toarray()):.3f} before, "
        f"{depth_correlation(regressed):.1e} after"
    )

    # The second batch expresses every gene with its own gain and offset.
    rng = np.random.default_rng(seed)
    batch = rng.integers(0, 2, genes.shape[0]).astype(np.uint32)
    gain, offset = rng.uniform(0.6, 1.6, hvg[3]), rng.uniform(0.0, 0.6, hvg[3])
    shifted = genes.copy()
    rows = np.repeat(np.arange(genes.shape[0]), np.diff(genes.indptr))
    in_second = batch[rows] == 1
    shifted.data[in_second] = (
        shifted.data[in_second] * gain[shifted.indices[in_second]] + offset[shifted.indices[in_second]]
    ).astype(np.float32)
    shifted_csr = (hvg[0], hvg[1], shifted.data.astype(np.float32), hvg[3])
    corrected = step("combat (2 synthetic batches)")(lambda: tl.combat(*shifted_csr, batch, 2, None, "auto"))

    def mean_gap(matrix):
        matrix = np.asarray(matrix)
        return np.abs(matrix[batch == 0].mean(axis=0) - matrix[batch == 1].mean(axis=0)).mean()

    print(
        f"{'':<42}batch means apart by {mean_gap(genes.toarray()):.3f} (no effect), "
        f"{mean_gap(shifted.toarray()):.3f} with the effect, {mean_gap(corrected):.3f} after ComBat"
    )


def batch_mixing(embedding, batch, n_batches, k=15):
    """Entropy of the batch labels among each cell's k nearest neighbours, over its largest possible
    value: 0 when neighbours come from the cell's own batch only, 1 when every batch is as common as
    in the whole data."""
    neighbours, _ = tl.knn(embedding, k, "cpu")
    shares = np.stack([(batch[neighbours] == b).mean(axis=1) for b in range(n_batches)], axis=1)
    logs = np.log(np.where(shares > 0, shares, 1))
    return -(shares * logs).sum(axis=1).mean() / np.log(n_batches), neighbours


def integrate_batches(scores, labels, seed=2, path="harmony.png"):
    """Shifts the PCA scores of a random half of the cells (a synthetic batch), then integrates the
    two batches with Harmony; a picture shows the first two components before and after."""
    rng = np.random.default_rng(seed)
    batch = rng.integers(0, 2, scores.shape[0]).astype(np.uint32)
    shift = rng.normal(0, 0.4, scores.shape[1]) * scores.std(axis=0)
    shifted = (scores + np.outer(batch, shift)).astype(np.float32)
    corrected, curve = step("harmony_integrate (2 batches)")(
        lambda: tl.harmony_integrate(shifted, batch, 2, 2.0, 0.1, None, 0, 10, 20, 0, "auto")
    )
    for name, embedding in (("shifted", shifted), ("integrated", corrected)):
        mixing, neighbours = batch_mixing(embedding, batch, 2)
        same_type = (labels[neighbours] == labels[:, None]).mean()
        print(
            f"{'':<42}{name:>10}: batch mixing {mixing:.2f} (0 apart, 1 mixed), "
            f"{100 * same_type:.1f}% of neighbours share the cell's type"
        )
    panels = [scatter_image(embedding[:, :2], batch) for embedding in (shifted, corrected)]
    from PIL import Image  # only the demo's pictures need Pillow

    Image.fromarray(np.concatenate(panels, axis=1), "RGB").save(path)
    print(f"{'':<42}components 1 and 2 before (left) and after (right), coloured by batch: {os.path.abspath(path)}")


def scatter_image(xy, groups, size=400, colours=((31, 119, 180), (255, 127, 14))):
    """A white RGB square with one small dot per point, coloured by group (later points on top)."""
    lo, hi = xy.min(axis=0), xy.max(axis=0)
    pixels = ((xy - lo) / np.maximum(hi - lo, 1e-12) * (size - 5) + 2).astype(int)
    image = np.full((size, size, 3), 255, np.uint8)
    order = np.random.default_rng(0).permutation(len(xy))  # neither group drawn wholly on top
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            image[size - 1 - pixels[order, 1] + dy, pixels[order, 0] + dx] = np.array(colours)[groups[order]]
    return image


# One colour per synthetic cell type (0xRRGGBBAA, slightly transparent so dense regions show).
PALETTE = np.array(
    [0x1F77B4C0, 0xFF7F0EC0, 0x2CA02CC0, 0xD62728C0, 0x9467BDC0, 0x8C564BC0, 0xE377C2C0, 0x7F7F7FC0], np.uint32
)


def umap_picture(connectivities, labels, path="umap.png", size=800):
    """UMAP of the connectivity graph (multi-core, then serial), rendered coloured by cell type."""
    params = (2, 200, 0.5, 1.0, 1.0, 5, 0)
    layout = step("umap_parallel (200 epochs)")(lambda: tl.umap_parallel(*connectivities, *params))
    step("umap (serial, 200 epochs)")(lambda: tl.umap(*connectivities, *params, "auto"))
    neighbours, _ = tl.knn(layout, 15, "cpu")
    print(
        f"{'':<42}{100 * (labels[neighbours] == labels[:, None]).mean():.1f}% of a cell's 15 nearest "
        f"neighbours in the layout share its type"
    )

    points_picture(layout, labels, path, size)


def points_picture(layout, labels, path, size):
    """A 2-D layout rendered by `render_points`, coloured by cell type, saved as PNG."""
    lo, hi = layout.min(axis=0), layout.max(axis=0)
    margin = 0.05 * (hi - lo)
    frame = (float(lo[0] - margin[0]), float(hi[0] + margin[0]), float(lo[1] - margin[1]), float(hi[1] + margin[1]))
    image = step(f"render_points ({size} x {size})")(
        lambda: tl.render_points(layout, PALETTE[labels % len(PALETTE)], size, size, 4.0, *frame, 0xFFFFFFFF, "auto")
    )
    from PIL import Image  # only the demo's picture needs Pillow

    Image.fromarray(image, "RGBA").save(path)
    print(f"{'':<42}layout coloured by cell type written to {os.path.abspath(path)}")


def cluster_and_abstract(graph, types):
    """Leiden and Louvain communities of the connectivity graph, how they match the synthetic cell
    types, and the PAGA abstraction of the Leiden clusters, drawn to a PNG. Returns the Leiden clusters
    at resolution 1 and at resolution 0.3."""
    from sklearn.metrics import adjusted_rand_score

    clusters, q, count = step("leiden (2 iterations)")(lambda: tl.leiden(*graph, 1.0, 2, 0, "auto"))
    print(
        f"{'':<42}adjusted Rand index against the cell types {adjusted_rand_score(types, clusters):.3f} "
        f"(resolution 1 splits each type)"
    )
    coarse = step("leiden (resolution 0.3)")(lambda: tl.leiden(*graph, 0.3, 2, 0, "auto"))
    print(f"{'':<42}adjusted Rand index against the cell types {adjusted_rand_score(types, coarse[0]):.3f}")
    by_louvain, _, _ = step("louvain")(lambda: tl.louvain(*graph, 1.0, 0, "auto"))
    print(
        f"{'':<42}adjusted Rand index against the cell types {adjusted_rand_score(types, by_louvain):.3f}, "
        f"against Leiden's clusters {adjusted_rand_score(clusters, by_louvain):.3f}"
    )
    step("modularity (of the cell types)")(lambda: tl.modularity(*graph, types.astype(np.uint32), 1.0))

    connectivities, tree, count = step("paga (Leiden clusters)")(lambda: tl.paga(*graph, clusters, count))
    connectivities, tree = connectivities.reshape(count, count), tree.reshape(count, count)
    edges = list(zip(*np.nonzero(tree)))
    majority = [np.bincount(types[clusters == c]).argmax() for c in range(count)]
    print(
        f"{'':<42}spanning tree of {len(edges)} edges; "
        + ", ".join(f"{a}-{b} ({tree[a, b]:.2f})" for a, b in sorted(edges, key=lambda e: -tree[e])[:4])
    )
    print(f"{'':<42}cluster -> majority cell type: " + ", ".join(f"{c}->{t}" for c, t in enumerate(majority)))
    paga_picture(connectivities, tree, clusters, majority)
    return clusters, coarse[0]


def paga_picture(connectivities, tree, clusters, majority, path="paga.png", size=640):
    """The abstracted graph: one disc per cluster (area by cell count, colour by its majority cell
    type), the clusters of a type placed around that type's point on a large circle; grey lines for
    connectivities above 0.05, black lines for the spanning tree."""
    from PIL import Image, ImageDraw  # only the demo's picture needs Pillow

    count = connectivities.shape[0]
    sizes = np.bincount(clusters, minlength=count)
    majority = np.asarray(majority)
    n_types = int(majority.max()) + 1
    centres = np.zeros((count, 2))
    for t in range(n_types):
        members = np.flatnonzero(majority == t)
        hub = np.array([np.cos(2 * np.pi * t / n_types), np.sin(2 * np.pi * t / n_types)])
        for rank, c in enumerate(members):
            angle = 2 * np.pi * rank / len(members) + 2 * np.pi * t / n_types
            centres[c] = hub + (0.3 if len(members) > 1 else 0.0) * np.array([np.cos(angle), np.sin(angle)])
    lo, hi = centres.min(axis=0), centres.max(axis=0)
    xy = 80 + (centres - lo) / np.maximum(hi - lo, 1e-9) * (size - 160)
    colours = [(31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40), (148, 103, 189), (140, 86, 75)]
    image = Image.new("RGB", (size, size), "white")
    draw = ImageDraw.Draw(image)
    for a in range(count):
        for b in range(a + 1, count):
            if connectivities[a, b] > 0.05:
                draw.line([tuple(xy[a]), tuple(xy[b])], fill=(190, 190, 190), width=1 + int(6 * connectivities[a, b]))
    for a, b in zip(*np.nonzero(tree)):
        draw.line([tuple(xy[a]), tuple(xy[b])], fill=(0, 0, 0), width=2)
    for c in range(count):
        r = 6 + 30 * np.sqrt(sizes[c] / sizes.max())
        x, y = xy[c]
        draw.ellipse([x - r, y - r, x + r, y + r], fill=colours[majority[c] % len(colours)], outline=(0, 0, 0))
        draw.text((x - 4, y - 6), str(c), fill=(0, 0, 0))
    image.save(path)
    print(f"{'':<42}PAGA graph of the Leiden clusters written to {os.path.abspath(path)}")


def principal_components(matrix, highly_variable, n_components=50, block_rows=1000):
    """PCA of the log-transformed highly variable genes: whole (sparse and dense), then streamed
    block by block through Gram products and the scatter matrix. Returns the scores of `pca`."""
    indptr, indices, values, n_cols = matrix
    genes = sp.csr_matrix((values, indices, indptr), shape=(indptr.size - 1, n_cols))[:, highly_variable]
    genes.sort_indices()
    hvg = (
        genes.indptr.astype(np.uint32),
        genes.indices.astype(np.uint32),
        genes.data.astype(np.float32),
        genes.shape[1],
    )
    result = step(f"pca ({n_components} of {hvg[3]} HVGs)")(lambda: tl.pca(*hvg, n_components, True, 0, "auto"))
    ratio = result["explained_variance_ratio"]
    print(
        f"{'':<42}first components explain {', '.join(f'{r:.1%}' for r in ratio[:5])}; "
        f"all {n_components}: {ratio.sum():.1%}"
    )
    dense = genes.toarray()
    same = step("pca_dense (same matrix)")(lambda: tl.pca_dense(dense, n_components, True, 0, "auto"))
    print(
        f"{'':<42}explained variance differs from pca's by at most "
        f"{np.max(np.abs(same['explained_variance'] / result['explained_variance'] - 1)):.1e} (relative)"
    )

    def streamed():
        # Blocks of rows as they would come from disk: the scatter matrix of the centred data is the
        # sum of the blocks' Gram products minus n mean mean^T.
        n = dense.shape[0]
        scatter = np.zeros((hvg[3], hvg[3]))
        for lo in range(0, n, block_rows):
            scatter += tl.gram_dense(dense[lo : lo + block_rows], "auto")
        mean = dense.mean(axis=0, dtype=np.float64)
        scatter -= n * np.outer(mean, mean)
        axes = tl.pca_from_scatter(scatter, n, n_components, 0, "auto")
        centred = (dense - mean).astype(np.float32)
        scores = [
            tl.project_dense(centred[lo : lo + block_rows], axes["components"], "auto")
            for lo in range(0, n, block_rows)
        ]
        return axes, np.concatenate(scores)

    axes, streamed_scores = step("gram/scatter PCA (5 blocks)")(streamed)
    leading = slice(0, 5)
    print(
        f"{'':<42}leading explained variances vs pca: "
        f"{np.max(np.abs(axes['explained_variance'][leading] / result['explained_variance'][leading] - 1)):.1e}"
        f" (relative); scores {streamed_scores.shape}"
    )
    return result["embedding"]


if __name__ == "__main__":
    main()
