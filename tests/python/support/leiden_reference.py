"""A slow, plain-Python model of the clustering graph, modularity and the Leiden/Louvain optimiser.

Written from the definitions (the graph's construction order, the gain and tie rules, the free-id
stack, the first-in first-out queue, the randomised refinement, the aggregation and the separation
run after the last pass), on the seeded generator of `seeded_model`, so that equal labels on a table
of graphs check the draw order and every tie rule of the compiled optimiser. Python floats are IEEE doubles and each formula is
evaluated in the stated order, so scores agree to the bit.
"""

import copy
import math
from collections import deque

from support.seeded_model import Generator


def added_in_order(numbers):
    total = 0.0
    for x in numbers:
        total += x
    return total


def build_graph(indptr, indices, values):
    """(rows, strengths, total): rows[i] is the list of (target, weight) in the graph's fill order."""
    n = len(indptr) - 1
    rows = [[] for _ in range(n)]
    for i in range(n):
        for p in range(indptr[i], indptr[i + 1]):
            j, half = int(indices[p]), float(values[p]) * 0.5
            rows[i].append((j, half))
            rows[j].append((i, half))
    strengths = [added_in_order(w for _, w in row) for row in rows]
    return rows, strengths, added_in_order(strengths)


def score(graph, labels, k, gamma):
    rows, strengths, total = graph
    tot, inside = [0.0] * k, [0.0] * k
    for i, c in enumerate(labels):
        tot[c] += strengths[i]
        for j, w in rows[i]:
            if labels[j] == c:
                inside[c] += w
    q = 0.0
    for c in range(k):
        share = tot[c] / total
        q += inside[c] / total - share * (share * gamma)
    return q


def describe(graph, labels, k, gamma):
    size = [0] * k
    for c in labels:
        size[c] += 1
    order = sorted(range(k), key=lambda c: (-size[c], c))
    rank = {old: new for new, old in enumerate(order)}
    labels = [rank[c] for c in labels]
    return labels, score(graph, labels, k, gamma), k


def compact(labels):
    ids = {c: new for new, c in enumerate(sorted(set(labels)))}
    return [ids[c] for c in labels], len(ids)


def shuffle(g, items):
    for i in range(len(items), 1, -1):
        j = g.sample_inclusive(0, i - 1)
        items[i - 1], items[j] = items[j], items[i - 1]


def move_nodes(graph, labels, k, g, gamma):
    rows, strengths, total = graph
    n = len(rows)
    tot, size = [0.0] * n, [0] * n
    for i, c in enumerate(labels):
        tot[c] += strengths[i]
        size[c] += 1
    free = list(range(n - 1, k - 1, -1))  # top (the end) is k
    order = list(range(n))
    shuffle(g, order)
    queue, queued = deque(order), [True] * n
    moved = False
    while queue:
        i = queue.popleft()
        queued[i] = False
        c0, ki = labels[i], strengths[i]
        tot[c0] -= ki
        size[c0] -= 1
        if size[c0] == 0:
            free.append(c0)
        w = {}
        for j, wt in rows[i]:
            if j != i:
                c = labels[j]
                w[c] = w.get(c, 0.0) + wt

        def gain(c):
            return w.get(c, 0.0) - (ki * (gamma * tot[c])) / total

        best, best_gain = c0, gain(c0)
        for c in sorted(w):
            if gain(c) > best_gain:
                best, best_gain = c, gain(c)
        target = free[-1] if best_gain < 0 and free else best
        if target == c0:
            if free and size[c0] == 0:
                free.pop()
        else:
            if free and free[-1] == target:
                free.pop()
            moved = True
            for j, _ in rows[i]:
                if j != i and not queued[j] and labels[j] != target:
                    queued[j] = True
                    queue.append(j)
        labels[i] = target
        tot[target] += ki
        size[target] += 1
    return moved


