/*
 * Chooses and runs a row-update kernel: row_variant_available asks the CPU for AVX2 or AVX-512F,
 * best_row_variant takes the widest one present, and apply_row_updates routes to the matching
 * kernel. The portable scalar loop is the fallback and also serves any k of 1.
 */
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass {

namespace {

RowVariant best_row_variant() {
  if (row_variant_available(RowVariant::Avx512)) return RowVariant::Avx512;
  if (row_variant_available(RowVariant::Avx2)) return RowVariant::Avx2;
  return RowVariant::Portable;
}

}  // namespace

bool row_variant_available(RowVariant variant) {
  // Sets up the CPU feature data that __builtin_cpu_supports reads, so it runs before any query.
  __builtin_cpu_init();
  switch (variant) {
    case RowVariant::Portable: return true;
    case RowVariant::Avx2: return __builtin_cpu_supports("avx2");
    case RowVariant::Avx512: return __builtin_cpu_supports("avx512f");
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

std::size_t apply_row_updates(const RowUpdates& updates, RowVariant variant) {
  switch (variant) {
    case RowVariant::Avx512: return row_updates_avx512(updates);
    case RowVariant::Avx2: return row_updates_avx2(updates);
    case RowVariant::Portable: break;
  }
  // Portable and any unlisted value both end here.
  return row_updates_portable(updates);
}

std::size_t apply_row_updates(const RowUpdates& updates) {
  // One column gains nothing from vectors; the scalar loop is the shortest.
  if (updates.k == 1) return row_updates_portable(updates);
  return apply_row_updates(updates, best_row_variant());
}

namespace {

std::size_t single_column_updates(const RowUpdates& u) {
  for (std::size_t p = 0; p < u.count; ++p) {
    // Same bounds rule as the multi-column loop below; with k of 1 a row's offset is its row index
    // itself.
    const std::uint64_t o = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.out_row[p])) - u.first_row;
    const auto g = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.dense_row[p]));
    if (o >= u.out_rows || g >= u.dense_rows) return p;
    // Written as a separate multiply and add, matching the vector kernels' two roundings.
    u.out[o] = u.out[o] + u.dense[g] * u.values[p];
  }
  return u.count;
}

}  // namespace

std::size_t row_updates_portable(const RowUpdates& u) {
  const std::size_t k = u.k;
  // k of 1 skips the inner loop and its offset multiplications.
  if (k == 1) return single_column_updates(u);
  for (std::size_t p = 0; p < u.count; ++p) {
    // A negative row wraps to a huge one and fails the same test.
    const std::uint64_t o = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.out_row[p])) - u.first_row;
    const auto g = static_cast<std::uint64_t>(static_cast<std::int64_t>(u.dense_row[p]));
    if (o >= u.out_rows || g >= u.dense_rows) return p;
    // Row o starts at o times k: with k = 3 and o = 2 the row begins at out + 6.
    double* out = u.out + o * k;
    const double* dense = u.dense + g * k;
    const double v = u.values[p];
    for (std::size_t j = 0; j < k; ++j) out[j] = out[j] + dense[j] * v;
  }
  return u.count;
}

}  // namespace dolvi::svd_pass
