#pragma once
// Local moving: nodes change community in synchronous, conflict-filtered rounds.
#include <cstdint>
#include <span>

#include "leiden/level_graph.hpp"
#include "leiden/settings.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {

inline constexpr std::uint32_t NEW_COMMUNITY = 0xFFFFFFFFu;
inline constexpr std::uint64_t ROUND_CAP = 1000;

struct Proposal {
  std::uint64_t priority;  // high: hash of (seed, level, round, origin); low: origin
  double gain;             // > 0
  std::uint32_t node;
  std::uint32_t target;  // a label, or NEW_COMMUNITY
};

struct MoveCounters {
  std::uint64_t rounds = 0;
  std::uint64_t visited = 0;
  std::uint64_t proposed = 0;
  std::uint64_t moved = 0;
  double before_seconds = 0.0;  // from the phase's start to its first round
  double rounds_seconds = 0.0;
  double propose_seconds = 0.0;
  double one_way_seconds = 0.0;
  double ahead_seconds = 0.0;
  double apply_seconds = 0.0;
  double next_seconds = 0.0;
};

// Improves membership in place (labels stay below n, not renumbered); adds
// the rounds to totals and sets totals.capped at the round cap.
template <class Weight>
MoveCounters local_move(threads::Pool& pool, const LevelGraph<Weight>& graph,
                        std::span<std::uint32_t> membership, const LevelSettings& settings,
                        std::uint64_t level_id, RunTotals& totals);

}  // namespace dolvi::leiden
