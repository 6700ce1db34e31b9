#pragma once
// The internal node order: neighbours get nearby numbers, so every pass over
// the level graph reads memory nearly in order. It changes speed only.
#include <cstdint>
#include <span>
#include <vector>

#include "threads/pool.hpp"

namespace dolvi::leiden {

// Reversed Cuthill-McKee order of a checked CSR matrix with n rows:
// order[i] is the caller's node number of internal node i. An index that is
// out of range (changed by another thread since the checks) is passed over.
std::vector<std::uint32_t> rcm_order(threads::Pool& pool, std::span<const std::int64_t> indptr,
                                     std::span<const std::int32_t> indices, std::uint32_t n);

// 0, 1, ..., n-1.
std::vector<std::uint32_t> identity_order(std::uint32_t n);

// position[order[i]] = i.
std::vector<std::uint32_t> position_of(std::span<const std::uint32_t> order);

}  // namespace dolvi::leiden
