#pragma once
// One Leiden level: local moving, refinement, aggregation.
#include <cstdint>
#include <optional>
#include <vector>

#include "leiden/level_graph.hpp"
#include "leiden/settings.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {

struct LevelResult {
  Coarse next;                                // K' nodes
  std::vector<std::uint32_t> node_map;        // this level's node -> next graph's node
  std::vector<std::uint32_t> start_membership;  // next graph's node -> community 0..K-1
};

// Nothing when local moving left every node alone. membership ends renumbered.
template <class Weight>
std::optional<LevelResult> level(threads::Pool& pool, const LevelGraph<Weight>& graph,
                                 std::vector<std::uint32_t>& membership,
                                 const LevelSettings& settings, std::uint64_t level_id,
                                 RunTotals& totals);

}  // namespace dolvi::leiden
