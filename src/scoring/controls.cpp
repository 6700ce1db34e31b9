#include "scoring/controls.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "scoring/rows_of_b.hpp"
#include "threads/parallel.hpp"

namespace dolvi::scoring {

namespace {

// u mod k; u has 31 bits, so when k fits 32 bits the narrow division gives
// the same remainder for a fraction of the cost.
std::uint64_t draw_slot(std::uint64_t u, std::uint64_t k) {
  if (k <= UINT32_MAX) return static_cast<std::uint32_t>(u) % static_cast<std::uint32_t>(k);
  return u % k;
}

}  // namespace

std::vector<std::int32_t> draw_controls(threads::Pool& pool, const GeneSets& sets,
                                        const Neighbours& knn, std::uint64_t n_ctrl_set,
                                        std::uint64_t seed) {
  std::vector<std::int32_t> drawn;
  if (sets.count() == 0 || n_ctrl_set == 0) return drawn;
  drawn.resize(sets.total() * n_ctrl_set);
  // Per set, its first neighbour that is not a gene: the first set that has
  // one is reported, as if the sets had been drawn one after another.
  std::vector<std::optional<std::string>> refused(sets.count());
  threads::parallel_for_claimed(pool, 0, sets.count(), [&](std::size_t s) {
    // Every set sees the same sequence: equal sets get equal controls.
    Lcg random(seed);
    std::int32_t* out = drawn.data() + n_ctrl_set * (sets.begin(s) - sets.begin(0));
    for (std::uint64_t c = 0; c < n_ctrl_set; ++c) {
      for (std::size_t i = sets.begin(s); i < sets.end(s); ++i) {
        const std::uint64_t slot = draw_slot(random.next(), knn.k);
        const std::uint64_t position = knn.k * static_cast<std::uint64_t>(sets.genes[i]) + slot;
        const std::int64_t gene = read_once(knn.table[position]);  // in the table: checked
        if (gene < 0 || static_cast<std::uint64_t>(gene) >= knn.n_cols) {
          refused[s] = "knn_idx holds " + std::to_string(gene) + " at position " +
                       std::to_string(position) + ", not a gene below n_cols (" +
                       std::to_string(knn.n_cols) + ")";
          return;
        }
        *out++ = static_cast<std::int32_t>(gene);
      }
    }
  });
  for (const auto& why : refused) {
    if (why) throw InputError(*why);
  }
  return drawn;
}

namespace {

bool exact_in_float32(double w) { return !std::isnan(w) && static_cast<double>(static_cast<float>(w)) == w; }

// Fills values and columns row by row (a counting sort by gene): first the
// controls, visited by set, control and position, then the genes of the
// sets themselves in set and position order. So each row's columns come out
// ascending and equal columns keep their order.
// Places no entry fills are left as the spare column with weight 1.
template <class V, class C>
std::vector<V> fill(const GeneSets& sets, std::span<const std::int32_t> drawn,
                    std::uint64_t n_ctrl_set, std::vector<std::int32_t>& row_starts,
                    std::vector<C>& columns) {
  const std::size_t n_entries = static_cast<std::size_t>(row_starts.back());
  std::vector<V> values(n_entries, V{1});
  columns.assign(n_entries, static_cast<C>(sets.count() * (n_ctrl_set + 1)));
  std::vector<std::int32_t> next(row_starts.begin(), row_starts.end() - 1);
  const auto put = [&](std::int32_t gene, std::size_t column, double weight) {
    const auto at = static_cast<std::size_t>(next[static_cast<std::size_t>(gene)]++);
    columns[at] = static_cast<C>(column);
    values[at] = static_cast<V>(weight);
  };
  std::size_t entry = 0;
  for (std::size_t s = 0; s < sets.count(); ++s) {
    for (std::uint64_t c = 0; c < n_ctrl_set; ++c) {
      for (std::size_t i = sets.begin(s); i < sets.end(s); ++i) {
        put(drawn[entry++], s * n_ctrl_set + c, sets.weights[i]);
      }
    }
  }
  const std::size_t own_scores = sets.count() * n_ctrl_set;
  for (std::size_t s = 0; s < sets.count(); ++s) {
    for (std::size_t i = sets.begin(s); i < sets.end(s); ++i) {
      put(sets.genes[i], own_scores + s, sets.weights[i]);
    }
  }
  return values;
}

}  // namespace

ControlMatrix control_matrix(const GeneSets& sets, std::span<const std::int32_t> drawn,
                             std::uint64_t n_cols, std::uint64_t n_ctrl_set) {
  ControlMatrix matrix;
  std::vector<std::int64_t> counts(n_cols + 1, 0);
  for (const std::int32_t gene : drawn) ++counts[static_cast<std::size_t>(gene) + 1];
  bool narrow = true;
  if (sets.count() != 0) {
    for (std::size_t i = sets.begin(0); i < sets.end(sets.count() - 1); ++i) {
      ++counts[static_cast<std::size_t>(sets.genes[i]) + 1];
      narrow = narrow && exact_in_float32(sets.weights[i]);
    }
  }
  // Rows padded to pairs need up to one entry more per gene, which must
  // still fit 32-bit row starts; without that room rows stay as they are.
  std::int64_t padded = 0;
  for (std::size_t g = 1; g <= n_cols; ++g) padded += counts[g] + (counts[g] & 1);
  matrix.paired = padded <= std::numeric_limits<std::int32_t>::max();
  matrix.row_starts.assign(n_cols + 1, 0);
  for (std::size_t g = 0; g < n_cols; ++g) {
    const std::int64_t count = counts[g + 1] + (matrix.paired ? counts[g + 1] & 1 : 0);
    matrix.row_starts[g + 1] = matrix.row_starts[g] + static_cast<std::int32_t>(count);
  }

  const auto with_columns = [&](auto& columns) {
    if (narrow) {
      matrix.values = fill<float>(sets, drawn, n_ctrl_set, matrix.row_starts, columns);
    } else {
      matrix.values = fill<double>(sets, drawn, n_ctrl_set, matrix.row_starts, columns);
    }
  };
  // The spare column must fit too.
  if (sets.count() * (n_ctrl_set + 1) < NARROW_WIDTH) {
    with_columns(matrix.columns16);
  } else {
    with_columns(matrix.columns);
  }
  return matrix;
}

SparseRows ControlMatrix::rows() const {
  SparseRows rows{{}, columns, row_starts};
  std::visit([&](const auto& v) { rows.data = std::span(v.data(), v.size()); }, values);
  return rows;
}

}  // namespace dolvi::scoring
