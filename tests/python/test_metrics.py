"""morans_i and gearys_c against numpy formulas and closed forms; the checks in their order."""

import numpy as np
import pytest
import scipy.sparse as sp

import tessaloom._tessaloom as tl
from support import csr_args

STATISTICS = {"morans_i": tl.morans_i, "gearys_c": tl.gearys_c}


def reference(graph_parts, data_parts):
    """Both statistics from the dense formulas in float64 (stored duplicates add up)."""
    gi, gj, gv, n = graph_parts
    di, dj, dv, genes = data_parts
    w = sp.csr_matrix((gv.astype(np.float64), gj, gi), shape=(n, n)).toarray()
    x = sp.csr_matrix((dv.astype(np.float64), dj, di), shape=(len(di) - 1, genes)).toarray()
    z = x - x.mean(axis=0)
    total = w.sum()
    degree = w.sum(axis=1) + w.sum(axis=0)
    num = (z * (w @ z)).sum(axis=0)
    squares = (z**2).sum(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        moran = n / total * num / squares
        geary = (n - 1) * ((degree[:, None] * z**2).sum(axis=0) - 2 * num) / (2 * total * squares)
    return {"morans_i": moran, "gearys_c": geary}


def random_graph(rng, n, density=0.05, symmetric=False):
    w = sp.random(n, n, density=density, random_state=rng, dtype=np.float32)
    w.data = rng.uniform(0.1, 1, w.nnz).astype(np.float32)
    return (w + w.T) if symmetric else w


def with_duplicates_and_self_loops(matrix, rng):
    """The same matrix stored with some entries split into two and self loops added."""
    coo = sp.coo_matrix(matrix)
    pick = rng.random(coo.nnz) < 0.2
    diagonal = np.arange(0, min(coo.shape), 7)
    rows = np.concatenate([coo.row, coo.row[pick], diagonal])
    cols = np.concatenate([coo.col, coo.col[pick], diagonal])
    data = np.concatenate([coo.data, coo.data[pick] * 0.5, np.full(len(diagonal), 0.3)])
    order = np.lexsort((np.arange(len(rows)), rows))
    indptr = np.searchsorted(rows[order], np.arange(coo.shape[0] + 1)).astype(np.uint32)
    return indptr, cols[order].astype(np.uint32), data[order].astype(np.float32), coo.shape[1]


@pytest.mark.parametrize("name", STATISTICS)
@pytest.mark.parametrize("symmetric, density", [(True, 0.05), (False, 0.05), (False, 0.6)])
def test_against_the_dense_formulas(name, symmetric, density):
    rng = np.random.default_rng(int(symmetric) * 10 + int(density * 10))
    n, genes = 300, 40
    graph = csr_args(random_graph(rng, n, 0.03, symmetric))
    data = sp.random(n, genes, density=density, random_state=rng, dtype=np.float32)
    data.data = rng.integers(1, 30, data.nnz).astype(np.float32)
    data = csr_args(data)
    got = STATISTICS[name](*graph, *data, "cpu")
    assert got.dtype == np.float32 and got.shape == (genes,)
    np.testing.assert_allclose(got, reference(graph, data)[name], rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("name", STATISTICS)
def test_duplicates_self_loops_and_stored_zeros(name):
    rng = np.random.default_rng(8)
    n = 120
    graph = with_duplicates_and_self_loops(random_graph(rng, n, 0.05), rng)
    data = sp.random(n, 15, density=0.2, random_state=rng, dtype=np.float32)
    data.data = rng.normal(size=data.nnz).astype(np.float32)
    data.data[::5] = 0  # stored zeros count as stored entries
    data = with_duplicates_and_self_loops(data, rng)
    got = STATISTICS[name](*graph, *data, "cpu")
    np.testing.assert_allclose(got, reference(graph, data)[name], rtol=2e-5, atol=2e-6)


def cycle(n):
    rows = np.arange(n)
    w = sp.csr_matrix((np.ones(n, np.float32), (rows, (rows + 1) % n)), shape=(n, n))
    return w + w.T


@pytest.mark.parametrize("n", [4, 10, 1000])
def test_alternating_even_cycle_closed_forms(n):
    graph = csr_args(cycle(n))
    alternating = np.where(np.arange(n) % 2 == 0, 1, -1).astype(np.float32)[:, None]
    # +-1 stored everywhere, and 2 / 0 with only the 2s stored: the same centred values.
    for values in (alternating, alternating + 1):
        data = csr_args(sp.csr_matrix(values))
        assert tl.morans_i(*graph, *data, "cpu")[0] == pytest.approx(-1, abs=1e-6)
        assert tl.gearys_c(*graph, *data, "cpu")[0] == pytest.approx(2 * (n - 1) / n, abs=1e-6)


def test_large_offset_with_small_variation():
    # Values barely varying about a large mean: the background terms of the sparse sums cancel.
    rng = np.random.default_rng(2)
    n = 400
    ring = sp.csr_matrix(sum(sp.diags(np.ones(n - abs(k)), k) for k in (-3, -2, -1, 1, 2, 3)), dtype=np.float32)
    noise = np.cumsum(rng.normal(size=n)) * 0.01
    values = (1e4 + noise).astype(np.float32)[:, None]
    graph, data = csr_args(ring), csr_args(sp.csr_matrix(values))
    expected = reference(graph, data)
    assert expected["morans_i"][0] > 0.5
    for name, function in STATISTICS.items():
        assert function(*graph, *data, "cpu")[0] == pytest.approx(expected[name][0], rel=1e-3)


def test_constant_genes_and_single_cells_are_nan():
    graph = csr_args(cycle(6))
    # Gene 0 equal in every cell, gene 1 never stored, gene 2 varying.
    values = np.stack([np.full(6, 3), np.zeros(6), np.arange(6)], axis=1).astype(np.float32)
    got = tl.morans_i(*graph, *csr_args(sp.csr_matrix(values)), "cpu")
    assert np.isnan(got[0]) and np.isnan(got[1]) and not np.isnan(got[2])
    assert got[:2].view(np.uint32).tolist() == [0x7FC00000] * 2
    single = (np.array([0, 1], np.uint32), np.array([0], np.uint32), np.array([2], np.float32), 1)
    data = csr_args(sp.csr_matrix(np.array([[5, 0]], np.float32)))
    assert np.all(np.isnan(tl.gearys_c(*single, *data, "cpu")))


def test_no_genes_returns_empty_without_looking_at_weights():
    graph = (np.array([0, 1, 1], np.uint32), np.array([1], np.uint32), np.zeros(1, np.float32), 2)
    empty = (np.zeros(3, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 0)
    got = tl.morans_i(*graph, *empty, "cpu")
    assert got.dtype == np.float32 and got.shape == (0,)


@pytest.mark.parametrize("name", STATISTICS)
@pytest.mark.parametrize("n_cols", [2**62, 2**63, 2**64 - 1])
def test_a_gene_count_beyond_memory_is_a_memory_error(name, n_cols):
    # 2**64 - 1 genes used to wrap the column offsets' length to 0 and write past it.
    graph = (np.array([0, 1, 2], np.uint32), np.array([1, 0], np.uint32), np.ones(2, np.float32), 2)
    data = (np.zeros(3, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), n_cols)
    with pytest.raises(MemoryError):
        STATISTICS[name](*graph, *data, "cpu")


def square(n):
    return (np.arange(n + 1, dtype=np.uint32), np.zeros(n, np.uint32), np.ones(n, np.float32), n)


def dense(n, genes):
    return csr_args(sp.csr_matrix(np.arange(n * genes, dtype=np.float32).reshape(n, genes)))


@pytest.mark.parametrize("name", STATISTICS)
@pytest.mark.parametrize(
    "graph, data, message",
    [
        (square(3)[:3] + (4,), dense(3, 2), r"^expected a square graph, 3 x 3, got 3 x 4$"),
        (square(3), dense(4, 2), r"^expected 3 rows of values, one per cell, got 4 rows$"),
        (
            (np.zeros(1, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 0),
            (np.zeros(1, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32), 2),
            r"^expected a graph with at least one cell, got no cells$",
        ),
        (
            square(3)[:2] + (np.zeros(3, np.float32), 3),
            dense(3, 2),
            r"^graph must be a graph with positive total edge weight, got 0$",
        ),
        (
            square(3)[:2] + (np.array([1, -3, 1], np.float32), 3),
            dense(3, 2),
            r"^graph must be a graph with positive total edge weight, got -1$",
        ),
        (
            square(3)[:2] + (np.array([1, np.nan, 1], np.float32), 3),
            dense(3, 2),
            r"^graph must be a graph with positive total edge weight, got NaN$",
        ),
        (
            square(3)[:2] + (np.array([1, np.inf, 1], np.float32), 3),
            dense(3, 2),
            r"^graph must be a graph with positive total edge weight, got inf$",
        ),
    ],
)
def test_errors_in_order(name, graph, data, message):
    with pytest.raises(ValueError, match=message):
        STATISTICS[name](*graph, *data, "cpu")


def test_argument_names_and_device():
    graph, data = square(3), dense(3, 2)
    with pytest.raises(TypeError, match="argument 'n_cells'"):
        tl.morans_i(*graph[:3], "3", *data, "cpu")
    with pytest.raises(ValueError, match="^indices must be a 1-D numpy array"):
        tl.gearys_c(graph[0], graph[1].astype(np.int32), *graph[2:], *data, "cpu")
    with pytest.raises(ValueError, match="^device must be one of auto, gpu, cpu, got tpu$"):
        tl.morans_i(*graph, *data, "tpu")
    got = tl.morans_i(
        graph_indptr=graph[0],
        graph_indices=graph[1],
        graph_values=graph[2],
        n_cells=3,
        indptr=data[0],
        indices=data[1],
        values=data[2],
        n_cols=2,
        device="auto",
    )
    assert got.shape == (2,)


def spatial_statistics():
    rng = np.random.default_rng(6)
    n, genes = 4000, 300
    g = sp.random(n, n, density=0.004, random_state=rng, dtype=np.float32).tocsr()
    x = sp.random(n, genes, density=0.1, random_state=rng, dtype=np.float32).tocsr()
    parts = lambda m: (m.indptr.astype(np.uint32), m.indices.astype(np.uint32), m.data, m.shape[1])
    return dict(i=tl.morans_i(*parts(g), *parts(x), "cpu"), c=tl.gearys_c(*parts(g), *parts(x), "cpu"))


def test_one_thread_and_many_threads_agree(one_core_and_all_cores):
    one, many = one_core_and_all_cores(spatial_statistics)
    for key in ("i", "c"):
        np.testing.assert_array_equal(one[key], many[key])