def refine(graph, communities, k, g, gamma):
    rows, strengths, total = graph
    n = len(rows)
    refined = list(range(n))
    big_k = list(strengths)
    members_of = [1] * n
    ext, internal, w_in = [0.0] * n, [0.0] * n, [0.0] * n
    for c in range(k):
        members = [v for v in range(n) if communities[v] == c]
        if len(members) < 2:
            continue
        in_c = set(members)
        kc = 0.0
        for v in members:
            s = 0.0
            for u, w in rows[v]:
                if u != v and u in in_c:
                    s += w
            w_in[v], ext[v], internal[v] = s, s, 0.0
            kc += strengths[v]
        well = [v for v in members if w_in[v] >= ((kc - strengths[v]) * (gamma * strengths[v])) / total]
        shuffle(g, well)
        for v in well:
            if members_of[v] != 1:
                continue
            kv = strengths[v]
            acc = {}
            for u, w in rows[v]:
                if u != v and u in in_c:
                    r = refined[u]
                    acc[r] = acc.get(r, 0.0) + w
            candidates = []
            for r in sorted(acc):
                gain = acc[r] - ((gamma * big_k[r]) * kv) / total
                if gain >= 0 and ext[r] - internal[r] >= ((gamma * big_k[r]) * (kc - big_k[r])) / total:
                    candidates.append((r, gain))
            if not candidates:
                continue
            best = max(gain for _, gain in candidates)
            chosen = [r for r, gain in candidates if gain == best][-1]
            weights = [math.exp((gain - best) / 0.01) for _, gain in candidates]
            s = added_in_order(weights)
            if math.isfinite(s) and s > 0:
                t = s * g.uniform()
                for (r, _), wt in zip(candidates, weights):
                    t -= wt
                    if t <= 0:
                        chosen = r
                        break
            internal[chosen] += 2 * acc[chosen]
            ext[chosen] += w_in[v]
            big_k[chosen] += kv
            members_of[chosen] += 1
            members_of[v] = 0
            refined[v] = chosen
    return compact(refined)


def aggregate(graph, labels, count):
    rows, _, total = graph
    merged = [{} for _ in range(count)]
    for u in range(len(rows)):  # members of each group in ascending order
        row = merged[labels[u]]
        for t, w in rows[u]:
            row[labels[t]] = row.get(labels[t], 0.0) + w
    new_rows = [sorted(row.items()) for row in merged]
    return new_rows, [added_in_order(w for _, w in row) for row in new_rows], total


def move_communities(graph, communities, kc, g, gamma):
    """The communities contracted, one node each, and moved: (graph, labels) when anything moved, else
    None, with the stream put back as it was before the shuffle."""
    contracted = aggregate(graph, communities, kc)
    labels = list(range(kc))
    saved = copy.deepcopy(g)
    if move_nodes(contracted, labels, kc, g, gamma):
        return contracted, labels
    g.__dict__.update(saved.__dict__)
    return None


def optimise(graph, labels, k, leiden, g, gamma, separation=False):
    """A pass; with `separation`, the run after the last pass, which starts from the pass's unmoved
    communities contracted and contracts the communities of every level that moves nothing."""
    n_input = len(graph[0])
    node_of = list(range(n_input))
    labels = list(labels)
    first = True
    while True:
        n = len(graph[0])
        moved = False if separation and first else move_nodes(graph, labels, k, g, gamma)
        first = False
        communities, kc = compact(labels)
        if separation and not moved and kc < n:
            contracted = move_communities(graph, communities, kc, g, gamma)
            if contracted is not None:
                graph, labels = contracted
                node_of = [communities[m] for m in node_of]
                n, moved = kc, True
                communities, kc = compact(labels)
        if not moved or kc == n:
            return [communities[node_of[v]] for v in range(n_input)], kc
        refined, kr = refine(graph, communities, kc, g, gamma) if leiden else (communities, kc)
        graph = aggregate(graph, refined, kr)
        labels = [0] * kr
        for u in range(n):
            labels[refined[u]] = communities[u]
        node_of = [refined[m] for m in node_of]
        k = kc


def leiden(indptr, indices, values, resolution, n_iterations, seed, separation=True):
    graph = build_graph(indptr, indices, values)
    g = Generator(seed)
    n = len(graph[0])
    labels, k = list(range(n)), n
    for _ in range(n_iterations):
        new_labels, new_k = optimise(graph, labels, k, True, g, resolution)
        if new_labels == labels:
            break
        labels, k = new_labels, new_k
    if separation:
        labels, k = optimise(graph, labels, k, True, g, resolution, separation=True)
    return describe(graph, labels, k, resolution)


def louvain(indptr, indices, values, resolution, seed):
    graph = build_graph(indptr, indices, values)
    n = len(graph[0])
    labels, k = optimise(graph, list(range(n)), n, False, Generator(seed), resolution)
    return describe(graph, labels, k, resolution)
