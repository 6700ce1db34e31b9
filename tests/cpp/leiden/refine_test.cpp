// Refinement against a slow oracle that recomputes every quantity from its
// definition, plus small graphs whose outcome is worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "leiden/exp.hpp"
#include "leiden/refine.hpp"
#include "leiden/stream_hash.hpp"
#include "leiden/graphs.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

using testing::Edge;
using testing::graph_from_edges;

// Every stream_hash call in this file mixes this constant into the seed, so the visiting orders
// and draws computed here line up with those the tests expect from refine.
constexpr std::uint64_t SALT = 0x5ef14e0000000000ull;

// Arguments below -40 count as zero weight, so options far below the best one drop out of a draw;
// the best option always gets exp of 0, that is 1.
double weight_of_draw(double x) { return x >= -40.0 ? exp_musl(x) : 0.0; }

// Stream 1 of the hash gives the draw for a node. Keeping its top 53 bits and scaling by 2^-53
// gives a double in [0, 1) with every step exactly representable.
double unit_draw(std::uint64_t seed, std::uint64_t level_id, std::uint32_t origin) {
  return static_cast<double>(stream_hash(seed ^ SALT, level_id, 1, origin) >> 11) * 0x1p-53;
}

// The whole phase, written plainly: refined strengths, sizes and cut weights
// are recounted over the community every time they are needed.
template <class Weight>
std::vector<std::uint32_t> oracle_refine(const LevelGraph<Weight>& g,
                                         const std::vector<std::uint32_t>& membership,
                                         std::uint32_t k, const LevelSettings& s,
                                         std::uint64_t level_id) {
  const auto n = static_cast<std::uint32_t>(g.node_count());
  std::vector<std::uint32_t> refined(n);
  // Every node starts as its own refined community, labelled by its own index, and members join by
  // taking another member's label.
  std::iota(refined.begin(), refined.end(), 0u);
  const double gamma = s.resolution_per_strength;
  // Members are found by a full scan per community, which is slow but leaves no shared bookkeeping
  // to get wrong.
  for (std::uint32_t c = 0; c < k; ++c) {
    std::vector<std::uint32_t> members;
    std::uint64_t total = 0;
    for (std::uint32_t v = 0; v < n; ++v) {
      if (membership[v] == c) {
        members.push_back(v);
        total += g.strength[v];
      }
    }
    // A community of one member has nothing to merge, so its node keeps its own label.
    if (members.size() < 2) continue;
    auto strength_of = [&](std::uint32_t r) {
      std::uint64_t sum = 0;
      for (auto u : members) sum += refined[u] == r ? g.strength[u] : 0;
      return sum;
    };
    auto size_of = [&](std::uint32_t r) {
      return std::count_if(members.begin(), members.end(), [&](auto u) { return refined[u] == r; });
    };
    auto cut_of = [&](std::uint32_t r) {  // weight from r to the rest of c
      std::uint64_t sum = 0;
      for (auto u : members) {
        if (refined[u] != r) continue;
        for (auto e = g.offsets[u]; e < g.offsets[u + 1]; ++e) {
          const auto j = g.neighbours[e];
          if (membership[j] == c && refined[j] != r) sum += g.weights[e];
        }
      }
      return sum;
    };
    // Visiting order sorts by the stream-0 hash of the origin, then origin, then index, so it
    // depends on origins rather than node numbering. RefinePermuted relies on this.
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> order;
    for (auto v : members) {
      order.emplace_back(stream_hash(s.seed ^ SALT, level_id, 0, g.origin[v]), g.origin[v], v);
    }
    std::sort(order.begin(), order.end());
    for (auto [hash, origin, v] : order) {
      // Only nodes still alone are moved. refined[v] != v means v already joined someone, and
      // size_of(v) != 1 means someone joined v.
      if (refined[v] != v || size_of(v) != 1) continue;
      const std::uint64_t kv = g.strength[v];
      // v is skipped unless its cut to the rest of the community is at least gamma times kv times
      // (total - kv); the same test is applied to each candidate below.
      if (static_cast<double>(total - kv) * (gamma * static_cast<double>(kv)) >
          static_cast<double>(cut_of(v))) {
        continue;
      }
      // The weight from v to each refined label inside c. A self-loop adds to v's own label, which
      // is skipped at the loop below, so it never counts as a link. The map iterates labels in
      // ascending order.
      std::map<std::uint32_t, std::uint64_t> to;
      for (auto e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
        if (membership[g.neighbours[e]] == c) to[refined[g.neighbours[e]]] += g.weights[e];
      }
      struct Option {
        std::uint32_t label;
        double gain;
      };
      std::vector<Option> options;
      double best = 0.0;
      for (auto [r, w] : to) {
        if (r == v) continue;
        const std::uint64_t rs = strength_of(r);
        if (static_cast<double>(total - rs) * (gamma * static_cast<double>(rs)) >
            static_cast<double>(cut_of(r))) {
          continue;
        }
        // Example from the Pair tests: w = 1000, kv = rs = 1000, gamma = 0.1 / 2000, so the gain
        // is (1000 - 50) times gain_unit.
        const double gain =
            (static_cast<double>(w) - (gamma * static_cast<double>(kv)) * static_cast<double>(rs)) *
            s.gain_unit;
        // Zero gains are kept: the seeded draw can pick them, while the greedy pass below cannot.
        if (gain >= 0.0) {
          options.push_back({r, gain});
          best = std::max(best, gain);
        }
      }
      // Options are ordered by the origin of their label, so both the greedy tie-break and the
      // walk through the draw are independent of node numbering.
      std::sort(options.begin(), options.end(),
                [&](auto& a, auto& b) { return g.origin[a.label] < g.origin[b.label]; });
      std::uint32_t chosen = v;
      // Greedy takes the first strictly larger gain starting from 0. A zero gain therefore never
      // moves v, and equal gains go to the lowest origin.
      if (!s.has_seed) {
        double top = 0.0;
        for (auto& o : options) {
          if (o.gain > top) {
            top = o.gain;
            chosen = o.label;
          }
        }
      } else if (!options.empty()) {
        const double stay = weight_of_draw((0.0 - best) / s.theta);
        std::vector<double> p;
        double sum = stay;
        for (auto& o : options) {
          p.push_back(weight_of_draw((o.gain - best) / s.theta));
          sum += p.back();
        }
        double r = unit_draw(s.seed, level_id, g.origin[v]) * sum - stay;
        if (r >= 0.0) {
          for (std::size_t i = 0; i < options.size(); ++i) {
            // Zero-weight options are passed over, so if rounding leaves r non-negative after the
            // last step, chosen is still an option with positive weight.
            if (p[i] <= 0.0) continue;
            chosen = options[i].label;
            r -= p[i];
            if (r < 0.0) break;
          }
        }
      }
      // The label is written at once, so later nodes in the order see v's move in their strengths,
      // sizes and cuts.
      refined[v] = chosen;
    }
  }
  return refined;
}

