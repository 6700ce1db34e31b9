#pragma once
// Scalar pieces every variant shares: one window's score, and the running
// result of one (PSSM, sequence) pair.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "motif_scan/block.hpp"

namespace dolvi::motif_scan {

// The window at `codes`, summed in position order (T[0] already holds
// 0.0 + value, so the sum equals 0.0 + T[0][c0] + T[1][c1] + ... to the bit).
inline double window_score(const double* table, const std::uint8_t* codes, std::size_t width) {
  double score = table[codes[0]];
  for (std::size_t j = 1; j < width; ++j) score += table[BASES * j + codes[j]];
  return score;
}

struct Tally {
  double best = -std::numeric_limits<double>::infinity();
  std::uint64_t hits = 0;

  // A NaN score is never a hit and never replaces the maximum.
  void add(double score, double threshold) {
    hits += threshold <= score;
    if (score > best) best = score;
  }
};

// Decides block by block whether a kernel tests the lookahead bound. The
// test skips a window only when its bound is below the running maximum of
// its sequence, which needs many windows behind it to be high: in short
// sequences the test costs more than it saves. So it starts only after a
// warm-up, and pauses again while it skips fewer than half the units
// (groups of windows a kernel skips together) it tests.
class SkipPolicy {
 public:
  explicit SkipPolicy(const Block& block) : wait_(block.check > 0 ? WARMUP : NEVER) {}

  bool testing() const { return wait_ == 0; }

  // A block of `windows` windows scanned without the test.
  void scanned(std::size_t windows) {
    if (wait_ != NEVER) wait_ = wait_ > windows ? wait_ - windows : 0;
  }

  // A block that tested `units` units and skipped `skipped` of them.
  void tested(unsigned units, unsigned skipped) {
    units_ += units;
    skipped_ += skipped;
    if (units_ < PERIOD) return;
    if (2 * skipped_ < units_) wait_ = BACKOFF;
    units_ = skipped_ = 0;
  }

 private:
  static constexpr std::size_t WARMUP = 4096;
  static constexpr std::size_t BACKOFF = 16384;
  static constexpr std::size_t NEVER = std::numeric_limits<std::size_t>::max();
  static constexpr unsigned PERIOD = 128;
  std::size_t wait_;
  unsigned units_ = 0;
  unsigned skipped_ = 0;
};

inline void store(const Tally& tally, float* best, std::int32_t* hits) {
  // More hits than int32 holds (a sequence of over 2^31 bases): saturate
  // rather than wrap to a negative count.
  constexpr std::uint64_t MAX_HITS = std::numeric_limits<std::int32_t>::max();
  *hits = static_cast<std::int32_t>(tally.hits < MAX_HITS ? tally.hits : MAX_HITS);
  *best = tally.best > -std::numeric_limits<double>::infinity()
              ? static_cast<float>(tally.best)
              : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace dolvi::motif_scan
