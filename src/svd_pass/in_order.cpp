// The owned accumulation without the counting sort. When every kept line of
// a chunk lists its indices in ascending order and the kept lines go to
// increasing output rows, the bucketed order of each output row's entries
// is its line's stored order; adding line by line then gives the bits of
// `bucket` followed by `accumulate_owned`, skips the sort's two passes and
// scattered writes, and holds each output row in registers for a whole line.
//
// The checks are those of bucketing: each line's offsets, map entry and
// kept flag (resolve_lines), each index against every table it reaches,
// each output row against the piece and each dense row against `dense`.
#include <cstdint>
#include <string>

#include "svd_pass/entries.hpp"
#include "svd_pass/kernels.hpp"
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass {

namespace {

using entries::minor_limit;
using entries::resolve_lines;
using entries::violated;

// Whether the kept lines ascend and go to increasing output rows. Every
// index of those lines is checked against the tables on the way, up to the
// first line out of order (bucketing checks the rest).
bool lines_in_order(const Chunk& chunk, std::size_t limit, const Scratch& scratch) {
  const std::int32_t* indices = chunk.indices.data();
  const std::int32_t* indptr = chunk.indptr.data();
  std::int64_t previous_out = -1;
  for (std::size_t i = 0; i < scratch.line_index.size(); ++i) {
    const std::int32_t out = scratch.line_index[i];
    if (out < 0) continue;
    if (out <= previous_out) return false;
    previous_out = out;
    std::uint32_t previous = 0;
    for (std::int32_t j = indptr[i]; j < indptr[i + 1]; ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);  // a negative index wraps beyond the limit
      if (m >= limit) violated("minor index " + std::to_string(indices[j]) + " beyond the blocks or the maps");
      if (m < previous) return false;
      previous = m;
    }
  }
  return true;
}

[[noreturn]] void row_outside(std::int64_t out) { violated("output row " + std::to_string(out) + " outside its piece"); }

[[noreturn]] void dense_beyond(std::int64_t row) {
  violated("dense row " + std::to_string(row) + " beyond the rows of dense");
}

template <bool Csr, class V, bool Tfidf>
bool accumulate_lines(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
                      const OutSlice& piece) {
  const std::size_t limit = minor_limit<Csr>(context);
  resolve_lines<Csr>(chunk, data.size(), limit, context, scratch);
  if (!lines_in_order(chunk, limit, scratch)) return false;

  const std::int32_t* indices = chunk.indices.data();
  const std::int32_t* indptr = chunk.indptr.data();
  // The minor axis's map: col_remap for rows of csr, row_map (or none) for
  // columns of csc.
  const bool minor_mapped = Csr || context.has_row_map;
  const std::int32_t* minor_map = Csr ? context.col_remap.data() : context.row_map.data();
  const std::size_t k = context.k;
  const std::size_t out_rows = k == 0 ? 0 : piece.rows.size() / k;
  entries::Transform<Csr, V, Tfidf> transform(context);
  for (std::size_t i = 0; i < scratch.line_index.size(); ++i) {
    const std::int32_t line = scratch.line_index[i];
    if (line < 0) continue;
    const std::uint64_t o = static_cast<std::uint64_t>(line) - piece.first_row;
    if (o >= out_rows) row_outside(line);
    const double line_factor = scratch.line_factor[i];
    const std::int32_t lo = indptr[i];
    const std::int32_t hi = indptr[i + 1];
    if (k == 1) {
      // One column: the row's one element stays in a register.
      double sum = piece.rows[o];
      for (std::int32_t j = lo; j < hi; ++j) {
        const auto m = static_cast<std::uint32_t>(indices[j]);
        const std::int32_t g = minor_mapped ? minor_map[m] : static_cast<std::int32_t>(m);
        if (g < 0) continue;
        if (static_cast<std::size_t>(g) >= context.dense_rows) dense_beyond(g);
        const double v = transform(i, line_factor, m, data[static_cast<std::size_t>(j)]);
        sum = sum + context.dense[g] * v;
      }
      piece.rows[o] = sum;
      continue;
    }
    const auto n = static_cast<std::size_t>(hi - lo);
    if (scratch.line_dense.size() < n) {
      scratch.line_dense.resize(n);
      scratch.line_values.resize(n);
      scratch.line_out.resize(n);
    }
    std::size_t count = 0;
    for (std::int32_t j = lo; j < hi; ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);
      const std::int32_t g = minor_mapped ? minor_map[m] : static_cast<std::int32_t>(m);
      if (g < 0) continue;
      scratch.line_dense[count] = g;
      scratch.line_values[count] = transform(i, line_factor, m, data[static_cast<std::size_t>(j)]);
      ++count;
    }
    std::fill_n(scratch.line_out.begin(), count, line);
    const std::size_t done = entries::apply_line(piece, context, scratch, count);
    if (done < count) dense_beyond(scratch.line_dense[done]);
  }
  return true;
}

template <bool Csr>
bool accumulate_layout(const Chunk& chunk, const PassContext& context, Scratch& scratch, const OutSlice& piece) {
  if (chunk.data.is_f32()) {
    const std::span<const float> data(chunk.data.f32());
    if (context.tfidf) return accumulate_lines<Csr, float, true>(chunk, data, context, scratch, piece);
    return accumulate_lines<Csr, float, false>(chunk, data, context, scratch, piece);
  }
  const std::span<const double> data(chunk.data.f64());
  if (context.tfidf) return accumulate_lines<Csr, double, true>(chunk, data, context, scratch, piece);
  return accumulate_lines<Csr, double, false>(chunk, data, context, scratch, piece);
}

}  // namespace

bool accumulate_owned_in_order(const Chunk& chunk, const PassContext& context, Scratch& scratch, OutSlice piece) {
  const bool csr = context.layout == Layout::Csr;
  // Only where each line is one output row: "xb" over csr, "xty" over csc.
  if (csr != context.output_is_rows) return false;
  if (context.block_rows == 0 || context.n_blocks == 0) violated("no blocks");
  return csr ? accumulate_layout<true>(chunk, context, scratch, piece)
             : accumulate_layout<false>(chunk, context, scratch, piece);
}

}  // namespace dolvi::svd_pass
