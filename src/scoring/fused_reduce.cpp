// Cells are cut into blocks of consecutive rows; each cell is computed by one
// thread with fixed sequential loops (scatter in stored order, left-to-right
// sums), so no result depends on the thread count or the block size.
#include "scoring/fused_reduce.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "scoring/count_at_least.hpp"
#include "scoring/rows_of_b.hpp"
#include "threads/parallel.hpp"
#include "threads/pool.hpp"

namespace dolvi::scoring {

namespace {

// How many entries of A ahead a row of B is prefetched, and how much of it.
constexpr std::size_t AHEAD = 8;
constexpr std::size_t PREFETCH_LINES = 3;
constexpr std::uintptr_t LINE = 64;

// Sets whose means are summed side by side: each sum still runs left to
// right over its own controls, but the sums no longer wait on each other.
constexpr std::size_t SIDE_BY_SIDE = 8;

// Inlined by force: a function that only prefetches counts as free of
// effects, and calls to it would be dropped.
[[gnu::always_inline]] inline void prefetch_lines(const void* first) {
  const auto at = reinterpret_cast<std::uintptr_t>(first);
  for (std::uintptr_t line = 0; line < PREFETCH_LINES; ++line) {
    __builtin_prefetch(reinterpret_cast<const void*>(at + line * LINE));
  }
}

template <class A, class B, class C>
struct Block {
  std::span<const A> a_data;
  RowsOfB<B, C> b;
  const ReduceInput& in;
  const ReduceOutput& out;
  std::size_t a_entries;  // entries both a_data and a_indices hold
  bool unit_values;       // every value of B is 1.0 (unweighted gene sets)
  CountAtLeast count_at_least;

  // The scratch row: scratch[col] = b * v + scratch[col] for every entry of
  // the cell's product in stored order, one multiplication then one addition.
  // With set-score columns, the cell's set scores are summed in the same
  // pass.
  template <bool Unit>
  void accumulate(std::size_t r, std::span<double> scratch) const {
    std::fill(scratch.begin(), scratch.end(), 0.0);
    const EntryRange cells = row_entries(in.a.indptr, r, a_entries, "A");
    const std::int32_t* genes = in.a.indices.data();
    double* row = scratch.data();
    for (std::size_t k = cells.begin; k < cells.end; ++k) {
      if (k + AHEAD < cells.end) prefetch_row(read_once(genes[k + AHEAD]));
      const std::int32_t gene = read_once(genes[k]);
      if (gene < 0 || static_cast<std::size_t>(gene) >= b.size()) {
        throw std::out_of_range("index out of range: A holds gene " + std::to_string(gene) +
                                " at entry " + std::to_string(k) + " but B has " +
                                std::to_string(b.size()) + " rows");
      }
      const auto g = static_cast<std::size_t>(gene);
      if (!b.faults.empty() && b.faults[g] != 0) fail(b.faults[g]);
      const double v = a_data[k];
      const auto start = static_cast<std::size_t>(b.starts[g]);
      const auto n = static_cast<std::size_t>(b.starts[g + 1] - b.starts[g]);
      // In stored order: a repeated column is updated in turn.
      const C* cols = b.columns.data() + start;
      // Two entries a step: the loop's own instructions are a good part of
      // its cost once the scratch row is in cache. With rows padded to
      // pairs there is no odd entry, nor its unpredictable test.
      std::size_t m = 0;
      if constexpr (Unit) {  // 1.0 * v is v, bit for bit
        for (; m + 2 <= n; m += 2) {
          const C first = cols[m], second = cols[m + 1];
          row[first] = v + row[first];
          row[second] = v + row[second];
        }
        if (!b.paired && m < n) row[cols[m]] = v + row[cols[m]];
      } else {
        const B* values = b.values.data() + start;
        for (; m + 2 <= n; m += 2) {
          const C first = cols[m], second = cols[m + 1];
          row[first] = static_cast<double>(values[m]) * v + row[first];
          row[second] = static_cast<double>(values[m + 1]) * v + row[second];
        }
        if (!b.paired && m < n) row[cols[m]] = static_cast<double>(values[m]) * v + row[cols[m]];
      }
    }
  }

  // Rows of B start at random places: ask for a row some entries ahead so
  // that it is on its way when its turn comes.
  [[gnu::always_inline]] void prefetch_row(std::int32_t gene) const {
    if (gene < 0 || static_cast<std::size_t>(gene) >= b.size()) return;
    const auto start = static_cast<std::size_t>(b.starts[static_cast<std::size_t>(gene)]);
    prefetch_lines(b.columns.data() + start);
    if (!unit_values) prefetch_lines(b.values.data() + start);
  }

  [[noreturn]] void fail(std::uint32_t fault) const {
    const RowFault& why = b.reasons[fault - 1];
    if (why.bad_column) throw InputError(why.text);
    throw std::out_of_range(why.text);
  }

