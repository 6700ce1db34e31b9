// Refinement: inside every community of local moving, nodes that are still
// alone and well connected join well-connected refined communities, chosen
// greedily or by a seeded draw weighted by exp(gain / theta).
//
// Communities are independent: the work on one reads the shared inputs and
// writes only entries of its own members (refined labels are node numbers of
// its members), so communities run in any order on any worker. Every draw is
// a hash of the seed, the level and an origin, and every tie goes to the
// smaller origin, so the result does not depend on threads or numbering.
#include "leiden/refine.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "leiden/exp.hpp"
#include "leiden/profile.hpp"
#include "leiden/stream_hash.hpp"
#include "threads/atomics.hpp"
#include "threads/parallel.hpp"

namespace dolvi::leiden {
namespace {

// Keeps refinement's random stream apart from local moving's.
constexpr std::uint64_t REFINE_SALT = 0x5ef14e0000000000ull;
constexpr std::size_t PARALLEL_NODES = 4096;
// Draw weights below e^-40 of the best count as 0.
constexpr double EXP_FLOOR = -40.0;
// How many visits ahead a node's row is fetched (its row start twice as far).
constexpr std::size_t VISITS_AHEAD = 8;
// Candidate lists up to this long are sorted by insertion.
constexpr std::size_t SHORT_LIST = 16;

struct Visit {
  std::uint64_t hash;
  std::uint32_t origin;
  std::uint32_t node;
};

struct Candidate {
  std::uint32_t label;
  std::uint32_t origin;  // the label's: candidates are sorted by it
  double value;          // the gain, then the draw weight
  std::uint64_t weight;
};

// W(R) of one refined label towards the node being visited.
struct Pair {
  std::uint32_t label;
  std::uint64_t weight;
};

// Where a refined label's pair sits in the visited node's list: refined
// labels are node numbers, so one direct read per entry finds it, and
// labels of one community lie close together.
struct PairSlot {
  std::uint32_t visit = NO_NODE;  // the visit that filled `at`
  std::uint32_t at = 0;
};

// Reused from community to community by one worker.
struct Scratch {
  std::vector<Visit> order;
  std::vector<PairSlot> slots;  // indexed by refined label
  std::uint32_t visits = 0;     // stamps `slots`: never repeats within one refinement
  std::vector<Pair> pairs;      // labels in the order first met
  std::vector<Candidate> candidates;
};

double draw_weight(double x) { return x >= EXP_FLOOR ? exp_musl(x) : 0.0; }

template <class Weight>
class Refinement {
 public:
  Refinement(const LevelGraph<Weight>& graph, std::span<const std::uint32_t> membership,
             std::uint32_t community_count, const LevelSettings& settings,
             std::uint64_t level_id)
      : graph_(graph),
        membership_(membership),
        settings_(settings),
        level_id_(level_id),
        salted_seed_(settings.seed ^ REFINE_SALT),
        community_strength_(community_count, 0),
        member_start_(std::size_t{community_count} + 1, 0),
        members_(graph.node_count()),
        refined_(graph.node_count()),
        refined_strength_(graph.strength.begin(), graph.strength.end()),
        refined_size_(graph.node_count(), 1),
        inner_weight_(graph.node_count(), 0),
        cut_weight_(graph.node_count(), 0) {
    const std::size_t n = graph.node_count();
    for (std::size_t v = 0; v < n; ++v) {
      community_strength_[membership[v]] += graph.strength[v];
      ++member_start_[membership[v] + 1];
    }
    for (std::uint32_t c = 0; c < community_count; ++c) member_start_[c + 1] += member_start_[c];
    // Ascending node order within each community.
    std::vector<std::uint64_t> fill(member_start_.begin(), member_start_.end() - 1);
    for (std::size_t v = 0; v < n; ++v) {
      members_[fill[membership[v]]++] = static_cast<std::uint32_t>(v);
      refined_[v] = static_cast<std::uint32_t>(v);
    }
  }

  std::uint32_t community_count() const {
    return static_cast<std::uint32_t>(community_strength_.size());
  }
  std::uint64_t member_count(std::uint32_t c) const {
    return member_start_[c + 1] - member_start_[c];
  }
  std::vector<std::uint32_t> take_refined() { return std::move(refined_); }

  void refine_community(std::uint32_t c, Scratch& scratch);

 private:
  const Candidate* choose_seeded(std::uint32_t v, std::vector<Candidate>& candidates,
                                 double best) const;
  static const Candidate* choose_greedy(const std::vector<Candidate>& candidates);

