#pragma once
// Level 0: the caller's float weights become integer units once.
#include <cstdint>
#include <optional>
#include <vector>

#include "leiden/level_graph.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {

struct FineBuild {
  Fine graph;
  Buffer<std::uint64_t> self_loops;  // per level-0 node, internal order
  // A column index out of range met while reading the rows (the caller's
  // arrays changed after the checks); its entry is left out.
  std::optional<std::int32_t> stray_index;
};

// 2^30 / w_max: the largest weight becomes exactly 2^30 units.
double weight_scale_for(double w_max);

// round(w * scale), half away from zero, clamped to 0..2^32-1.
std::uint32_t weight_units(double w, double scale);

// order: internal node -> caller's node; position: its inverse. Reads each
// entry of input.indices and input.data once; input.indptr must be owned and
// checked.
template <class Value>
FineBuild build(threads::Pool& pool, const CsrInput<Value>& input,
                std::span<const std::uint32_t> order, std::span<const std::uint32_t> position,
                double weight_scale);

}  // namespace dolvi::leiden
