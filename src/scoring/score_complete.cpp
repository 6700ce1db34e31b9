// Sampling, the control matrix, the query lists, the raw set scores and the
// final scores run in fixed sequential order on the calling thread; only the
// control scores run on the pool, in the fused core, whose cells are each
// computed by one thread. So nothing depends on the thread count.
#include "scoring/score_complete.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "scoring/controls.hpp"
#include "scoring/fused_reduce.hpp"
#include "scoring/gene_sets.hpp"

namespace dolvi::scoring {

namespace {

// No index array holds a gene at or beyond 2^31, so rows past it would stay
// empty: the per-gene tables stop there.
std::size_t gene_rows(std::uint64_t n_cols) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n_cols, std::uint64_t{1} << 31));
}

// For every gene, the (set, weight) pairs of the positions where it occurs,
// in set and position order.
struct QueryLists {
  std::vector<std::uint32_t> starts;  // one per gene, then the end
  std::vector<std::uint32_t> sets;
  std::vector<double> weights;
};

QueryLists query_lists(const GeneSets& gene_sets, std::size_t n_genes) {
  QueryLists lists;
  lists.starts.assign(n_genes + 1, 0);
  if (gene_sets.count() == 0) return lists;
  const std::size_t first = gene_sets.begin(0);
  const std::size_t last = gene_sets.end(gene_sets.count() - 1);
  for (std::size_t i = first; i < last; ++i) ++lists.starts[static_cast<std::size_t>(gene_sets.genes[i]) + 1];
  for (std::size_t g = 0; g < n_genes; ++g) lists.starts[g + 1] += lists.starts[g];
  lists.sets.resize(last - first);
  lists.weights.resize(last - first);
  std::vector<std::uint32_t> next(lists.starts.begin(), lists.starts.end() - 1);
  for (std::size_t s = 0; s < gene_sets.count(); ++s) {
    for (std::size_t i = gene_sets.begin(s); i < gene_sets.end(s); ++i) {
      const std::uint32_t at = next[static_cast<std::size_t>(gene_sets.genes[i])]++;
      lists.sets[at] = static_cast<std::uint32_t>(s);
      lists.weights[at] = gene_sets.weights[i];
    }
  }
  return lists;
}

// raw[r, s] = w * v + raw[r, s] for every entry (gene, v) of cell r in
// stored order and every (s, w) in the gene's query list, in order.
void raw_scores(const ScoreInput& in, const QueryLists& lists, std::size_t n_sets,
                std::span<double> raw) {
  std::fill(raw.begin(), raw.end(), 0.0);
  const std::size_t n_genes = lists.starts.size() - 1;
  const std::size_t n_entries = std::min(in.a_data.size(), in.a_indices.size());
  for (std::size_t r = 0; r < in.n_rows; ++r) {
    double* cell = raw.data() + r * n_sets;
    const EntryRange entries = row_entries(in.a_indptr, r, n_entries, "A");
    for (std::size_t k = entries.begin; k < entries.end; ++k) {
      const std::int32_t gene = read_once(in.a_indices[k]);
      if (gene < 0 || static_cast<std::uint64_t>(gene) >= in.n_cols) {
        throw std::out_of_range("index out of range: A holds gene " + std::to_string(gene) +
                                " at entry " + std::to_string(k) + ", not below n_cols (" +
                                std::to_string(in.n_cols) + ")");
      }
      const double v = in.a_data[k];
      const auto g = static_cast<std::size_t>(gene);
      if (g >= n_genes) continue;  // unreachable: gene_rows covers every int32 gene
      for (std::uint32_t q = lists.starts[g]; q < lists.starts[g + 1]; ++q) {
        double& score = cell[lists.sets[q]];
        score = lists.weights[q] * v + score;
      }
    }
  }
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

  raw_scores(in, query_lists(sets, n_genes), n_sets, out.raw);

  // The control means land in `scores` and are turned into scores in place.
  const ReduceInput reduce{{in.a_data, in.a_indices, in.a_indptr},
                           controls.rows(),
                           in.n_rows,
                           out.raw,
                           n_sets,
                           static_cast<std::size_t>(in.n_ctrl_set),
                           in.chunk_size,
                           in.n_threads,
                           in.compute_pvalues,
                           /*b_owned=*/true};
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