  const LevelGraph<Weight>& graph_;
  std::span<const std::uint32_t> membership_;
  const LevelSettings& settings_;
  std::uint64_t level_id_;
  std::uint64_t salted_seed_;
  std::vector<std::uint64_t> community_strength_;
  std::vector<std::uint64_t> member_start_;  // community c: members_[start[c], start[c+1])
  std::vector<std::uint32_t> members_;
  std::vector<std::uint32_t> refined_;
  // Indexed by refined label. Updated with atomic adds: another worker's
  // community never touches the same entries, so the values do not depend
  // on the split.
  std::vector<std::uint64_t> refined_strength_;
  std::vector<std::uint32_t> refined_size_;
  std::vector<std::uint64_t> inner_weight_;  // per node: weight to its community
  std::vector<std::uint64_t> cut_weight_;    // per refined label: weight to the rest of the community
};

template <class Weight>
void Refinement<Weight>::refine_community(std::uint32_t c, Scratch& scratch) {
  const LevelGraph<Weight>& g = graph_;
  const std::span<const std::uint32_t> members(members_.data() + member_start_[c],
                                               member_count(c));
  const std::uint64_t community = community_strength_[c];
  const double gamma = settings_.resolution_per_strength;

  {
    // Plain pointers: the stores below could otherwise alias the vectors'
    // own members and force reloads on every entry.
    const std::uint64_t* const offsets = g.offsets.data();
    const std::uint32_t* const neighbours = g.neighbours.data();
    const Weight* const weights = g.weights.data();
    const std::uint32_t* const labels = membership_.data();
    for (const std::uint32_t v : members) {
      std::uint64_t inner = 0;
      const std::uint64_t end = offsets[v + 1];
      for (std::uint64_t e = offsets[v]; e < end; ++e) {
        if (labels[neighbours[e]] == c) inner += weights[e];
      }
      inner_weight_[v] = inner;
      cut_weight_[v] = inner;
    }
  }

  auto& order = scratch.order;
  order.clear();
  for (const std::uint32_t v : members) {
    order.push_back({stream_hash(salted_seed_, level_id_, 0, g.origin[v]), g.origin[v], v});
  }
  std::sort(order.begin(), order.end(), [](const Visit& a, const Visit& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.origin != b.origin) return a.origin < b.origin;
    return a.node < b.node;
  });

  if (scratch.slots.size() < g.node_count()) scratch.slots.resize(g.node_count());
  auto& pairs = scratch.pairs;
  auto& candidates = scratch.candidates;
  // Visits go in hash order, so each one starts at a random row: the rows
  // and per-node entries of the visits a few ahead are fetched meanwhile.
  const std::uint64_t* const offsets = g.offsets.data();
  const std::size_t visit_count = order.size();
  for (std::size_t at = 0; at < visit_count; ++at) {
    if (at + 2 * VISITS_AHEAD < visit_count) {
      __builtin_prefetch(offsets + order[at + 2 * VISITS_AHEAD].node);
    }
    if (at + VISITS_AHEAD < visit_count) {
      const std::uint32_t ahead = order[at + VISITS_AHEAD].node;
      __builtin_prefetch(g.neighbours.data() + offsets[ahead]);
      __builtin_prefetch(g.weights.data() + offsets[ahead]);
      __builtin_prefetch(refined_.data() + ahead);
      __builtin_prefetch(inner_weight_.data() + ahead);
      __builtin_prefetch(g.strength.data() + ahead);
    }
    const Visit& visit = order[at];
    const std::uint32_t v = visit.node;
    const std::uint32_t own = refined_[v];
    if (refined_size_[own] != 1) continue;  // joined, or joined by others
    const std::uint64_t k = g.strength[v];
    const double gamma_k = gamma * static_cast<double>(k);
    if (static_cast<double>(community - k) * gamma_k > static_cast<double>(inner_weight_[v])) {
      continue;  // not well connected to its community
    }

    // W(R) per refined label; integer sums, independent of the order of the entries.
    // Plain pointers and the row's end in locals: the adds into the list
    // could otherwise alias them and force reloads on every entry.
    const std::uint64_t row_end = g.row_end(v);
    const std::uint32_t* const neighbours = g.neighbours.data();
    const Weight* const weights = g.weights.data();
    const std::uint32_t* const labels = membership_.data();
    const std::uint32_t* const refined = refined_.data();
    PairSlot* const slots = scratch.slots.data();
    const std::uint32_t stamp = scratch.visits++;
    pairs.clear();
    for (std::uint64_t e = g.row_begin(v); e < row_end; ++e) {
      const std::uint32_t j = neighbours[e];
      if (labels[j] != c) continue;
      const std::uint32_t label = refined[j];
      PairSlot& slot = slots[label];
      if (slot.visit != stamp) {
        slot.visit = stamp;
        slot.at = static_cast<std::uint32_t>(pairs.size());
        pairs.push_back({label, weights[e]});
      } else {
        pairs[slot.at].weight += weights[e];
      }
    }

    // Candidates are sorted by origin below and M is a maximum, so the order
    // in which the labels come up does not matter.
    candidates.clear();
    double best = 0.0;
    for (const Pair& pair : pairs) {
      const std::uint32_t label = pair.label;
      const std::uint64_t weight = pair.weight;
      if (label == own) continue;
      const std::uint64_t strength = refined_strength_[label];
      if (static_cast<double>(community - strength) * (gamma * static_cast<double>(strength)) >
          static_cast<double>(cut_weight_[label])) {
        continue;  // the refined community is not well connected
      }
      const double gain =
          (static_cast<double>(weight) - gamma_k * static_cast<double>(strength)) *
          settings_.gain_unit;
      if (gain >= 0.0) {
        candidates.push_back({label, g.origin[label], gain, weight});
        best = std::max(best, gain);
      }
    }
    if (candidates.empty()) continue;
    const Candidate* chosen =
        settings_.has_seed ? choose_seeded(v, candidates, best) : choose_greedy(candidates);
    if (chosen == nullptr) continue;
    const std::uint32_t target = chosen->label;
    cut_weight_[target] = cut_weight_[target] + inner_weight_[v] - 2 * chosen->weight;
    threads::atomic_add(refined_strength_[target], k);
    threads::atomic_add(refined_size_[target], std::uint32_t{1});
    refined_size_[own] = 0;
    refined_[v] = target;
  }
}

// Ties and the walk of the draw follow origin, never the node number.
// Origins of distinct labels differ, so the order is strict. Lists are
// short: insertion keeps them in cache without a sort's set-up.
void sort_by_origin(std::vector<Candidate>& candidates) {
  if (candidates.size() > SHORT_LIST) {
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.origin < b.origin; });
    return;
  }
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const Candidate c = candidates[i];
    std::size_t j = i;
    for (; j > 0 && candidates[j - 1].origin > c.origin; --j) candidates[j] = candidates[j - 1];
    candidates[j] = c;
  }
}

