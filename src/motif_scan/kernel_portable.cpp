// Plain C++ loop, for CPUs without AVX2 (and PSSMs too wide for the AVX2
// loop): four windows side by side, each summed in its own fixed order, so
// the four dependency chains overlap.
#include "motif_scan/kernels.hpp"
#include "motif_scan/window.hpp"

namespace dolvi::motif_scan {

namespace {

constexpr std::size_t GROUP = 4;

inline void add_positions(const double* table, const std::uint8_t* codes, std::size_t from,
                          std::size_t to, double (&sums)[GROUP]) {
  for (std::size_t j = from; j < to; ++j) {
    const double* t = table + BASES * j;
    for (std::size_t g = 0; g < GROUP; ++g) sums[g] += t[codes[g + j]];
  }
}

// Four windows that test the bound after `block.check` positions; returns
// whether the bound ruled out all four.
bool scan_group_bounded(const Block& block, const std::uint8_t* c, Tally& tally) {
  const double* table = block.table.data();
  double sums[GROUP];
  for (std::size_t g = 0; g < GROUP; ++g) sums[g] = table[c[g]];
  add_positions(table, c, 1, block.check, sums);
  bool skip = true;
  for (std::size_t g = 0; g < GROUP; ++g) {
    const double bound = sums[g] + block.rest;
    skip = skip && bound < block.hit_limit && bound <= tally.best;
  }
  if (skip) return true;
  add_positions(table, c, block.check, block.width, sums);
  for (std::size_t g = 0; g < GROUP; ++g) tally.add(sums[g], block.threshold);
  return false;
}

Tally scan_sequence(const Block& block, const std::uint8_t* codes, std::size_t windows) {
  const double* table = block.table.data();
  const std::size_t width = block.width;
  Tally tally;
  SkipPolicy policy(block);
  std::size_t s = 0;
  // The policy decides per run of BLOCK windows.
  constexpr std::size_t BLOCK = 16 * GROUP;
  for (; s + BLOCK <= windows; s += BLOCK) {
    if (policy.testing()) {
      unsigned skipped = 0;
      for (std::size_t g = 0; g < BLOCK; g += GROUP) {
        skipped += scan_group_bounded(block, codes + s + g, tally) ? 1 : 0;
      }
      policy.tested(BLOCK / GROUP, skipped);
      continue;
    }
    for (std::size_t g = 0; g < BLOCK; g += GROUP) {
      const std::uint8_t* c = codes + s + g;
      double sums[GROUP];
      for (std::size_t k = 0; k < GROUP; ++k) sums[k] = table[c[k]];
      add_positions(table, c, 1, width, sums);
      for (std::size_t k = 0; k < GROUP; ++k) tally.add(sums[k], block.threshold);
    }
    policy.scanned(BLOCK);
  }
  for (; s < windows; ++s) tally.add(window_score(table, codes + s, width), block.threshold);
  return tally;
}

}  // namespace

void scan_rows_portable(const Block& block, const Sequences& seqs, std::size_t first,
                        std::size_t last, float* best, std::int32_t* hits) {
  const std::size_t width = block.width;
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t begin = seqs.offsets[i];
    const std::size_t length = seqs.offsets[i + 1] - begin;
    if (length < width) continue;
    store(scan_sequence(block, seqs.codes.data() + begin, length - width + 1), best + i, hits + i);
  }
}

}  // namespace dolvi::motif_scan
