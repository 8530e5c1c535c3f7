"""A slow, plain Python and numpy model of NN-descent, written step by step from the algorithm's
rules (the keyed hash streams, the trees, the heaps, sampling, merging and the serial local join),
for bit-for-bit comparison with knn_approximate on small inputs."""

import numpy as np

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
COUNTER_STEP = 0xD1B54A32D192ED03


def mix64(z):
    """The SplitMix64 finaliser."""
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def stream_hash(seed, stream, counter):
    """The hash behind every random choice: a pure function of the seed, a stream and a counter."""
    return mix64((seed + (stream + 1) * GOLDEN + (counter + 1) * COUNTER_STEP) & M64)


def index_draw(h, m):
    """A value in [0, m) from the top 53 bits of a hash."""
    return int((h >> 11) * 2.0**-53 * float(m)) % max(m, 1)


def centred(x):
    x64 = x.astype(np.float64)
    return (x64 - np.cumsum(x64, axis=0)[-1] / x.shape[0]).astype(np.float32)


def all_squared_distances(c):
    """float32 sums over the dimensions, in dimension order, of the squared differences."""
    n, d = c.shape
    sq = np.zeros((n, n), np.float32)
    for j in range(d):
        diff = c[:, j][:, None] - c[:, j][None, :]
        sq += diff * diff
    return sq


def build_tree(c, leaf_size, seed, t):
    n, d = c.shape
    stream = 0x7A3E0000 + t
    counter = 0
    order = list(range(n))
    stack = [(0, n)]
    leaves = []
    while stack:
        start, end = stack.pop()
        s = end - start
        if s <= leaf_size:
            leaves.append((start, end))
            continue
        draws = [order[start + index_draw(stream_hash(seed, stream, counter), s)]]
        counter += 1
        while len(draws) < 10:
            draws.append(order[start + index_draw(stream_hash(seed, stream, counter), s)])
            counter += 1
            if draws[-1] != draws[0]:
                break
        p, q = draws[0], draws[-1]
        normal = c[p] - c[q]
        offset = np.float32(0)
        for j in range(d):
            offset = np.float32(offset + (normal[j] * (c[p, j] + c[q, j])) * np.float32(0.5))
        rows = np.array(order[start:end])
        margin = np.zeros(s, np.float32)
        for j in range(d):
            margin = margin + c[rows, j] * normal[j]
        margin = margin - offset
        front = start
        for position in range(start, end):
            m = margin[position - start]
            if m == 0:
                go = (stream_hash(seed, stream, counter) & 1) == 0
                counter += 1
            else:
                go = bool(m > 0)
            if go:
                order[position], order[front] = order[front], order[position]
                front += 1
        mid = front if start < front < end else start + s // 2
        stack.append((start, mid))
        stack.append((mid, end))
    leaf_of = [0] * n
    for number, (start, end) in enumerate(leaves):
        for position in range(start, end):
            leaf_of[order[position]] = number
    return order, leaves, leaf_of


def push(heap, index, k, distance):
    """Inserts [distance, index, is_new] keeping (distance, index) order and at most k entries."""
    limit = heap[k - 1][0] if len(heap) >= k else np.float32(np.inf)
    if distance >= limit:
        return False
    if any(entry[1] == index for entry in heap):
        return False
    position = 0
    while position < len(heap) and (
        heap[position][0] < distance or (heap[position][0] == distance and heap[position][1] < index)
    ):
        position += 1
    heap.insert(position, [distance, index, True])
    if len(heap) > k:
        heap.pop()
    return True


def merge(sample, reversed_list, mc, seed, stream, counter):
    """Sorted ids without repeats, cut to mc by a partial shuffle; returns the counter run on."""
    ids = sorted(set(sample) | set(reversed_list))
    m = len(ids)
    if m > mc:
        for r in range(mc):
            u = r + index_draw(stream_hash(seed, stream, counter), m - r)
            counter += 1
            ids[r], ids[u] = ids[u], ids[r]
        ids = ids[:mc]
    return ids, counter


def knn_approximate(x, k, seed, max_candidates=50, n_iters=10, delta=0.001):
    """(indices, distances, insertions per iteration, stop threshold), the pushes of the local join
    made serially in ascending point order."""
    n = x.shape[0]
    c = centred(x)
    sq = all_squared_distances(c)
    n_trees = min(int(np.floor(n**0.25 + 0.5)) + 5, 32)
    leaf_size = max(k + 1, 30)
    mc = max(max_candidates, 1)
    threshold = int(np.float32(np.float32(delta) * np.float32(n)) * np.float32(k))
    trees = [build_tree(c, leaf_size, seed, t) for t in range(n_trees)]
    heaps = [[] for _ in range(n)]
    for i in range(n):
        for order, leaves, leaf_of in trees:
            start, end = leaves[leaf_of[i]]
            for position in range(start, end):
                j = order[position]
                if j != i:
                    push(heaps[i], j, k, sq[i, j])
        attempt = 0
        while len(heaps[i]) < k and attempt < 16 * k:
            j = index_draw(stream_hash(seed, 0x1A170000 + i, attempt), n)
            if j != i:
                push(heaps[i], j, k, sq[i, j])
            attempt += 1
    counts = []
    for it in range(n_iters):
        fresh, old = [], []
        for i in range(n):
            stream = i + it * 2**40 + 0x2B000000
            counter = 0
            new_sample, old_sample = [], []
            seen_new = seen_old = 0
            for entry in heaps[i]:
                if entry[2]:
                    seen_new += 1
                    if len(new_sample) < mc:
                        new_sample.append(entry[1])
                        entry[2] = False
                    else:
                        slot = index_draw(stream_hash(seed, stream, counter), seen_new)
                        counter += 1
                        if slot < mc:
                            new_sample[slot] = entry[1]
                            entry[2] = False
                else:
                    seen_old += 1
                    if len(old_sample) < mc:
                        old_sample.append(entry[1])
                    else:
                        slot = index_draw(stream_hash(seed, stream, counter), seen_old)
                        counter += 1
                        if slot < mc:
                            old_sample[slot] = entry[1]
            fresh.append(new_sample)
            old.append(old_sample)
        reverse_fresh = [[] for _ in range(n)]
        reverse_old = [[] for _ in range(n)]
        for i in range(n):
            for j in fresh[i]:
                reverse_fresh[j].append(i)
            for j in old[i]:
                reverse_old[j].append(i)
        merged = []
        for i in range(n):
            stream = i + it * 2**40 + 0x3C000000
            new_list, counter = merge(fresh[i], reverse_fresh[i], mc, seed, stream, 0)
            old_list, counter = merge(old[i], reverse_old[i], mc, seed, stream, counter)
            merged.append((new_list, old_list))
        inserted = 0
        for i in range(n):
            new_list, old_list = merged[i]
            for a, u in enumerate(new_list):
                for w in new_list[a + 1 :] + [w for w in old_list if w != u]:
                    inserted += push(heaps[u], w, k, sq[u, w])
                    inserted += push(heaps[w], u, k, sq[u, w])
        counts.append(inserted)
        if inserted <= threshold:
            break
    indices = np.array([[entry[1] for entry in heap] for heap in heaps], np.uint32)
    squared = np.array([[entry[0] for entry in heap] for heap in heaps], np.float32)
    return indices, np.sqrt(np.maximum(squared, 0)), counts, threshold
