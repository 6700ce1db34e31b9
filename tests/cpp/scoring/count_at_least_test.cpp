// Every count variant against the plain loop: ties count, a NaN on either
// side never does, and every length of tail.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "scoring/count_at_least.hpp"

namespace dolvi::scoring {
namespace {

std::uint64_t plain(const std::vector<double>& controls, std::size_t n, double q) {
  std::uint64_t count = 0;
  for (std::size_t j = 0; j < n; ++j) count += (!std::isnan(q) && controls[j] >= q) ? 1 : 0;
  return count;
}

TEST(CountAtLeast, EveryVariantCountsLikeThePlainLoop) {
  std::vector<CountAtLeast> variants{count_at_least_portable};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) variants.push_back(count_at_least_avx512);
  EXPECT_NE(best_count_at_least(), nullptr);
  std::mt19937_64 rng(3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Few distinct values, so that ties are common.
  const std::vector<double> pool{-1.0, 0.0, -0.0, 0.5, 1.0, 2.0, nan, inf, -inf};
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<double> controls(n);
    for (double& c : controls) c = pool[rng() % pool.size()];
    for (const double q : pool) {
      for (const CountAtLeast count : variants) {
        EXPECT_EQ(count(controls.data(), n, q), plain(controls, n, q)) << "n " << n << " q " << q;
      }
    }
  }
}

}  // namespace
}  // namespace dolvi::scoring
