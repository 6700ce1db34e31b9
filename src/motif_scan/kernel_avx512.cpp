// AVX-512 loop: 64 windows per block in eight vectors of eight. Lane k of
// vector v holds window s + v + 8k, so its code at position j is the low
// byte of quadword k of the 64 bytes at c + s + v + j; vpermpd reads only
// the low 3 bits of each quadword, so those bytes index the position's five
// table entries as loaded, with no widening. Each lane sums its own window
// in position order: the bits equal those of the scalar loop.
#include <immintrin.h>

#include "motif_scan/kernels.hpp"
#include "motif_scan/window.hpp"

// Everything below is compiled for AVX-512F and reached only through
// row_kernel(Variant::avx512) after a CPU check. Only functions with internal
// linkage are defined here, so no inline copy built for AVX-512 can be picked
// by the linker for a caller elsewhere.
#pragma GCC push_options
#pragma GCC target("avx512f")

namespace dolvi::motif_scan {

namespace {

constexpr std::size_t VECTORS = 8;
constexpr std::size_t LANES = 8;
// Neighbouring lanes of a vector hold windows one quadword of codes apart.
constexpr std::size_t STRIDE = 8;
constexpr std::size_t BLOCK = VECTORS * LANES;
// The block at s reads bytes up to c[s + (VECTORS - 1) + (width - 1) + 63].
constexpr std::size_t READ_AHEAD = (VECTORS - 1) + 64;

using Sums = __m512d[VECTORS];
using Valid = __mmask8[VECTORS];

// The position's table entry for each lane's code. (The zero-masked form with
// a full mask is the same instruction; the plain intrinsic trips a false
// maybe-uninitialized warning in GCC 12.)
[[gnu::always_inline]] inline __m512d lookup(__m512d t, const std::uint8_t* p) {
  return _mm512_maskz_permutexvar_pd(0xFF, _mm512_loadu_si512(p), t);
}

// Positions [from, to) for all eight vectors: eight independent chains.
[[gnu::always_inline]] inline void add_positions(const double* table, const std::uint8_t* c,
                                                 std::size_t from, std::size_t to, Sums& sums) {
  for (std::size_t j = from; j < to; ++j) {
    const __m512d t = _mm512_loadu_pd(table + BASES * j);
    const std::uint8_t* p = c + j;
#pragma GCC unroll 8
    for (std::size_t v = 0; v < VECTORS; ++v) sums[v] = _mm512_add_pd(sums[v], lookup(t, p + v));
  }
}

[[gnu::always_inline]] inline void first_position(const double* table, const std::uint8_t* c,
                                                  Sums& sums) {
  const __m512d t = _mm512_loadu_pd(table);
#pragma GCC unroll 8
  for (std::size_t v = 0; v < VECTORS; ++v) sums[v] = lookup(t, c + v);
}

double lane_max(__m512d lanes) {
  alignas(64) double values[LANES];
  _mm512_store_pd(values, lanes);
  double best = values[0];
  for (std::size_t k = 1; k < LANES; ++k) best = values[k] > best ? values[k] : best;
  return best;
}

struct Lanes {
  __m512d best;
  std::uint64_t hits;
};

// Ordered compare: a NaN score or threshold is no hit. vmaxpd returns its
// second operand unless the first is strictly greater, so a NaN score never
// replaces the maximum.
[[gnu::always_inline]] inline void tally(__m512d score, __m512d threshold, __mmask8 valid,
                                         Lanes& lanes) {
  const __mmask8 hit = _mm512_cmp_pd_mask(threshold, score, _CMP_LE_OQ) & valid;
  lanes.hits += static_cast<std::uint64_t>(__builtin_popcount(hit));
  lanes.best = _mm512_mask_max_pd(lanes.best, valid, score, lanes.best);
}

[[gnu::always_inline]] inline void scan_block(const Block& block, const std::uint8_t* c,
                                              const Valid& valid, Lanes& lanes) {
  const double* table = block.table.data();
  Sums sums;
  first_position(table, c, sums);
  add_positions(table, c, 1, block.width, sums);
  const __m512d threshold = _mm512_set1_pd(block.threshold);
#pragma GCC unroll 8
  for (std::size_t v = 0; v < VECTORS; ++v) tally(sums[v], threshold, valid[v], lanes);
}

// A full block that tests the bound after `block.check` positions and
// finishes only the vectors with a lane the bound cannot rule out. Returns
// how many of the eight vectors it skipped.
unsigned scan_block_bounded(const Block& block, const std::uint8_t* c, Lanes& lanes) {
  const double* table = block.table.data();
  Sums sums;
  first_position(table, c, sums);
  add_positions(table, c, 1, block.check, sums);
  const __m512d rest = _mm512_set1_pd(block.rest);
  const __m512d hit_limit = _mm512_set1_pd(block.hit_limit);
  const __m512d seen = _mm512_set1_pd(lane_max(lanes.best));
  unsigned live = 0;
#pragma GCC unroll 8
  for (std::size_t v = 0; v < VECTORS; ++v) {
    const __m512d bound = _mm512_add_pd(sums[v], rest);
    const __mmask8 skip = _mm512_cmp_pd_mask(bound, hit_limit, _CMP_LT_OQ) &
                          _mm512_cmp_pd_mask(bound, seen, _CMP_LE_OQ);
    if (skip != 0xFF) live |= 1u << v;
  }
  const unsigned n_live = static_cast<unsigned>(__builtin_popcount(live));
  const __m512d threshold = _mm512_set1_pd(block.threshold);
  if (n_live >= VECTORS / 2) {
    add_positions(table, c, block.check, block.width, sums);
#pragma GCC unroll 8
    for (std::size_t v = 0; v < VECTORS; ++v) tally(sums[v], threshold, 0xFF, lanes);
    return VECTORS - n_live;
  }
  for (; live != 0; live &= live - 1) {
    const unsigned v = static_cast<unsigned>(__builtin_ctz(live));
    __m512d sum = sums[v];
    for (std::size_t j = block.check; j < block.width; ++j) {
      sum = _mm512_add_pd(sum, lookup(_mm512_loadu_pd(table + BASES * j), c + v + j));
    }
    tally(sum, threshold, 0xFF, lanes);
  }
  return VECTORS - n_live;
}

// Lanes of vector v that hold windows before `windows`.
__mmask8 valid_lanes(std::size_t s, std::size_t v, std::size_t windows) {
  if (s + v >= windows) return 0;
  const std::size_t count = (windows - s - v + STRIDE - 1) / STRIDE;
  return count >= LANES ? __mmask8(0xFF) : __mmask8((1u << count) - 1);
}

// `readable` counts the bytes from `codes` to the end of the whole buffer.
Tally scan_sequence(const Block& block, const std::uint8_t* codes, std::size_t windows,
                    std::size_t readable) {
  const std::size_t width = block.width;
  Lanes lanes{_mm512_set1_pd(-std::numeric_limits<double>::infinity()), 0};
  SkipPolicy policy(block);
  constexpr Valid ALL = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::size_t s = 0;
  for (; s + BLOCK <= windows && s + width + READ_AHEAD <= readable; s += BLOCK) {
    if (policy.testing()) {
      policy.tested(VECTORS, scan_block_bounded(block, codes + s, lanes));
    } else {
      scan_block(block, codes + s, ALL, lanes);
      policy.scanned(BLOCK);
    }
  }
  if (s < windows && s + width + READ_AHEAD <= readable) {
    Valid valid;
    for (std::size_t v = 0; v < VECTORS; ++v) valid[v] = valid_lanes(s, v, windows);
    scan_block(block, codes + s, valid, lanes);
    s = windows;
  }
  Tally result{lane_max(lanes.best), lanes.hits};
  // The end of the buffer: too close for 64-byte loads.
  for (; s < windows; ++s) {
    result.add(window_score(block.table.data(), codes + s, width), block.threshold);
  }
  return result;
}

}  // namespace

void scan_rows_avx512(const Block& block, const Sequences& seqs, std::size_t first,
                      std::size_t last, float* best, std::int32_t* hits) {
  const std::size_t width = block.width;
  const std::size_t total = seqs.codes.size();
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t begin = seqs.offsets[i];
    const std::size_t length = seqs.offsets[i + 1] - begin;
    if (length < width) continue;
    store(scan_sequence(block, seqs.codes.data() + begin, length - width + 1, total - begin),
          best + i, hits + i);
  }
}

}  // namespace dolvi::motif_scan

#pragma GCC pop_options
