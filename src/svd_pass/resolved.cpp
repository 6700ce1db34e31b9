// Bucketing with the maps and the TF-IDF transform applied on the way, and
// the accumulation of such entries. Each entry gets exactly the value and
// the place the plain kernels give it, and the entries keep the bucketed
// order, so every output element receives the same additions in the same
// order: the bits equal those of `bucket` followed by the plain kernels.
//
// Checks follow the data's own granularity: a line's offsets, its index and
// its map entry once per line; each stored index once, against every table
// it will index; output and dense rows once per entry in the accumulation,
// where the piece is known. None is skipped, so no table is read or written
// out of bounds whatever the chunk or the maps hold.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "svd_pass/entries.hpp"
#include "svd_pass/kernels.hpp"
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass {

namespace {

using entries::BlockOf;
using entries::minor_limit;
using entries::NO_BLOCK;
using entries::resolve_lines;
using entries::row_updates_into;
using entries::violated;

// Entries between the prefetch of a table row and its use.
constexpr std::int32_t LOOK_AHEAD = 8;

template <bool Csr, class V, bool Tfidf>
void scatter(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
             Resolved& resolved) {
  const std::size_t limit = minor_limit<Csr>(context);
  resolve_lines<Csr>(chunk, data.size(), limit, context, scratch);
  const std::size_t lines = scratch.line_index.size();
  const BlockOf block_of(context.block_rows);
  const std::int32_t* indices = chunk.indices.data();
  const std::int32_t* indptr = chunk.indptr.data();
  // The minor axis's map: col_remap for rows of csr, row_map (or none) for
  // columns of csc.
  const bool minor_mapped = entries::minor_is_mapped<Csr>(context);
  const std::int32_t* minor_map = Csr ? context.col_remap.data() : context.row_map.data();
  auto minor_index = [&](std::uint32_t m) {
    return minor_mapped ? minor_map[m] : static_cast<std::int32_t>(m);
  };

  const std::size_t total = entries::count_block_entries(
      chunk, limit, context.n_blocks, block_of, scratch, resolved.block_starts,
      [&](std::uint32_t m) { return minor_index(m) >= 0; });

  resolved.out_row.resize(total);
  resolved.dense_row.resize(total);
  resolved.values.resize(total);
  // The line's index goes where the line's axis is the output's.
  const bool line_is_out = Csr == context.output_is_rows;
  std::int32_t* line_side = line_is_out ? resolved.out_row.data() : resolved.dense_row.data();
  std::int32_t* minor_side = line_is_out ? resolved.dense_row.data() : resolved.out_row.data();
  double* values = resolved.values.data();
  std::size_t* cursors = scratch.cursors.data();

  entries::Transform<Csr, V, Tfidf> transform(context);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::int32_t line = scratch.line_index[i];
    if (line < 0) continue;
    const double line_factor = scratch.line_factor[i];
    std::size_t run_block = NO_BLOCK;
    std::size_t p = 0;  // the write position of run_block
    const std::int32_t hi = indptr[i + 1];
    for (std::int32_t j = indptr[i]; j < hi; ++j) {
      if (j + LOOK_AHEAD < hi) {
        const auto ahead = static_cast<std::size_t>(j + LOOK_AHEAD);
        transform.prefetch(static_cast<std::uint32_t>(indices[ahead]), data[ahead]);
      }
      const auto m = static_cast<std::uint32_t>(indices[j]);
      const std::int32_t other = minor_index(m);
      if (other < 0) continue;
      const std::size_t b = block_of(m);
      if (b != run_block) {
        if (run_block != NO_BLOCK) cursors[run_block] = p;
        run_block = b;
        p = cursors[b];
      }
      const double v = transform(i, line_factor, m, data[static_cast<std::size_t>(j)]);
      line_side[p] = line;
      minor_side[p] = other;
      values[p] = v;
      ++p;
    }
    if (run_block != NO_BLOCK) cursors[run_block] = p;
  }
}

template <bool Csr>
void scatter_layout(const Chunk& chunk, const PassContext& context, Scratch& scratch, Resolved& resolved) {
  if (chunk.data.is_f32()) {
    const std::span<const float> data(chunk.data.f32());
    if (context.tfidf) return scatter<Csr, float, true>(chunk, data, context, scratch, resolved);
    return scatter<Csr, float, false>(chunk, data, context, scratch, resolved);
  }
  const std::span<const double> data(chunk.data.f64());
  if (context.tfidf) return scatter<Csr, double, true>(chunk, data, context, scratch, resolved);
  return scatter<Csr, double, false>(chunk, data, context, scratch, resolved);
}

void accumulate_range(const Resolved& resolved, std::size_t from, std::size_t to, const PassContext& context,
                      const OutSlice& piece) {
  if (from > to || to > resolved.values.size() || resolved.out_row.size() != resolved.values.size() ||
      resolved.dense_row.size() != resolved.values.size()) {
    violated("resolved entries out of shape");
  }
  RowUpdates updates = row_updates_into(piece, context);
  updates.out_row = resolved.out_row.data() + from;
  updates.dense_row = resolved.dense_row.data() + from;
  updates.values = resolved.values.data() + from;
  updates.count = to - from;
  entries::apply_all(updates);
}

}  // namespace

void fill_row_logs(std::span<const double> cell_depth, double scale, std::size_t lo, std::size_t hi,
                   std::span<float> table) {
  if (hi > cell_depth.size() || table.size() != cell_depth.size() * SMALL_COUNTS) violated("row log table");
  const auto scale32 = static_cast<float>(scale);
  for (std::size_t r = lo; r < hi; ++r) {
    const double depth = entries::counted_depth(cell_depth[r]);
    for (std::size_t c = 1; c <= SMALL_COUNTS; ++c) {
      table[(c - 1) * cell_depth.size() + r] = entries::logged_f32(static_cast<float>(c), depth, scale32);
    }
  }
}

void fill_row_logs(std::span<const double> cell_depth, double scale, std::size_t lo, std::size_t hi,
                   std::span<double> table) {
  if (hi > cell_depth.size() || table.size() != cell_depth.size() * SMALL_COUNTS) violated("row log table");
  for (std::size_t r = lo; r < hi; ++r) {
    const double depth = entries::counted_depth(cell_depth[r]);
    for (std::size_t c = 1; c <= SMALL_COUNTS; ++c) {
      table[(c - 1) * cell_depth.size() + r] = entries::logged_f64(static_cast<double>(c), depth, scale);
    }
  }
}

void bucket(const Chunk& chunk, const PassContext& context, Scratch& scratch, Resolved& resolved) {
  if (context.block_rows == 0 || context.n_blocks == 0) violated("no blocks");
  if (context.layout == Layout::Csr) {
    scatter_layout<true>(chunk, context, scratch, resolved);
  } else {
    scatter_layout<false>(chunk, context, scratch, resolved);
  }
}

void accumulate_owned(const Resolved& resolved, const PassContext& context, OutSlice piece) {
  accumulate_range(resolved, 0, resolved.values.size(), context, piece);
}

void accumulate_block(std::size_t block, std::span<const Resolved> slots, const PassContext& context,
                      OutSlice piece) {
  for (const Resolved& slot : slots) {
    if (block + 1 >= slot.block_starts.size()) violated("block beyond a slot's blocks");
    accumulate_range(slot, slot.block_starts[block], slot.block_starts[block + 1], context, piece);
  }
}

}  // namespace dolvi::svd_pass