// Staying has gain 0; staying and every candidate are drawn with weights
// exp((gain - best) / theta), in origin order.
template <class Weight>
const Candidate* Refinement<Weight>::choose_seeded(std::uint32_t v,
                                                   std::vector<Candidate>& candidates,
                                                   double best) const {
  const double theta = settings_.theta;
  const double stay = draw_weight((0.0 - best) / theta);
  // A candidate of weight 0 adds exactly nothing to the total and is
  // passed over by the walk: dropped before the sort.
  std::size_t kept = 0;
  for (const Candidate& candidate : candidates) {
    const double weight = draw_weight((candidate.value - best) / theta);
    if (weight == 0.0) continue;
    candidates[kept] = candidate;
    candidates[kept].value = weight;
    ++kept;
  }
  candidates.resize(kept);
  sort_by_origin(candidates);
  double total = stay;
  for (const Candidate& candidate : candidates) total += candidate.value;
  const double u =
      static_cast<double>(stream_hash(salted_seed_, level_id_, 1, graph_.origin[v]) >> 11) *
      0x1p-53;
  double r = u * total - stay;
  if (r < 0.0) return nullptr;
  const Candidate* last = nullptr;
  for (const Candidate& candidate : candidates) {
    if (candidate.value <= 0.0) continue;
    last = &candidate;
    r -= candidate.value;
    if (r < 0.0) return &candidate;
  }
  return last;  // rounding left r just above 0
}

// The largest gain above 0; among equals the smallest origin, which is the
// first of them in origin order.
template <class Weight>
const Candidate* Refinement<Weight>::choose_greedy(const std::vector<Candidate>& candidates) {
  const Candidate* chosen = nullptr;
  double best = 0.0;
  for (const Candidate& candidate : candidates) {
    if (candidate.value > best ||
        (chosen != nullptr && candidate.value == best && candidate.origin < chosen->origin)) {
      best = candidate.value;
      chosen = &candidate;
    }
  }
  return chosen;
}

}  // namespace

template <class Weight>
std::vector<std::uint32_t> refine(threads::Pool& pool, const LevelGraph<Weight>& graph,
                                  std::span<const std::uint32_t> membership,
                                  std::uint32_t community_count, const LevelSettings& settings,
                                  std::uint64_t level_id, RefineTimes& times) {
  const auto start = ProfileClock::now();
  Refinement<Weight> refinement(graph, membership, community_count, settings, level_id);
  // A community of one node stays one refined community.
  std::vector<std::uint32_t> work;
  for (std::uint32_t c = 0; c < community_count; ++c) {
    if (refinement.member_count(c) >= 2) work.push_back(c);
  }
  times.before_seconds = seconds_since(start);

  const auto communities_start = ProfileClock::now();
  if (graph.node_count() >= PARALLEL_NODES) {
    threads::PerWorker<Scratch> scratch(pool);
    threads::parallel_for(pool, 0, work.size(),
                          [&](std::size_t i) { refinement.refine_community(work[i], scratch.local()); });
  } else {
    Scratch scratch;
    for (const std::uint32_t c : work) refinement.refine_community(c, scratch);
  }
  times.communities_seconds = seconds_since(communities_start);
  // The profile line shows the phase's peak, so read it before the arrays go.
  if (settings.profiling && graph.node_count() > LARGE_LEVEL) times.resident_gb = resident_gb();
  return refinement.take_refined();
}

template std::vector<std::uint32_t> refine(threads::Pool&, const Fine&,
                                           std::span<const std::uint32_t>, std::uint32_t,
                                           const LevelSettings&, std::uint64_t, RefineTimes&);
template std::vector<std::uint32_t> refine(threads::Pool&, const Coarse&,
                                           std::span<const std::uint32_t>, std::uint32_t,
                                           const LevelSettings&, std::uint64_t, RefineTimes&);

}  // namespace dolvi::leiden
