/*
 * Checks the local-moving phase against slow_local_move, a single-threaded version of the same
 * rules written with maps. Final membership and every counter must match for Fine and Coarse
 * graphs and for pool sizes 1, 2 and 8. In each round, every queued node may propose a move.
 * One-way claims then drop proposals that would let a community both gain and lose members, and an
 * "ahead" bound drops those that earlier movers could spoil. The survivors move, and the retried
 * nodes plus the movers' neighbours form the next queue. Further tests replay each round through
 * an observer, and call propose and ahead directly on hand-made inputs. Small fixtures cover
 * swaps, free labels, isolated nodes, the stop flag, empty graphs and the 1000-round cap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "leiden/graphs.hpp"
#include "leiden/local_moving.hpp"
#include "leiden/stream_hash.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

using testing::Edge;
using testing::graph_from_edges;
using testing::permuted;
using testing::planted_edges;
using testing::total_strength;

using Labels = std::vector<std::uint32_t>;

// A graph with zero total strength gets resolution_per_strength 0 instead of dividing by zero.
template <class Weight>
LevelSettings settings_for(const LevelGraph<Weight>& g, double resolution, std::uint64_t seed) {
  LevelSettings s;
  s.resolution = resolution;
  const std::uint64_t total = total_strength(g);
  s.resolution_per_strength = total == 0 ? 0.0 : resolution / static_cast<double>(total);
  s.seed = seed;
  s.has_seed = true;
  return s;
}

// Copies a Fine graph into a Coarse one with widened weights, so both weight types can run on the
// same graph.
Coarse widened(const Fine& g) {
  Coarse c;
  c.offsets = g.offsets;
  c.neighbours = g.neighbours;
  c.weights.assign(g.weights.begin(), g.weights.end());
  c.strength = g.strength;
  c.origin = g.origin;
  return c;
}

// The top 32 bits come from the hash and the bottom 32 from the origin, so distinct origins never
// tie. A hash of 0xABCD123455556666 with origin 7 gives 0xABCD123400000007.
std::uint64_t priority_of(std::uint64_t seed, std::uint64_t level_id, std::uint64_t round,
                          std::uint32_t origin) {
  return (stream_hash(seed, level_id, round, origin) >> 32 << 32) | origin;
}

// ---------------------------------------------------------------------------
// The whole phase, written plainly from its description: maps, one thread.

struct SlowProposal {
  std::uint64_t priority;
  // How much the move beats staying put.
  double gain;
  std::uint32_t node;
  // A label, or NEW for a community of its own.
  std::uint32_t target;
};

struct SlowOutcome {
  Labels membership;
  // rounds, nodes visited, proposals made and moves applied, summed over all rounds.
  std::uint64_t rounds = 0, visited = 0, proposed = 0, moved = 0;
  bool capped = false;
};

// gamma is resolution_per_strength. label is taken by value and returned as the outcome's
// membership.
template <class Weight>
SlowOutcome slow_local_move(const LevelGraph<Weight>& g, Labels label, double gamma,
                            std::uint64_t seed, std::uint64_t level_id) {
  constexpr std::uint32_t NEW = NEW_COMMUNITY;
  constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
  const std::size_t n = g.node_count();
  // Strength and node count per label; labels must be below n.
  std::vector<std::uint64_t> cs(n, 0);
  std::vector<std::uint32_t> size(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    cs[label[i]] += g.strength[i];
    size[label[i]] += 1;
  }
  // Keeps cs and size in step with every relabelling.
  auto move = [&](std::uint32_t v, std::uint32_t to) {
    cs[label[v]] -= g.strength[v];
    size[label[v]] -= 1;
    cs[to] += g.strength[v];
    size[to] += 1;
    label[v] = to;
  };
  std::vector<std::uint32_t> queue(n);
  std::iota(queue.begin(), queue.end(), 0u);
  // Empty labels waiting to be handed out; the stack persists from round to round.
  std::vector<std::uint32_t> free_stack;
  SlowOutcome out;
  std::uint64_t round = 0;
  while (!queue.empty()) {
    // A queue still non-empty after 1000 rounds stops the phase and marks it capped, with rounds
    // left at 1000.
    if (round == 1000) {
      out.capped = true;
      break;
    }
    std::vector<SlowProposal> proposals;
    for (const std::uint32_t i : queue) {
      // For each neighbouring label: the total edge weight W to it, and the smallest origin E
      // among those neighbours, which breaks ties.
      std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> by_label;  // W, E
      for (auto e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        const std::uint32_t j = g.neighbours[e];
        auto& [w, smallest] = by_label.try_emplace(label[j], 0, 0xFFFFFFFFu).first->second;
        w += g.weights[e];
        smallest = std::min(smallest, g.origin[j]);
      }
      const std::uint32_t a = label[i];
      const std::uint64_t k = g.strength[i];
      // f = k * gamma, the strength cost per unit of community strength.
      const double f = static_cast<double>(k) * gamma;
      double best_gain = -std::numeric_limits<double>::infinity();
      std::uint32_t best = a;
      std::uint32_t best_key = 0xFFFFFFFFu;
      for (const auto& [d, we] : by_label) {
        if (d == a) continue;
        // Gain of joining d: W_d - f * cs[d]. With W_d = 50, cs[d] = 400, k = 10 and gamma = 0.01,
        // the gain is 50 - 40 = 10.
        const double gd = static_cast<double>(we.first) - static_cast<double>(cs[d]) * f;
        // Equal gains go to the label whose smallest neighbouring origin is lower, so the choice
        // does not depend on label numbers.
        if (gd > best_gain || (gd == best_gain && we.second < best_key)) {
          best_gain = gd;
          best = d;
          best_key = we.second;
        }
      }
      const std::uint64_t w_a = by_label.count(a) ? by_label[a].first : 0;
      // Value of staying: the weight to the own label minus f times the rest of that label's
      // strength, leaving out i itself.
      const double stay = static_cast<double>(w_a) - f * static_cast<double>(cs[a] - k);
      const std::uint64_t priority = priority_of(seed, level_id, round, g.origin[i]);
      // A join is proposed only when its gain is non-negative and beats staying; the proposal
      // records the difference.
      if (best_gain >= 0 && best_gain > stay) {
        proposals.push_back({priority, best_gain - stay, i, best});
      } else if (stay < 0 && size[a] >= 2) {
        proposals.push_back({priority, 0 - stay, i, NEW});
      }
    }
    out.proposed += proposals.size();

    // leaving[c] and entering[c] hold the smallest priority among proposals leaving or entering c;
    // claim gives NONE when c has none.
    std::map<std::uint32_t, std::uint64_t> leaving, entering;
    auto claim = [](const std::map<std::uint32_t, std::uint64_t>& m, std::uint32_t c) {
      auto it = m.find(c);
      return it == m.end() ? NONE : it->second;
    };
    for (const auto& p : proposals) {
      leaving[label[p.node]] = std::min(claim(leaving, label[p.node]), p.priority);
      if (p.target != NEW) entering[p.target] = std::min(claim(entering, p.target), p.priority);
    }
    std::vector<SlowProposal> kept;
    std::vector<std::uint32_t> retry;
    for (const auto& p : proposals) {
      const std::uint32_t a = label[p.node];
      // A proposal is kept only if leavers hold the earlier claim on its source and entrants hold
      // the earlier claim on its target. Each community then only loses or only gains this round.
      // For example, if leavers of c have priority 20 and entrants 15, the entrants stay and the
      // leavers are retried.
      if (claim(leaving, a) <= claim(entering, a) &&
          (p.target == NEW || claim(entering, p.target) <= claim(leaving, p.target))) {
        kept.push_back(p);
      } else {
        retry.push_back(p.node);
      }
    }

    // For each kept proposal, the strength of kept proposals with the same key and a smaller
    // priority; NEW keys get 0.
    auto ahead_of = [&](auto key_of) {
      std::vector<std::uint64_t> result(kept.size(), 0);
      std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::size_t>>> groups;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (key_of(kept[i]) != NEW) groups[key_of(kept[i])].push_back({kept[i].priority, i});
      }
      for (auto& [key, members] : groups) {
        std::sort(members.begin(), members.end());
        std::uint64_t sum = 0;
        for (auto [priority, i] : members) {
          result[i] = sum;
          sum += g.strength[kept[i].node];
        }
      }
      return result;
    };
    const auto x = ahead_of([](const SlowProposal& p) { return p.target; });
    const auto y = ahead_of([&](const SlowProposal& p) { return label[p.node]; });
    std::vector<SlowProposal> going;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // x and y are the strengths moving ahead of this proposal into its target and out of its
      // source. The gain must exceed gamma * k times their sum. With gamma = 0.001, k = 100, x =
      // 300 and y = 200, the bound is 50.
      const double bound = static_cast<double>(x[i] + y[i]) *
                           (gamma * static_cast<double>(g.strength[kept[i].node]));
      if (kept[i].gain > bound) {
        going.push_back(kept[i]);
      } else {
        retry.push_back(kept[i].node);
      }
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> moved;
    // Joins are applied first, so the emptiness checks below already see their effect.
    for (const auto& p : going) {
      if (p.target != NEW) move(p.node, p.target);
    }
    // Fresh labels are handed out in proposal order. The stack is refilled only when empty, with
    // the smallest empty label on top, and a popped label that has since been filled is skipped.
    for (const auto& p : going) {
      if (p.target != NEW) continue;
      std::uint32_t fresh = NEW;
      while (fresh == NEW) {
        if (free_stack.empty()) {
          for (std::size_t c = n; c-- > 0;) {
            if (size[c] == 0) free_stack.push_back(static_cast<std::uint32_t>(c));
          }
          // With no empty label anywhere, the request is dropped.
          if (free_stack.empty()) break;
        }
        const std::uint32_t c = free_stack.back();
        free_stack.pop_back();
        if (size[c] == 0) fresh = c;
      }
      // A dropped request neither moves the node nor puts it back in the queue.
      if (fresh == NEW) continue;
      move(p.node, fresh);
      moved.push_back({p.node, fresh});
    }
    // Founders are listed before joiners in moved.
    for (const auto& p : going) {
      if (p.target != NEW) moved.push_back({p.node, p.target});
    }
    out.moved += moved.size();

    // The next queue holds the retried nodes plus the movers' neighbours outside the mover's new
    // label, sorted and without duplicates.
    std::set<std::uint32_t> next(retry.begin(), retry.end());
    for (auto [v, t] : moved) {
      for (auto e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
        if (label[g.neighbours[e]] != t) next.insert(g.neighbours[e]);
      }
    }
    // Each round counts every queued node as visited, whether or not it proposed.
    out.visited += queue.size();
    ++round;
    queue.assign(next.begin(), next.end());
  }
  out.rounds = round;
  out.membership = std::move(label);
  return out;
}

// ---------------------------------------------------------------------------

struct PhaseRun {
  Labels membership;
  MoveCounters counters;
  RunTotals totals;
};

// Runs local_move inside pool.install on its own copy of membership, passing the observer through.
template <class Weight>
PhaseRun run_phase(const LevelGraph<Weight>& g, Labels membership, const LevelSettings& s,
              std::uint64_t level_id, std::size_t n_threads, const RoundObserver& observe = {}) {
  threads::Pool pool(n_threads);
  PhaseRun r;
  r.membership = std::move(membership);
  r.counters = pool.install([&] {
    return local_move(pool, g, std::span<std::uint32_t>(r.membership), s, level_id, r.totals,
                      observe);
  });
  return r;
}

// Round counts must agree in both the per-phase counters and the run totals.
void expect_same(const SlowOutcome& want, const PhaseRun& got, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.membership, want.membership);
  EXPECT_EQ(got.counters.rounds, want.rounds);
  EXPECT_EQ(got.counters.visited, want.visited);
  EXPECT_EQ(got.counters.proposed, want.proposed);
  EXPECT_EQ(got.counters.moved, want.moved);
  EXPECT_EQ(got.totals.rounds, want.rounds);
  EXPECT_EQ(got.totals.capped, want.capped);
}

enum class Start { singletons, random_labels, blocks_of_seven, all_together };

Labels starting_labels(std::uint32_t n, Start start, std::uint64_t seed) {
  Labels m(n);
  std::mt19937_64 rng(seed);
  for (std::uint32_t v = 0; v < n; ++v) {
    switch (start) {
      case Start::singletons: m[v] = v; break;
      // Random labels below n, which leave many labels empty from the start.
      case Start::random_labels: m[v] = static_cast<std::uint32_t>(rng() % n); break;
      // Each block of seven nodes is labelled by its first node.
      case Start::blocks_of_seven: m[v] = v / 7 * 7; break;
      case Start::all_together: m[v] = 0; break;
    }
  }
  return m;
}

// Same partition, compared through origin: every node named by the smallest
// origin in its community.
template <class Weight>
std::map<std::uint32_t, std::uint32_t> partition_by_origin(const LevelGraph<Weight>& g,
                                                           const Labels& m) {
  // Same construction as canonical in the level tests: each label gets its smallest origin.
  std::map<std::uint32_t, std::uint32_t> smallest;
  for (std::size_t v = 0; v < m.size(); ++v) {
    auto [it, fresh] = smallest.try_emplace(m[v], g.origin[v]);
    if (!fresh) it->second = std::min(it->second, g.origin[v]);
  }
  std::map<std::uint32_t, std::uint32_t> named;
  for (std::size_t v = 0; v < m.size(); ++v) named[g.origin[v]] = smallest[m[v]];
  return named;
}

// ---------------------------------------------------------------------------
// Against the slow phase, for Fine and Coarse graphs and several pool sizes.

struct OracleCase {
  const char* name;
  std::uint32_t n;
  std::uint32_t block;
  std::uint32_t degree;
  double p_in;
  double resolution;
  Start start;
  std::uint64_t seed;
};

// Names each parameter in test output by its case name.
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class LocalMovingOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(LocalMovingOracle, MatchesSlowPhaseForEveryPoolSize) {
  const OracleCase& c = GetParam();
  const Fine fine = graph_from_edges<std::uint32_t>(
      c.n, planted_edges(c.n, c.block, c.degree, c.p_in, c.seed));
  const Coarse coarse = widened(fine);
  // The starting labels use a different seed from the graph's.
  const Labels start = starting_labels(c.n, c.start, c.seed + 1);
  const LevelSettings s = settings_for(fine, c.resolution, c.seed * 31);
  const std::uint64_t level_id = 4096 + 2;
  const SlowOutcome want =
      slow_local_move(fine, start, s.resolution_per_strength, s.seed, level_id);
  // At least one move must happen, so the comparison is not made on an idle phase.
  EXPECT_GT(want.moved, 0u);
  for (const std::size_t t : {1, 2, 8}) {
    expect_same(want, run_phase(fine, start, s, level_id, t), "Fine, threads " + std::to_string(t));
    expect_same(want, run_phase(coarse, start, s, level_id, t),
                "Coarse, threads " + std::to_string(t));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, LocalMovingOracle,
    ::testing::Values(
        OracleCase{"tiny_singletons", 60, 6, 4, 0.8, 1.0, Start::singletons, 1},
        OracleCase{"small_random_labels", 300, 20, 6, 0.7, 2.0, Start::random_labels, 2},
        OracleCase{"small_all_together", 300, 15, 5, 0.9, 3.0, Start::all_together, 3},
        // The queue of the first round sits on either side of the parallel threshold.
        OracleCase{"queue_4095", 4095, 40, 6, 0.8, 1.0, Start::singletons, 4},
        OracleCase{"queue_4096", 4096, 40, 6, 0.8, 1.0, Start::singletons, 4},
        OracleCase{"queue_4096_random_labels", 4096, 30, 6, 0.7, 4.0, Start::random_labels, 5},
        OracleCase{"large_singletons", 12000, 50, 8, 0.8, 1.0, Start::singletons, 6},
        OracleCase{"large_blocks", 12000, 30, 8, 0.6, 1.5, Start::blocks_of_seven, 7},
        OracleCase{"large_random_labels", 10000, 40, 8, 0.7, 2.0, Start::random_labels, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalMoving, WideCoarseWeightsMatchSlowPhase) {
  std::vector<Edge> edges = planted_edges(5000, 25, 7, 0.75, 11);
  for (Edge& e : edges) e.weight <<= 22;  // up to 2^42 units: only a Coarse graph holds them
  // The 64-bit weight type makes this a Coarse graph from the start.
  const Coarse g = graph_from_edges<std::uint64_t>(5000, edges);
  const Labels start = starting_labels(5000, Start::random_labels, 12);
  const LevelSettings s = settings_for(g, 1.2, 13);
  const SlowOutcome want = slow_local_move(g, start, s.resolution_per_strength, s.seed, 9);
  for (const std::size_t t : {1, 8}) {
    expect_same(want, run_phase(g, start, s, 9, t), "threads " + std::to_string(t));
  }
}

// A short queue with long rows (a coarse level: few nodes, many entries) is
// proposed on in parallel too; the split must not show.
TEST(LocalMoving, ShortQueueOfLongRowsMatchesSlowPhase) {
  const std::uint32_t n = 1500;
  const Fine fine = graph_from_edges<std::uint32_t>(n, planted_edges(n, 150, 120, 0.6, 21));
  // Fewer than 4096 nodes but more than 2^17 row entries.
  ASSERT_LT(n, 4096u);
  ASSERT_GT(fine.offsets.back(), std::uint64_t{1} << 17);
  const Coarse coarse = widened(fine);
  for (const Start start : {Start::singletons, Start::random_labels}) {
    const Labels labels = starting_labels(n, start, 22);
    const LevelSettings s = settings_for(fine, 1.0, 23);
    const SlowOutcome want = slow_local_move(fine, labels, s.resolution_per_strength, s.seed, 5);
    EXPECT_GT(want.moved, 0u);
    for (const std::size_t t : {1, 2, 8}) {
      expect_same(want, run_phase(fine, labels, s, 5, t), "Fine, threads " + std::to_string(t));
      expect_same(want, run_phase(coarse, labels, s, 5, t),
                  "Coarse, threads " + std::to_string(t));
    }
  }
}

// Hubs {b, d} tied strongly, each with leaves that all want to join the hub's
// community: one proposal per leaf, none dropped by the one-way step, so the
// proposal, `ahead` and moved lists all hold exactly `leaves` entries.
Fine hub_graph(std::uint32_t leaves, Labels& membership) {
  // Each group has a hub b and a partner d tied by 2^24 units, both labelled b, then up to four
  // leaves, each tied to b alone and labelled by itself. 4095 leaves give 1023 groups of four and
  // one group of three.
  std::vector<Edge> edges;
  membership.clear();
  // Seeding by the leaf count makes each graph repeatable.
  std::mt19937_64 rng(leaves);
  std::uint32_t next = 0;
  for (std::uint32_t left = leaves; left > 0;) {
    const std::uint32_t here = std::min<std::uint32_t>(4, left);
    left -= here;
    const std::uint32_t b = next++, d = next++;
    edges.push_back({b, d, 1u << 24});
    membership.push_back(b);
    membership.push_back(b);
    for (std::uint32_t i = 0; i < here; ++i) {
      const std::uint32_t leaf = next++;
      edges.push_back({leaf, b, 1 + rng() % (1u << 20)});
      membership.push_back(leaf);
    }
  }
  return graph_from_edges<std::uint32_t>(next, edges);
}

TEST(LocalMoving, ListsOf4095And4096EntriesMatchSlowPhase) {
  for (const std::uint32_t leaves : {4095u, 4096u}) {
    Labels start;
    const Fine g = hub_graph(leaves, start);
    // Low resolution: every leaf moves in the first round, and nothing after.
    // High: the hub communities nearly fill their share, so leaves behind
    // others into the same hub fail the ahead test.
    const double crowded = 0.97 * static_cast<double>(total_strength(g)) /
                           static_cast<double>(g.strength[0] + g.strength[1]);
    for (const double resolution : {0.1, crowded}) {
      SCOPED_TRACE(std::to_string(leaves) + " leaves, resolution " + std::to_string(resolution));
      const LevelSettings s = settings_for(g, resolution, 5);
      const SlowOutcome want = slow_local_move(g, start, s.resolution_per_strength, 5, 0);
      // Only the low resolution has exact expectations; the crowded one only needs the ahead test
      // to drop something.
      if (resolution < 1.0) {
        EXPECT_EQ(want.rounds, 1u);
        EXPECT_EQ(want.proposed, leaves);
        EXPECT_EQ(want.moved, leaves);
      } else {
        EXPECT_LT(want.moved, want.proposed);  // the ahead test drops some leaves
      }
      for (const std::size_t t : {1, 2, 8}) {
        expect_same(want, run_phase(g, start, s, 0, t), "threads " + std::to_string(t));
      }
    }
  }
}

TEST(LocalMoving, SamePartitionUnderNodePermutation) {
  for (const std::uint32_t n : {500u, 9000u}) {
    const Fine g = graph_from_edges<std::uint32_t>(n, planted_edges(n, 30, 7, 0.7, n));
    const Labels start = starting_labels(n, Start::random_labels, n + 1);
    std::vector<std::uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(n + 2));
    const Fine h = permuted(g, perm);
    Labels start_h(n);
    // Labels are node numbers too, so both the node and its label go through perm.
    for (std::uint32_t v = 0; v < n; ++v) start_h[perm[v]] = perm[start[v]];
    const LevelSettings s = settings_for(g, 1.5, 77);
    const PhaseRun a = run_phase(g, start, s, 3, 2);
    const PhaseRun b = run_phase(h, start_h, s, 3, 2);
    // Numbering differs, so partitions are compared by origin. Counters must match too, because
    // priorities come from origins rather than node numbers.
    EXPECT_EQ(partition_by_origin(g, a.membership), partition_by_origin(h, b.membership));
    EXPECT_EQ(a.counters.rounds, b.counters.rounds);
    EXPECT_EQ(a.counters.visited, b.counters.visited);
    EXPECT_EQ(a.counters.proposed, b.counters.proposed);
    EXPECT_EQ(a.counters.moved, b.counters.moved);
  }
}

// ---------------------------------------------------------------------------
// Every round, on the real phase: no community both gains and loses members
// (a label emptied in the round may only come back as a fresh community of one
// node), and the round's moves, applied one at a time in priority order, each
// raise the quality at the given resolution, so the round raises it too.

template <class Weight>
void check_round(const LevelGraph<Weight>& g, const LevelSettings& s, std::uint64_t level_id,
                 std::uint64_t round, const Labels& before, const Labels& after) {
  // Replays the moves of one round, given the membership before and after it.
  const std::size_t n = g.node_count();
  const double gamma = s.resolution_per_strength;
  using Big = long double;
  // inside counts each internal edge from both ends, since rows hold both directions. The quality
  // is inside minus gamma times the sum of squared community strengths, computed in long double.
  auto quality = [&](const Labels& m) {
    std::uint64_t inside = 0;
    std::vector<std::uint64_t> k(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
      k[m[v]] += g.strength[v];
      for (auto e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
        if (m[g.neighbours[e]] == m[v]) inside += g.weights[e];
      }
    }
    Big squares = 0;
    for (const std::uint64_t x : k) squares += static_cast<Big>(x) * static_cast<Big>(x);
    return static_cast<Big>(inside) - static_cast<Big>(gamma) * squares;
  };

  // Per label: nodes that arrived, left or stayed during the round.
  std::vector<std::uint32_t> gained(n, 0), lost(n, 0), stayed(n, 0);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> moves;  // (priority, node)
  for (std::uint32_t v = 0; v < n; ++v) {
    if (before[v] == after[v]) {
      stayed[after[v]] += 1;
    } else {
      gained[after[v]] += 1;
      lost[before[v]] += 1;
      moves.push_back({priority_of(s.seed, level_id, round, g.origin[v]), v});
    }
  }
  if (moves.empty()) return;
  for (std::size_t c = 0; c < n; ++c) {
    // A label may both gain and lose only when every member left and exactly one node arrived,
    // which is an emptied label handed out again.
    if (gained[c] > 0 && lost[c] > 0) {
      EXPECT_EQ(stayed[c], 0u) << "label " << c;
      EXPECT_EQ(gained[c], 1u) << "label " << c;
    }
  }

  // A move into a label nobody stayed in founded a community of its own; it
  // gets a label of its own here, since its label may still be in use until
  // later moves have left it.
  std::sort(moves.begin(), moves.end());
  Labels current = before;
  // Sized 2n because replayed founders get labels n, n+1 and so on.
  std::vector<std::uint64_t> k(2 * n, 0);
  for (std::size_t v = 0; v < n; ++v) k[before[v]] += g.strength[v];
  std::uint32_t fresh = static_cast<std::uint32_t>(n);
  // Sorted by priority, so moves are replayed in that order.
  for (const auto& [priority, v] : moves) {
    const std::uint32_t from = current[v];
    // A target with no stayers means the move founded a community, so the replay gives it the next
    // fresh label.
    const std::uint32_t to = stayed[after[v]] == 0 ? fresh++ : after[v];
    std::uint64_t w_to = 0, w_from = 0;
    for (auto e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
      const std::uint32_t j = g.neighbours[e];
      if (current[j] == to) w_to += g.weights[e];
      if (current[j] == from) w_from += g.weights[e];
    }
    const Big kv = static_cast<Big>(g.strength[v]);
    const Big rest_from = static_cast<Big>(k[from] - g.strength[v]);
    // Half the change in quality from moving v alone after the earlier moves: (w_to - w_from) -
    // gamma * k_v * (k[to] - (k[from] - k_v)). The factor of 2 from counting both ends cancels.
    const Big gain = (static_cast<Big>(w_to) - static_cast<Big>(w_from)) -
                     static_cast<Big>(gamma) * kv * (static_cast<Big>(k[to]) - rest_from);
    EXPECT_GT(gain, 0) << "round " << round << ", node " << v;
    k[from] -= g.strength[v];
    k[to] += g.strength[v];
    current[v] = to;
  }
  // The round as a whole must raise quality too.
  EXPECT_GT(quality(after), quality(before));
}

TEST(LocalMoving, EveryRoundRaisesQualityAndKeepsCommunitiesOneWay) {
  struct Case {
    std::uint32_t n;
    double resolution;
    Start start;
    std::size_t threads;
  };
  for (const Case& c : {Case{2000, 1.0, Start::singletons, 1},
                        Case{2000, 2.5, Start::random_labels, 1},
                        Case{3000, 6.0, Start::all_together, 2},
                        Case{12000, 1.5, Start::random_labels, 2}}) {
    SCOPED_TRACE(std::to_string(c.n) + " nodes, resolution " + std::to_string(c.resolution));
    const Fine g = graph_from_edges<std::uint32_t>(c.n, planted_edges(c.n, 25, 7, 0.7, c.n));
    const LevelSettings s = settings_for(g, c.resolution, 99);
    Labels previous = starting_labels(c.n, c.start, 4);
    std::uint64_t round = 0;
    // The observer sees the membership after each round, in order.
    const PhaseRun r =
        run_phase(g, previous, s, 1, c.threads, [&](std::span<const std::uint32_t> m) {
          const Labels now(m.begin(), m.end());
          check_round(g, s, 1, round, previous, now);
          previous = now;
          ++round;
        });
    EXPECT_EQ(round, r.counters.rounds);
    // More than two rounds, so later rounds with short queues are checked as well.
    EXPECT_GT(r.counters.rounds, 2u);
  }
}

// ---------------------------------------------------------------------------
// Single proposals.

template <class Weight>
std::optional<Proposal> propose_in(const LevelGraph<Weight>& g, std::uint32_t node,
                                   const Labels& m, double resolution) {
  const std::size_t n = g.node_count();
  std::vector<std::uint64_t> cs(n, 0);
  std::vector<std::uint32_t> size(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    cs[m[v]] += g.strength[v];
    size[m[v]] += 1;
  }
  // Seed 8, and below level id 6 and round 0, which fix the proposal's priority.
  const LevelSettings s = settings_for(g, resolution, 8);
  ProposeScratch scratch;
  // Counts and strengths are rebuilt from m, so each call sees a consistent state.
  return propose(g, node, std::span<const std::uint32_t>(m), std::span<const std::uint64_t>(cs),
                 std::span<const std::uint32_t>(size), s, 6, 0, scratch);
}

TEST(LocalMovingPropose, NodesWithoutTiesToOtherCommunities) {
  // Node 0 isolated (no strength), 1 and 2 hold only self-loops, 3 - 4 an edge.
  const Fine g = graph_from_edges<std::uint32_t>(
      5, {{1, 1, 500}, {2, 2, 700}, {3, 4, 1000}});
  struct Case {
    const char* what;
    Labels membership;
    std::uint32_t node;
    bool proposes_own;
  };
  const Case cases[] = {
      {"isolated node with others", {0, 0, 0, 3, 3}, 0, false},
      {"isolated node alone", {0, 1, 2, 3, 3}, 0, false},
      {"self-loop node with a self-loop node", {0, 1, 1, 3, 3}, 1, true},
      {"self-loop node with a linked pair", {1, 1, 2, 1, 1}, 1, true},
      {"self-loop node with only an isolated node", {1, 1, 2, 3, 3}, 1, false},
      {"self-loop node alone", {0, 1, 2, 3, 3}, 1, false},
  };
  for (const Case& c : cases) {
    for (const double resolution : {0.01, 1.0, 100.0}) {
      SCOPED_TRACE(std::string(c.what) + ", resolution " + std::to_string(resolution));
      const auto p = propose_in(g, c.node, c.membership, resolution);
      // A community of its own is asked for only when others in the node's label have strength,
      // which makes staying cost f * others > 0. A node with no strength costs nothing to keep.
      ASSERT_EQ(p.has_value(), c.proposes_own);
      if (!p) continue;
      EXPECT_EQ(p->target, NEW_COMMUNITY);
      EXPECT_EQ(p->node, c.node);
      // Leaving costs nothing it is tied to: the gain is the strength term alone.
      std::uint64_t others = 0;
      for (std::uint32_t v = 0; v < 5; ++v) {
        if (v != c.node && c.membership[v] == c.membership[c.node]) others += g.strength[v];
      }
      const double f = static_cast<double>(g.strength[c.node]) *
                       settings_for(g, resolution, 0).resolution_per_strength;
      // The stay value is -f * others, so the gain equals f * others exactly at every resolution.
      EXPECT_EQ(p->gain, f * static_cast<double>(others));
    }
  }
}

TEST(LocalMovingPropose, NodeAloneNeverAsksForItsOwnCommunity) {
  // Node 0 is tied to a large community {1, 2, 3}; at a high resolution every
  // join loses. Alone it stays; sharing its community with node 4 it leaves.
  const Fine g = graph_from_edges<std::uint32_t>(
      5, {{0, 1, 10}, {1, 2, 5000}, {2, 3, 5000}, {1, 3, 5000}, {4, 4, 50}});
  for (const double resolution : {0.5, 5.0, 50.0}) {
    SCOPED_TRACE(resolution);
    // A lone node may propose a join but must never ask for a community of its own.
    const auto alone = propose_in(g, 0, {0, 1, 1, 1, 4}, resolution);
    if (alone) {
      EXPECT_NE(alone->target, NEW_COMMUNITY);
    }
  }
  // At resolution 50, joining {1, 2, 3} loses, and staying alone costs nothing.
  EXPECT_FALSE(propose_in(g, 0, {0, 1, 1, 1, 4}, 50.0).has_value());
  // Sharing with node 4, whose strength is 50, makes staying cost f * 50, so node 0 leaves for a
  // community of its own.
  const auto shared = propose_in(g, 0, {0, 1, 1, 1, 0}, 50.0);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->target, NEW_COMMUNITY);
}

TEST(LocalMovingPropose, EqualGainsGoToTheSmallerOriginWhateverTheLabels) {
  // Node 0 is tied equally to nodes 1 and 2, which are alike in every way but origin.
  for (const bool second_smaller : {false, true}) {
    const Labels origin = second_smaller ? Labels{9, 7, 3} : Labels{9, 3, 7};
    // Node 1 or node 2, whichever holds origin 3.
    const std::uint32_t winner = second_smaller ? 2 : 1;
    const Fine g = graph_from_edges<std::uint32_t>(
        3, {{0, 1, 100}, {0, 2, 100}, {1, 1, 40}, {2, 2, 40}}, origin);
    for (const Labels& m : {Labels{0, 1, 2}, Labels{0, 2, 1}}) {
      const auto p = propose_in(g, 0, m, 0.3);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->target, m[winner]);
      // The priority depends only on seed 8, level 6, round 0 and node 0's origin 9, not on
      // labels.
      EXPECT_EQ(p->priority, priority_of(8, 6, 0, 9));
    }
  }
}

TEST(LocalMovingPropose, OneScratchNodeAfterNodeMatchesFreshScratchAcrossTheStampWrap) {
  // A worker's scratch keeps slots of earlier nodes, and its stamps wrap
  // after 2^32 - 1 nodes: neither may leak into a later node's proposal.
  const Fine fine = graph_from_edges<std::uint32_t>(300, planted_edges(300, 30, 12, 0.7, 5));
  const Coarse coarse = widened(fine);
  std::mt19937_64 rng(11);
  Labels m(300);
  // Labels are multiples of 7 below 280, so they are spread out yet stay below 300.
  for (auto& label : m) label = static_cast<std::uint32_t>(rng() % 40 * 7);
  std::vector<std::uint64_t> cs(300, 0);
  std::vector<std::uint32_t> size(300, 0);
  for (std::size_t v = 0; v < 300; ++v) {
    cs[m[v]] += fine.strength[v];
    size[m[v]] += 1;
  }
  auto check = [&](const auto& g) {
    const LevelSettings s = settings_for(g, 1.0, 8);
    const std::span<const std::uint32_t> labels(m);
    ProposeScratch shared;
    // Starting 150 short of the maximum makes the stamp wrap partway through the 300 nodes.
    shared.visits = std::numeric_limits<std::uint32_t>::max() - 150;
    std::size_t proposals = 0;
    for (std::uint32_t v = 0; v < 300; ++v) {
      SCOPED_TRACE(v);
      ProposeScratch fresh;
      const auto want = propose(g, v, labels, std::span<const std::uint64_t>(cs),
                                std::span<const std::uint32_t>(size), s, 6, 0, fresh);
      const auto got = propose(g, v, labels, std::span<const std::uint64_t>(cs),
                               std::span<const std::uint32_t>(size), s, 6, 0, shared);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) continue;
      ++proposals;
      EXPECT_EQ(got->target, want->target);
      EXPECT_EQ(got->gain, want->gain);
      EXPECT_EQ(got->priority, want->priority);
    }
    EXPECT_GT(proposals, 50u);
    EXPECT_LT(shared.visits, 300u);  // wrapped on the way
  };
  check(fine);
  check(coarse);
}

// ---------------------------------------------------------------------------
// `ahead` on hand-made lists.

TEST(LocalMovingAhead, SumsStrengthOfEarlierMovesWithTheSameKey) {
  const std::vector<std::uint64_t> strength = {10, 20, 40, 80, 160, 320};
  const Labels membership = {0, 0, 1, 2, 2, 5};
  // Targets 3, 3, NEW, 3, 4, 3 (priorities not in list order).
  const std::vector<Proposal> list = {{50, 1.0, 0, 3}, {20, 1.0, 1, 3},
                                      {10, 1.0, 2, NEW_COMMUNITY}, {30, 1.0, 3, 3},
                                      {5, 1.0, 4, 4}, {40, 1.0, 5, 3}};
  threads::Pool pool(2);
  std::vector<std::uint32_t> count(6, 0);
  AheadScratch scratch;
  std::vector<std::uint64_t> result(list.size(), 99);
  // result starts at 99, so every entry must be written, and NEW targets must get 0.
  ahead(pool, list, AheadKey::target, membership, strength, count, scratch, result);
  // Into 3, by priority: node 1 (20), node 3 (30), node 5 (40), node 0 (50).
  EXPECT_EQ(result, (std::vector<std::uint64_t>{20 + 80 + 320, 0, 0, 20, 0, 20 + 80}));
  // count must come back all zero, so the same array can serve the next call.
  EXPECT_EQ(count, std::vector<std::uint32_t>(6, 0));
  ahead(pool, list, AheadKey::source, membership, strength, count, scratch, result);
  // Out of 0: node 1 (20) then node 0; out of 2: node 4 (5) then node 3.
  EXPECT_EQ(result, (std::vector<std::uint64_t>{20, 0, 0, 160, 0, 0}));
  EXPECT_EQ(count, std::vector<std::uint32_t>(6, 0));
}

// 4500 proposals: the parallel path, with runs of one key much longer than a
// block (few keys), or many short runs spread over many pieces (many keys).
class LongAheadLists : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LongAheadLists, MatchPlainSums) {
  const std::uint32_t n = 4500;
  // Either 3 targets, giving long runs of one key, or 1500, giving many short runs.
  const std::uint32_t targets = GetParam();
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> strength(n);
  Labels membership(n);
  std::vector<Proposal> list(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    strength[v] = rng() % 1000;
    // Sources range over targets + 4 labels, so source keys differ from target keys.
    membership[v] = static_cast<std::uint32_t>(rng() % (targets + 4));
    const std::uint32_t target =
        rng() % 5 == 0 ? NEW_COMMUNITY : static_cast<std::uint32_t>(rng() % targets);
    // The low 32 bits hold v, so no two priorities tie.
    list[v] = {(rng() >> 32 << 32) | v, 1.0, v, target};
  }
  std::vector<std::uint32_t> count(n, 0);
  AheadScratch scratch;
  for (const AheadKey key : {AheadKey::target, AheadKey::source}) {
    // Plain quadratic sums over all pairs with the same key.
    std::vector<std::uint64_t> want(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto key_of = [&](const Proposal& p) {
        return key == AheadKey::target ? p.target : membership[p.node];
      };
      if (key_of(list[i]) == NEW_COMMUNITY) continue;
      for (std::uint32_t j = 0; j < n; ++j) {
        if (key_of(list[j]) == key_of(list[i]) && list[j].priority < list[i].priority) {
          want[i] += strength[list[j].node];
        }
      }
    }
    for (const std::size_t t : {1, 2, 8}) {
      threads::Pool pool(t);
      // got starts at 7, so stale entries would show.
      std::vector<std::uint64_t> got(n, 7);
      ahead(pool, list, key, membership, strength, count, scratch, got);
      EXPECT_EQ(got, want);
      // count must be all zero after every call.
      EXPECT_EQ(std::count(count.begin(), count.end(), 0u), static_cast<std::ptrdiff_t>(n));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LocalMovingAhead, LongAheadLists, ::testing::Values(3u, 1500u));

// ---------------------------------------------------------------------------
// Whole phases on small fixtures.

TEST(LocalMoving, SwapGoesToTheSmallerPriorityTheOtherIsRetried) {
  // Two singletons tied to each other: both propose to join the other.
  const Fine g = graph_from_edges<std::uint32_t>(2, {{0, 1, 1000}}, {4, 11});
  bool seen[2] = {false, false};
  // Searches seeds until each node has been first by priority once.
  for (std::uint64_t seed = 0; seed < 64 && !(seen[0] && seen[1]); ++seed) {
    const std::uint32_t first =
        priority_of(seed, 0, 0, 4) < priority_of(seed, 0, 0, 11) ? 0 : 1;
    if (seen[first]) continue;
    seen[first] = true;
    const LevelSettings s = settings_for(g, 0.1, seed);
    std::vector<Labels> rounds;
    const PhaseRun r = run_phase(g, {0, 1}, s, 0, 1, [&](std::span<const std::uint32_t> m) {
      rounds.emplace_back(m.begin(), m.end());
    });
    // The first-priority node moves in round 0. The other loses the claim and is retried in round
    // 1, where it is already together with its partner.
    ASSERT_EQ(rounds.size(), 2u);
    const std::uint32_t other = 1 - first;
    EXPECT_EQ(rounds[0][first], other);  // moved into the other's community
    EXPECT_EQ(rounds[0][other], other);
    EXPECT_EQ(r.membership, (Labels{other, other}));
    EXPECT_EQ(r.counters.rounds, 2u);
    EXPECT_EQ(r.counters.visited, 3u);  // both, then the retried one
    EXPECT_EQ(r.counters.proposed, 2u);
    EXPECT_EQ(r.counters.moved, 1u);
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(LocalMoving, FreeLabelsAreKeptFromRoundToRound) {
  // s, t, q hold only self-loops; a - r and z - r are edges. Labels: {s, t} 0,
  // z 1, {q, a} 2, r 4; labels 3 and 5 start empty.
  // Round 0: r joins {q, a} and wins the one-way claims against a, q and z;
  //   s or t founds a community: the stack is filled with 3, 4, 5 and gives 3.
  // Round 1: z follows r, emptying label 1, and beats q's claim on leaving.
  // Round 2: q founds a community and takes 4 from the stack, not the
  //   smaller label 1, which emptied after the stack was filled.
  const Fine g = graph_from_edges<std::uint32_t>(
      6, {{0, 0, 100}, {1, 1, 100}, {2, 2, 100}, {3, 4, 1000}, {5, 4, 300}});
  const Labels start = {0, 0, 2, 2, 4, 1};
  std::uint64_t seed = 0;
  auto prio = [&](std::uint64_t round, std::uint32_t v) {
    return priority_of(seed, 0, round, v);
  };
  // Searches for a seed whose priorities give the order that the comment above describes.
  while (!(prio(0, 4) < std::min({prio(0, 2), prio(0, 3), prio(0, 5)}) &&
           prio(1, 5) < prio(1, 2))) {
    ++seed;
  }
  const LevelSettings s = settings_for(g, 0.05, seed);
  const PhaseRun r = run_phase(g, start, s, 0, 1);
  EXPECT_EQ(r.counters.rounds, 3u);
  EXPECT_EQ(r.membership[2], 4u);
  EXPECT_EQ(r.membership[5], 2u);
  // Exactly one of s and t founded label 3.
  EXPECT_EQ(r.membership[0] == 3u, r.membership[1] == 0u);  // one of s, t founded 3
  EXPECT_EQ(r.membership,
            slow_local_move(g, start, s.resolution_per_strength, seed, 0).membership);
}

// Node 2 has no strength, so staying costs it nothing and it never proposes.
TEST(LocalMoving, IsolatedNodeKeepsItsLabel) {
  // Node 2 has no edge and no strength; it shares a community that breaks up.
  const Fine g = graph_from_edges<std::uint32_t>(
      5, {{0, 1, 100}, {3, 4, 100}, {1, 3, 1}});
  for (const double resolution : {0.1, 1.0, 10.0}) {
    const LevelSettings s = settings_for(g, resolution, 2);
    const PhaseRun r = run_phase(g, {0, 0, 0, 0, 0}, s, 0, 1);
    EXPECT_EQ(r.membership[2], 0u) << resolution;
  }
}

TEST(LocalMoving, NoNodesNoRounds) {
  // No nodes, so no round and no observer call.
  const Fine g = graph_from_edges<std::uint32_t>(0, {});
  const LevelSettings s = settings_for(g, 1.0, 0);
  bool observed = false;
  const PhaseRun r = run_phase(g, {}, s, 0, 2, [&](auto) { observed = true; });
  EXPECT_FALSE(observed);
  EXPECT_EQ(r.counters.rounds, 0u);
  EXPECT_EQ(r.counters.visited, 0u);
  EXPECT_EQ(r.totals.rounds, 0u);
  EXPECT_FALSE(r.totals.capped);
}

TEST(LocalMoving, StopFlagEndsBeforeAnyRound) {
  const Fine g = graph_from_edges<std::uint32_t>(300, planted_edges(300, 10, 5, 0.8, 1));
  LevelSettings s = settings_for(g, 1.0, 0);
  // A flag already raised stops the phase before its first round.
  threads::StopFlag stop{true};
  s.stop = &stop;
  const Labels start = starting_labels(300, Start::singletons, 0);
  const PhaseRun r = run_phase(g, start, s, 0, 2);
  EXPECT_EQ(r.membership, start);
  EXPECT_EQ(r.counters.rounds, 0u);
  EXPECT_FALSE(r.totals.capped);
}

// A cascade: hub community {x, y}; chain nodes v_i, each paired with p_i.
// v_0 is drawn into the hub first; v_i follows once v_{i-1} is there, and p_i
// one round after v_i, so `chain` links need chain + 1 rounds.
Fine cascade(std::uint32_t chain, Labels& membership) {
  const std::uint64_t c = 1000;
  std::vector<Edge> edges = {{0, 1, 1000 * c}};
  membership = {0, 0};
  for (std::uint32_t i = 0; i < chain; ++i) {
    const std::uint32_t v = 2 + 2 * i, p = v + 1;
    edges.push_back({v, p, 3 * c});
    // v_0 ties to the hub with 4c, each later chain node with 2c.
    edges.push_back({v, 0, i == 0 ? 4 * c : 2 * c});
    if (i + 1 < chain) edges.push_back({v, v + 2, 2 * c});
    membership.push_back(v);
    membership.push_back(v);
  }
  return graph_from_edges<std::uint32_t>(2 + 2 * chain, edges);
}

TEST(LocalMoving, RoundCap) {
  for (const std::uint32_t chain : {999u, 1000u}) {
    SCOPED_TRACE(chain);
    Labels start;
    const Fine g = cascade(chain, start);
    const LevelSettings s = settings_for(g, 0.01, 3);
    threads::Pool pool(2);
    Labels m = start;
    RunTotals totals;
    // totals starts at 5 rounds, so local_move must add its rounds to it rather than overwrite
    // them.
    totals.rounds = 5;
    const MoveCounters counters = pool.install(
        [&] { return local_move(pool, g, std::span<std::uint32_t>(m), s, 0, totals); });
    // chain 999 needs exactly 1000 rounds and finishes; chain 1000 needs 1001 and hits the cap.
    EXPECT_EQ(counters.rounds, 1000u);
    EXPECT_EQ(totals.rounds, 1005u);
    const bool needs_more = chain == 1000;
    EXPECT_EQ(totals.capped, needs_more);
    // Every chain node has reached the hub; the last partner only without the cap.
    EXPECT_EQ(std::count(m.begin(), m.end(), 0u),
              static_cast<std::ptrdiff_t>(2 + 2 * chain - (needs_more ? 1 : 0)));
    const SlowOutcome want = slow_local_move(g, start, s.resolution_per_strength, 3, 0);
    EXPECT_EQ(m, want.membership);
    EXPECT_EQ(want.capped, needs_more);
  }
}

}  // namespace
}  // namespace dolvi::leiden