// Relabels values in order of first appearance and returns how many there are. Example: {5, 2, 5}
// becomes {0, 1, 0} and the result is 2.
std::uint32_t renumbered(std::vector<std::uint32_t>& labels) {
  std::map<std::uint32_t, std::uint32_t> seen;
  for (auto& l : labels) l = seen.emplace(l, static_cast<std::uint32_t>(seen.size())).first->second;
  return static_cast<std::uint32_t>(seen.size());
}

// Total strength is summed in 64 bits, and resolution_per_strength is resolution divided by that
// total.
template <class Weight>
LevelSettings settings_for(const LevelGraph<Weight>& g, double resolution, bool has_seed,
                           std::uint64_t seed, double theta) {
  LevelSettings s;
  const std::uint64_t total = std::accumulate(g.strength.begin(), g.strength.end(), std::uint64_t{0});
  s.resolution = resolution;
  s.resolution_per_strength = resolution / static_cast<double>(total);
  s.has_seed = has_seed;
  s.seed = seed;
  s.theta = theta;
  return s;
}

// Each call uses a fresh pool and discards the timings, so only the labels are compared.
template <class Weight>
std::vector<std::uint32_t> run_refine(std::size_t threads, const LevelGraph<Weight>& g,
                                      const std::vector<std::uint32_t>& membership,
                                      std::uint32_t k, const LevelSettings& s,
                                      std::uint64_t level_id) {
  threads::Pool pool(threads);
  RefineTimes times;
  return refine(pool, g, std::span<const std::uint32_t>(membership), k, s, level_id, times);
}

// Planted blocks, with a share of the nodes put in a random other block.
struct Fixture {
  std::vector<Edge> edges;
  std::vector<std::uint32_t> membership;
  std::uint32_t k;
};

