// The owner-computes accumulation without the counting sort. A block's
// bucketed entries from one chunk are, line by line, the line's entries
// whose index falls in the block, in stored order; when a line's indices
// ascend these are one run of the line. Each block's task walks the runs of
// its block in chunk, line and position order, which is the bucketed order,
// and computes each entry's place and value exactly as bucketing does: the
// bits equal those of `bucket` followed by `accumulate_block`.
//
// The checks are bucketing's: each line's offsets, map entry and kept flag
// (resolve_lines), each index of a kept line against every table it
// reaches, each output row against the piece and each dense row against
// `dense` (for the entries that reach them, as in the bucketed path).
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "svd_pass/entries.hpp"
#include "svd_pass/kernels.hpp"
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass {

namespace {

using entries::BlockOf;
using entries::minor_limit;
using entries::resolve_lines;
using entries::violated;

// Cuts beyond this many per entry would cost more than the sort they save
// (blocks of a row or two make them grow with the minor axis).
constexpr std::size_t CUTS_PER_ENTRY = 2;

[[noreturn]] void row_outside(std::int64_t out) { violated("output row " + std::to_string(out) + " outside its piece"); }

[[noreturn]] void dense_beyond(std::int64_t row) {
  violated("dense row " + std::to_string(row) + " beyond the rows of dense");
}

// cuts[b] = the first position of [lo, hi) whose index is in block b or
// beyond (hi if none), for an ascending line: where the entry-by-entry walk
// would put them, found by bisection.
void cut_ascending_line(const std::int32_t* indices, std::int32_t lo, std::int32_t hi, std::size_t block_rows,
                        std::span<std::uint32_t> cuts) {
  const std::int32_t* at = indices + lo;
  const std::int32_t* end = indices + hi;
  for (std::size_t b = 0; b < cuts.size(); ++b) {
    const auto first = static_cast<std::uint64_t>(b) * block_rows;
    at = std::partition_point(at, end, [&](std::int32_t m) { return static_cast<std::uint32_t>(m) < first; });
    cuts[b] = static_cast<std::uint32_t>(at - indices);
  }
}

// Resolves the slot's lines and cuts each kept one at the block
// boundaries; false (the caller buckets) when a kept line's indices do not
// ascend, the cuts would be too many or the runs shorter than min_run on
// average.
template <bool Csr>
bool cut_lines(const PassContext& context, std::size_t min_run, const Chunk& chunk, Scratch& scratch,
               BlockSlot& slot) {
  const std::size_t limit = minor_limit<Csr>(context);
  resolve_lines<Csr>(chunk, chunk.data.size(), limit, context, scratch);
  const std::size_t lines = scratch.line_index.size();
  const std::size_t width = context.n_blocks + 1;
  const std::size_t entries = chunk.indices.size();
  if (lines > (CUTS_PER_ENTRY * entries + 4096) / width) return false;
  if (min_run > 0 && lines > entries / min_run / width) return false;
  slot.cuts.resize(lines * width);
  const BlockOf block_of(context.block_rows);
  const std::int32_t* indices = chunk.indices.data();
  const std::int32_t* indptr = chunk.indptr.data();
  for (std::size_t i = 0; i < lines; ++i) {
    if (scratch.line_index[i] < 0) continue;  // its cuts are never read
    std::uint32_t* cuts = slot.cuts.data() + i * width;
    // The limit is at most 2^31.
    if (entries::line_ascends_within(indices + indptr[i], indices + indptr[i + 1], static_cast<std::uint32_t>(limit))) {
      cut_ascending_line(indices, indptr[i], indptr[i + 1], context.block_rows, std::span(cuts, width));
      continue;
    }
    // A line out of order or beyond the tables: entry by entry, which
    // fails or declines at the first entry at fault.
    std::size_t b = 0;
    std::uint32_t previous = 0;
    const std::int32_t hi = indptr[i + 1];
    for (std::int32_t j = indptr[i]; j < hi; ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);  // a negative index wraps beyond the limit
      if (m >= limit) violated("minor index " + std::to_string(indices[j]) + " beyond the blocks or the maps");
      if (m < previous) return false;
      previous = m;
      const std::size_t block = block_of(m);  // below n_blocks, m being below the limit
      while (b <= block) cuts[b++] = static_cast<std::uint32_t>(j);
    }
    while (b < width) cuts[b++] = static_cast<std::uint32_t>(hi);
  }
  std::swap(slot.line_index, scratch.line_index);
  std::swap(slot.line_factor, scratch.line_factor);
  return true;
}

// The runs of one block in a cut slot. The line's index is the dense row
// here (each line is a row of `dense`), the minor index's map the output
// row.
template <bool Csr, class V, bool Tfidf>
void accumulate_runs(std::size_t block, const BlockSlot& slot, std::span<const V> data, const PassContext& context,
                     Scratch& scratch, const OutSlice& piece) {
  const std::size_t width = context.n_blocks + 1;
  const bool minor_mapped = entries::minor_is_mapped<Csr>(context);
  const std::int32_t* minor_map = Csr ? context.col_remap.data() : context.row_map.data();
  const std::int32_t* indices = slot.chunk.indices.data();
  const std::size_t k = context.k;
  const std::size_t out_rows = k == 0 ? 0 : piece.rows.size() / k;
  entries::Transform<Csr, V, Tfidf> transform(context, slot.chunk.start);
  const std::size_t lines = slot.line_index.size();
  for (std::size_t i = 0; i < lines; ++i) {
    if (i + 1 < lines) {
      // The next line's run, read right after this one.
      const std::uint32_t next = slot.cuts[(i + 1) * width + block];
      const std::uint32_t next_end = slot.cuts[(i + 1) * width + block + 1];
      entries::prefetch_whole_run(indices + next, indices + next_end);
      entries::prefetch_whole_run(data.data() + next, data.data() + next_end);
    }
    const std::int32_t g = slot.line_index[i];
    if (g < 0) continue;
    const std::uint32_t lo = slot.cuts[i * width + block];
    const std::uint32_t hi = slot.cuts[i * width + block + 1];
    if (lo == hi) continue;
    const double line_factor = slot.line_factor[i];
    if (k == 1) {
      // The line's one dense element, read once: the stores into the piece
      // would otherwise have it read again for every entry.
      const bool dense_within = static_cast<std::size_t>(g) < context.dense_rows;
      const double dense = dense_within ? context.dense[g] : 0.0;
      for (std::uint32_t j = lo; j < hi; ++j) {
        const std::uint32_t m = static_cast<std::uint32_t>(indices[j]);
        const std::int32_t o = minor_mapped ? minor_map[m] : static_cast<std::int32_t>(m);
        if (o < 0) continue;
        const std::uint64_t row = static_cast<std::uint64_t>(static_cast<std::int64_t>(o)) - piece.first_row;
        if (row >= out_rows) row_outside(o);
        if (!dense_within) dense_beyond(g);
        const double v = transform(i, line_factor, m, data[j]);
        piece.rows[row] = piece.rows[row] + dense * v;
      }
      continue;
    }
    const std::size_t n = hi - lo;
    if (scratch.line_out.size() < n) {
      scratch.line_dense.resize(n);
      scratch.line_values.resize(n);
      scratch.line_out.resize(n);
    }
    std::size_t count = 0;
    for (std::uint32_t j = lo; j < hi; ++j) {
      const std::uint32_t m = static_cast<std::uint32_t>(indices[j]);
      const std::int32_t o = minor_mapped ? minor_map[m] : static_cast<std::int32_t>(m);
      if (o < 0) continue;
      scratch.line_out[count] = o;
      scratch.line_values[count] = transform(i, line_factor, m, data[j]);
      ++count;
    }
    std::fill_n(scratch.line_dense.begin(), count, g);
    const std::size_t done = entries::apply_line(piece, context, scratch, count);
    if (done < count) {
      const std::int32_t o = scratch.line_out[done];
      if (static_cast<std::uint64_t>(static_cast<std::int64_t>(o)) - piece.first_row >= out_rows) row_outside(o);
      dense_beyond(g);
    }
  }
}

template <bool Csr>
void accumulate_runs_layout(std::size_t block, const BlockSlot& slot, const PassContext& context, Scratch& scratch,
                            const OutSlice& piece) {
  const Data& data = slot.chunk.data;
  if (data.is_f32()) {
    const std::span<const float> values(data.f32());
    if (context.tfidf) return accumulate_runs<Csr, float, true>(block, slot, values, context, scratch, piece);
    return accumulate_runs<Csr, float, false>(block, slot, values, context, scratch, piece);
  }
  const std::span<const double> values(data.f64());
  if (context.tfidf) return accumulate_runs<Csr, double, true>(block, slot, values, context, scratch, piece);
  return accumulate_runs<Csr, double, false>(block, slot, values, context, scratch, piece);
}

}  // namespace

