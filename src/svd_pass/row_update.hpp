#pragma once
// The row update of a pass, out[o] += dense[g] * v over k contiguous
// doubles for a run of entries: the one loop where a pass with many columns
// spends its time. Variants for wider vector units are chosen at run time;
// each performs, per element, one 64-bit multiplication and then one 64-bit
// addition in entry order, so all give the same bits.
#include <cstddef>
#include <cstdint>

namespace dolvi::svd_pass {

struct RowUpdates {
  double* out = nullptr;  // out_rows x k: the piece
  std::size_t first_row = 0;  // result row of out's first row
  std::size_t out_rows = 0;
  const double* dense = nullptr;  // dense_rows x k
  std::size_t dense_rows = 0;
  std::size_t k = 0;
  const std::int32_t* out_row = nullptr;  // per entry: result row
  const std::int32_t* dense_row = nullptr;
  const double* values = nullptr;
  std::size_t count = 0;
};

enum class RowVariant : std::uint8_t { Portable, Avx2, Avx512 };

// Applies the entries in order and returns how many it applied: count, or
// the position of the first entry whose output row lies outside the piece
// or whose dense row lies beyond `dense` (nothing of that entry is touched).
std::size_t apply_row_updates(const RowUpdates& updates);
std::size_t apply_row_updates(const RowUpdates& updates, RowVariant variant);

bool row_variant_available(RowVariant variant);

std::size_t row_updates_portable(const RowUpdates& updates);
std::size_t row_updates_avx2(const RowUpdates& updates);
std::size_t row_updates_avx512(const RowUpdates& updates);

}  // namespace dolvi::svd_pass
