#pragma once
// The next level's graph: one node per part of a partition.
#include <cstdint>
#include <span>

#include "leiden/level_graph.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {

// map sends every node of g to a coarse node in 0..k-1 and uses every value.
// Prints the "aggregate" profile line itself when `profiling` (the switch as
// the call read it with the interpreter lock held: the environment may
// change under a pool thread that reads it).
template <class Weight>
Coarse aggregate(threads::Pool& pool, const LevelGraph<Weight>& g,
                 std::span<const std::uint32_t> map, std::uint32_t k, bool profiling = false);

}  // namespace dolvi::leiden
