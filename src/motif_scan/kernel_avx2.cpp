// AVX2 loop: 32 windows per block. AVX2 cannot permute doubles by a variable
// index, but it can permute 32-bit halves (vpermps over 8 slots): one table
// holds the low halves of a position's five entries, another the high
// halves, and the code of each window, the low byte of a 32-bit lane of the
// loaded codes, indexes both. Lane m of the loads at c + s + v + j is window
// s + v + 4m; unpacking the two halves gives that window's double back, bit
// for bit. Each window is summed on its own in position order, so the bits
// equal those of the scalar loop.
#include <immintrin.h>

#include "motif_scan/kernels.hpp"
#include "motif_scan/window.hpp"

// Compiled for AVX2, reached only through row_kernel(Variant::avx2) after a
// CPU check; only internal-linkage functions are defined here, so no inline
// copy built for AVX2 can be picked by the linker for a caller elsewhere.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace dolvi::motif_scan {

namespace {

// Four loads per position, each serving eight windows four bytes apart.
constexpr std::size_t LOADS = 4;
constexpr std::size_t STRIDE = 4;
constexpr std::size_t BLOCK = LOADS * 8;
// The block at s reads bytes up to c[s + (LOADS - 1) + (width - 1) + 31].
constexpr std::size_t READ_AHEAD = (LOADS - 1) + 32;

// Sums of load v: lanes of windows m = 0, 1, 4, 5 (even) and 2, 3, 6, 7 (odd).
struct Sums {
  __m256d even[LOADS];
  __m256d odd[LOADS];
};

struct Position {
  __m256 low, high;
};

// The position's five entries split into low and high 32-bit halves, in
// slots 0..4 of two 8-slot tables. Reads 8 doubles: the table is padded.
[[gnu::always_inline]] inline Position position(const double* t) {
  const __m256 first = _mm256_castpd_ps(_mm256_loadu_pd(t));     // A C G T
  const __m256 second = _mm256_castpd_ps(_mm256_loadu_pd(t + 4));  // N . . .
  const __m256i low_slots = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
  const __m256i high_slots = _mm256_setr_epi32(1, 3, 5, 7, 1, 1, 1, 1);
  // Slot 4 from the second load, slots 0..3 from the first.
  return {_mm256_blend_ps(_mm256_permutevar8x32_ps(first, low_slots),
                          _mm256_permutevar8x32_ps(second, low_slots), 0xF0),
          _mm256_blend_ps(_mm256_permutevar8x32_ps(first, high_slots),
                          _mm256_permutevar8x32_ps(second, high_slots), 0xF0)};
}

[[gnu::always_inline]] inline void lookup(const Position& t, const std::uint8_t* p, __m256d& even,
                                          __m256d& odd) {
  const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256 low = _mm256_permutevar8x32_ps(t.low, codes);
  const __m256 high = _mm256_permutevar8x32_ps(t.high, codes);
  even = _mm256_castps_pd(_mm256_unpacklo_ps(low, high));
  odd = _mm256_castps_pd(_mm256_unpackhi_ps(low, high));
}

// A PSSM's positions in split form, built once per call on the stack; wider
// PSSMs (rare) go to the portable loop.
constexpr std::size_t MAX_WIDTH = 64;
using Positions = Position[MAX_WIDTH];

// Positions [from, to) for all four loads: eight independent chains.
[[gnu::always_inline]] inline void add_positions(const Positions& table, const std::uint8_t* c,
                                                 std::size_t from, std::size_t to, Sums& sums) {
  for (std::size_t j = from; j < to; ++j) {
    const Position t = table[j];
    const std::uint8_t* p = c + j;
#pragma GCC unroll 4
    for (std::size_t v = 0; v < LOADS; ++v) {
      __m256d even, odd;
      lookup(t, p + v, even, odd);
      sums.even[v] = _mm256_add_pd(sums.even[v], even);
      sums.odd[v] = _mm256_add_pd(sums.odd[v], odd);
    }
  }
}

[[gnu::always_inline]] inline void first_position(const Positions& table, const std::uint8_t* c,
                                                  Sums& sums) {
  const Position t = table[0];
#pragma GCC unroll 4
  for (std::size_t v = 0; v < LOADS; ++v) lookup(t, c + v, sums.even[v], sums.odd[v]);
}

double lane_max(__m256d lanes) {
  alignas(32) double values[4];
  _mm256_store_pd(values, lanes);
  double best = values[0];
  for (std::size_t k = 1; k < 4; ++k) best = values[k] > best ? values[k] : best;
  return best;
}

// 4-bit masks of the lanes of sums.even[v] / sums.odd[v] that hold windows
// before `windows`; lane order (m) is 0, 1, 4, 5 and 2, 3, 6, 7.
struct Valid {
  unsigned even[LOADS];
  unsigned odd[LOADS];
};

Valid valid_lanes(std::size_t s, std::size_t windows) {
  Valid valid{};
  constexpr unsigned EVEN_M[4] = {0, 1, 4, 5};
  constexpr unsigned ODD_M[4] = {2, 3, 6, 7};
  for (std::size_t v = 0; v < LOADS; ++v) {
    for (unsigned k = 0; k < 4; ++k) {
      if (s + v + STRIDE * EVEN_M[k] < windows) valid.even[v] |= 1u << k;
      if (s + v + STRIDE * ODD_M[k] < windows) valid.odd[v] |= 1u << k;
    }
  }
  return valid;
}

__m256d lane_mask(unsigned bits) {
  return _mm256_castsi256_pd(_mm256_setr_epi64x(-static_cast<long long>(bits & 1),
                                                -static_cast<long long>((bits >> 1) & 1),
                                                -static_cast<long long>((bits >> 2) & 1),
                                                -static_cast<long long>((bits >> 3) & 1)));
}

struct Lanes {
  __m256d best;
  std::uint64_t hits;
};

// Ordered compare: a NaN score or threshold is no hit. vmaxpd returns its
// second operand unless the first is strictly greater, so a NaN score never
// replaces the maximum.
template <bool PARTIAL>
[[gnu::always_inline]] inline void tally(__m256d score, __m256d threshold, unsigned valid,
                                         Lanes& lanes) {
  const unsigned hit =
      static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(threshold, score, _CMP_LE_OQ)));
  if constexpr (PARTIAL) {
    lanes.hits += static_cast<std::uint64_t>(__builtin_popcount(hit & valid));
    score = _mm256_blendv_pd(_mm256_set1_pd(-std::numeric_limits<double>::infinity()), score,
                             lane_mask(valid));
  } else {
    lanes.hits += static_cast<std::uint64_t>(__builtin_popcount(hit));
  }
  lanes.best = _mm256_max_pd(score, lanes.best);
}

