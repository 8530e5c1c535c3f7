"""A slow, plain Python model of the UMAP layout written step by step from its rules: the curve fit,
the edge list, the Taus88 streams and the initial layout, and both optimisers in float32 scalars
(the C library's powf through ctypes), for bit-for-bit comparison on small graphs."""

import ctypes
import ctypes.util
import math

import numpy as np

from support.nndescent_reference import GOLDEN, M64, mix64

F = np.float32
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.restype, _libm.powf.argtypes = ctypes.c_float, [ctypes.c_float, ctypes.c_float]


def powf(x, y):
    return F(_libm.powf(float(x), float(y)))


class Taus88:
    def __init__(self, base):
        state, words = base, []
        for _ in range(3):
            state = (state + GOLDEN) & M64
            words.append(mix64(state) & 0xFFFFFFFF)
        self.s1, self.s2, self.s3 = words[0] | 2, words[1] | 8, words[2] | 16

    def next_u32(self):
        m = 0xFFFFFFFF
        s1, s2, s3 = self.s1, self.s2, self.s3
        s1 = (((s1 & 0xFFFFFFFE) << 12) & m) ^ ((((s1 << 13) & m) ^ s1) >> 19)
        s2 = (((s2 & 0xFFFFFFF8) << 4) & m) ^ ((((s2 << 2) & m) ^ s2) >> 25)
        s3 = (((s3 & 0xFFFFFFF0) << 17) & m) ^ ((((s3 << 3) & m) ^ s3) >> 11)
        self.s1, self.s2, self.s3 = s1, s2, s3
        return s1 ^ s2 ^ s3


def fit_ab(min_dist, spread):
    """Levenberg-Marquardt in doubles, every sum in point order; (a, b) rounded to float32."""
    min_dist, spread = float(F(min_dist)), float(F(spread))
    xs = [(3.0 * spread) * i / 299 for i in range(300)]
    ys = [1.0 if x < min_dist else math.exp(-(x - min_dist) / spread) for x in xs]

    def power(x, b):
        return math.pow(x, 2.0 * b) if x > 0 else 0.0

    def cost(a, b):
        total = 0.0
        for x, y in zip(xs, ys):
            r = 1.0 / (1.0 + a * power(x, b)) - y
            total += r * r
        return total

    a = b = 1.0
    lam = 0.001
    s = cost(a, b)
    for j in range(200):
        saa = sbb = sab = ga = gb = 0.0
        for x, y in zip(xs, ys):
            p = power(x, b)
            log_term = 2.0 * math.log(x) if x > 0 else 0.0
            q = a * p + 1.0
            ja = -p / (q * q)
            jb = (p * (-a)) * log_term / (q * q)
            r = 1.0 / q - y
            saa += ja * ja
            sbb += jb * jb
            sab += ja * jb
            ga += ja * r
            gb += jb * r
        da, db = saa * (1.0 + lam), sbb * (1.0 + lam)
        det = da * db - sab * sab
        if abs(det) < 2.0**-52:
            break
        na = a - (ga * db - gb * sab) / det
        nb = b - (gb * da - ga * sab) / det
        if na <= 0 or nb <= 0:
            lam *= 10.0
            if j == 199:
                break
            continue
        ns = cost(na, nb)
        if ns < s:
            a, b = na, nb
            if s - ns < 1e-14:
                break
            lam = max(0.1 * lam, 1e-12)
            s = ns
        else:
            lam *= 10.0
            if lam > 1e12:
                break
    return F(a), F(b)


def edge_list(indptr, indices, values, n_epochs):
    finite = [F(v) for v in values if not math.isnan(v)]
    max_weight = max(finite) if finite else F(-np.inf)
    threshold = F(max_weight / F(n_epochs))
    head, tail, period = [], [], []
    for row in range(len(indptr) - 1):
        for j in range(indptr[row], indptr[row + 1]):
            w = F(values[j])
            if not w > 0 or w < threshold:
                continue
            head.append(row)
            tail.append(int(indices[j]))
            period.append(float(max_weight) / float(w))
    return head, tail, period


def initial_layout(n_vertices, n_components, seed):
    generator = Taus88(seed)
    layout = np.empty((n_vertices, n_components), F)
    for v in range(n_vertices):
        for d in range(n_components):
            u = F(generator.next_u32() * 2.0**-32)
            layout[v, d] = F(F(u + u) - F(1)) * F(10)
    for d in range(n_components):
        column = layout[:, d]
        lo, hi = column.min(), column.max()
        span = F(hi - lo)
        layout[:, d] = (column - lo) * F(10) / span if span > 0 else F(0)
    return layout


