// The row update eight doubles at a time, the last partial group under a
// mask: vmulpd then vaddpd, the same two roundings per element as the
// scalar loop (no fused multiply-add is enabled here, and the build never
// contracts). Lanes past k are neither read nor written.
#include <immintrin.h>

#include "svd_pass/row_update.hpp"

// Compiled for AVX-512F, reached only after a CPU check; only this file's
// own function is defined here, so no inline copy built for AVX-512 can be
// picked by the linker for a caller elsewhere.
#pragma GCC push_options
#pragma GCC target("avx512f")

namespace dolvi::svd_pass {

std::size_t row_updates_avx512(const RowUpdates& u) {
  const std::size_t k = u.k;
  const std::size_t whole = k / 8 * 8;
  const auto tail = static_cast<__mmask8>((1u << (k % 8)) - 1);
  for (std::size_t p = 0; p < u.count; ++p) {
    const std::uint64_t o = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.out_row[p])) - u.first_row;
    const auto g = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.dense_row[p]));
    if (o >= u.out_rows || g >= u.dense_rows) return p;
    double* out = u.out + o * k;
    const double* dense = u.dense + g * k;
    const __m512d vv = _mm512_set1_pd(u.values[p]);
    std::size_t j = 0;
    for (; j < whole; j += 8) {
      const __m512d product = _mm512_mul_pd(_mm512_loadu_pd(dense + j), vv);
      _mm512_storeu_pd(out + j, _mm512_add_pd(_mm512_loadu_pd(out + j), product));
    }
    if (tail != 0) {
      const __m512d product = _mm512_mul_pd(_mm512_maskz_loadu_pd(tail, dense + j), vv);
      _mm512_mask_storeu_pd(out + j, tail, _mm512_add_pd(_mm512_maskz_loadu_pd(tail, out + j), product));
    }
  }
  return u.count;
}

}  // namespace dolvi::svd_pass

#pragma GCC pop_options
