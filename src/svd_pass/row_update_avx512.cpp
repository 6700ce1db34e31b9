// The row update eight doubles at a time, the last partial group under a
// mask: vmulpd then vaddpd, the same two roundings per element as the
// scalar loop (no fused multiply-add is enabled here, and the build never
// contracts). Lanes past k are neither read nor written.
//
// Consecutive entries into one output row (a line's entries within a block,
// in the owned schedule) are summed in registers: the row is loaded once,
// each entry's products are added in entry order, and the row is stored
// once, so each element sees the additions it would see in memory.
// Consecutive entries from one dense row (the owner-computes schedule) keep
// that row in registers instead.
#include <immintrin.h>

#include "svd_pass/row_update.hpp"

// Compiled for AVX-512F, reached only after a CPU check; everything but the
// entry point has internal linkage, so no inline copy built for AVX-512 can
// be picked by the linker for a caller elsewhere.
#pragma GCC push_options
#pragma GCC target("avx512f")

namespace dolvi::svd_pass {

namespace {

constexpr std::size_t MAX_HELD = 8;  // registers holding one output row
constexpr std::size_t AHEAD = 6;     // entries between a dense row's prefetch and its use

std::uint64_t out_index(const RowUpdates& u, std::size_t p) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(u.out_row[p])) - u.first_row;
}

std::uint64_t dense_index(const RowUpdates& u, std::size_t p) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(u.dense_row[p]));
}

// Entries [from, to) into one output row held in N registers (k <= 8N).
// The loops over the registers are unrolled, or the row would go through
// the stack at every entry.
template <std::size_t N>
void held_row(const RowUpdates& u, double* out, std::size_t from, std::size_t to, __mmask8 last) {
  __m512d row[N];
#pragma GCC unroll 8
  for (std::size_t t = 0; t < N; ++t) {
    row[t] = t + 1 < N ? _mm512_loadu_pd(out + 8 * t) : _mm512_maskz_loadu_pd(last, out + 8 * t);
  }
  for (std::size_t p = from; p < to; ++p) {
    if (p + AHEAD < to) {
      const char* ahead = reinterpret_cast<const char*>(u.dense + dense_index(u, p + AHEAD) * u.k);
#pragma GCC unroll 8
      for (std::size_t t = 0; t < N; ++t) _mm_prefetch(ahead + 64 * t, _MM_HINT_T0);
      _mm_prefetch(ahead + 8 * u.k - 1, _MM_HINT_T0);
    }
    const double* dense = u.dense + dense_index(u, p) * u.k;
    const __m512d v = _mm512_set1_pd(u.values[p]);
#pragma GCC unroll 8
    for (std::size_t t = 0; t < N; ++t) {
      const __m512d d = t + 1 < N ? _mm512_loadu_pd(dense + 8 * t) : _mm512_maskz_loadu_pd(last, dense + 8 * t);
      row[t] = _mm512_add_pd(row[t], _mm512_mul_pd(d, v));
    }
  }
#pragma GCC unroll 8
  for (std::size_t t = 0; t < N; ++t) {
    if (t + 1 < N) {
      _mm512_storeu_pd(out + 8 * t, row[t]);
    } else {
      _mm512_mask_storeu_pd(out + 8 * t, last, row[t]);
    }
  }
}

// Entries [from, to) sharing one dense row, held in N registers.
template <std::size_t N>
void held_dense(const RowUpdates& u, const double* dense, std::size_t from, std::size_t to, __mmask8 last) {
  __m512d row[N];
#pragma GCC unroll 8
  for (std::size_t t = 0; t < N; ++t) {
    row[t] = t + 1 < N ? _mm512_loadu_pd(dense + 8 * t) : _mm512_maskz_loadu_pd(last, dense + 8 * t);
  }
  for (std::size_t p = from; p < to; ++p) {
    double* out = u.out + out_index(u, p) * u.k;
    const __m512d v = _mm512_set1_pd(u.values[p]);
#pragma GCC unroll 8
    for (std::size_t t = 0; t < N; ++t) {
      if (t + 1 < N) {
        _mm512_storeu_pd(out + 8 * t, _mm512_add_pd(_mm512_loadu_pd(out + 8 * t), _mm512_mul_pd(row[t], v)));
      } else {
        const __m512d sum = _mm512_add_pd(_mm512_maskz_loadu_pd(last, out + 8 * t), _mm512_mul_pd(row[t], v));
        _mm512_mask_storeu_pd(out + 8 * t, last, sum);
      }
    }
  }
}