// Nodes start in block v / block; a noise share is moved to a uniformly random block, which may be
// the same one. The membership RNG is seeded with seed + 1.
Fixture planted(std::uint32_t n, std::uint32_t block, double noise, std::uint64_t seed,
                std::uint32_t degree = 8, bool equal_weights = false) {
  Fixture f;
  f.edges = testing::planted_edges(n, block, degree, 0.85, seed);
  if (equal_weights) {
    for (Edge& e : f.edges) e.weight = 1000;
  }
  std::mt19937_64 rng(seed + 1);
  // Rounds up, so a short last block still counts.
  const std::uint32_t blocks = (n + block - 1) / block;
  for (std::uint32_t v = 0; v < n; ++v) {
    const bool moved = std::uniform_real_distribution<double>(0, 1)(rng) < noise;
    f.membership.push_back(moved ? static_cast<std::uint32_t>(rng() % blocks) : v / block);
  }
  // Makes labels dense in 0..k-1 in order of first appearance, as refine's k argument needs.
  f.k = renumbered(f.membership);
  return f;
}

struct Case {
  std::uint32_t n, block;
  double noise, resolution;
  bool has_seed;
  std::uint64_t seed;
  double theta;
  std::uint32_t degree = 8;
  bool equal_weights = false;  // gains tie often: ties go by origin
};

// Names the case by its fields (the default would print its bytes, padding too).
void PrintTo(const Case& c, std::ostream* os) {
  *os << "n " << c.n << " block " << c.block << " noise " << c.noise << " resolution "
      << c.resolution << (c.has_seed ? " seed " + std::to_string(c.seed) : std::string(" greedy"))
      << " theta " << c.theta << " degree " << c.degree << (c.equal_weights ? " equal weights" : "");
}

class RefineOracle : public ::testing::TestWithParam<Case> {};

// The oracle runs once on the 32-bit graph. refine must match it on that graph and on the same
// weights held as 64-bit, at 1, 2 and 8 threads.
TEST_P(RefineOracle, MatchesOracleForEveryThreadCountAndWidth) {
  const Case c = GetParam();
  const Fixture f = planted(c.n, c.block, c.noise, c.n + c.seed, c.degree, c.equal_weights);
  const auto fine = graph_from_edges<std::uint32_t>(c.n, f.edges);
  const LevelSettings s = settings_for(fine, c.resolution, c.has_seed, c.seed, c.theta);
  // Any fixed level id works here, as long as the oracle and refine receive the same one.
  const std::uint64_t level_id = 4096 + 3;
  const auto expected = oracle_refine(fine, f.membership, f.k, s, level_id);
  // Not vacuous: some nodes joined others, and some were left alone.
  std::vector<std::uint32_t> sizes(c.n, 0);
  // sizes counts members per refined label, so a label that no node uses has size 0.
  for (auto r : expected) ++sizes[r];
  const auto singles = std::count(sizes.begin(), sizes.end(), 1u);
  ASSERT_GT(singles, 0);
  // If every node stayed alone, zeros plus singles would equal n. Example: n = 300 with all
  // singles gives 0 + 300, which fails the check.
  ASSERT_LT(std::count(sizes.begin(), sizes.end(), 0u) + singles, c.n);

  // The same integer weights as a Coarse graph give the same result.
  const auto coarse = graph_from_edges<std::uint64_t>(c.n, f.edges);
  // Thread counts 1, 2 and 8 cover a single worker and splits of the work.
  for (std::size_t threads : {1, 2, 8}) {
    EXPECT_EQ(run_refine(threads, fine, f.membership, f.k, s, level_id), expected) << threads;
    EXPECT_EQ(run_refine(threads, coarse, f.membership, f.k, s, level_id), expected) << threads;
  }
}