void prepare_block_slot(const PassContext& context, Scratch& scratch, Chunk& chunk, BlockSlot& slot,
                        std::size_t min_run, PlainSort plain) {
  if (context.block_rows == 0 || context.n_blocks == 0) violated("no blocks");
  const bool csr = context.layout == Layout::Csr;
  // Runs are read with the line on the dense side: "xb" over csc, "xty"
  // over csr.
  slot.cut = csr != context.output_is_rows && (csr ? cut_lines<true>(context, min_run, chunk, scratch, slot)
                                                   : cut_lines<false>(context, min_run, chunk, scratch, slot));
  slot.is_gathered = false;
  if (slot.cut) {
    std::swap(chunk, slot.chunk);
  } else if ((context.tfidf || plain == PlainSort::Gathered) && csr != context.output_is_rows &&
             gather_block_slot(context, scratch, chunk, slot)) {
    slot.is_gathered = true;
  } else {
    bucket(chunk, context, scratch, slot.resolved);
  }
}

void accumulate_block(std::size_t block, std::span<const BlockSlot> slots, const PassContext& context,
                      Scratch& scratch, OutSlice piece) {
  for (const BlockSlot& slot : slots) {
    if (slot.is_gathered) {
      accumulate_gathered(block, slot, context, scratch, piece);
      continue;
    }
    if (!slot.cut) {
      accumulate_block(block, std::span<const Resolved>(&slot.resolved, 1), context, piece);
      continue;
    }
    if (block >= context.n_blocks || slot.cuts.size() != slot.line_index.size() * (context.n_blocks + 1) ||
        slot.line_factor.size() != slot.line_index.size()) {
      violated("block beyond a slot's blocks");
    }
    if (context.layout == Layout::Csr) {
      accumulate_runs_layout<true>(block, slot, context, scratch, piece);
    } else {
      accumulate_runs_layout<false>(block, slot, context, scratch, piece);
    }
  }
}

}  // namespace dolvi::svd_pass
