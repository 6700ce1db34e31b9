// The row update four doubles at a time: vmulpd then vaddpd, the same two
// roundings per element as the scalar loop (no fused multiply-add is
// enabled here, and the build never contracts).
#include <immintrin.h>

#include "svd_pass/row_update.hpp"

// Compiled for AVX2, reached only after a CPU check; only this file's own
// function is defined here, so no inline copy built for AVX2 can be picked
// by the linker for a caller elsewhere.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace dolvi::svd_pass {

std::size_t row_updates_avx2(const RowUpdates& u) {
  const std::size_t k = u.k;
  for (std::size_t p = 0; p < u.count; ++p) {
    const std::uint64_t o = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.out_row[p])) - u.first_row;
    const auto g = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.dense_row[p]));
    if (o >= u.out_rows || g >= u.dense_rows) return p;
    double* out = u.out + o * k;
    const double* dense = u.dense + g * k;
    const double v = u.values[p];
    const __m256d vv = _mm256_set1_pd(v);
    std::size_t j = 0;
    for (; j + 4 <= k; j += 4) {
      const __m256d product = _mm256_mul_pd(_mm256_loadu_pd(dense + j), vv);
      _mm256_storeu_pd(out + j, _mm256_add_pd(_mm256_loadu_pd(out + j), product));
    }
    for (; j < k; ++j) out[j] = out[j] + dense[j] * v;
  }
  return u.count;
}

}  // namespace dolvi::svd_pass

#pragma GCC pop_options
