#pragma once
// The per-PSSM scanning loops, one per instruction set. Every variant gives
// the same bits: each window is summed on its own in position order; only
// how many windows run side by side differs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "motif_scan/block.hpp"
#include "motif_scan/scan.hpp"

namespace dolvi::motif_scan {

enum class Variant { portable, avx2, avx512 };

// Already checked: every code is 0..4 and off[i] <= off[i+1] <= codes.size().
struct Sequences {
  std::span<const std::uint8_t> codes;
  std::span<const std::uint64_t> offsets;
};

// Scans sequences [first, last) of one PSSM: best[i] and hits[i] for each
// sequence at least as long as the PSSM; shorter ones are left alone.
using RowKernel = void (*)(const Block& block, const Sequences& seqs, std::size_t first,
                           std::size_t last, float* best, std::int32_t* hits);

void scan_rows_portable(const Block&, const Sequences&, std::size_t, std::size_t, float*,
                        std::int32_t*);
void scan_rows_avx2(const Block&, const Sequences&, std::size_t, std::size_t, float*,
                    std::int32_t*);
void scan_rows_avx512(const Block&, const Sequences&, std::size_t, std::size_t, float*,
                      std::int32_t*);

bool variant_available(Variant variant);
// The fastest variant this CPU runs.
Variant best_variant();
RowKernel row_kernel(Variant variant);

// `scan` with a chosen variant (which must be available).
void scan_with(Variant variant, threads::Pool& pool, const ScanInput& input,
               const threads::StopFlag& stop, std::span<float> best,
               std::span<std::int32_t> hits);

}  // namespace dolvi::motif_scan
