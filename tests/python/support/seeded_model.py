"""A slow, plain-Python model of the seeded generator and of the samplers built on it.

Written from the definitions (ChaCha with 12 rounds keyed by PCG32 output, the bounded draws, the
three samplers of `subsample` and the thinning of `downsample_counts`), independently of the C++
code, so that equal results on a table of cases check both at once.
"""

import math

import numpy as np

MASK32 = (1 << 32) - 1
MASK64 = (1 << 64) - 1
CHACHA_CONSTANTS = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)  # "expand 32-byte k"


def rotl32(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK32


def chacha_block(words, rounds):
    """The ChaCha block function: `rounds` rounds over 16 words, then each added to its input word."""
    x = list(words)

    def quarter(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = rotl32(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = rotl32(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = rotl32(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = rotl32(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        quarter(0, 4, 8, 12), quarter(1, 5, 9, 13), quarter(2, 6, 10, 14), quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15), quarter(1, 6, 11, 12), quarter(2, 7, 8, 13), quarter(3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, words)]


def pcg32_key(seed):
    """Eight key words from the seed: PCG32's step, then its xorshift and random rotation."""
    s, key = seed, []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & MASK64
        x = (((s >> 18) ^ s) >> 27) & MASK32
        r = s >> 59
        key.append(((x >> r) | (x << (32 - r))) & MASK32)
    return key


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


class Generator:
    """The word stream, one block at a time (a refill of four blocks must not show in the stream)."""

    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.words = []

    def next_u32(self):
        if not self.words:
            block = [*CHACHA_CONSTANTS, *self.key, self.counter & MASK32, self.counter >> 32, 0, 0]
            self.words = chacha_block(block, 12)[::-1]
            self.counter += 1
        return self.words.pop()

    def next_u64(self):
        low = self.next_u32()
        return low | (self.next_u32() << 32)

    def uniform(self):
        return (self.next_u64() >> 11) * 2.0**-53

    def sample_below(self, n):
        zone = ((n << (64 - n.bit_length())) - 1) & MASK64
        while True:
            p = self.next_u64() * n
            if p & MASK64 <= zone:
                return p >> 64

    def sample_inclusive(self, low, high):
        r = (high - low + 1) & MASK32
        if r == 0:
            return self.next_u32()
        zone = ((r << (32 - r.bit_length())) - 1) & MASK32
        while True:
            p = self.next_u32() * r
            if p & MASK32 <= zone:
                return low + (p >> 32)

    def sample_uniform_below(self, n, width=32):
        draw = self.next_u32 if width == 32 else self.next_u64
        mask = (1 << width) - 1
        zone = mask - ((1 << width) - n) % n
        while True:
            p = draw() * n
            if p & mask <= zone:
                return p >> width


# ---- subsample ----------------------------------------------------------------------------------

F32 = np.float32
C0 = (F32(1.6), F32(8) / F32(45))  # float32 division is correctly rounded: the nearest float
C1 = (F32(10), F32(70) / F32(9))
C2 = (F32(270), F32(330) / F32(9))


def choose_sampler(n, a):
    j = 1 if n >= 500000 else 0
    nf, af = F32(n), F32(a)
    if a < 163:
        if a <= 11:
            return "floyd"
        x = (C1[j] + C0[j] * af) * af
        return "inplace" if x > nf else "floyd"
    return "inplace" if C2[j] * af > nf else "rejection"


def floyd(g, n, a):
    out = []
    for t in range(n - a, n):
        r = g.sample_inclusive(0, t)
        if a < 50:
            if r in out:
                out.insert(out.index(r), t)
            else:
                out.append(r)
        else:
            out.append(t if r in out else r)
    if a >= 50:
        for i in range(a - 1, 0, -1):
            k = g.sample_inclusive(0, i)
            out[i], out[k] = out[k], out[i]
    return out


def inplace(g, n, a):
    out = list(range(n))
    for i in range(a):
        k = g.sample_inclusive(i, n - 1)
        out[i], out[k] = out[k], out[i]
    return out[:a]


def rejection(g, n, a):
    seen, out = set(), []
    for _ in range(a):
        r = g.sample_uniform_below(n)
        while r in seen:
            r = g.sample_uniform_below(n)
        seen.add(r)
        out.append(r)
    return out


def subsample(n_cells, n_keep, replace, seed):
    g = Generator(seed)
    if replace:
        return [g.sample_below(n_cells) & MASK32 for _ in range(n_keep)]
    sampler = {"floyd": floyd, "inplace": inplace, "rejection": rejection}[choose_sampler(n_cells, n_keep)]
    return sampler(g, n_cells, n_keep)


# ---- downsample_counts --------------------------------------------------------------------------


def thin(counts, total, target, replace, g):
    """Thinned counts of one row (or of the whole matrix), as Python ints."""
    out = []
    if not replace:
        pool, need = total, target
        for d in counts:
            kept, left = 0, d
            while left > 0 and need > 0:
                if pool == need:
                    kept, need, pool, left = kept + left, need - left, pool - left, 0
                    break
                if g.sample_below(pool) < need:
                    kept, need = kept + 1, need - 1
                pool, left = pool - 1, left - 1
            pool -= left
            out.append(kept)
        return out
    scale = float(total)
    pending = target > 0
    if pending:
        d = math.pow(1.0 - g.uniform(), 1.0 / target)
        m, x = target - 1, d * scale
    upper = total
    for c in reversed(counts):
        lower = upper - c
        taken = 0
        if pending and x >= float(lower):
            taken, pending = 1, False
            while m > 0:
                d = d * math.pow(1.0 - g.uniform(), 1.0 / m)
                m -= 1
                x = d * scale
                if x < float(lower):
                    pending = True
                    break
                taken += 1
        out.append(taken)
        upper = lower
    return out[::-1]


def downsample_counts(indptr, indices, values, n_cols, counts_per_cell, total_counts, replace, seed):
    """The CSR result for valid input; the argument checks are tested against the module directly."""
    counts = [int(v) for v in values]
    rows = [counts[indptr[i] : indptr[i + 1]] for i in range(len(indptr) - 1)]
    if counts_per_cell is not None:
        limit = int(F32(counts_per_cell))
        w, thinned = seed, []
        for row in rows:
            if sum(row) > limit:
                row = thin(row, sum(row), limit, replace, Generator(mix64(w)))
            thinned.extend(row)
            w = (w + 0x9E3779B97F4A7C15) & MASK64
    else:
        target, total = int(F32(total_counts)), sum(counts)
        thinned = thin(counts, total, target, replace, Generator(mix64(seed))) if total > target else counts
    out_indptr, out_indices, out_values = [0], [], []
    for i in range(len(indptr) - 1):
        for k in range(indptr[i], indptr[i + 1]):
            if thinned[k] != 0:
                out_indices.append(int(indices[k]))
                out_values.append(thinned[k])
        out_indptr.append(len(out_values))
    return out_indptr, out_indices, out_values, n_cols
