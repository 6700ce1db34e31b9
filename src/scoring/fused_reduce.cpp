// Cells are cut into blocks of consecutive rows; each cell is computed by one
// thread with fixed sequential loops (scatter in stored order, left-to-right
// sums), so no result depends on the thread count or the block size.
#include "scoring/fused_reduce.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "scoring/rows_of_b.hpp"
#include "threads/parallel.hpp"
#include "threads/pool.hpp"

namespace dolvi::scoring {

namespace {

// How many entries of A ahead a row of B is prefetched.
constexpr std::size_t AHEAD = 8;

template <class A, class B>
struct Block {
  std::span<const A> a_data;
  RowsOfB<B> b;
  const ReduceInput& in;
  const ReduceOutput& out;
  std::size_t a_entries;  // entries both a_data and a_indices hold
  bool unit_values;       // every value of B is 1.0 (unweighted gene sets)

  // The scratch row: scratch[col] = b * v + scratch[col] for every entry of
  // the cell's product in stored order, one multiplication then one addition.
  void accumulate(std::size_t r, std::span<double> scratch) const {
    std::fill(scratch.begin(), scratch.end(), 0.0);
    const EntryRange cells = row_entries(in.a.indptr, r, a_entries, "A");
    double* row = scratch.data();
    for (std::size_t k = cells.begin; k < cells.end; ++k) {
      if (k + AHEAD < cells.end) prefetch_row(read_once(in.a.indices[k + AHEAD]));
      const std::int32_t gene = read_once(in.a.indices[k]);
      if (gene < 0 || static_cast<std::size_t>(gene) >= b.size()) {
        throw std::out_of_range("index out of range: A holds gene " + std::to_string(gene) +
                                " at entry " + std::to_string(k) + " but B has " +
                                std::to_string(b.size()) + " rows");
      }
      const auto g = static_cast<std::size_t>(gene);
      if (!b.faults.empty() && b.faults[g] != 0) fail(b.faults[g]);
      const double v = a_data[k];
      const std::int32_t* cols = b.columns.data() + b.starts[g];
      const B* values = b.values.data() + b.starts[g];
      const std::size_t n = static_cast<std::size_t>(b.starts[g + 1] - b.starts[g]);
      // Unrolled, still in stored order: a repeated column is updated in turn.
      std::size_t m = 0;
      if (unit_values) {  // 1.0 * v is v, bit for bit
        for (; m + 4 <= n; m += 4) {
          row[cols[m]] = v + row[cols[m]];
          row[cols[m + 1]] = v + row[cols[m + 1]];
          row[cols[m + 2]] = v + row[cols[m + 2]];
          row[cols[m + 3]] = v + row[cols[m + 3]];
        }
        for (; m < n; ++m) row[cols[m]] = v + row[cols[m]];
        continue;
      }
      for (; m + 4 <= n; m += 4) {
        row[cols[m]] = static_cast<double>(values[m]) * v + row[cols[m]];
        row[cols[m + 1]] = static_cast<double>(values[m + 1]) * v + row[cols[m + 1]];
        row[cols[m + 2]] = static_cast<double>(values[m + 2]) * v + row[cols[m + 2]];
        row[cols[m + 3]] = static_cast<double>(values[m + 3]) * v + row[cols[m + 3]];
      }
      for (; m < n; ++m) row[cols[m]] = static_cast<double>(values[m]) * v + row[cols[m]];
    }
  }

  // Rows of B start at random places: ask for a row some entries ahead so
  // that it is on its way when its turn comes.
  void prefetch_row(std::int32_t gene) const {
    if (gene < 0 || static_cast<std::size_t>(gene) >= b.size()) return;
    const auto start = static_cast<std::size_t>(b.starts[static_cast<std::size_t>(gene)]);
    __builtin_prefetch(b.columns.data() + start);
    if (!unit_values) __builtin_prefetch(b.values.data() + start);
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
    for (std::size_t s = 0; s < in.n_sets; ++s) {
      const double* controls = scratch.data() + s * n_ctrl;
      double sum = 0.0;
      for (std::size_t j = 0; j < n_ctrl; ++j) sum += controls[j];
      means[s] = sum / divisor;
    }
    if (!in.compute_pvalues) return;
    double* pvalues = out.pvalues.data() + r * in.n_sets;
    const double* queries = in.query_scores.data() + r * in.n_sets;
    const double ranks = divisor + 1.0;
    for (std::size_t s = 0; s < in.n_sets; ++s) {
      const double q = queries[s];
      const double* controls = scratch.data() + s * n_ctrl;
      // Branch-free so that it vectorises; a NaN on either side never counts.
      std::uint64_t count = 0;
      for (std::size_t j = 0; j < n_ctrl; ++j) count += controls[j] >= q ? 1 : 0;
      pvalues[s] = (static_cast<double>(count) + 1.0) / ranks;
    }
  }

  void run(std::size_t start, std::size_t end, std::span<double> scratch) const {
    if (in.compute_pvalues && end * in.n_sets > in.query_scores.size()) {
      throw std::out_of_range("index out of range: query_scores holds " +
                              std::to_string(in.query_scores.size()) + " values, cells up to " +
                              std::to_string(end) + " need " + std::to_string(end * in.n_sets));
    }
    for (std::size_t r = start; r < end; ++r) {
      accumulate(r, scratch);
      reduce(r, scratch);
    }
  }
};

template <class A, class B>
void run_blocks(threads::Pool& pool, std::span<const A> a_data, const RowsOfB<B>& b,
                const ReduceInput& in, const ReduceOutput& out) {
  const std::size_t width = in.n_sets * in.n_ctrl_set;
  const bool unit = std::all_of(b.values.begin(), b.values.end(), [](B x) { return x == B{1}; });
  const Block<A, B> block{a_data, b, in, out, std::min(a_data.size(), in.a.indices.size()), unit};
  const std::size_t chunk = std::max<std::size_t>(in.chunk_size, 1);
  const std::size_t n_blocks = in.n_rows / chunk + (in.n_rows % chunk != 0 ? 1 : 0);
  // Scratch is kept per worker and reused from block to block; a block
  // does not fork, so its slot stays its own while it runs.
  threads::PerWorker<std::vector<double>> scratch(pool);
  threads::parallel_for(pool, 0, n_blocks, [&](std::size_t c) {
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
  threads::Pool& pool = *made.value();
  const std::size_t width = input.n_sets * input.n_ctrl_set;
  std::visit(
      [&](auto a_data, auto b_data) {
        using B = typename decltype(b_data)::element_type;
        if (input.b_owned) {
          const RowsOfB<std::remove_const_t<B>> b{b_data, input.b.indices, input.b.indptr, {}, {}};
          run_blocks(pool, a_data, b, input, output);
        } else {
          const auto b = own_b(input.b, b_data, width);
          run_blocks(pool, a_data, b.view(), input, output);
        }
      },
      input.a.data, input.b.data);
  return true;
}

}  // namespace dolvi::scoring
