/*
 * Inverts the gene sets by counting sort. Each gene's occurrences are counted, a prefix sum turns
 * the counts into starts, and the (set, weight) pairs are then scattered in set order through
 * per-gene cursors.
 */
#include "scoring/query_lists.hpp"

namespace dolvi::scoring {

QueryLists query_lists(const GeneSets& gene_sets, std::size_t n_genes) {
  QueryLists lists;
  lists.starts.assign(n_genes + 1, 0);
  if (gene_sets.count() == 0) return lists;
  const std::size_t first = gene_sets.begin(0);
  const std::size_t last = gene_sets.end(gene_sets.count() - 1);
  // The count for gene g goes in slot g + 1, so after the prefix sum starts[g] is where gene g's
  // list begins.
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

}  // namespace dolvi::scoring
