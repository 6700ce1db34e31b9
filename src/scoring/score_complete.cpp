// Sampling, the control matrix, the query lists and the final scores run in
// fixed sequential order on the calling thread; the raw set scores and the
// control scores run on the pool, in the fused core, whose cells are each
// computed by one thread. So nothing depends on the thread count.
#include "scoring/score_complete.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "scoring/controls.hpp"
#include "scoring/fused_reduce.hpp"
#include "scoring/gene_sets.hpp"
#include "scoring/query_lists.hpp"

namespace dolvi::scoring {

namespace {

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

  const std::size_t n_genes = gene_rows(in.n_cols);
  const std::vector<std::int32_t> drawn =
      draw_controls(sets, {in.knn_idx, in.knn_k, in.n_cols}, in.n_ctrl_set, in.random_seed);
  const ControlMatrix controls = control_matrix(sets, drawn, n_genes, in.n_ctrl_set);

  const QueryLists lists = query_lists(sets, n_genes);

  // The raw set scores are summed cell by cell in the core's pass over A,
  // just before they are needed as the query scores; the control means land
  // in `scores` and are turned into scores in place.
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
  reduce.query_lists = &lists;
  reduce.set_scores = out.raw;
  auto done = fused_matmul_reduce_core(reduce, {out.scores, out.pvalues});
  if (!done.ok()) return done;

  for (std::size_t r = 0; r < in.n_rows; ++r) {
    for (std::size_t s = 0; s < n_sets; ++s) {
      double& score = out.scores[r * n_sets + s];
      // Two divisions, then the difference, never (raw - mean) / factor: the
      // roundings are part of the result.
      score = out.raw[r * n_sets + s] / factors[s] - score / factors[s];
    }
  }
  return true;
}

}  // namespace dolvi::scoring
