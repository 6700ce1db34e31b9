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
#include <algorithm>
#include <cstdint>
#include <limits>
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

// Line visits per stored entry beyond which tiles are not worth their cost.
constexpr std::size_t SPARSE_VISITS = 8;

[[noreturn]] void row_outside(std::int64_t out) { violated("output row " + std::to_string(out) + " outside its piece"); }

[[noreturn]] void dense_beyond(std::int64_t row) {
  violated("dense row " + std::to_string(row) + " beyond the rows of dense");
}

// Adds the entries of line i from position j on whose minor index lies
// below `bound` (Tiled; else all of them) to the line's output row, in
// stored order; returns the position after them.
template <bool Tiled, bool Csr, class V, bool Tfidf>
std::int32_t add_run(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
                     const OutSlice& piece, entries::Transform<Csr, V, Tfidf>& transform, std::size_t i,
                     std::int32_t j, std::uint32_t bound) {
  const std::int32_t* indices = chunk.indices.data();
  const std::int32_t hi = chunk.indptr[i + 1];
  auto in_run = [&](std::int32_t at) { return at < hi && (!Tiled || static_cast<std::uint32_t>(indices[at]) < bound); };
  // The minor axis's map: col_remap for rows of csr, row_map (or none) for
  // columns of csc.
  const bool minor_mapped = Csr || context.has_row_map;
  const std::int32_t* minor_map = Csr ? context.col_remap.data() : context.row_map.data();
  const std::int32_t line = scratch.line_index[i];
  const double line_factor = scratch.line_factor[i];
  const std::size_t k = context.k;
  if (k == 1) {
    // One column: the row's one element stays in a register.
    const std::uint64_t o = static_cast<std::uint64_t>(line) - piece.first_row;
    double sum = piece.rows[o];
    for (; in_run(j); ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);
      const std::int32_t g = minor_mapped ? minor_map[m] : static_cast<std::int32_t>(m);
      if (g < 0) continue;
      if (static_cast<std::size_t>(g) >= context.dense_rows) dense_beyond(g);
      const double v = transform(i, line_factor, m, data[static_cast<std::size_t>(j)]);
      sum = sum + context.dense[g] * v;
    }
    piece.rows[o] = sum;
    return j;
  }
  std::size_t count = 0;
  for (; in_run(j); ++j) {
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
  return j;
}

