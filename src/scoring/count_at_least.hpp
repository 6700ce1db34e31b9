#pragma once
// The p-value's count: how many controls of a set reach the query score.
// Each count is exact whatever the variant, so the choice changes no result.
#include <cstddef>
#include <cstdint>

namespace dolvi::scoring {

// How many of controls[0 .. n) are greater than or equal to q; a NaN on
// either side never counts.
using CountAtLeast = std::uint64_t (*)(const double* controls, std::size_t n, double q);

std::uint64_t count_at_least_portable(const double* controls, std::size_t n, double q);
// Only where the CPU has AVX-512F.
std::uint64_t count_at_least_avx512(const double* controls, std::size_t n, double q);

// The fastest variant this CPU runs.
CountAtLeast best_count_at_least();

}  // namespace dolvi::scoring
