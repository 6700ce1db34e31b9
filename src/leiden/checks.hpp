#pragma once
// The input checks that run once the interpreter lock is released, and the
// symmetry test on the integer graph. Each returns the refusal's message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "leiden/level_graph.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {

// Largest node count: two values of the 32-bit range stay free as markers.
inline constexpr std::uint64_t MAX_NODES = 4294967293u;

// Rounded weights of the two directions may differ by this many units
// (about 1e-5 of the largest weight, which is 2^30 units).
inline constexpr std::uint32_t ASYMMETRY_TOLERANCE = 10737;

// Array lengths against the node count.
std::optional<std::string> check_lengths(std::size_t indptr_length, std::size_t indices_length,
                                         std::size_t data_length, std::uint64_t n_nodes);

// Row starts ascending from 0 and within the entry arrays.
std::optional<std::string> check_indptr(std::span<const std::int64_t> indptr,
                                        std::size_t entries);

// Every column index names a node. With several threads, which offending
// value is reported may vary.
std::optional<std::string> check_indices(threads::Pool& pool,
                                         std::span<const std::int32_t> indices,
                                         std::uint64_t n_nodes);

struct WeightScan {
  std::optional<std::string> refusal;  // names the first bad weight in storage order
  double w_max = 0.0;                  // largest accepted weight; 0 when none is positive
};

template <class Value>
WeightScan check_weights(threads::Pool& pool, std::span<const Value> data);

// Shortest decimal that reads back to w, without exponent or trailing ".0";
// NaN, inf, -inf for the non-finite values.
std::string format_weight(double w);

struct AsymmetricEntry {
  std::uint32_t row;        // internal numbers
  std::uint32_t neighbour;
};

// The first entry (row ascending, then position in the row) whose reverse
// weight differs by more than the tolerance; a missing reverse entry weighs 0.
std::optional<AsymmetricEntry> asymmetry(threads::Pool& pool, const Fine& graph);

// a and b in the caller's numbering.
std::string asymmetry_message(std::uint32_t a, std::uint32_t b);

}  // namespace dolvi::leiden