def clip(v):
    return F(-4) if v < -4 else (F(4) if v > 4 else v)


def _fire(x, e, epoch, alpha, a, b, head, tail, period, interval, clocks, rate, n_vertices, generator, attraction):
    """One edge in one epoch, as both optimisers run it; clocks[e] = [next_positive, next_negative]."""
    if clocks[e][0] > epoch:
        return
    h, t = head[e], tail[e]
    d2 = F(0)
    for d in range(x.shape[1]):
        diff = F(x[h, d] - x[t, d])
        d2 = F(d2 + F(diff * diff))
    coefficient = attraction(d2, a, b) if d2 > 0 else F(0)
    for d in range(x.shape[1]):
        g = clip(F(coefficient * F(x[h, d] - x[t, d])))
        x[h, d] = F(x[h, d] + F(alpha * g))
        x[t, d] = F(x[t, d] - F(alpha * g))
    clocks[e][0] += period[e]
    if rate == 0:
        return
    q = (epoch - clocks[e][1]) / interval[e]
    count = 0 if math.isnan(q) or q <= 0 else int(q)
    gen = generator(h)
    for _ in range(count):
        k = gen.next_u32() % n_vertices
        if k == h:
            continue
        d2 = F(0)
        for d in range(x.shape[1]):
            diff = F(x[h, d] - x[k, d])
            d2 = F(d2 + F(diff * diff))
        if not d2 > 0:
            continue
        repulsion = F(F(F(2) * b) / F(F(d2 + F(0.001)) * F(F(a * powf(d2, b)) + F(1))))
        for d in range(x.shape[1]):
            g = clip(F(repulsion * F(x[h, d] - x[k, d])))
            x[h, d] = F(x[h, d] + F(alpha * g))
    clocks[e][1] += interval[e] * float(count)


def _serial_attraction(d2, a, b):
    return F(F(F(F(a * F(-2)) * b) * powf(d2, F(b - F(1)))) / F(F(a * powf(d2, b)) + F(1)))


def _parallel_attraction(d2, a, b):
    p = powf(d2, b)
    return F(F(F(p / d2) * F(b * F(a * F(-2)))) / F(F(p * a) + F(1)))


def _run(graph, n_components, n_epochs, min_dist, spread, learning_rate, rate, seed, parallel, threads):
    indptr, indices, values, _ = graph
    n_vertices = len(indptr) - 1
    a, b = fit_ab(min_dist, spread)
    head, tail, period = edge_list(indptr, indices, values, n_epochs)
    x = initial_layout(n_vertices, n_components, seed)
    divisor = float(max(rate, 1) if parallel else rate)
    interval = [p / divisor if divisor > 0 else math.inf for p in period]
    clocks = [[p, i] for p, i in zip(period, interval)]
    n_edges = len(head)
    chunk = max(n_edges // (8 * threads), 0)
    chunk = 2048 if chunk <= 2048 else chunk
    generators = [Taus88(seed ^ ((v * GOLDEN) & M64)) for v in range(n_vertices)] if not parallel else None
    lr = F(learning_rate)
    alpha = lr
    attraction = _parallel_attraction if parallel else _serial_attraction
    for n in range(n_epochs):
        # Serial: the head's own stream; parallel: one stream per chunk and epoch.
        chunks = enumerate(range(0, n_edges, chunk)) if parallel else [(None, 0)]
        for c, start in chunks:
            if parallel:
                stream = Taus88(seed ^ ((c * GOLDEN) & M64) ^ ((n << 32) & M64))
                generator, end = (lambda _h, s=stream: s), min(start + chunk, n_edges)
            else:
                generator, end = (lambda h: generators[h]), n_edges
            for e in range(start, end):
                args = (x, e, float(n), alpha, a, b, head, tail, period, interval, clocks, rate, n_vertices)
                _fire(*args, generator, attraction)
        alpha = F(lr * F(F(1) - F(F(n) / F(n_epochs))))
    return x


def umap(graph, n_components, n_epochs, min_dist, spread, learning_rate, rate, seed):
    """The serial optimiser."""
    return _run(graph, n_components, n_epochs, min_dist, spread, learning_rate, rate, seed, False, 1)


def umap_parallel(graph, n_components, n_epochs, min_dist, spread, learning_rate, rate, seed, threads):
    """The multi-core optimiser with its chunks run one after the other, in order."""
    return _run(graph, n_components, n_epochs, min_dist, spread, learning_rate, rate, seed, True, threads)
