/*
 * Copies the caller's gene sets into owned vectors and checks them before any later step uses
 * them. Each set is checked in turn, and the first problem found throws InputError. After that the
 * control-matrix sizes are checked. normalising_factors depends on those checks: every set holds
 * at least one gene, and no set of two or more holds a NaN weight.
 */
#include "scoring/gene_sets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "scoring/sparse.hpp"

namespace dolvi::scoring {

namespace {

// Both the control columns and the control entries must stay below this, 2^31.
constexpr std::uint64_t LIMIT = std::uint64_t{1} << 31;

std::string set_name(std::size_t s) { return "gene set " + std::to_string(s); }

// The checks run in a fixed order. A set's offsets are checked first, so the loop below indexes
// only inside both arrays.
void check_set(const GeneSets& sets, std::size_t s, const GeneSetsInput& in) {
  const std::int64_t start = sets.offsets[s];
  const std::int64_t end = sets.offsets[s + 1];
  if (end < start) {
    throw InputError("gene_sets_offsets decrease at " + set_name(s) + ": " + std::to_string(start) +
                     " then " + std::to_string(end));
  }
  // start < 0 is tested first. Since end >= start, end is not negative when it is cast.
  if (start < 0 || static_cast<std::uint64_t>(end) > sets.genes.size() ||
      static_cast<std::uint64_t>(end) > sets.weights.size()) {
    throw InputError(set_name(s) + " spans positions " + std::to_string(start) + ".." +
                     std::to_string(end) + ", outside gene_sets_flat (" +
                     std::to_string(sets.genes.size()) + " genes) or weights_flat (" +
                     std::to_string(sets.weights.size()) + " weights)");
  }
  // The median needs at least one weight.
  if (end == start) throw InputError(set_name(s) + " has no genes, so no median weight");
  const bool draws = in.n_ctrl_set > 0;
  if (draws && in.knn_k == 0) throw InputError("knn_k is 0 but control genes are to be drawn");
  for (auto i = static_cast<std::size_t>(start); i < static_cast<std::size_t>(end); ++i) {
    const std::int32_t gene = sets.genes[i];
    if (gene < 0 || static_cast<std::uint64_t>(gene) >= in.n_cols) {
      throw InputError(set_name(s) + " holds gene " + std::to_string(gene) + ", not below n_cols (" +
                       std::to_string(in.n_cols) + ")");
    }
    std::uint64_t last = 0;  // one past the gene's neighbours in the table
    // The gene's neighbours occupy knn_idx[gene * knn_k, (gene + 1) * knn_k). For example, gene 4
    // with knn_k 10 needs 50 values. The product is checked for overflow.
    if (draws && (__builtin_mul_overflow(static_cast<std::uint64_t>(gene) + 1, in.knn_k, &last) ||
                  last > in.knn_values)) {
      throw InputError("knn_idx holds " + std::to_string(in.knn_values) +
                       " values, too few for the " + std::to_string(in.knn_k) +
                       " neighbours of gene " + std::to_string(gene));
    }
    // A one-gene set's median is its single weight, so a NaN there passes. With two or more
    // weights, a NaN would leave std::sort's order unspecified.
    if (end - start >= 2 && std::isnan(sets.weights[i])) {
      throw InputError(set_name(s) + " has a NaN weight, so no median weight");
    }
  }
}

}  // namespace

GeneSets own_gene_sets(const GeneSetsInput& in) {
  // count() is offsets.size() - 1, so an empty offsets array would wrap around.
  if (in.offsets.empty()) throw InputError("gene_sets_offsets must hold at least one offset");
  GeneSets sets{{in.offsets.begin(), in.offsets.end()},
                {in.flat.begin(), in.flat.end()},
                {in.weights.begin(), in.weights.end()}};
  // Only the copy is checked and later read.
  for (std::size_t s = 0; s < sets.count(); ++s) check_set(sets, s, in);
  const std::uint64_t n_sets = sets.count();
  // total() reads end(count() - 1), which cannot be used when there are no sets.
  const std::uint64_t total = n_sets == 0 ? 0 : sets.total();
  // The control matrix also carries each set once more, for its own score.
  std::uint64_t columns = 0, entries = 0;
  // Each set adds n_ctrl_set control columns plus one of its own, and likewise for entries. For
  // example, 3 sets, 10 genes in all and 50 controls give 150 + 3 = 153 columns and 500 + 10 = 510
  // entries.
  if (__builtin_mul_overflow(n_sets, in.n_ctrl_set, &columns) || columns >= LIMIT ||
      columns + n_sets >= LIMIT || __builtin_mul_overflow(total, in.n_ctrl_set, &entries) ||
      entries >= LIMIT || entries + total >= LIMIT) {
    throw InputError("too many controls: " + std::to_string(n_sets) + " gene sets of " +
                     std::to_string(total) + " genes in all with " + std::to_string(in.n_ctrl_set) +
                     " control sets each must give fewer than 2^31 control columns and entries"
                     " (each set counted once more for its own score)");
  }
  return sets;
}

// Expects sets returned by own_gene_sets.
std::vector<double> normalising_factors(const GeneSets& sets) {
  std::vector<double> factors(sets.count());
  std::vector<double> sorted;
  for (std::size_t s = 0; s < sets.count(); ++s) {
    // One buffer is reused for every set.
    sorted.assign(sets.weights.begin() + sets.begin(s), sets.weights.begin() + sets.end(s));
    std::sort(sorted.begin(), sorted.end());  // no NaN among two or more: checked
    const std::size_t n = sorted.size();
    // For example, weights {3, 1, 2, 5} sort to 1, 2, 3, 5, so the median is (2 + 3) * 0.5 = 2.5
    // and the factor is 4 * 2.5 = 10. Weights {2, 7, 4} give 4 * 3 = 12.
    const double median =
        n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
    factors[s] = static_cast<double>(n) * median;
  }
  return factors;
}

}  // namespace dolvi::scoring
