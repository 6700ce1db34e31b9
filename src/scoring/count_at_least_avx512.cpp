// Eight controls per comparison; the ordered comparison is false for a NaN
// on either side, as in the portable loop.
#include <immintrin.h>

#include "scoring/count_at_least.hpp"

// Reached only through best_count_at_least() after a CPU check.
#pragma GCC push_options
#pragma GCC target("avx512f")

namespace dolvi::scoring {

std::uint64_t count_at_least_avx512(const double* controls, std::size_t n, double q) {
  const __m512d bound = _mm512_set1_pd(q);
  std::uint64_t count = 0;
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __mmask8 reached = _mm512_cmp_pd_mask(_mm512_loadu_pd(controls + j), bound, _CMP_GE_OQ);
    count += static_cast<std::uint64_t>(__builtin_popcount(reached));
  }
  if (j < n) {
    const auto rest = static_cast<__mmask8>((1u << (n - j)) - 1);
    const __mmask8 reached =
        _mm512_mask_cmp_pd_mask(rest, _mm512_maskz_loadu_pd(rest, controls + j), bound, _CMP_GE_OQ);
    count += static_cast<std::uint64_t>(__builtin_popcount(reached));
  }
  return count;
}

}  // namespace dolvi::scoring

#pragma GCC pop_options
