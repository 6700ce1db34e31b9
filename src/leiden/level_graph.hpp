#pragma once
// The integer graph every phase of the clustering works on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "leiden/buffer.hpp"

namespace dolvi::leiden {

// Never a node: node numbers stay below 2^32 - 2.
inline constexpr std::uint32_t NO_NODE = 0xFFFFFFFFu;

// Weight is uint32_t on level 0 (`Fine`) and uint64_t above (`Coarse`).
// Integer weights: sums do not depend on the order of additions.
template <class Weight>
struct LevelGraph {
  Buffer<std::uint64_t> offsets;     // n + 1 row starts
  Buffer<std::uint32_t> neighbours;  // ascending within a row, never the row's own node
  Buffer<Weight> weights;            // weight units, parallel to neighbours
  Buffer<std::uint64_t> strength;    // row weights plus self weight
  std::vector<std::uint32_t> origin;      // smallest caller's node number represented

  std::size_t node_count() const { return strength.size(); }
  std::uint64_t row_begin(std::size_t v) const { return offsets[v]; }
  std::uint64_t row_end(std::size_t v) const { return offsets[v + 1]; }
};

using Fine = LevelGraph<std::uint32_t>;
using Coarse = LevelGraph<std::uint64_t>;

// The caller's CSR matrix as handed over (already checked), weights as given.
template <class Value>
struct CsrInput {
  std::span<const std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::span<const Value> data;
};

}  // namespace dolvi::leiden
