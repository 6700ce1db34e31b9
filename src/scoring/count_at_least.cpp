/*
 * Counts controls at or above a query score in a plain loop, and picks the AVX-512F version at run
 * time when the CPU has it.
 */
#include "scoring/count_at_least.hpp"

namespace dolvi::scoring {

std::uint64_t count_at_least_portable(const double* controls, std::size_t n, double q) {
  std::uint64_t count = 0;
  for (std::size_t j = 0; j < n; ++j) count += controls[j] >= q ? 1 : 0;
  return count;
}

CountAtLeast best_count_at_least() {
  // Sets up the CPU feature data that __builtin_cpu_supports reads, so it must come before the
  // check.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") ? count_at_least_avx512 : count_at_least_portable;
}

}  // namespace dolvi::scoring