template <bool PARTIAL>
[[gnu::always_inline]] inline void scan_block(const Block& block, const Positions& table,
                                              const std::uint8_t* c, const Valid& valid,
                                              Lanes& lanes) {
  Sums sums;
  first_position(table, c, sums);
  add_positions(table, c, 1, block.width, sums);
  const __m256d threshold = _mm256_set1_pd(block.threshold);
#pragma GCC unroll 4
  for (std::size_t v = 0; v < LOADS; ++v) {
    tally<PARTIAL>(sums.even[v], threshold, valid.even[v], lanes);
    tally<PARTIAL>(sums.odd[v], threshold, valid.odd[v], lanes);
  }
}

// A full block that tests the bound after `block.check` positions and
// finishes only the loads with a window the bound cannot rule out. Returns
// how many of the four loads it skipped.
unsigned scan_block_bounded(const Block& block, const Positions& table, const std::uint8_t* c,
                            Lanes& lanes) {
  Sums sums;
  first_position(table, c, sums);
  add_positions(table, c, 1, block.check, sums);
  const __m256d rest = _mm256_set1_pd(block.rest);
  const __m256d hit_limit = _mm256_set1_pd(block.hit_limit);
  const __m256d seen = _mm256_set1_pd(lane_max(lanes.best));
  const auto skippable = [&](__m256d sum) {
    const __m256d bound = _mm256_add_pd(sum, rest);
    return _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(bound, hit_limit, _CMP_LT_OQ),
                                            _mm256_cmp_pd(bound, seen, _CMP_LE_OQ))) == 0xF;
  };
  unsigned live = 0;
  for (std::size_t v = 0; v < LOADS; ++v) {
    if (!(skippable(sums.even[v]) && skippable(sums.odd[v]))) live |= 1u << v;
  }
  const __m256d threshold = _mm256_set1_pd(block.threshold);
  for (unsigned rest_live = live; rest_live != 0; rest_live &= rest_live - 1) {
    const unsigned v = static_cast<unsigned>(__builtin_ctz(rest_live));
    __m256d even_sum = sums.even[v];
    __m256d odd_sum = sums.odd[v];
    for (std::size_t j = block.check; j < block.width; ++j) {
      __m256d even, odd;
      lookup(table[j], c + v + j, even, odd);
      even_sum = _mm256_add_pd(even_sum, even);
      odd_sum = _mm256_add_pd(odd_sum, odd);
    }
    tally<false>(even_sum, threshold, 0xF, lanes);
    tally<false>(odd_sum, threshold, 0xF, lanes);
  }
  return LOADS - static_cast<unsigned>(__builtin_popcount(live));
}

