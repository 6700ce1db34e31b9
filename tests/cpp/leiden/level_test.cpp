/*
 * Exercises one Leiden level through level(), which moves nodes, refines and aggregates. It checks
 * that the outcome does not depend on thread count, node numbering or weight width, and that the
 * profile lines on stderr have the expected shape. run_levels chains level() calls from
 * singletons. Each result's next graph and start_membership feed the following call, and composing
 * node_map traces every fine node to its final label. Outcomes are compared through forms keyed by
 * origin, which survive renumbering; raw node maps are compared only when the numbering is
 * unchanged. The profile fixture clears PROFILE_ENV around every test and captures stderr.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "leiden/graphs.hpp"
#include "leiden/level.hpp"
#include "leiden/profile.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

using testing::Edge;
using testing::graph_from_edges;
using testing::permuted;
using testing::planted_edges;
using testing::total_strength;

// resolution_per_strength is the resolution divided by the total strength, so total must be
// nonzero. With no seed, seed stays 0 and has_seed is false.
LevelSettings settings_for(std::uint64_t total, std::optional<std::uint64_t> seed) {
  LevelSettings s;
  s.resolution = 1.0;
  s.resolution_per_strength = 1.0 / static_cast<double>(total);
  s.seed = seed.value_or(0);
  s.has_seed = seed.has_value();
  s.theta = 0.01;
  return s;
}

// A partition as "origin -> smallest origin of its group": the same for
// every numbering of nodes and labels.
using Canonical = std::map<std::uint32_t, std::uint32_t>;

// Example: labels {5, 5, 2} with origins {8, 3, 1}. Label 5 gets min(8, 3) = 3 and label 2 gets 1,
// so the result is {1:1, 3:3, 8:3}.
Canonical canonical(const std::vector<std::uint32_t>& labels,
                    const std::vector<std::uint32_t>& origin) {
  std::map<std::uint32_t, std::uint32_t> smallest;
  for (std::size_t v = 0; v < labels.size(); ++v) {
    // The first node met under a label seeds its smallest origin; later nodes under that label can
    // only lower it.
    auto [at, fresh] = smallest.try_emplace(labels[v], origin[v]);
    if (!fresh) at->second = std::min(at->second, origin[v]);
  }
  Canonical out;
  for (std::size_t v = 0; v < labels.size(); ++v) out[origin[v]] = smallest[labels[v]];
  return out;
}

// A graph by origins: origin -> (strength, sorted (neighbour origin, weight)).
using CanonicalGraph =
    std::map<std::uint32_t,
             std::pair<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint64_t>>>>;

// Keys each node by its origin and sorts each row by neighbour origin, so neither node numbering
// nor entry order shows in the result.
template <class Weight>
CanonicalGraph canonical(const LevelGraph<Weight>& g) {
  CanonicalGraph out;
  for (std::size_t v = 0; v < g.node_count(); ++v) {
    auto& [strength, row] = out[g.origin[v]];
    strength = g.strength[v];
    for (auto e = g.offsets[v]; e < g.offsets[v + 1]; ++e) {
      row.push_back({g.origin[g.neighbours[e]], g.weights[e]});
    }
    std::sort(row.begin(), row.end());
  }
  return out;
}

// Compares every field directly, so both results must share one numbering, not merely the same
// partition.
void expect_same(const LevelResult& a, const LevelResult& b) {
  EXPECT_EQ(a.node_map, b.node_map);
  EXPECT_EQ(a.start_membership, b.start_membership);
  EXPECT_EQ(a.next.offsets, b.next.offsets);
  EXPECT_EQ(a.next.neighbours, b.next.neighbours);
  EXPECT_EQ(a.next.weights, b.next.weights);
  EXPECT_EQ(a.next.strength, b.next.strength);
  EXPECT_EQ(a.next.origin, b.next.origin);
}

// Copies a Fine graph into LevelGraph<Weight>, converting each weight. This lets the same graph
// run with the wider weight type.
template <class Weight>
LevelGraph<Weight> widened(const Fine& g) {
  LevelGraph<Weight> out;
  out.offsets = g.offsets;
  out.neighbours = g.neighbours;
  out.weights.assign(g.weights.begin(), g.weights.end());
  out.strength = g.strength;
  out.origin = g.origin;
  return out;
}

// Every level of one run from singletons, as the run composes them: the
// level-0 partition and the trace of each level, all by origin.
struct RunTrace {
  // Final partition of the level-0 nodes, by origin.
  Canonical partition;
  // Each level's node_map, keyed by the origins of that level's nodes.
  std::vector<Canonical> node_maps;
  // Each level's next graph in origin form.
  std::vector<CanonicalGraph> graphs;
  std::vector<std::vector<std::uint32_t>> raw_maps;  // internal numbers, same-order runs only
  // Rounds summed over all levels through the shared RunTotals.
  std::uint64_t rounds = 0;
};

// Runs at most 50 levels and stops at the first level() call that returns nothing.
template <class Weight>
RunTrace run_levels(threads::Pool& pool, const LevelGraph<Weight>& fine,
                    const LevelSettings& settings) {
  RunTrace trace;
  const std::size_t n = fine.node_count();
  // membership starts as singletons. node_of records which node of the current level each fine
  // node has become.
  std::vector<std::uint32_t> membership(n);
  std::iota(membership.begin(), membership.end(), 0u);
  std::vector<std::uint32_t> node_of(n);
  std::iota(node_of.begin(), node_of.end(), 0u);
  RunTotals totals;
  std::optional<Coarse> current;
  for (std::uint64_t l = 0; l < 50; ++l) {
    std::optional<LevelResult> r =
        current ? level(pool, *current, membership, settings, l, totals)
                : level(pool, fine, membership, settings, l, totals);
    if (!r) break;
    // Takes the origins of the level just processed, before current is replaced below.
    const auto& origin = current ? current->origin : fine.origin;
    trace.node_maps.push_back(canonical(r->node_map, origin));
    trace.raw_maps.push_back(r->node_map);
    trace.graphs.push_back(canonical(r->next));
    // Every returned level must shrink the graph and keep the total strength, so the loop cannot
    // repeat a level and 2m is the same on every level.
    EXPECT_LT(r->next.node_count(), membership.size());
    EXPECT_EQ(total_strength(r->next), total_strength(fine));
    // Composes the maps: a fine node's current node becomes that node's number on the next level.
    for (auto& x : node_of) x = r->node_map[x];
    // The next level starts from the grouping that level() reports for its nodes.
    membership = std::move(r->start_membership);
    current = std::move(r->next);
  }
  std::vector<std::uint32_t> labels(n);
  // After the last level, each fine node takes the membership of the node it ended in.
  for (std::size_t v = 0; v < n; ++v) labels[v] = membership[node_of[v]];
  trace.partition = canonical(labels, fine.origin);
  trace.rounds = totals.rounds;
  return trace;
}

// Partitions, maps, graphs and round counts must match by origin. Raw maps are compared only when
// both runs number their nodes alike.
void expect_same(const RunTrace& a, const RunTrace& b, bool same_numbering) {
  EXPECT_EQ(a.partition, b.partition);
  EXPECT_EQ(a.node_maps, b.node_maps);
  EXPECT_EQ(a.graphs, b.graphs);
  EXPECT_EQ(a.rounds, b.rounds);
  if (same_numbering) {
    EXPECT_EQ(a.raw_maps, b.raw_maps);
  }
}

// The parameter is a seed, or no seed at all.
class LeidenLevelOutcome : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

TEST_P(LeidenLevelOutcome, SameForThreadsNumberingAndWidth) {
  const std::uint32_t n = 12000;
  // 12000 nodes in planted blocks of 40 with degree 8, each tie landing inside its block with
  // probability 0.85.
  const Fine fine = graph_from_edges<std::uint32_t>(n, planted_edges(n, 40, 8, 0.85, 5));
  const LevelSettings settings = settings_for(total_strength(fine), GetParam());

  threads::Pool one(1);
  const RunTrace reference = run_levels(one, fine, settings);
  // At least two levels must run before the loop stops, so composition across levels is exercised.
  ASSERT_GE(reference.graphs.size(), 2u);
  // The planted blocks are found.
  std::size_t groups = 0;
  // A node starts a group exactly when its origin is the group's smallest, so this counts groups.
  // Fewer than 600 groups means an average of more than 20 nodes per group.
  for (auto [origin, smallest] : reference.partition) groups += origin == smallest;
  EXPECT_LT(groups, n / 20);

  std::vector<std::uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  // A fixed seed makes the renumbering the same on every run.
  std::shuffle(perm.begin(), perm.end(), std::mt19937_64(9));
  const Fine shuffled = permuted(fine, perm);

  for (const std::size_t threads : {1, 2, 8}) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    threads::Pool pool(threads);
    expect_same(run_levels(pool, fine, settings), reference, true);
    // Wider weights must not change any raw map, so the same numbering is expected.
    expect_same(run_levels(pool, widened<std::uint64_t>(fine), settings), reference, true);
    // Renumbered nodes carry their origins with them, so only the origin forms can match.
    expect_same(run_levels(pool, shuffled, settings), reference, false);
  }
}

INSTANTIATE_TEST_SUITE_P(SeededAndGreedy, LeidenLevelOutcome,
                         ::testing::Values(std::optional<std::uint64_t>(42),
                                           std::optional<std::uint64_t>()));

TEST(LeidenLevel, SingleLevelResultIdenticalAcrossThreads) {
  const std::uint32_t n = 9000;
  const Fine fine = graph_from_edges<std::uint32_t>(n, planted_edges(n, 30, 6, 0.9, 8));
  const LevelSettings settings = settings_for(total_strength(fine), 7);
  std::optional<LevelResult> reference;
  std::vector<std::uint32_t> reference_membership;
  for (const std::size_t threads : {1, 2, 8}) {
    threads::Pool pool(threads);
    std::vector<std::uint32_t> membership(n);
    std::iota(membership.begin(), membership.end(), 0u);
    RunTotals totals;
    // The level id is passed through to level() as given.
    std::optional<LevelResult> r = level(pool, fine, membership, settings, 4097, totals);
    ASSERT_TRUE(r);
    // Members of one next-level node share their local-moving community,
    // which the starting membership names.
    for (std::uint32_t v = 0; v < n; ++v) {
      // start_membership is indexed by next-level node and membership by fine node; both must name
      // the same local-moving community.
      EXPECT_EQ(r->start_membership[r->node_map[v]], membership[v]);
    }
    std::vector<std::uint32_t> renumbered = membership;
    // renumber must find membership already in its own form, with max + 1 labels, so level()
    // leaves membership compact.
    EXPECT_EQ(renumber(renumbered), *std::max_element(membership.begin(), membership.end()) + 1);
    EXPECT_EQ(renumbered, membership);
    if (!reference) {
      reference = std::move(r);
      reference_membership = membership;
      continue;
    }
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    // Even the fine-level membership must be identical for every pool size.
    EXPECT_EQ(membership, reference_membership);
    expect_same(*r, *reference);
  }
}

// Nodes with only self-loops and no resolution: local moving keeps the
// starting groups and refinement has nothing to merge.
struct Lonely {
  Fine graph;
  std::vector<std::uint32_t> membership;
  LevelSettings settings;
};

Lonely lonely_nodes(std::uint32_t n, std::uint32_t group) {
  std::vector<Edge> loops;
  // A self-loop of 100 + v units gives node v a strength of 100 + v and no row entries.
  for (std::uint32_t v = 0; v < n; ++v) loops.push_back({v, v, 100 + v});
  Lonely l{graph_from_edges<std::uint32_t>(n, loops), std::vector<std::uint32_t>(n), {}};
  // Labels below n, in no particular order.
  for (std::uint32_t v = 0; v < n; ++v) l.membership[v] = n - 1 - v / group;
  // With no resolution term and no ties to other nodes, no move gains anything.
  l.settings.resolution = 0.0;
  l.settings.resolution_per_strength = 0.0;
  l.settings.has_seed = false;
  return l;
}

class LeidenLevelProfile : public ::testing::Test {
 protected:
  // Clearing the variable before and after each test keeps one test's profiling from reaching the
  // next.
  void SetUp() override { unsetenv(PROFILE_ENV); }
  void TearDown() override { unsetenv(PROFILE_ENV); }
  void profile_on(LevelSettings& settings) {
    // Sets both the environment variable, with an empty value, and the settings flag.
    setenv(PROFILE_ENV, "", 1);
    settings.profiling = true;
  }
};

TEST_F(LeidenLevelProfile, FallbackWhenRefinementMergesNothing) {
  Lonely l = lonely_nodes(10, 3);  // groups 3, 3, 3, 1
  profile_on(l.settings);
  threads::Pool pool(1);
  RunTotals totals;
  ::testing::internal::CaptureStderr();
  std::optional<LevelResult> r = level(pool, l.graph, l.membership, l.settings, 0, totals);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // level() renumbers the reversed labels to 0..3 in order of first appearance.
  EXPECT_EQ(l.membership, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(r->node_map, l.membership);
  EXPECT_EQ(r->start_membership, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Strengths add up by group: 100+101+102 = 303, 103+104+105 = 312, 106+107+108 = 321, and 109
  // alone.
  EXPECT_EQ(r->next.strength, (std::vector<std::uint64_t>{303, 312, 321, 109}));
  // Each next-level node takes the origin of its group's first fine node: 0, 3, 6 and 9.
  EXPECT_EQ(r->next.origin, (std::vector<std::uint32_t>{0, 3, 6, 9}));
  // No edges join nodes, so all four rows of the next level are empty.
  EXPECT_EQ(r->next.offsets, (std::vector<std::uint64_t>{0, 0, 0, 0, 0}));
  const std::regex line(
      R"(leiden level \[\d+\.\d\d GB\]: 10 nodes -> 4 communities, 4 refined; move \d+\.\d\ds \(1 rounds\) refine \d+\.\d\ds aggregate \d+\.\d\ds
)");
  EXPECT_TRUE(std::regex_match(printed, line)) << printed;
}

TEST_F(LeidenLevelProfile, NothingWhenNoNodeJoinsAnother) {
  // Singletons under odd labels, and the empty graph.
  Lonely l = lonely_nodes(6, 1);
  profile_on(l.settings);
  threads::Pool pool(2);
  RunTotals totals;
  ::testing::internal::CaptureStderr();
  // No node moves, so level() returns nothing, yet it still renumbers membership and counts its
  // single round.
  EXPECT_FALSE(level(pool, l.graph, l.membership, l.settings, 0, totals));
  EXPECT_EQ(l.membership, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(totals.rounds, 1u);

  std::vector<std::uint32_t> none;
  // The empty graph has a single zero offset and no nodes.
  EXPECT_FALSE(level(pool, Fine{{0}, {}, {}, {}, {}}, none, l.settings, 0, totals));
  EXPECT_EQ(totals.rounds, 1u);  // no round on an empty level
  // Neither call prints anything, although profiling is on.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LeidenLevelProfile, OnlyTheLevelLineAtExactlyHundredThousandNodes) {
  // Groups of two give 50000 communities. At exactly 100000 nodes, only the summary line may
  // appear.
  Lonely l = lonely_nodes(100000, 2);
  profile_on(l.settings);
  threads::Pool pool(2);
  RunTotals totals;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(level(pool, l.graph, l.membership, l.settings, 0, totals));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::regex line(
      R"(leiden level \[\d+\.\d\d GB\]: 100000 nodes -> 50000 communities, 50000 refined; .*\n)");
  EXPECT_TRUE(std::regex_match(printed, line)) << printed;
}

TEST_F(LeidenLevelProfile, SilentWhenProfilingIsOff) {
  const std::uint32_t n = 3000;
  const Fine fine = graph_from_edges<std::uint32_t>(n, planted_edges(n, 30, 6, 0.9, 2));
  // settings_for never sets the profiling flag, and the fixture has cleared the environment
  // variable.
  const LevelSettings settings = settings_for(total_strength(fine), 1);
  threads::Pool pool(1);
  std::vector<std::uint32_t> membership(n);
  std::iota(membership.begin(), membership.end(), 0u);
  RunTotals totals;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(level(pool, fine, membership, settings, 0, totals));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(totals.rounds, 0u);
}

TEST_F(LeidenLevelProfile, PhaseLinesAboveHundredThousandNodes) {
  // One node past 100000, so the per-phase lines must appear.
  const std::uint32_t n = 100001;
  const Fine fine = graph_from_edges<std::uint32_t>(n, planted_edges(n, 20, 3, 0.95, 3));
  LevelSettings settings = settings_for(total_strength(fine), 1);
  profile_on(settings);
  threads::Pool pool(2);
  std::vector<std::uint32_t> membership(n);
  std::iota(membership.begin(), membership.end(), 0u);
  RunTotals totals;
  ::testing::internal::CaptureStderr();
  std::optional<LevelResult> r = level(pool, fine, membership, settings, 0, totals);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // Pattern pieces: a memory figure in GB, and durations with two or three decimals.
  const std::string gb = R"(\[\d+\.\d\d GB\])";
  const std::string s2 = R"(\d+\.\d\d)";
  const std::string s3 = R"(\d+\.\d\d\d)";
  // The three phase lines come in order (move, refine, aggregate), then the summary line, whose
  // counts are taken from membership, the result and the totals.
  const std::regex lines(
      "  move 100001 " + gb + ": before " + s3 + "s, rounds " + s3 + "s = propose " + s2 +
      " one-way " + s2 + " ahead " + s2 + " apply " + s2 + " next " + s2 +
      "; per node: visited " + s2 + ", proposed " + s2 + ", moved " + s2 + "\n" +
      "  refine 100001 " + gb + ": before " + s3 + "s, communities " + s3 + "s, after " + s3 +
      "s\n" + "  aggregate 100001 " + gb + ": in all " + s3 + "s, rows " + s3 + "s, copy " +
      s3 + "s\n" + "leiden level " + gb + ": 100001 nodes -> " +
      std::to_string(*std::max_element(membership.begin(), membership.end()) + 1) +
      " communities, " + std::to_string(r->next.node_count()) + " refined; move " + s2 + "s \\(" +
      std::to_string(totals.rounds) + " rounds\\) refine " + s2 + "s aggregate " + s2 + "s\n");
  EXPECT_TRUE(std::regex_match(printed, lines)) << printed;
  // With profiling on, each phase's time is also added to the totals.
  EXPECT_GT(totals.move_seconds, 0.0);
  EXPECT_GT(totals.refine_seconds, 0.0);
  EXPECT_GT(totals.aggregate_seconds, 0.0);
}

}  // namespace
}  // namespace dolvi::leiden
