#pragma once
// Complete gene-set scoring: set scores, sampled control sets, control
// scores through the fused product, and each set's score relative to its
// controls.
#include <cstddef>
#include <cstdint>
#include <span>

#include "threads/outcome.hpp"

namespace dolvi::scoring {

struct ScoreInput {
  std::span<const double> a_data;  // cells x genes, CSR
  std::span<const std::int32_t> a_indices;
  std::span<const std::int32_t> a_indptr;
  std::size_t n_rows = 0;
  std::uint64_t n_cols = 0;
  std::span<const std::int64_t> knn_idx;  // [n_cols, knn_k] row-major
  std::uint64_t knn_k = 0;
  std::span<const std::int32_t> gene_sets_flat;
  std::span<const std::int32_t> gene_sets_offsets;
  std::span<const double> weights_flat;
  std::uint64_t n_ctrl_set = 0;
  std::uint64_t random_seed = 0;
  std::size_t chunk_size = 0;
  std::uint64_t n_threads = 1;  // already resolved
  bool compute_pvalues = false;
};

// scores, raw and pvalues hold n_rows * n_sets values (pvalues only read
// with p-values), factors n_sets, where n_sets is the number of offsets
// minus 1.
struct ScoreOutput {
  std::span<double> scores;
  std::span<double> raw;
  std::span<double> factors;
  std::span<double> pvalues;
};

// The failure text says why the pool could not be built. Bad gene sets or
// neighbours throw InputError before any cell is scored; an index of A
// outside its arrays or not below n_cols throws std::out_of_range.
Outcome<bool> score_complete(const ScoreInput& input, const ScoreOutput& output);

}  // namespace dolvi::scoring
