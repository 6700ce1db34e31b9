// The control matrix is built in fixed sequential order;
// the rest runs on the pool in pieces that do not depend on its size: each
// set's draws (the generator restarts per set), and each cell's raw set
// scores, control scores and final scores, computed by one thread. So
// nothing depends on the thread count.
#include "scoring/score_complete.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "scoring/controls.hpp"
#include "scoring/fused_reduce.hpp"
#include "scoring/gene_sets.hpp"
#include "threads/parallel.hpp"
#include "threads/pool.hpp"

namespace dolvi::scoring {

namespace {

// Final scores are cheap: pieces large enough to be worth a fork.
constexpr std::size_t CELLS_PER_PIECE = 1024;

// No index array holds a gene at or beyond 2^31, so rows past it would stay
// empty: the per-gene tables stop there.
std::size_t gene_rows(std::uint64_t n_cols) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n_cols, std::uint64_t{1} << 31));
}

}  // namespace

Outcome<bool> score_complete(const ScoreInput& in, const ScoreOutput& out) {
  const GeneSets sets = own_gene_sets({in.gene_sets_flat, in.gene_sets_offsets, in.weights_flat,
                                       in.n_cols, in.knn_idx.size(), in.knn_k, in.n_ctrl_set});
  const std::size_t n_sets = sets.count();
  const std::vector<double> factors = normalising_factors(sets);
  std::copy(factors.begin(), factors.end(), out.factors.begin());

  auto made = threads::make_pool(in.n_threads);
  if (!made.ok()) return Failure{made.failure()};
  threads::Pool& pool = *made.value();

  const std::size_t n_genes = gene_rows(in.n_cols);
  const std::vector<std::int32_t> drawn = draw_controls(
      pool, sets, {in.knn_idx, in.knn_k, in.n_cols}, in.n_ctrl_set, in.random_seed);
  const ControlMatrix controls = control_matrix(sets, drawn, n_genes, in.n_ctrl_set);

  // The raw set scores are summed in the same scratch row as the control
  // scores, just before they are needed as the query scores; the control
  // means land in `scores` and are turned into scores in place.
  ReduceInput reduce{{in.a_data, in.a_indices, in.a_indptr},
                     controls.rows(),
                     in.n_rows,
                     out.raw,
                     n_sets,
                     static_cast<std::size_t>(in.n_ctrl_set),
                     in.chunk_size,
                     in.n_threads,
                     in.compute_pvalues,
                     /*b_owned=*/true};
  reduce.b_columns16 = controls.columns16;
  reduce.set_score_columns = true;
  reduce.b_paired = controls.paired;
  reduce.set_scores = out.raw;
  fused_matmul_reduce_on(pool, reduce, {out.scores, out.pvalues});

  threads::parallel_for_pieces(pool, 0, in.n_rows, CELLS_PER_PIECE, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::size_t s = 0; s < n_sets; ++s) {
        double& score = out.scores[r * n_sets + s];
        // Two divisions, then the difference, never (raw - mean) / factor:
        // the roundings are part of the result.
        score = out.raw[r * n_sets + s] / factors[s] - score / factors[s];
      }
    }
  });
  return true;
}

}  // namespace dolvi::scoring
