/*
 * Runs one level of the clustering: local moving updates the caller's membership in place,
 * refinement splits those communities more finely, and aggregation turns the refined groups into
 * the next graph's nodes. Phase timings are added to the run's totals. On levels above LARGE_LEVEL
 * nodes, profiling prints per-phase lines, and freed heap memory is handed back after each of the
 * first two phases. The membership passed in is read by all three phases and ends renumbered.
 */
#include "leiden/level.hpp"

#include <malloc.h>

#include "leiden/aggregate.hpp"
#include "leiden/local_moving.hpp"
#include "leiden/profile.hpp"
#include "leiden/refine.hpp"

namespace dolvi::leiden {

namespace {

// Divides the counters by the node count to give per-node averages; it is only called on levels
// above LARGE_LEVEL, so n is never zero here.
void print_move(std::size_t n, const MoveCounters& c) {
  const double nodes = static_cast<double>(n);
  print_move_line(n, c.resident_gb, c.before_seconds, c.rounds_seconds, c.propose_seconds,
                  c.one_way_seconds, c.ahead_seconds, c.apply_seconds, c.next_seconds,
                  static_cast<double>(c.visited) / nodes, static_cast<double>(c.proposed) / nodes,
                  static_cast<double>(c.moved) / nodes);
}

}  // namespace

template <class Weight>
std::optional<LevelResult> level(threads::Pool& pool, const LevelGraph<Weight>& graph,
                                 std::vector<std::uint32_t>& membership,
                                 const LevelSettings& settings, std::uint64_t level_id,
                                 RunTotals& totals) {
  const std::size_t n = graph.node_count();
  const bool large = n > LARGE_LEVEL;

  const auto move_started = ProfileClock::now();
  std::uint64_t rounds = 0;
  {
    // The phase frees its own arrays when it returns.
    const MoveCounters counters = local_move(pool, graph, std::span<std::uint32_t>(membership),
                                             settings, level_id, totals);
    rounds = counters.rounds;
    // Printed inside the block, before the counters go out of scope.
    if (settings.profiling && large) print_move(n, counters);
  }
  const double move_seconds = seconds_since(move_started);
  totals.move_seconds += move_seconds;
  // glibc's malloc_trim returns pages freed by the phase to the system; it is limited to large
  // levels, where the freed arrays are big enough to matter.
  if (large) malloc_trim(0);

  const std::uint32_t communities = renumber(membership);
  // No node joined another: the run's level loop ends here (also when n = 0).
  if (communities == n) return std::nullopt;

  const auto refine_started = ProfileClock::now();
  RefineTimes times;
  std::vector<std::uint32_t> refined =
      refine(pool, graph, std::span<const std::uint32_t>(membership), communities, settings,
             level_id, times);
  if (settings.profiling && large) {
    // Time left after the two sub-steps refine reports itself, clamped at zero because the three
    // clocks are read separately.
    const double after = seconds_since(refine_started) - times.before_seconds -
                         times.communities_seconds;
    print_refine_line(n, times.resident_gb, times.before_seconds, times.communities_seconds,
                      after > 0.0 ? after : 0.0);
  }
  const double refine_seconds = seconds_since(refine_started);
  totals.refine_seconds += refine_seconds;
  if (large) malloc_trim(0);

  LevelResult result;
  std::uint32_t next_nodes = renumber(refined);
  if (next_nodes == n) {
    // Refinement merged nothing: aggregate by the local-moving partition,
    // which has fewer communities than nodes, so the loop still advances.
    refined = {};
    // Copied rather than moved: membership is still read below to fill start_membership.
    result.node_map = membership;
    next_nodes = communities;
  } else {
    result.node_map = std::move(refined);
  }

  // Members of one next-level node share one local-moving community.
  result.start_membership.assign(next_nodes, 0);
  // Example: nodes 3 and 7 both map to next node 0 and sit in community 2, so both writes store 2
  // into start_membership[0].
  for (std::size_t v = 0; v < n; ++v) {
    result.start_membership[result.node_map[v]] = membership[v];
  }

  const auto aggregate_started = ProfileClock::now();
  result.next = aggregate(pool, graph, std::span<const std::uint32_t>(result.node_map),
                          next_nodes, settings.profiling);
  const double aggregate_seconds = seconds_since(aggregate_started);
  totals.aggregate_seconds += aggregate_seconds;

  if (settings.profiling) {
    print_level_line(resident_gb(), n, communities, next_nodes, move_seconds, rounds,
                     refine_seconds, aggregate_seconds);
  }
  return result;
}

// Instantiated for the level-0 graph with 32-bit weights and for coarser graphs with 64-bit
// weights.
template std::optional<LevelResult> level<std::uint32_t>(threads::Pool&, const Fine&,
                                                         std::vector<std::uint32_t>&,
                                                         const LevelSettings&, std::uint64_t,
                                                         RunTotals&);
template std::optional<LevelResult> level<std::uint64_t>(threads::Pool&, const Coarse&,
                                                         std::vector<std::uint32_t>&,
                                                         const LevelSettings&, std::uint64_t,
                                                         RunTotals&);

}  // namespace dolvi::leiden
