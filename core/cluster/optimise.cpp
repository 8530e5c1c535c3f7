#include "core/cluster/optimise.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace tessaloom_core::cluster {

namespace {

// Candidate weights of the refinement are exp((gain - best) / kRefinementTemperature).
constexpr double kRefinementTemperature = 0.01;

// The first-in first-out move queue: each node is queued at most once, so a ring of N slots holds it.
class MoveQueue {
 public:
  // Every node 0 .. n - 1 queued, in the order the shuffle draws.
  void reset_shuffled(std::size_t n, random::SeededRng& rng) {
    slots_.resize(n);
    std::iota(slots_.begin(), slots_.end(), 0u);
    shuffle(rng, slots_);
    queued_.assign(n, 1);
    head_ = 0;
    count_ = n;
  }
  bool empty() const { return count_ == 0; }
  std::uint32_t pop() {
    const std::uint32_t node = slots_[head_];
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
    --count_;
    queued_[node] = 0;
    return node;
  }
  std::uint32_t front() const { return slots_[head_]; }
  bool queued(std::uint32_t node) const { return queued_[node] != 0; }
  void push(std::uint32_t node) {
    std::size_t tail = head_ + count_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail] = node;
    ++count_;
    queued_[node] = 1;
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::vector<unsigned char> queued_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// The work arrays of one level, kept across levels so that their memory is taken once per run.
struct LevelScratch {
  std::vector<double> tot;
  std::vector<std::uint32_t> size;
  std::vector<std::uint32_t> free_ids;  // stack of empty community ids, top at the back
  MoveQueue queue;
  TouchedWeights touched;
  // Refinement
  std::vector<std::uint32_t> refined;
  std::vector<double> refined_strength;  // K[r]
  std::vector<std::uint32_t> refined_size;
  std::vector<double> external;           // ext[r]
  std::vector<double> internal;           // int[r]
  std::vector<double> weight_inside;      // w_in[v]
  std::vector<unsigned char> in_community;
  std::vector<std::uint32_t> well_connected;
  struct Candidate {
    std::uint32_t id;
    double gain;
    double weight;
  };
  std::vector<Candidate> candidates;
};

// Local moving of one level; returns whether any node changed community.
bool move_nodes(const Graph& graph, std::vector<std::uint32_t>& labels, std::size_t k, random::SeededRng& rng,
                double resolution, LevelScratch& s) {
  const std::size_t n = graph.node_count();
  const double total = graph.total;
  s.tot.assign(n, 0.0);
  s.size.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    s.tot[labels[i]] += graph.strengths[i];
    ++s.size[labels[i]];
  }
  s.free_ids.clear();
  for (std::size_t c = n; c > k; --c) s.free_ids.push_back(static_cast<std::uint32_t>(c - 1));

  s.queue.reset_shuffled(n, rng);
  s.touched.reset(n);

  const double* const weights = graph.weights.data();
  const std::uint32_t* const targets = graph.targets.data();
  std::uint32_t* const label = labels.data();
  double* const tot = s.tot.data();
  std::uint32_t* const size = s.size.data();
  double* const weight_to = s.touched.weight.data();

