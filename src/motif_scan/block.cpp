#include "motif_scan/block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dolvi::motif_scan {

namespace {

// Safety of the lookahead margin. Let u = 2^-53 and, for one window with
// codes c_j, a_j = T[j][c_j], m_j = max_b T[j][b] and Z = sum_j max_b |T[j][b]|,
// with every entry finite, 2^-900 <= Z <= 2^1000 and r = w - k << 2^40.
// Every addition below obeys fl(x + y) = (x + y)(1 + d), |d| <= u: no partial
// sum exceeds 2Z, so nothing overflows, and subnormal sums are exact.
//  1. The score is S = P (+) a_k (+) ... (+) a_{w-1}, with P the exact same
//     prefix the kernel computed. Rounded addition is monotone, so
//     S <= S' = P (+) m_k (+) ... (+) m_{w-1}.
//  2. Recursive summation: |P| <= 1.01 sum_{j<k} |a_j|, hence
//     S' <= P + sum_{j>=k} m_j + 1.03 r u Z.
//  3. R, the rounded sum of m_j for j >= k in any order, gives
//     sum_{j>=k} m_j <= R + 1.03 r u Z.
//  4. rest = fl(R + G) >= R + G - 1.1 u Z, and the kernel's bound
//     U = fl(P + rest) >= P + rest - 2.2 u Z.
// Together U >= S' + G - (2.06 r + 3.3) u Z, so U >= S whenever
// G >= (2.06 r + 3.3) u Z; G = 8 (r + 1) u Z (computed with relative errors
// far below 1%) covers that with room to spare. A skipped window therefore
// has S <= U: with U < threshold it is no hit, with U <= a score already seen
// it cannot raise the maximum, so hits and best are exactly those of the
// full scan.
constexpr double UNIT = 0x1p-53;
constexpr double Z_MIN = 0x1p-900;
constexpr double Z_MAX = 0x1p1000;

// Where to test the bound: late enough that the prefix says something, early
// enough that a skip saves much of the window (0.45 w measured best on
// random log-odds matrices). Short PSSMs gain nothing.
constexpr std::size_t MIN_LOOKAHEAD_WIDTH = 6;

std::size_t check_position(std::size_t width) { return (9 * width + 19) / 20; }

}  // namespace

Block make_block(std::span<const double> values, std::size_t width, double threshold) {
  Block block;
  block.width = width;
  block.threshold = threshold;
  block.hit_limit = std::isnan(threshold) ? std::numeric_limits<double>::infinity() : threshold;
  block.table.assign(BASES * width + TABLE_PAD, 0.0);
  bool finite = true;
  for (std::size_t b = 0; b < BASES; ++b) {
    const double* row = values.data() + b * width;
    for (std::size_t j = 0; j < width; ++j) {
      const double v = row[j];
      finite = finite && std::isfinite(v);
      block.table[BASES * j + b] = v;
    }
  }
  if (width > 0) {
    for (std::size_t b = 0; b < BASES; ++b) block.table[b] = 0.0 + block.table[b];
  }
  if (!finite || width < MIN_LOOKAHEAD_WIDTH) return block;

  double z = 0.0;
  for (std::size_t j = 0; j < width; ++j) {
    double largest = 0.0;
    for (std::size_t b = 0; b < BASES; ++b) {
      largest = std::max(largest, std::fabs(block.table[BASES * j + b]));
    }
    z += largest;
  }
  if (!(z >= Z_MIN && z <= Z_MAX)) return block;

  const std::size_t k = check_position(width);
  double rest_max = 0.0;
  for (std::size_t j = k; j < width; ++j) {
    const double* t = &block.table[BASES * j];
    rest_max += *std::max_element(t, t + BASES);
  }
  const double r = static_cast<double>(width - k);
  const double margin = 8.0 * (r + 1.0) * (UNIT * z);
  block.check = k;
  block.rest = rest_max + margin;
  return block;
}

}  // namespace dolvi::motif_scan
