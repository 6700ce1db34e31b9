#include "motif_scan/scan.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "motif_scan/kernels.hpp"
#include "threads/parallel.hpp"

namespace dolvi::motif_scan {

namespace {

constexpr const char* SIZE_MISMATCH =
    "pssms, thresholds or seq_offsets do not match widths and seq_codes";
constexpr const char* BAD_CODE = "seq_codes must be 0..=4 (A, C, G, T, N)";
constexpr const char* ZERO_WIDTH = "window size must be non-zero";
constexpr const char* PREFIX = "scan_motifs_fwd: ";
// Sequences between two reads of the stop flag.
constexpr std::size_t STOP_CADENCE = 1024;

// 5 x (sum of widths), or nothing when that does not fit in 64 bits (which
// no pssms argument can hold either).
std::optional<std::uint64_t> table_values(std::span<const std::uint64_t> widths) {
  std::uint64_t total = 0;
  for (const std::uint64_t w : widths) {
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(w, BASES, &values) || __builtin_add_overflow(total, values, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

bool sizes_match(const ScanInput& input) {
  const auto needed = table_values(input.widths);
  return needed && input.pssms.size() >= *needed &&
         input.thresholds.size() >= input.widths.size() &&
         (input.seq_offsets.empty() || input.seq_offsets.back() <= input.seq_codes.size());
}

bool codes_valid(std::span<const std::uint8_t> codes) {
  std::uint8_t largest = 0;
  for (const std::uint8_t c : codes) largest = std::max(largest, c);
  return largest <= 4;
}

// The index-range failure of the first sequence whose offsets do not give a
// slice of the codes.
std::optional<std::string> offsets_failure(std::span<const std::uint64_t> offsets,
                                           std::size_t n_codes) {
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    const std::uint64_t begin = offsets[i];
    const std::uint64_t end = offsets[i + 1];
    if (end < begin) {
      return "slice index starts at " + std::to_string(begin) + " but ends at " +
             std::to_string(end);
    }
    if (end > n_codes) {
      return "range end index " + std::to_string(end) + " out of range for slice of length " +
             std::to_string(n_codes);
    }
  }
  return std::nullopt;
}

// Every PSSM task meets the same bad offsets, and a PSSM of width 0 fails
// before looking at any. Failing here with what the lowest-numbered failing
// PSSM would report keeps the message independent of thread timing.
void check_tasks(const ScanInput& input) {
  const auto& widths = input.widths;
  const auto zero = std::find(widths.begin(), widths.end(), std::uint64_t{0});
  if (zero == widths.begin()) throw std::invalid_argument(ZERO_WIDTH);
  if (auto failure = offsets_failure(input.seq_offsets, input.seq_codes.size())) {
    throw std::out_of_range(*failure);
  }
  if (zero != widths.end()) throw std::invalid_argument(ZERO_WIDTH);
}

}  // namespace

std::size_t sequence_count(const ScanInput& input) {
  return input.seq_offsets.empty() ? 0 : input.seq_offsets.size() - 1;
}

std::optional<std::string> check_scan_input(const ScanInput& input) {
  if (!sizes_match(input)) return std::string(PREFIX) + SIZE_MISMATCH;
  if (!codes_valid(input.seq_codes)) return std::string(PREFIX) + BAD_CODE;
  return std::nullopt;
}

bool variant_available(Variant variant) {
  __builtin_cpu_init();
  switch (variant) {
    case Variant::portable:
      return true;
    case Variant::avx2:
      return __builtin_cpu_supports("avx2");
    case Variant::avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Variant best_variant() {
  if (variant_available(Variant::avx512)) return Variant::avx512;
  if (variant_available(Variant::avx2)) return Variant::avx2;
  return Variant::portable;
}

RowKernel row_kernel(Variant variant) {
  switch (variant) {
    case Variant::avx512:
      return scan_rows_avx512;
    case Variant::avx2:
      return scan_rows_avx2;
    case Variant::portable:
      break;
  }
  return scan_rows_portable;
}

void scan_with(Variant variant, threads::Pool& pool, const ScanInput& input,
               const threads::StopFlag& stop, std::span<float> best,
               std::span<std::int32_t> hits) {
  // The frame checks these first; repeated here because the loops below read
  // tables and codes unchecked.
  if (!sizes_match(input)) throw std::invalid_argument(SIZE_MISMATCH);
  if (!codes_valid(input.seq_codes)) throw std::invalid_argument(BAD_CODE);
  const std::size_t n_pssm = input.widths.size();
  const std::size_t n_seq = sequence_count(input);
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_pssm, n_seq, &cells) || best.size() != cells ||
      hits.size() != cells) {
    throw std::invalid_argument("best and hits must hold n_pssm x n_seq values");
  }
  if (!variant_available(variant)) throw std::invalid_argument("this CPU lacks the variant");
  if (cells == 0 || stop.load(std::memory_order_relaxed)) return;
  check_tasks(input);

  std::vector<std::size_t> starts(n_pssm);
  for (std::size_t p = 1; p < n_pssm; ++p) starts[p] = starts[p - 1] + BASES * input.widths[p - 1];
  const RowKernel kernel = row_kernel(variant);
  const Sequences seqs{input.seq_codes, input.seq_offsets};
  // One task per PSSM, each writing only its own rows: no result depends on
  // the number of threads.
  threads::parallel_for(
      pool, 0, n_pssm,
      [&](std::size_t p) {
        const std::size_t width = input.widths[p];
        const Block block =
            make_block(input.pssms.subspan(starts[p], BASES * width), width, input.thresholds[p]);
        float* best_row = best.data() + p * n_seq;
        std::int32_t* hits_row = hits.data() + p * n_seq;
        for (std::size_t i = 0; i < n_seq; i += STOP_CADENCE) {
          if (stop.load(std::memory_order_relaxed)) return;
          kernel(block, seqs, i, std::min(i + STOP_CADENCE, n_seq), best_row, hits_row);
        }
      },
      1);
}

void scan(threads::Pool& pool, const ScanInput& input, const threads::StopFlag& stop,
          std::span<float> best, std::span<std::int32_t> hits) {
  scan_with(best_variant(), pool, input, stop, best, hits);
}

}  // namespace dolvi::motif_scan
