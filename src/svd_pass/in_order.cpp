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
#include <vector>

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
    // The limit is at most 2^31.
    if (entries::line_ascends_within(indices + indptr[i], indices + indptr[i + 1], static_cast<std::uint32_t>(limit))) {
      continue;
    }
    // Entry by entry, which fails or declines at the first entry at fault.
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

// Entries of a line's next run fetched ahead in a tile walk.
constexpr std::int32_t RUN_AHEAD = 128;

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
  const bool minor_mapped = entries::minor_is_mapped<Csr>(context);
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

// How a chunk of a group goes on after its lines were checked.
enum class Walk : std::uint8_t { Sort, Added, Tiled };

constexpr auto DONE = std::numeric_limits<std::size_t>::max();

// Checks a chunk's lines; a chunk whose lines are not in order is left to
// the sort (Sort), one that is not worth tiling is added line by line
// (Added); for the rest (Tiled), each line's cursor is set at its first
// entry and `widest` to one past its largest index.
template <bool Csr, class V, bool Tfidf>
Walk prepare_lines(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
                   const OutSlice& piece, std::size_t tile_rows, std::size_t& widest) {
  const std::size_t limit = minor_limit<Csr>(context);
  resolve_lines<Csr>(chunk, data.size(), limit, context, scratch);
  if (!lines_in_order(chunk, limit, scratch)) return Walk::Sort;

  const std::int32_t* indptr = chunk.indptr.data();
  const std::size_t k = context.k;
  const std::size_t out_rows = k == 0 ? 0 : piece.rows.size() / k;
  const std::size_t lines = scratch.line_index.size();
  std::size_t longest = 0;
  widest = 0;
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
  // A chunk so sparse that its lines would be visited far more often than
  // they hold entries is added line by line: its tiles would cost more than
  // they keep in cache. The choice depends on the chunk alone.
  if (lines == 0) return Walk::Added;
  const auto stored = static_cast<std::size_t>(indptr[lines] - indptr[0]);
  if (tile_rows > 0 && stored * SPARSE_VISITS < lines * ((widest + tile_rows - 1) / tile_rows)) tile_rows = 0;
  if (tile_rows >= widest) tile_rows = 0;
  if (tile_rows == 0) {
    entries::Transform<Csr, V, Tfidf> transform(context);
    for (std::size_t i = 0; i < lines; ++i) {
      if (scratch.line_index[i] >= 0) add_run<false>(chunk, data, context, scratch, piece, transform, i, indptr[i], 0);
    }
    return Walk::Added;
  }
  scratch.line_cursor.assign(indptr, indptr + lines);
  return Walk::Tiled;
}

// Adds each line's run of the tile below `bound`: the run that follows its
// previous tile's (the kept lines ascend, lines_in_order). Returns the
// smallest index not yet added (DONE: none left).
// Rows of a chunk are remembered by the per-row table where there is one:
// a line is visited once per tile, so a memory per line would be lost
// between visits.
template <bool Csr, class V, bool Tfidf>
std::size_t add_tile(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
                     const OutSlice& piece, std::uint32_t bound) {
  entries::Transform<Csr, V, Tfidf> transform(context, Csr ? chunk.start : -1);
  const std::int32_t* indptr = chunk.indptr.data();
  const std::size_t lines = scratch.line_index.size();
  auto& cursor = scratch.line_cursor;
  std::size_t next_start = DONE;
  for (std::size_t i = 0; i < lines; ++i) {
    if (i + 1 < lines) {
      // The next line's run, read right after this one: its first
      // RUN_AHEAD entries, about what a tile takes of a dense line.
      const std::int32_t from = cursor[i + 1];
      const auto to = static_cast<std::int32_t>(std::min<std::int64_t>(indptr[i + 2], std::int64_t{from} + RUN_AHEAD));
      entries::prefetch_whole_run(chunk.indices.data() + from, chunk.indices.data() + to);
      entries::prefetch_whole_run(data.data() + from, data.data() + to);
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
  return next_start;
}

// Calls body.template operator()<Csr, V, Tfidf>(data) for the chunk's
// layout, precision and transform.
template <class Body>
auto dispatch(const Chunk& chunk, const PassContext& context, Body&& body) {
  auto by_values = [&]<bool Csr>() {
    if (chunk.data.is_f32()) {
      const std::span<const float> data(chunk.data.f32());
      if (context.tfidf) return body.template operator()<Csr, float, true>(data);
      return body.template operator()<Csr, float, false>(data);
    }
    const std::span<const double> data(chunk.data.f64());
    if (context.tfidf) return body.template operator()<Csr, double, true>(data);
    return body.template operator()<Csr, double, false>(data);
  };
  return context.layout == Layout::Csr ? by_values.template operator()<true>()
                                       : by_values.template operator()<false>();
}

}  // namespace

void accumulate_owned_in_order(std::span<InOrderChunk> group, const PassContext& context, std::size_t tile_rows) {
  for (InOrderChunk& member : group) member.added = false;
  // Only where each line is one output row: "xb" over csr, "xty" over csc.
  if ((context.layout == Layout::Csr) != context.output_is_rows) return;
  if (context.block_rows == 0 || context.n_blocks == 0) violated("no blocks");
  std::size_t widest = 0;
  std::size_t tile_start = DONE;
  std::vector<std::uint8_t> walking(group.size(), 0);
  for (std::size_t c = 0; c < group.size(); ++c) {
    InOrderChunk& member = group[c];
    std::size_t member_widest = 0;
    const Walk walk = dispatch(*member.chunk, context, [&]<bool Csr, class V, bool Tfidf>(std::span<const V> data) {
      return prepare_lines<Csr, V, Tfidf>(*member.chunk, data, context, *member.scratch, member.piece, tile_rows,
                                          member_widest);
    });
    member.added = walk != Walk::Sort;
    if (walk == Walk::Tiled) {
      walking[c] = 1;
      widest = std::max(widest, member_widest);
      tile_start = 0;
    }
  }
  // A tile starts at the smallest index any chunk has not yet added, so
  // each takes at least one entry; each tile goes across every line of
  // every chunk before the next, so its dense rows are read from cache
  // once per group rather than once per chunk.
  while (tile_start != DONE) {
    const auto bound = static_cast<std::uint32_t>(std::min(tile_start + tile_rows, widest));
    std::size_t next_start = DONE;
    for (std::size_t c = 0; c < group.size(); ++c) {
      if (walking[c] == 0) continue;
      InOrderChunk& member = group[c];
      const std::size_t left = dispatch(*member.chunk, context, [&]<bool Csr, class V, bool Tfidf>(std::span<const V> data) {
        return add_tile<Csr, V, Tfidf>(*member.chunk, data, context, *member.scratch, member.piece, bound);
      });
      if (left == DONE) walking[c] = 0;
      next_start = std::min(next_start, left);
    }
    tile_start = next_start;
  }
}

bool accumulate_owned_in_order(const Chunk& chunk, const PassContext& context, Scratch& scratch, OutSlice piece,
                               std::size_t tile_rows) {
  InOrderChunk member{&chunk, &scratch, piece};
  accumulate_owned_in_order(std::span(&member, 1), context, tile_rows);
  return member.added;
}

}  // namespace dolvi::svd_pass
