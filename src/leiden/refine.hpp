#pragma once
// Refinement: each community splits into well-connected refined communities.
#include <cstdint>
#include <span>
#include <vector>

#include "leiden/level_graph.hpp"
#include "leiden/settings.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {

struct RefineTimes {
  double before_seconds = 0.0;       // start of refinement to the per-community work
  double communities_seconds = 0.0;  // the per-community work
  double resident_gb = 0.0;  // while the phase's arrays still exist (profiled large levels only)
};

// membership holds labels 0..community_count-1. Returns `refined`: for each
// node the node number of the node that founded its refined community.
template <class Weight>
std::vector<std::uint32_t> refine(threads::Pool& pool, const LevelGraph<Weight>& graph,
                                  std::span<const std::uint32_t> membership,
                                  std::uint32_t community_count, const LevelSettings& settings,
                                  std::uint64_t level_id, RefineTimes& times);

}  // namespace dolvi::leiden