  bool moved = false;
  std::size_t pops_left = kMaxPopsPerNode * n;
  while (!s.queue.empty() && pops_left-- > 0) {
    const std::uint32_t i = s.queue.pop();
    const std::uint32_t c0 = label[i];
    const double strength = graph.strengths[i];
    tot[c0] -= strength;
    if (--size[c0] == 0) s.free_ids.push_back(c0);

    const std::size_t begin = graph.offsets[i];
    const std::size_t end = graph.offsets[i + 1];
    if (!s.queue.empty()) {
      // The next row is a random place in a large array: ask for its first lines now.
      const std::size_t next = graph.offsets[s.queue.front()];
      __builtin_prefetch(targets + next);
      __builtin_prefetch(weights + next);
      __builtin_prefetch(weights + next + 8);
    }
    for (std::size_t e = begin; e < end; ++e) {
      const std::uint32_t j = targets[e];
      if (j != i) s.touched.add(label[j], weights[e]);
    }
    // The best gain; staying wins every tie, then the lowest id. Each gain is computed on its own, so
    // scanning the touched ids unsorted with that rule picks what an ascending scan that replaces
    // only on a strictly greater gain picks.
    std::uint32_t best = c0;
    double best_gain = weight_to[c0] - (strength * (resolution * tot[c0])) / total;
    for (const std::uint32_t c : s.touched.touched) {
      const double gain = weight_to[c] - (strength * (resolution * tot[c])) / total;
      if (gain > best_gain || (gain == best_gain && best != c0 && c < best)) {
        best = c;
        best_gain = gain;
      }
    }
    const std::uint32_t target = best_gain < 0.0 && !s.free_ids.empty() ? s.free_ids.back() : best;

    if (target == c0) {
      if (!s.free_ids.empty() && size[c0] == 0) s.free_ids.pop_back();
    } else {
      if (!s.free_ids.empty() && s.free_ids.back() == target) s.free_ids.pop_back();
      moved = true;
      for (std::size_t e = begin; e < end; ++e) {
        const std::uint32_t j = targets[e];
        if (j != i && !s.queue.queued(j) && label[j] != target) s.queue.push(j);
      }
    }
    label[i] = target;
    tot[target] += strength;
    ++size[target];
    s.touched.clear();
  }
  return moved;
}

// Leiden's refinement of the communities `coarse` into well-connected sub-communities; returns the
// refined ids, compacted.
Partition refine(const Graph& graph, const Partition& coarse, random::SeededRng& rng, double resolution,
                 LevelScratch& s) {
  const std::size_t n = graph.node_count();
  const double total = graph.total;
  s.refined.resize(n);
  std::iota(s.refined.begin(), s.refined.end(), 0u);
  s.refined_strength.assign(graph.strengths.begin(), graph.strengths.end());
  s.refined_size.assign(n, 1);
  s.external.assign(n, 0.0);
  s.internal.assign(n, 0.0);
  s.weight_inside.assign(n, 0.0);
  s.in_community.assign(n, 0);
  s.touched.reset(n);
  double* const accumulated = s.touched.weight.data();

  const Groups groups = group_by(coarse.labels, coarse.count);
  for (std::size_t c = 0; c < coarse.count; ++c) {
    const std::span<const std::uint32_t> members(groups.members.data() + groups.offsets[c],
                                                 groups.offsets[c + 1] - groups.offsets[c]);
    if (members.size() < 2) continue;
    for (const std::uint32_t v : members) s.in_community[v] = 1;
    double community_strength = 0.0;  // K_C
    for (const std::uint32_t v : members) {
      double inside = 0.0;
      for (std::size_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
        const std::uint32_t u = graph.targets[e];
        if (u != v && s.in_community[u]) inside += graph.weights[e];
      }
      s.weight_inside[v] = inside;
      s.external[v] = inside;
      s.internal[v] = 0.0;
      community_strength += graph.strengths[v];
    }

    s.well_connected.clear();
    for (const std::uint32_t v : members) {
      const double kv = graph.strengths[v];
      if (s.weight_inside[v] >= ((community_strength - kv) * (resolution * kv)) / total) s.well_connected.push_back(v);
    }
    shuffle(rng, s.well_connected);

    for (const std::uint32_t v : s.well_connected) {
      if (s.refined_size[v] != 1) continue;
      const double kv = graph.strengths[v];
      for (std::size_t e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
        const std::uint32_t u = graph.targets[e];
        if (u != v && s.in_community[u]) s.touched.add(s.refined[u], graph.weights[e]);
      }
      std::vector<std::uint32_t>& touched = s.touched.touched;
      std::sort(touched.begin(), touched.end());

      // Candidates gain without loss and are well connected to the rest of C before v joins.
      s.candidates.clear();
      for (const std::uint32_t r : touched) {
        const double kr = s.refined_strength[r];
        const double gain = accumulated[r] - ((resolution * kr) * kv) / total;
        if (gain >= 0.0 && s.external[r] - s.internal[r] >= ((resolution * kr) * (community_strength - kr)) / total) {
          s.candidates.push_back({r, gain, 0.0});
        }
      }
      if (!s.candidates.empty()) {
        // The fallback is the best gain, ties to the later id.
        std::size_t fallback = 0;
        for (std::size_t q = 1; q < s.candidates.size(); ++q) {
          if (s.candidates[q].gain >= s.candidates[fallback].gain) fallback = q;
        }
        const double best_gain = s.candidates[fallback].gain;
        double sum = 0.0;
        for (auto& candidate : s.candidates) {
          candidate.weight = std::exp((candidate.gain - best_gain) / kRefinementTemperature);
          sum += candidate.weight;
        }
        std::uint32_t chosen = s.candidates[fallback].id;
        if (std::isfinite(sum) && sum > 0.0) {
          double t = sum * random::unit_double(rng.next_u64());
          for (const auto& candidate : s.candidates) {
            t -= candidate.weight;
            if (t <= 0.0) {
              chosen = candidate.id;
              break;
            }
          }
        }
        s.internal[chosen] += 2.0 * accumulated[chosen];
        s.external[chosen] += s.weight_inside[v];
        s.refined_strength[chosen] += kv;
        ++s.refined_size[chosen];
        s.refined_size[v] = 0;
        s.refined[v] = chosen;
      }
      s.touched.clear();
    }
    for (const std::uint32_t v : members) s.in_community[v] = 0;
  }
  return compact(s.refined);
}

// What a run of levels does.
enum class RunKind {
  // From the given labels, moving the nodes of the input graph; ends at the first level that moves
  // nothing, or that leaves every community a singleton.
  Pass,
  // From communities that a finished pass left unmoved, contracted, one node each; a level that moves
  // nothing contracts its communities and moves those, so the run ends only where no two communities
  // gain by merging.
  Separation,
};

// The level graph of a run, its labels and the level node of every input node (M).
struct Level {
  const Graph* graph;  // the input graph at the first level, then `aggregated`
  Graph aggregated;
  std::vector<std::uint32_t> labels;
  std::size_t k;
  std::vector<std::uint32_t> node_of;
};

// Contracts the level's communities, one node each, and moves those nodes. When nothing moves, the
// level and the stream are left exactly as they were: the stream is copied before the move's shuffle
// and put back, so that a run whose communities are already separated draws what it drew without
// this step.
bool move_communities(Level& level, const Partition& communities, random::SeededRng& rng, double resolution,
                      LevelScratch& scratch) {
  Graph by_community = aggregate(*level.graph, communities.labels, communities.count);
  std::vector<std::uint32_t> labels(communities.count);
  std::iota(labels.begin(), labels.end(), 0u);
  const random::SeededRng stream_before = rng;
  if (!move_nodes(by_community, labels, communities.count, rng, resolution, scratch)) {
    rng = stream_before;
    return false;
  }
  for (std::uint32_t& node : level.node_of) node = communities.labels[node];
  level.aggregated = std::move(by_community);
  level.graph = &level.aggregated;
  level.labels = std::move(labels);
  level.k = communities.count;
  return true;
}

Partition run_levels(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t k, Method method,
                     random::SeededRng& rng, double resolution, RunKind kind) {
  const std::size_t n_input = graph.node_count();
  Level level{&graph, {}, std::vector<std::uint32_t>(labels.begin(), labels.end()), k, {}};
  level.node_of.resize(n_input);
  std::iota(level.node_of.begin(), level.node_of.end(), 0u);
  LevelScratch scratch;

  for (std::size_t depth = 0;; ++depth) {
    std::size_t n = level.graph->node_count();
    // A separation starts where a finished pass stopped: at a level that moved nothing.
    bool moved = depth == 0 && kind == RunKind::Separation
                     ? false
                     : move_nodes(*level.graph, level.labels, level.k, rng, resolution, scratch);
    Partition communities = compact(level.labels);
    // After refinement a level's nodes are sub-communities, so a level that moves nothing has never
    // tried its communities as wholes: two of them may still gain by merging.
    if (!moved && kind == RunKind::Separation && communities.count < n && depth + 1 < kMaxLevels &&
        move_communities(level, communities, rng, resolution, scratch)) {
      n = level.graph->node_count();
      moved = true;
      communities = compact(level.labels);
    }
    if (!moved || communities.count == n || depth + 1 == kMaxLevels) {
      Partition result;
      result.labels.resize(n_input);
      for (std::size_t v = 0; v < n_input; ++v) result.labels[v] = communities.labels[level.node_of[v]];
      result.count = communities.count;
      return result;
    }

    Partition refined =
        method == Method::Leiden ? refine(*level.graph, communities, rng, resolution, scratch) : communities;
    Graph next = aggregate(*level.graph, refined.labels, refined.count);
    level.labels.assign(refined.count, 0);
    for (std::size_t u = 0; u < n; ++u) level.labels[refined.labels[u]] = communities.labels[u];
    for (std::uint32_t& node : level.node_of) node = refined.labels[node];
    level.k = communities.count;
    level.aggregated = std::move(next);
    level.graph = &level.aggregated;
  }
}

}  // namespace

Partition optimise(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t k, Method method,
                   random::SeededRng& rng, double resolution) {
  return run_levels(graph, labels, k, method, rng, resolution, RunKind::Pass);
}

Partition separate(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t k, Method method,
                   random::SeededRng& rng, double resolution) {
  return run_levels(graph, labels, k, method, rng, resolution, RunKind::Separation);
}

std::uint32_t draw_below(random::SeededRng& rng, std::uint32_t bound) { return rng.sample_inclusive(0, bound - 1); }

void shuffle(random::SeededRng& rng, std::span<std::uint32_t> list) {
  for (std::size_t i = list.size(); i >= 2; --i) {
    std::swap(list[i - 1], list[draw_below(rng, static_cast<std::uint32_t>(i))]);
  }
}

}  // namespace tessaloom_core::cluster