template <bool Csr, class V, bool Tfidf>
bool accumulate_lines(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
                      const OutSlice& piece, std::size_t tile_rows) {
  const std::size_t limit = minor_limit<Csr>(context);
  resolve_lines<Csr>(chunk, data.size(), limit, context, scratch);
  if (!lines_in_order(chunk, limit, scratch)) return false;

  const std::int32_t* indptr = chunk.indptr.data();
  const std::size_t k = context.k;
  const std::size_t out_rows = k == 0 ? 0 : piece.rows.size() / k;
  const std::size_t lines = scratch.line_index.size();
  std::size_t longest = 0;
  std::size_t widest = 0;  // one past the largest index of a kept line
  for (std::size_t i = 0; i < lines; ++i) {
    const std::int32_t line = scratch.line_index[i];
    if (line < 0) continue;
    if (static_cast<std::uint64_t>(line) - piece.first_row >= out_rows) row_outside(line);
    if (indptr[i + 1] == indptr[i]) continue;
    longest = std::max(longest, static_cast<std::size_t>(indptr[i + 1] - indptr[i]));
    widest = std::max(widest, static_cast<std::size_t>(chunk.indices[static_cast<std::size_t>(indptr[i + 1] - 1)]) + 1);
  }
  if (k != 1 && scratch.line_dense.size() < longest) {
    scratch.line_dense.resize(longest);
    scratch.line_values.resize(longest);
    scratch.line_out.resize(longest);
  }
  // Rows of a chunk are remembered by the per-row table where there is
  // one: a line is visited once per tile, so a memory per line would be
  // lost between visits.
  // A chunk so sparse that its lines would be visited far more often than
  // they hold entries is added line by line: its tiles would cost more than
  // they keep in cache. The choice depends on the chunk alone.
  if (lines == 0) return true;
  const auto stored = static_cast<std::size_t>(indptr[lines] - indptr[0]);
  if (tile_rows > 0 && stored * SPARSE_VISITS < lines * ((widest + tile_rows - 1) / tile_rows)) tile_rows = 0;
  if (tile_rows >= widest) tile_rows = 0;
  entries::Transform<Csr, V, Tfidf> transform(context, Csr && tile_rows > 0 ? chunk.start : -1);
  if (tile_rows == 0) {
    for (std::size_t i = 0; i < lines; ++i) {
      if (scratch.line_index[i] >= 0) add_run<false>(chunk, data, context, scratch, piece, transform, i, indptr[i], 0);
    }
    return true;
  }
  // Each line's entries of a tile are the run that follows its previous
  // tile's (the kept lines ascend, lines_in_order). A tile starts at the
  // smallest index not yet added, so each takes at least one entry.
  auto& cursor = scratch.line_cursor;
  cursor.assign(indptr, indptr + lines);
  constexpr auto DONE = std::numeric_limits<std::size_t>::max();
  std::size_t tile_start = 0;
  while (tile_start != DONE) {
    const auto bound = static_cast<std::uint32_t>(std::min(tile_start + tile_rows, widest));
    std::size_t next_start = DONE;
    for (std::size_t i = 0; i < lines; ++i) {
      if (i + 1 < lines) {
        // The next line's run, read right after this one.
        entries::prefetch_run(chunk.indices.data() + cursor[i + 1]);
        entries::prefetch_run(data.data() + cursor[i + 1]);
      }
      std::int32_t j = cursor[i];
      if (scratch.line_index[i] < 0 || j == indptr[i + 1]) continue;
      if (static_cast<std::uint32_t>(chunk.indices[static_cast<std::size_t>(j)]) < bound) {
        j = add_run<true>(chunk, data, context, scratch, piece, transform, i, j, bound);
        cursor[i] = j;
        if (j == indptr[i + 1]) continue;
      }
      const auto left = static_cast<std::uint32_t>(chunk.indices[static_cast<std::size_t>(j)]);
      next_start = std::min<std::size_t>(next_start, left);
    }
    tile_start = next_start;
  }
  return true;
}

template <bool Csr>
bool accumulate_layout(const Chunk& chunk, const PassContext& context, Scratch& scratch, const OutSlice& piece,
                       std::size_t tile_rows) {
  if (chunk.data.is_f32()) {
    const std::span<const float> data(chunk.data.f32());
    if (context.tfidf) return accumulate_lines<Csr, float, true>(chunk, data, context, scratch, piece, tile_rows);
    return accumulate_lines<Csr, float, false>(chunk, data, context, scratch, piece, tile_rows);
  }
  const std::span<const double> data(chunk.data.f64());
  if (context.tfidf) return accumulate_lines<Csr, double, true>(chunk, data, context, scratch, piece, tile_rows);
  return accumulate_lines<Csr, double, false>(chunk, data, context, scratch, piece, tile_rows);
}

}  // namespace

bool accumulate_owned_in_order(const Chunk& chunk, const PassContext& context, Scratch& scratch, OutSlice piece,
                               std::size_t tile_rows) {
  const bool csr = context.layout == Layout::Csr;
  // Only where each line is one output row: "xb" over csr, "xty" over csc.
  if (csr != context.output_is_rows) return false;
  if (context.block_rows == 0 || context.n_blocks == 0) violated("no blocks");
  return csr ? accumulate_layout<true>(chunk, context, scratch, piece, tile_rows)
             : accumulate_layout<false>(chunk, context, scratch, piece, tile_rows);
}

}  // namespace dolvi::svd_pass
