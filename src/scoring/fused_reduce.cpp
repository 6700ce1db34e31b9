// Cells are cut into blocks of consecutive rows; each cell is computed by one
// thread with fixed sequential loops (scatter in stored order, left-to-right
// sums), so no result depends on the thread count or the block size.
#include "scoring/fused_reduce.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "threads/parallel.hpp"
#include "threads/pool.hpp"

namespace dolvi::scoring {

namespace {

// How many entries of A ahead a row of B is prefetched.
constexpr std::size_t AHEAD = 8;

template <class A, class B>
struct Block {
  std::span<const A> a_data;
  std::span<const B> b_data;
  const ReduceInput& in;
  const ReduceOutput& out;
  std::size_t width;         // n_sets * n_ctrl_set, the scratch row
  std::size_t n_b_rows;
  std::size_t a_entries;     // entries both a_data and a_indices hold
  std::size_t b_entries;

  // The scratch row: scratch[col] += b * v for every entry of the cell's
  // product, as one multiplication then one addition.
  void accumulate(std::size_t r, std::span<double> scratch) const {
    std::fill(scratch.begin(), scratch.end(), 0.0);
    const EntryRange cells = row_entries(in.a.indptr, r, a_entries, "A");
    for (std::size_t k = cells.begin; k < cells.end; ++k) {
      if (k + AHEAD < cells.end) prefetch_row(read_once(in.a.indices[k + AHEAD]));
      const std::int32_t gene = read_once(in.a.indices[k]);
      if (static_cast<std::uint32_t>(gene) >= n_b_rows) {
        throw std::out_of_range("index out of range: A holds gene " + std::to_string(gene) +
                                " at entry " + std::to_string(k) + " but B has " +
                                std::to_string(n_b_rows) + " rows");
      }
      const double v = a_data[k];
      const EntryRange controls = row_entries(in.b.indptr, static_cast<std::size_t>(gene), b_entries, "B");
      for (std::size_t m = controls.begin; m < controls.end; ++m) {
        const std::int32_t col = read_once(in.b.indices[m]);
        if (static_cast<std::uint32_t>(col) >= width) bad_column(col, m);
        scratch[static_cast<std::size_t>(col)] = static_cast<double>(b_data[m]) * v + scratch[col];
      }
    }
  }

  // Rows of B start at random places: ask for a row some entries ahead so
  // that it is on its way when its turn comes. Only a checked row is named.
  void prefetch_row(std::int32_t gene) const {
    if (static_cast<std::uint32_t>(gene) >= n_b_rows) return;
    const std::int32_t start = read_once(in.b.indptr[static_cast<std::size_t>(gene)]);
    if (start < 0 || static_cast<std::size_t>(start) >= b_entries) return;
    __builtin_prefetch(in.b.indices.data() + start);
    __builtin_prefetch(b_data.data() + start);
  }

  [[noreturn]] void bad_column(std::int32_t col, std::size_t m) const {
    throw InputError("b_indices holds " + std::to_string(col) + " at position " + std::to_string(m) +
                     ", outside the " + std::to_string(width) + " columns of B");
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

std::size_t rows_of(std::span<const std::int32_t> indptr) {
  return indptr.empty() ? 0 : indptr.size() - 1;
}

template <class A, class B>
void run_blocks(threads::Pool& pool, std::span<const A> a_data, std::span<const B> b_data,
                const ReduceInput& in, const ReduceOutput& out) {
  const std::size_t width = in.n_sets * in.n_ctrl_set;
  const Block<A, B> block{a_data,
                          b_data,
                          in,
                          out,
                          width,
                          rows_of(in.b.indptr),
                          std::min(a_data.size(), in.a.indices.size()),
                          std::min(b_data.size(), in.b.indices.size())};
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
  std::visit(
      [&](auto a_data, auto b_data) { run_blocks(pool, a_data, b_data, input, output); },
      input.a.data, input.b.data);
  return true;
}

}  // namespace dolvi::scoring
