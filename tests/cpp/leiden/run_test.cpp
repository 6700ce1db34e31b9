/*
 * Checks the modularity routines against a textbook formula, both on one thread and with
 * bitwise-equal results on pools of several sizes. It also checks order_by_size relabelling and
 * initial_labels renumbering. run is checked end to end: membership is independent of thread count
 * and reordering, asymmetric weights are reported with caller node numbers, and a set stop flag
 * ends the run as interrupted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "graphs.hpp"
#include "leiden/run.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {
namespace {

using testing::Edge;
using Labels = std::vector<std::uint32_t>;

// Q = sum over communities of (in_c - gamma tot_c^2 / 2m), over 2m; the
// textbook formula on the undirected edge list, with edges inside a
// community counted from both ends and self-loops once.
double plain_modularity(std::uint32_t n, const std::vector<Edge>& edges, const Labels& labels,
                        double gamma) {
  // Per-label weight inside the community and total strength; labels seen only as self-loop owners
  // or endpoints still get entries.
  std::map<std::uint32_t, double> in, tot;
  double two_m = 0.0;
  for (const Edge& e : edges) {
    const double w = static_cast<double>(e.weight);
    // A self-loop counts once toward tot, in and 2m, matching how strength counts it.
    if (e.a == e.b) {
      tot[labels[e.a]] += w;
      in[labels[e.a]] += w;
      two_m += w;
      continue;
    }
    tot[labels[e.a]] += w;
    tot[labels[e.b]] += w;
    two_m += 2 * w;
    if (labels[e.a] == labels[e.b]) in[labels[e.a]] += 2 * w;
  }
  (void)n;
  double q = 0.0;
  // in[c] creates a zero entry for communities with no inner weight.
  for (auto [c, t] : tot) q += in[c] - gamma * t * t / two_m;
  return q / two_m;
}

TEST(Modularity, MatchesTextbookFormula) {
  std::mt19937_64 rng(3);
  const std::uint32_t n = 300;
  std::vector<Edge> edges = testing::planted_edges(n, 30, 6, 0.8, 5);
  // The heavy self-loop is passed to modularity both in the graph and in self_loops, which
  // modularity takes separately.
  edges.push_back({7, 7, 5000});
  const Fine g = testing::graph_from_edges<std::uint32_t>(n, edges);
  std::vector<std::uint64_t> self_loops(n, 0);
  self_loops[7] = 5000;
  for (double gamma : {0.0, 0.5, 1.0, 2.0}) {
    Labels labels(n);
    // Labels are the block plus 0 or 1, so communities straddle block borders.
    for (std::uint32_t v = 0; v < n; ++v) labels[v] = static_cast<std::uint32_t>(v / 30 + rng() % 2);
    EXPECT_NEAR(modularity(g, self_loops, labels, gamma),
                plain_modularity(n, edges, labels, gamma), 1e-12)
        << gamma;
  }
}

TEST(Modularity, IsolatedSelfLoops) {
  // Three nodes with only self-loops of 1, 2, 3 units, each alone.
  const Fine g = testing::graph_from_edges<std::uint32_t>(3, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}});
  const std::vector<std::uint64_t> self_loops{1, 2, 3};
  const double m = 6.0;
  // Alone, each node has in = tot = its loop weight and 2m = 6. Node 2, for example, adds 3 - 9 /
  // 6.
  const double expected = ((1 - 1.0 / m) + (2 - 4.0 / m) + (3 - 9.0 / m)) / m;
  EXPECT_DOUBLE_EQ(modularity(g, self_loops, Labels{0, 1, 2}, 1.0), expected);
}

// Integer totals summed on the pool give the bits of the one-thread pass,
// for few labels (worker totals) and many (one thread), with self-loops.
TEST(Modularity, SameBitsOnAnyPool) {
  const std::uint32_t n = 40000;
  std::vector<Edge> edges = testing::planted_edges(n, 200, 8, 0.7, 11);
  std::mt19937_64 rng(12);
  for (std::uint32_t v = 0; v < n; v += 5) edges.push_back({v, v, 1 + rng() % 900});
  const Fine g = testing::graph_from_edges<std::uint32_t>(n, edges);
  std::vector<std::uint64_t> self_loops(n, 0);
  for (const Edge& e : edges) {
    if (e.a == e.b) self_loops[e.a] += e.weight;
  }
  // The label counts run from one to n, with two values either side of n / 16.
  for (const std::uint32_t k : {1u, 200u, n / 16, n / 16 + 1, n}) {
    Labels labels(n);
    for (std::uint32_t v = 0; v < n; ++v) labels[v] = static_cast<std::uint32_t>((v / 200 + rng() % 3) % k);
    // Forces label k - 1 to be used, so exactly the labels 0..k-1 can appear.
    labels[n - 1] = k - 1;
    const double one = modularity(g, self_loops, labels, 0.7);
    EXPECT_NEAR(one, plain_modularity(n, edges, labels, 0.7), 1e-12) << k;
    for (const std::size_t threads : {1, 2, 8}) {
      threads::Pool pool(threads);
      // Exact equality: the pooled result must match the one-thread bits, not just come close.
      EXPECT_EQ(modularity(pool, g, self_loops, labels, 0.7), one) << k << " " << threads;
    }
  }
}

TEST(OrderBySize, LargestFirstTiesBySmallestNode) {
  Labels labels{2, 0, 1, 1, 0, 2, 3};  // sizes 2, 2, 2, 1; smallest nodes 1, 2, 0, 6
  order_by_size(labels);
  // Sizes tie at 2 for labels 2, 0, 1, whose smallest nodes are 0, 1, 2, so they become 0, 1, 2;
  // label 3 stays 3.
  EXPECT_EQ(labels, (Labels{0, 1, 2, 2, 1, 0, 3}));
  Labels empty;
  order_by_size(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(InitialLabels, RenumberedByFullValue) {
  EXPECT_EQ(initial_labels(std::vector<std::int64_t>{5, 5, 7}), (Labels{0, 0, 1}));
  const std::int64_t big = std::int64_t{1} << 32;
  // big and 0 agree in their low 32 bits, yet they get separate labels, so the whole 64-bit value
  // is compared.
  EXPECT_EQ(initial_labels(std::vector<std::int64_t>{big, 0, big + 3, 0}), (Labels{0, 1, 2, 1}));
}

// A symmetric CSR matrix with float weights from an edge list.
struct Csr {
  std::vector<std::int64_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<double> data;
  CsrInput<double> input() const { return {indptr, indices, data}; }
};

// Weights are divided by 1024 to get doubles. Non-loop edges are stored from both ends and
// self-loops once, as a symmetric matrix needs.
Csr csr_of(std::uint32_t n, const std::vector<Edge>& edges) {
  std::vector<std::vector<std::pair<std::int32_t, double>>> rows(n);
  for (const Edge& e : edges) {
    const double w = static_cast<double>(e.weight) / 1024.0;
    rows[e.a].push_back({static_cast<std::int32_t>(e.b), w});
    if (e.a != e.b) rows[e.b].push_back({static_cast<std::int32_t>(e.a), w});
  }
  Csr csr;
  csr.indptr.push_back(0);
  for (auto& row : rows) {
    for (auto [j, w] : row) {
      csr.indices.push_back(j);
      csr.data.push_back(w);
    }
    csr.indptr.push_back(static_cast<std::int64_t>(csr.indices.size()));
  }
  return csr;
}

TEST(Run, SameResultWhateverThreadsAndOrder) {
  const std::uint32_t n = 12000;  // lists above 4096 entries are split between threads
  const Csr csr = csr_of(n, testing::planted_edges(n, 200, 10, 0.7, 11));
  threads::StopFlag stop{false};
  std::optional<RunResult> first;
  // The first run (reorder on, one thread) is the reference. Membership must match it everywhere,
  // and modularity must match bit for bit only when reordering is on.
  for (bool reorder : {true, false}) {
    for (std::size_t threads : {1, 3}) {
      threads::Pool pool(threads);
      RunOptions options;
      options.reorder = reorder;
      auto outcome = run(pool, csr.input(), n, options, stop);
      ASSERT_TRUE(outcome.ok()) << outcome.failure();
      const RunResult& got = outcome.value();
      ASSERT_EQ(got.membership.size(), n);
      if (!first) {
        first = got;
        // The planted blocks are strong, so the reference run must find clear structure.
        EXPECT_GT(got.modularity, 0.5);
        continue;
      }
      EXPECT_EQ(got.membership, first->membership) << reorder << threads;
      if (reorder) EXPECT_EQ(got.modularity, first->modularity);
      else EXPECT_NEAR(got.modularity, first->modularity, 1e-12);
    }
  }
}

TEST(Run, AsymmetryNamesCallerNodes) {
  threads::StopFlag stop{false};
  threads::Pool pool(1);
  Csr csr;
  csr.indptr = {0, 1, 2};
  csr.indices = {1, 0};
  // The two weights differ by 2e-5. The error names the nodes in the caller's numbering, and the
  // pair it reports differs with reordering on or off.
  csr.data = {1.0, 1.00002};
  RunOptions options;
  auto reordered = run(pool, csr.input(), 2, options, stop);
  ASSERT_FALSE(reordered.ok());
  EXPECT_NE(reordered.failure().find("between nodes 1 and 0 differ"), std::string::npos);
  options.reorder = false;
  auto plain = run(pool, csr.input(), 2, options, stop);
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.failure().find("between nodes 0 and 1 differ"), std::string::npos);
  // A difference of 1e-5 is accepted where 2e-5 was not.
  csr.data[1] = 1.00001;
  EXPECT_TRUE(run(pool, csr.input(), 2, options, stop).ok());
}

TEST(Run, StopFlagEndsWithInterrupted) {
  const std::uint32_t n = 2000;
  const Csr csr = csr_of(n, testing::planted_edges(n, 50, 8, 0.8, 2));
  // The flag is set before the run starts, so the run fails with exactly "interrupted".
  threads::StopFlag stop{true};
  threads::Pool pool(1);
  auto outcome = run(pool, csr.input(), n, RunOptions{}, stop);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure(), "interrupted");
}

}  // namespace
}  // namespace dolvi::leiden
