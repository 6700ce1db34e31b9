#pragma once
// One PSSM prepared for scanning: its transposed table and the constants of
// the lookahead bound.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dolvi::motif_scan {

// Doubles per position in the transposed table: A, C, G, T, N side by side.
inline constexpr std::size_t BASES = 5;
// Zero doubles after the last position, so that an 8-wide load of any
// position (and a scalar lookup with a code up to 7) stays inside the table.
inline constexpr std::size_t TABLE_PAD = 3;

struct Block {
  std::size_t width = 0;
  double threshold = 0.0;
  // T[j][b] = table[BASES * j + b]. Position 0 holds 0.0 + value, so that a
  // window sum may start from T[0][c0] and still equal 0.0 + T[0][c0] + ...
  // to the bit (only -0.0 changes: it becomes +0.0).
  std::vector<double> table;
  // Lookahead: after the first `check` positions of a window (0: none), the
  // rest of its score is at most `rest`, rounding margin included.
  std::size_t check = 0;
  double rest = 0.0;
  // A window whose bound is below this cannot be a hit (+inf for a NaN
  // threshold, which nothing reaches).
  double hit_limit = 0.0;
};

// `values` is the PSSM's row-major 5 x width block (rows A, C, G, T, N).
Block make_block(std::span<const double> values, std::size_t width, double threshold);

}  // namespace dolvi::motif_scan