void one_entry(const RowUpdates& u, double* out, std::size_t p, std::size_t whole, __mmask8 tail) {
  const double* dense = u.dense + dense_index(u, p) * u.k;
  const __m512d v = _mm512_set1_pd(u.values[p]);
  std::size_t j = 0;
  for (; j < whole; j += 8) {
    _mm512_storeu_pd(out + j, _mm512_add_pd(_mm512_loadu_pd(out + j), _mm512_mul_pd(_mm512_loadu_pd(dense + j), v)));
  }
  if (tail != 0) {
    const __m512d product = _mm512_mul_pd(_mm512_maskz_loadu_pd(tail, dense + j), v);
    _mm512_mask_storeu_pd(out + j, tail, _mm512_add_pd(_mm512_maskz_loadu_pd(tail, out + j), product));
  }
}

}  // namespace

std::size_t row_updates_avx512(const RowUpdates& u) {
  const std::size_t k = u.k;
  const std::size_t whole = k / 8 * 8;
  const auto tail = static_cast<__mmask8>((1u << (k % 8)) - 1);
  const std::size_t held = (k + 7) / 8;
  const auto last = static_cast<__mmask8>(tail != 0 ? tail : 0xFF);
  const bool registers = held > 0 && held <= MAX_HELD;
  std::size_t p = 0;
  while (p < u.count) {
    const std::uint64_t o = out_index(u, p);
    if (o >= u.out_rows || dense_index(u, p) >= u.dense_rows) return p;
    // The run of entries into this row, up to the first bad dense row.
    std::size_t end = p + 1;
    while (end < u.count && u.out_row[end] == u.out_row[p] && dense_index(u, end) < u.dense_rows) ++end;
    if (end - p > 1 && registers) {
      double* out = u.out + o * k;
      switch (held) {
        case 1: held_row<1>(u, out, p, end, last); break;
        case 2: held_row<2>(u, out, p, end, last); break;
        case 3: held_row<3>(u, out, p, end, last); break;
        case 4: held_row<4>(u, out, p, end, last); break;
        case 5: held_row<5>(u, out, p, end, last); break;
        case 6: held_row<6>(u, out, p, end, last); break;
        case 7: held_row<7>(u, out, p, end, last); break;
        default: held_row<8>(u, out, p, end, last); break;
      }
      p = end;
      continue;
    }
    // The run of entries from this dense row, up to the first bad output row.
    end = p + 1;
    while (end < u.count && u.dense_row[end] == u.dense_row[p] && out_index(u, end) < u.out_rows) ++end;
    if (end - p > 1 && registers) {
      const double* dense = u.dense + dense_index(u, p) * k;
      switch (held) {
        case 1: held_dense<1>(u, dense, p, end, last); break;
        case 2: held_dense<2>(u, dense, p, end, last); break;
        case 3: held_dense<3>(u, dense, p, end, last); break;
        case 4: held_dense<4>(u, dense, p, end, last); break;
        case 5: held_dense<5>(u, dense, p, end, last); break;
        case 6: held_dense<6>(u, dense, p, end, last); break;
        case 7: held_dense<7>(u, dense, p, end, last); break;
        default: held_dense<8>(u, dense, p, end, last); break;
      }
      p = end;
      continue;
    }
    one_entry(u, u.out + o * k, p, whole, tail);
    ++p;
  }
  return u.count;
}

}  // namespace dolvi::svd_pass

#pragma GCC pop_options
