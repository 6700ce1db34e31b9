#pragma once
// Forward-strand PSSM scanning: best window score and hit count per
// (PSSM, sequence).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "threads/pool.hpp"
#include "threads/runner.hpp"

namespace dolvi::motif_scan {

struct ScanInput {
  std::span<const double> pssms;          // per PSSM a 5 x w row-major block (A, C, G, T, N)
  std::span<const std::uint64_t> widths;  // one per PSSM
  std::span<const double> thresholds;     // at least one per PSSM
  std::span<const std::uint8_t> seq_codes;      // 0..4 = A, C, G, T, N
  std::span<const std::uint64_t> seq_offsets;   // n_seq + 1 cumulative offsets, or empty
};

std::size_t sequence_count(const ScanInput& input);

// The size check, then the code check; the ValueError text of the first that fails.
std::optional<std::string> check_scan_input(const ScanInput& input);

// Fills best (NaN-initialised) and hits (zeroed), both n_pssm x n_seq row-major.
// Runs inside the pool; reads `stop` before every 1,024th sequence of each PSSM.
// Failures inside a task are thrown (the runner reports them).
void scan(threads::Pool& pool, const ScanInput& input, const threads::StopFlag& stop,
          std::span<float> best, std::span<std::int32_t> hits);

}  // namespace dolvi::motif_scan