// `readable` counts the bytes from `codes` to the end of the whole buffer.
Tally scan_sequence(const Block& block, const Positions& table, const std::uint8_t* codes,
                    std::size_t windows, std::size_t readable) {
  const std::size_t width = block.width;
  Lanes lanes{_mm256_set1_pd(-std::numeric_limits<double>::infinity()), 0};
  SkipPolicy policy(block);
  std::size_t s = 0;
  constexpr Valid ALL = {{0xF, 0xF, 0xF, 0xF}, {0xF, 0xF, 0xF, 0xF}};
  for (; s + BLOCK <= windows && s + width + READ_AHEAD <= readable; s += BLOCK) {
    if (policy.testing()) {
      policy.tested(LOADS, scan_block_bounded(block, table, codes + s, lanes));
    } else {
      scan_block<false>(block, table, codes + s, ALL, lanes);
      policy.scanned(BLOCK);
    }
  }
  if (s < windows && s + width + READ_AHEAD <= readable) {
    scan_block<true>(block, table, codes + s, valid_lanes(s, windows), lanes);
    s = windows;
  }
  Tally result{lane_max(lanes.best), lanes.hits};
  // The end of the buffer: too close for 32-byte loads.
  for (; s < windows; ++s) {
    result.add(window_score(block.table.data(), codes + s, width), block.threshold);
  }
  return result;
}

}  // namespace

void scan_rows_avx2(const Block& block, const Sequences& seqs, std::size_t first,
                    std::size_t last, float* best, std::int32_t* hits) {
  const std::size_t width = block.width;
  const std::size_t total = seqs.codes.size();
  if (width > MAX_WIDTH) {
    scan_rows_portable(block, seqs, first, last, best, hits);
    return;
  }
  Positions table;
  for (std::size_t j = 0; j < width; ++j) table[j] = position(block.table.data() + BASES * j);
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t begin = seqs.offsets[i];
    const std::size_t length = seqs.offsets[i + 1] - begin;
    if (length < width) continue;
    store(scan_sequence(block, table, seqs.codes.data() + begin, length - width + 1,
                        total - begin),
          best + i, hits + i);
  }
}

}  // namespace dolvi::motif_scan

#pragma GCC pop_options
