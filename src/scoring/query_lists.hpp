#pragma once
// The raw set scores read per gene: for every gene, the (set, weight) pairs
// of the positions where it occurs in the gene sets, in set and position
// order. A cell's set scores then need one pass over its entries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scoring/gene_sets.hpp"

namespace dolvi::scoring {

struct QueryLists {
  std::vector<std::uint32_t> starts;  // one per gene, then the end
  std::vector<std::uint32_t> sets;
  std::vector<double> weights;

  std::size_t n_genes() const { return starts.size() - 1; }

  // cell[s] = w * v + cell[s] for every (s, w) of the gene, in order: one
  // multiplication, then one addition. The gene is below n_genes().
  void add(std::size_t gene, double v, double* cell) const {
    const std::uint32_t end = starts[gene + 1];
    for (std::uint32_t q = starts[gene]; q < end; ++q) cell[sets[q]] = weights[q] * v + cell[sets[q]];
  }
};

// n_genes rows; every gene of the sets is below it (checked with the sets).
QueryLists query_lists(const GeneSets& gene_sets, std::size_t n_genes);

}  // namespace dolvi::scoring