// Fields run n, block, noise, resolution, has_seed, seed, theta, then optional degree and
// equal_weights.
INSTANTIATE_TEST_SUITE_P(
    Graphs, RefineOracle,
    // Higher resolutions make the well-connectedness tests bite.
    ::testing::Values(Case{300, 30, 0.1, 1.0, false, 0, 0.01},
                      Case{300, 30, 0.1, 6.0, false, 0, 0.01},
                      Case{300, 100, 0.1, 3.0, true, 0, 0.01},
                      Case{300, 30, 0.3, 6.0, true, 99, 1e-4},
                      Case{5000, 40, 0.1, 1.0, false, 0, 0.01},
                      Case{5000, 40, 0.1, 5.0, false, 0, 0.01},
                      Case{5000, 40, 0.1, 0.5, true, 7, 0.01},
                      Case{5000, 40, 0.2, 4.0, true, 12345, 1e-4},
                      Case{5000, 40, 0.1, 1.0, true, 3, 1e-6},
                      // Dense blocks: nodes meet dozens of refined communities,
                      // and a large theta keeps most of them in the draw.
                      Case{2000, 200, 0.1, 1.0, false, 0, 0.01, 60},
                      Case{2000, 200, 0.1, 1.0, true, 5, 1.0, 60},
                      Case{2000, 200, 0.1, 2.0, true, 8, 0.01, 60},
                      Case{2000, 200, 0.1, 1.0, false, 0, 0.01, 60, true},
                      Case{5000, 40, 0.1, 1.0, false, 0, 0.01, 8, true},
                      Case{5000, 40, 0.1, 1.0, true, 21, 0.5, 8, true}));

// Weights beyond 32 bits, only possible on coarse levels.
TEST(RefineOracleWide, CoarseWeightsAbove32Bits) {
  Fixture f = planted(4500, 50, 0.1, 77);
  // Shifting every weight by 20 bits scales w by 2^20, gamma by 2^-20 and kv * rs by 2^40. Each
  // gain before gain_unit thus scales by 2^20, and theta is scaled to match.
  for (Edge& e : f.edges) e.weight <<= 20;
  const auto g = graph_from_edges<std::uint64_t>(4500, f.edges);
  for (bool seeded : {false, true}) {
    const LevelSettings s = settings_for(g, 1.0, seeded, 5, 1e-4 * 0x1p20);
    const auto expected = oracle_refine(g, f.membership, f.k, s, 1);
    EXPECT_EQ(run_refine(2, g, f.membership, f.k, s, 1), expected);
  }
}

// Node v of g becomes node perm[v] of gp, with its membership carried along. Refined labels are
// node indices that differ between the two graphs, so they are compared through origin.
TEST(RefinePermuted, SameFoundersThroughOrigin) {
  const std::uint32_t n = 5000;
  const Fixture f = planted(n, 40, 0.15, 4);
  const auto g = graph_from_edges<std::uint32_t>(n, f.edges);
  std::vector<std::uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  std::shuffle(perm.begin(), perm.end(), std::mt19937_64(11));
  const auto gp = testing::permuted(g, perm);
  std::vector<std::uint32_t> membership_p(n);
  for (std::uint32_t v = 0; v < n; ++v) membership_p[perm[v]] = f.membership[v];
  for (bool seeded : {false, true}) {
    const LevelSettings s = settings_for(g, 1.0, seeded, 21, 1e-3);
    const auto a = run_refine(2, g, f.membership, f.k, s, 2);
    const auto b = run_refine(2, gp, membership_p, f.k, s, 2);
    for (std::uint32_t v = 0; v < n; ++v) {
      ASSERT_EQ(g.origin[a[v]], gp.origin[b[perm[v]]]) << "node " << v << " seeded " << seeded;
    }
  }
}

// Two nodes joined by an edge of weight 1000 in one community, with origins
// 7 and 3; the visiting order changes with the level.
struct Pair {
  // Origins 7 and 3 belong to nodes 0 and 1; each node has strength 1000.
  LevelGraph<std::uint32_t> g = graph_from_edges<std::uint32_t>(2, {{0, 1, 1000}}, {7, 3});
  std::vector<std::uint32_t> membership{0, 0};

  // Returns the index of the node visited first: the one whose origin has the smaller stream-0
  // hash.
  std::uint32_t first(std::uint64_t seed, std::uint64_t level_id) const {
    return stream_hash(seed ^ SALT, level_id, 0, 7) < stream_hash(seed ^ SALT, level_id, 0, 3) ? 0
                                                                                                 : 1;
  }
};