  void reduce(std::size_t r, std::span<const double> scratch) const {
    const std::size_t n_ctrl = in.n_ctrl_set;
    const double divisor = static_cast<double>(n_ctrl);
    double* means = out.means.data() + r * in.n_sets;
    std::size_t s = 0;
    for (; s + SIDE_BY_SIDE <= in.n_sets; s += SIDE_BY_SIDE) {
      const double* controls = scratch.data() + s * n_ctrl;
      double sums[SIDE_BY_SIDE] = {};
      for (std::size_t j = 0; j < n_ctrl; ++j) {
        for (std::size_t t = 0; t < SIDE_BY_SIDE; ++t) sums[t] += controls[t * n_ctrl + j];
      }
      for (std::size_t t = 0; t < SIDE_BY_SIDE; ++t) means[s + t] = sums[t] / divisor;
    }
    for (; s < in.n_sets; ++s) {
      const double* controls = scratch.data() + s * n_ctrl;
      double sum = 0.0;
      for (std::size_t j = 0; j < n_ctrl; ++j) sum += controls[j];
      means[s] = sum / divisor;
    }
    if (!in.compute_pvalues) return;
    double* pvalues = out.pvalues.data() + r * in.n_sets;
    const double* queries = query_scores().data() + r * in.n_sets;
    const double ranks = divisor + 1.0;
    for (std::size_t set = 0; set < in.n_sets; ++set) {
      const double q = queries[set];
      const double* controls = scratch.data() + set * n_ctrl;
      const std::uint64_t count = count_at_least(controls, n_ctrl, q);
      pvalues[set] = (static_cast<double>(count) + 1.0) / ranks;
    }
  }

  std::span<const double> query_scores() const {
    return in.set_score_columns ? std::span<const double>(in.set_scores) : in.query_scores;
  }

  void run(std::size_t start, std::size_t end, std::span<double> scratch) const {
    const std::size_t needed = end * in.n_sets;
    if (in.set_score_columns && needed > in.set_scores.size()) {
      throw std::out_of_range("index out of range: the set scores hold " +
                              std::to_string(in.set_scores.size()) + " values, cells up to " +
                              std::to_string(end) + " need " + std::to_string(needed));
    }
    if (in.compute_pvalues && needed > query_scores().size()) {
      throw std::out_of_range("index out of range: query_scores holds " +
                              std::to_string(in.query_scores.size()) + " values, cells up to " +
                              std::to_string(end) + " need " + std::to_string(needed));
    }
    for (std::size_t r = start; r < end; ++r) {
      if (unit_values) {
        accumulate<true>(r, scratch);
      } else {
        accumulate<false>(r, scratch);
      }
      if (in.set_score_columns) {
        const std::size_t controls = in.n_sets * in.n_ctrl_set;
        std::copy_n(scratch.begin() + static_cast<std::ptrdiff_t>(controls), in.n_sets,
                    in.set_scores.begin() + static_cast<std::ptrdiff_t>(r * in.n_sets));
      }
      reduce(r, scratch);
    }
  }
};

template <class A, class B, class C>
void run_blocks(threads::Pool& pool, std::span<const A> a_data, const RowsOfB<B, C>& b,
                const ReduceInput& in, const ReduceOutput& out) {
  const std::size_t width =
      in.n_sets * (in.n_ctrl_set + (in.set_score_columns ? 1 : 0)) + (b.paired ? 1 : 0);
  const bool unit = std::all_of(b.values.begin(), b.values.end(), [](B x) { return x == B{1}; });
  const Block<A, B, C> block{a_data, b,    in, out, std::min(a_data.size(), in.a.indices.size()),
                             unit,   best_count_at_least()};
  const std::size_t chunk = std::max<std::size_t>(in.chunk_size, 1);
  const std::size_t n_blocks = in.n_rows / chunk + (in.n_rows % chunk != 0 ? 1 : 0);
  // Scratch is kept per worker and reused from block to block; a block
  // does not fork, so its slot stays its own while it runs.
  threads::PerWorker<std::vector<double>> scratch(pool);
  threads::parallel_for_claimed(pool, 0, n_blocks, [&](std::size_t c) {
    std::vector<double>& row = scratch.local();
    if (row.size() != width) row.assign(width, 0.0);
    const std::size_t start = c * chunk;
    block.run(start, std::min(start + chunk, in.n_rows), row);
  });
}

}  // namespace

Outcome<bool> fused_matmul_reduce_core(const ReduceInput& input, const ReduceOutput& output) {
  auto made = threads::make_pool(input.n_threads);
  if (!made.ok()) return Failure{made.failure()};
  fused_matmul_reduce_on(*made.value(), input, output);
  return true;
}

void fused_matmul_reduce_on(threads::Pool& pool, const ReduceInput& input,
                            const ReduceOutput& output) {
  const std::size_t width = input.n_sets * input.n_ctrl_set;
  std::visit(
      [&](auto a_data, auto b_data) {
        using B = std::remove_const_t<typename decltype(b_data)::element_type>;
        if (input.b_owned && input.b.indices.empty()) {
          const RowsOfB<B, std::uint16_t> b{b_data, input.b_columns16, input.b.indptr, {}, {},
                                            input.b_paired};
          run_blocks(pool, a_data, b, input, output);
        } else if (input.b_owned) {
          const RowsOfB<B> b{b_data, input.b.indices, input.b.indptr, {}, {}, input.b_paired};
          run_blocks(pool, a_data, b, input, output);
        } else if (width <= NARROW_WIDTH) {
          const auto b = own_b<B, std::uint16_t>(input.b, b_data, width);
          run_blocks(pool, a_data, b.view(), input, output);
        } else {
          const auto b = own_b(input.b, b_data, width);
          run_blocks(pool, a_data, b.view(), input, output);
        }
      },
      input.a.data, input.b.data);
}

}  // namespace dolvi::scoring
