#pragma once
// The fused sparse product C = A·B reduced row by row: each cell's control
// scores live in one scratch row and become, at once, one mean per gene set
// and optionally one empirical p-value per gene set. C is never stored.
#include <cstddef>
#include <cstdint>
#include <span>

#include "scoring/sparse.hpp"
#include "threads/outcome.hpp"
#include "threads/pool.hpp"

namespace dolvi::scoring {

struct ReduceInput {
  SparseRows a;  // cells x genes
  SparseRows b;  // genes x (n_sets * n_ctrl_set); the columns of set s are consecutive
  std::size_t n_rows = 0;
  std::span<const double> query_scores;  // [n_rows, n_sets]; read only for p-values
  std::size_t n_sets = 0;
  std::size_t n_ctrl_set = 0;
  std::size_t chunk_size = 0;  // cells per block; 0 is taken as 1
  std::uint64_t n_threads = 1;  // a thread count already resolved (count() gives it back unchanged)
  bool compute_pvalues = false;
  // B is the caller's own, well-formed and unchanging (row starts
  // non-decreasing within its arrays, columns below n_sets * n_ctrl_set):
  // read as it is. Otherwise it is copied and checked first.
  bool b_owned = false;
  // (b_owned) Every row of B holds an even number of entries, padded with
  // the spare column, one past the last column (RowsOfB::paired).
  bool b_paired = false;
  // Complete scoring's B (b_owned, at most NARROW_WIDTH columns) may carry
  // its columns here in 16 bits instead, with b.indices empty.
  std::span<const std::uint16_t> b_columns16{};
  // Complete scoring (b_owned): B has n_sets more columns after the
  // controls, column n_sets * n_ctrl_set + s holding the weights of set s's
  // own genes, so the scratch row sums each cell's set scores with its
  // control scores. They are copied into `set_scores` ([n_rows, n_sets]) and
  // are the query scores; query_scores is then not read.
  bool set_score_columns = false;
  std::span<double> set_scores{};
};

// The outputs, n_rows * n_sets values each, row-major; `pvalues` is read
// only when p-values are computed. Every value is written by the one thread
// that owns its cell.
struct ReduceOutput {
  std::span<double> means;
  std::span<double> pvalues;
};

// Runs on a private pool of input.n_threads threads. The failure text says
// why the pool could not be built. Index failures inside a block stop the
// computation and are thrown: std::out_of_range for a row range or a gene
// index, InputError for a column of B at or beyond n_sets * n_ctrl_set (met
// in a row of B that a cell uses).
Outcome<bool> fused_matmul_reduce_core(const ReduceInput& input, const ReduceOutput& output);

// The same on a pool the caller has built (input.n_threads is not read).
void fused_matmul_reduce_on(threads::Pool& pool, const ReduceInput& input,
                            const ReduceOutput& output);

}  // namespace dolvi::scoring