// The first visited node passes the tie test ((2000 - 1000) * 1000 * 0.1 / 2000 = 50 <= 1000) and
// gains 950 units, so it joins. The second then has size 2 and is skipped.
TEST(RefineTwoNodes, GreedyFirstVisitedJoinsTheOther) {
  const Pair p;
  const LevelSettings s = settings_for(p.g, 0.1, false, 0, 0.01);
  std::vector<int> firsts;
  for (std::uint64_t level_id = 0; level_id < 16; ++level_id) {
    const std::uint32_t first = p.first(0, level_id), second = 1 - first;
    firsts.push_back(first);
    const auto refined = run_refine(1, p.g, p.membership, 1, s, level_id);
    EXPECT_EQ(refined[first], second);
    EXPECT_EQ(refined[second], second);
  }
  // Over 16 levels both visiting orders occur, so each expectation above is exercised both ways
  // round.
  EXPECT_NE(std::count(firsts.begin(), firsts.end(), 0), 0);
  EXPECT_NE(std::count(firsts.begin(), firsts.end(), 1), 0);
}

// Staying and joining are drawn with weights 1 and exp(gain / theta).
TEST(RefineTwoNodes, SeededFollowsTheDraw) {
  const Pair p;
  LevelSettings s = settings_for(p.g, 0.1, true, 0, 0.0);
  const double gain = (1000.0 - (s.resolution_per_strength * 1000.0) * 1000.0) * s.gain_unit;
  s.theta = gain;  // join : stay = e : 1
  int joins[3] = {0, 0, 0};  // first joined, second joined, none
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    s.seed = seed;
    const std::uint32_t first = p.first(seed, 5), second = 1 - first;
    // With theta equal to the gain, stay is exp(-1) and the join weighs 1.
    const double stay = exp_musl((0.0 - gain) / s.theta), total = stay + 1.0;
    std::vector<std::uint32_t> expected{0, 1};
    if (unit_draw(seed, 5, p.g.origin[first]) * total - stay >= 0.0) {
      expected[first] = second;
      ++joins[0];
    } else if (unit_draw(seed, 5, p.g.origin[second]) * total - stay >= 0.0) {
      expected[second] = first;
      ++joins[1];
    } else {
      ++joins[2];
    }
    EXPECT_EQ(run_refine(1, p.g, p.membership, 1, s, 5), expected) << "seed " << seed;
  }
  // All three outcomes must occur among the 200 seeds.
  for (int count : joins) EXPECT_GT(count, 0);
}

// A gain of exactly 0: strengths 4 and 4 (edge 1, self-loops 3), gamma' = 1/16.
TEST(RefineTwoNodes, ZeroGainOnlyWithASeed) {
  // The gain is 1 - 4 * 4 / 16 = 0, and the tie test passes since (8 - 4) * 4 / 16 = 1 <= 1.
  // Greedy needs a strictly positive gain, so nothing moves at any level.
  const auto g = graph_from_edges<std::uint32_t>(2, {{0, 1, 1}, {0, 0, 3}, {1, 1, 3}});
  const std::vector<std::uint32_t> membership{0, 0};
  LevelSettings s;
  s.resolution_per_strength = 1.0 / 16.0;
  s.theta = 0.01;
  for (std::uint64_t level_id = 0; level_id < 16; ++level_id) {
    EXPECT_EQ(run_refine(1, g, membership, 1, s, level_id), (std::vector<std::uint32_t>{0, 1}));
  }
  s.has_seed = true;
  int merged = 0;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    s.seed = seed;
    // Stay and join weigh 1 each: join when u >= 1/2, first visited first.
    const bool zero_first = stream_hash(seed ^ SALT, 0, 0, 0) < stream_hash(seed ^ SALT, 0, 0, 1);
    const std::uint32_t first = zero_first ? 0 : 1, second = 1 - first;
    std::vector<std::uint32_t> expected{0, 1};
    if (unit_draw(seed, 0, first) >= 0.5) {
      expected[first] = second;
    } else if (unit_draw(seed, 0, second) >= 0.5) {
      expected[second] = first;
    }
    merged += expected != std::vector<std::uint32_t>{0, 1};
    EXPECT_EQ(run_refine(1, g, membership, 1, s, 0), expected) << "seed " << seed;
  }
  EXPECT_GT(merged, 0);
}

