#pragma once
// The caller's weighted gene sets, copied into memory the call owns and
// checked once: later steps read only the copy, so a concurrent change of
// the caller's arrays cannot undo a check.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dolvi::scoring {

struct GeneSets {
  std::vector<std::int32_t> offsets;  // n_sets + 1; set s is genes[offsets[s] .. offsets[s+1])
  std::vector<std::int32_t> genes;
  std::vector<double> weights;        // one per entry of genes, at the same position

  std::size_t count() const { return offsets.size() - 1; }
  std::size_t begin(std::size_t s) const { return static_cast<std::size_t>(offsets[s]); }
  std::size_t end(std::size_t s) const { return static_cast<std::size_t>(offsets[s + 1]); }
  std::size_t total() const { return end(count() - 1) - begin(0); }
};

struct GeneSetsInput {
  std::span<const std::int32_t> flat;
  std::span<const std::int32_t> offsets;
  std::span<const double> weights;
  std::uint64_t n_cols = 0;
  std::size_t knn_values = 0;  // length of the neighbour table
  std::uint64_t knn_k = 0;
  std::uint64_t n_ctrl_set = 0;
};

// Copies and checks; throws InputError naming the first problem: no
// offsets, a set outside the arrays, decreasing offsets, an empty set, a
// gene not below n_cols, a NaN weight in a set of two or more genes, and,
// when controls are drawn, knn_k 0 or a gene whose neighbours lie beyond
// the table; also the limits of 2^31 control entries and control columns
// (each set counted once more, for its own score).
GeneSets own_gene_sets(const GeneSetsInput& input);

// Per set: its number of genes times the median of its weights.
std::vector<double> normalising_factors(const GeneSets& sets);

}  // namespace dolvi::scoring
