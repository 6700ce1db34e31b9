#pragma once
// One whole clustering call once its arguments are converted: the remaining
// input checks, the node order, the integer graph, runs of levels, the
// modularity and the final numbering.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "leiden/level_graph.hpp"
#include "threads/outcome.hpp"
#include "threads/pool.hpp"
#include "threads/runner.hpp"

namespace dolvi::leiden {

// Graphs below this many nodes are clustered on one thread.
inline constexpr std::uint64_t PARALLEL_NODES = 32768;

// Runs a negative n_iterations may make before it gives up on a fixed point.
inline constexpr std::uint64_t MAX_RUNS = 1000;

struct RunOptions {
  double resolution = 1.0;
  std::int64_t n_iterations = 2;  // negative: until a run changes nothing
  // One label per node in the caller's order, renumbered by first appearance.
  std::optional<std::vector<std::uint32_t>> initial;
  std::uint64_t max_levels = 1000;
  bool reorder = true;
  std::optional<std::uint64_t> seed = 0;  // none: refinement makes no random choice
  double theta = 0.01;
  bool profiling = false;  // read by the caller while it held the interpreter lock
};

struct RunResult {
  std::vector<std::uint32_t> membership;  // caller's numbering, largest community 0
  double modularity = 0.0;
  bool capped = false;  // some local moving stopped at its round cap
};

// `input` is the caller's memory, which another thread may change meanwhile:
// indptr is copied before it is checked, each entry of indices and data is
// read once into the integer graph, and the checks and the order read them
// only in ways that stay in bounds whatever they hold by then.
// A failure is a refusal of the input, or "interrupted".
template <class Value>
Outcome<RunResult> run(threads::Pool& pool, const CsrInput<Value>& input, std::uint64_t n_nodes,
                       const RunOptions& options, const threads::StopFlag& stop);

// Q at `resolution` of labels 0..k-1 (one per node of `graph`, internal
// order), from the integer weights; terms added in label order.
double modularity(const Fine& graph, std::span<const std::uint64_t> self_loops,
                  std::span<const std::uint32_t> labels, double resolution);
// The same, its integer totals summed on the pool: the same bits.
double modularity(threads::Pool& pool, const Fine& graph, std::span<const std::uint64_t> self_loops,
                  std::span<const std::uint32_t> labels, double resolution);

// Renumbers labels 0..K-1 by community size, descending; equal sizes by
// their smallest node.
void order_by_size(std::span<std::uint32_t> labels);

}  // namespace dolvi::leiden

namespace dolvi::leiden {

// A starting partition as the caller gives it (labels >= 0, any values),
// renumbered by first appearance. Labels are told apart by their full value.
std::vector<std::uint32_t> initial_labels(std::span<const std::int64_t> labels);

}  // namespace dolvi::leiden