// Community {v, a, b}: a-b weight 100, v-a weight 10, v has a self-loop of
// 90, gamma' = 1/1500. Joining a alone would pay (10 >= 100 * 110 / 1500),
// but v is weakly tied: (210) * 100 / 1500 = 14 > 10.
TEST(RefineWeakTie, WeaklyTiedNodeStaysAlone) {
  // a passes the tie test (110 * 200 / 1500 is about 14.7, below 110), and joining v would gain 10
  // - 110 * 100 / 1500 > 0. But v as a candidate fails the same test that keeps v alone, so
  // neither a nor b ever takes v's label.
  const std::uint32_t v = 0, a = 1, b = 2;
  const auto g = graph_from_edges<std::uint32_t>(3, {{a, b, 100}, {v, a, 10}, {v, v, 90}});
  const std::vector<std::uint32_t> membership{0, 0, 0};
  LevelSettings s;
  s.resolution_per_strength = 1.0 / 1500.0;
  s.theta = 1.0;
  for (bool seeded : {false, true}) {
    s.has_seed = seeded;
    for (std::uint64_t level_id = 0; level_id < 24; ++level_id) {
      s.seed = level_id;
      const auto refined = run_refine(1, g, membership, 1, s, level_id);
      EXPECT_EQ(refined[v], v);
      EXPECT_NE(refined[a], v);
      EXPECT_NE(refined[b], v);
    }
  }
}

// v joined to a (100) and b (10) only, a and b apart: with theta tiny the
// stay weight and b's weight fall below exp(-40) relative to a's and count
// as 0, so every draw picks a, as greedy does.
TEST(RefineDrawWeights, BelowTheFloorCountAsZero) {
  const std::uint32_t v = 0, a = 1, b = 2;
  const auto g = graph_from_edges<std::uint32_t>(
      3, {{v, a, 100}, {v, b, 10}, {a, a, 1000}, {b, b, 1000}});
  const std::vector<std::uint32_t> membership{0, 0, 0};
  LevelSettings s;
  s.resolution_per_strength = 1e-7;
  int checked = 0;
  // 5e-324 is the smallest positive double, so the quotients overflow to minus infinity and still
  // weigh 0, while the best option's quotient 0 still weighs 1.
  for (double theta : {1e-12, 1e-300, 5e-324}) {
    for (std::uint64_t seed = 0; seed < 200 && checked < 60; ++seed) {
      const std::uint64_t hv = stream_hash(seed ^ SALT, 0, 0, v);
      // v must come before both a and b in the visiting order.
      if (hv > stream_hash(seed ^ SALT, 0, 0, a) || hv > stream_hash(seed ^ SALT, 0, 0, b)) {
        continue;  // only draws made while a and b are still alone
      }
      s.has_seed = true;
      s.seed = seed;
      s.theta = theta;
      EXPECT_EQ(run_refine(1, g, membership, 1, s, 0)[v], a) << seed << " " << theta;
      s.has_seed = false;
      EXPECT_EQ(run_refine(1, g, membership, 1, s, 0)[v], a);
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(RefineSeedZero, DiffersFromNoSeed) {
  const Fixture f = planted(2000, 40, 0.1, 8);
  const auto g = graph_from_edges<std::uint32_t>(2000, f.edges);
  const auto greedy = run_refine(1, g, f.membership, f.k, settings_for(g, 1.0, false, 0, 0.01), 0);
  const auto seeded = run_refine(1, g, f.membership, f.k, settings_for(g, 1.0, true, 0, 0.01), 0);
  // Only has_seed selects the draw, so a seed of 0 is still a seeded run and gives different
  // labels here.
  EXPECT_NE(greedy, seeded);
}

// Singleton communities, or a resolution under which nothing is well
// connected: every node is its own refined community.
TEST(RefineNothing, IdentityWhenNothingMerges) {
  // With identity membership every community is a single node and is skipped; resolution 1e4 fails
  // every tie test.
  for (std::uint32_t n : {300u, 5000u}) {
    const Fixture f = planted(n, 40, 0.1, n);
    const auto g = graph_from_edges<std::uint32_t>(n, f.edges);
    std::vector<std::uint32_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0u);
    for (bool seeded : {false, true}) {
      EXPECT_EQ(run_refine(2, g, identity, n, settings_for(g, 1.0, seeded, 1, 0.01), 0), identity);
      EXPECT_EQ(run_refine(2, g, f.membership, f.k, settings_for(g, 1e4, seeded, 1, 0.01), 0),
                identity);
    }
  }
  const auto empty = graph_from_edges<std::uint32_t>(0, {});
  // Zero nodes and k = 0 give an empty result.
  EXPECT_TRUE(run_refine(1, empty, {}, 0, LevelSettings{}, 0).empty());
}

}  // namespace
}  // namespace dolvi::leiden
