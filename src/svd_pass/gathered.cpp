// The owner-computes sort with the transform moved to the block's task. The
// sort moves each kept entry as stored (line, minor index, value) to its
// block, in the bucketed order; the block's task then resolves each entry
// through the minor map and transforms it exactly as bucketing would, and
// adds the block's entries in that order: the bits of `bucket` followed by
// `accumulate_block`. The lookups of the minor map and of the per-row
// tables, scattered over the whole axis during the sort, fall within the
// block's few rows there.
//
// The checks are bucketing's: each line's offsets, map entry and kept flag
// (resolve_lines) and each index of a kept line against every table it
// reaches while sorting; each output row against the piece and each dense
// row against `dense` in the block's task.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "svd_pass/entries.hpp"
#include "svd_pass/kernels.hpp"
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass {

namespace {

using entries::BlockOf;
using entries::minor_limit;
using entries::NO_BLOCK;
using entries::resolve_lines;
using entries::violated;

template <class V>
Buffer<StoredEntry<V>>& entries_of(Gathered& gathered) {
  if constexpr (std::is_same_v<V, float>) {
    return gathered.f32;
  } else {
    return gathered.f64;
  }
}

template <class V>
const Buffer<StoredEntry<V>>& entries_of(const Gathered& gathered) {
  if constexpr (std::is_same_v<V, float>) {
    return gathered.f32;
  } else {
    return gathered.f64;
  }
}

template <bool Csr, class V>
void gather(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
            BlockSlot& slot) {
  const std::size_t limit = minor_limit<Csr>(context);
  resolve_lines<Csr>(chunk, data.size(), limit, context, scratch);
  const std::size_t lines = scratch.line_index.size();
  const BlockOf block_of(context.block_rows);
  const std::int32_t* indices = chunk.indices.data();
  const std::int32_t* indptr = chunk.indptr.data();

  // Entries the minor map drops are counted and sorted too: the block's
  // task, where the map is read, skips them.
  const std::size_t total =
      entries::count_block_entries(chunk, limit, context.n_blocks, block_of, scratch, slot.gathered.block_starts,
                                   [](std::uint32_t) { return true; });

  auto& sorted = entries_of<V>(slot.gathered);
  sorted.resize(total);
  StoredEntry<V>* out = sorted.data();
  std::size_t* cursors = scratch.cursors.data();
  for (std::size_t i = 0; i < lines; ++i) {
    if (scratch.line_index[i] < 0) continue;
    const auto line = static_cast<std::uint32_t>(i);
    std::size_t run_block = NO_BLOCK;
    std::size_t p = 0;  // the write position of run_block
    const std::int32_t hi = indptr[i + 1];
    for (std::int32_t j = indptr[i]; j < hi; ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);
      const std::size_t b = block_of(m);
      if (b != run_block) {
        if (run_block != NO_BLOCK) cursors[run_block] = p;
        run_block = b;
        p = cursors[b];
      }
      out[p] = {line, m, data[static_cast<std::size_t>(j)]};
      ++p;
    }
    if (run_block != NO_BLOCK) cursors[run_block] = p;
  }
  std::swap(slot.line_index, scratch.line_index);
  std::swap(slot.line_factor, scratch.line_factor);
  slot.first_line = chunk.start;
}

template <bool Csr, class V, bool Tfidf>
void accumulate(std::size_t block, const BlockSlot& slot, const PassContext& context, Scratch& scratch,
                const OutSlice& piece) {
  const auto& sorted = entries_of<V>(slot.gathered);
  const auto& starts = slot.gathered.block_starts;
  if (block + 1 >= starts.size() || starts[block] > starts[block + 1] || starts[block + 1] > sorted.size() ||
      slot.line_factor.size() != slot.line_index.size()) {
    violated("block beyond a slot's blocks");
  }
  const std::size_t from = starts[block];
  const std::size_t n = starts[block + 1] - from;
  if (n == 0) return;
  if (scratch.line_out.size() < n) {
    scratch.line_out.resize(n);
    scratch.line_dense.resize(n);
    scratch.line_values.resize(n);
  }
  // The sort checked each minor index against every table and map it
  // reaches; a line number beyond the slot's lines cannot come from it.
  const bool minor_mapped = entries::minor_is_mapped<Csr>(context);
  const std::int32_t* minor_map = Csr ? context.col_remap.data() : context.row_map.data();
  const std::size_t lines = slot.line_index.size();
  entries::Transform<Csr, V, Tfidf> transform(context, Csr ? slot.first_line : -1);
  std::size_t count = 0;
  for (const StoredEntry<V>& entry : std::span(sorted).subspan(from, n)) {
    if (entry.line >= lines) violated("block beyond a slot's blocks");
    const std::int32_t o = minor_mapped ? minor_map[entry.minor] : static_cast<std::int32_t>(entry.minor);
    if (o < 0) continue;
    scratch.line_out[count] = o;
    scratch.line_dense[count] = slot.line_index[entry.line];
    scratch.line_values[count] = transform(entry.line, slot.line_factor[entry.line], entry.minor, entry.value);
    ++count;
  }
  RowUpdates updates = entries::row_updates_into(piece, context);
  updates.out_row = scratch.line_out.data();
  updates.dense_row = scratch.line_dense.data();
  updates.values = scratch.line_values.data();
  updates.count = count;
  entries::apply_all(updates);
}

}  // namespace

bool gather_block_slot(const PassContext& context, Scratch& scratch, const Chunk& chunk, BlockSlot& slot) {
  if (context.block_rows == 0 || context.n_blocks == 0) violated("no blocks");
  if (chunk.indptr.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const bool csr = context.layout == Layout::Csr;
  if (chunk.data.is_f32()) {
    const std::span<const float> data(chunk.data.f32());
    csr ? gather<true>(chunk, data, context, scratch, slot) : gather<false>(chunk, data, context, scratch, slot);
  } else {
    const std::span<const double> data(chunk.data.f64());
    csr ? gather<true>(chunk, data, context, scratch, slot) : gather<false>(chunk, data, context, scratch, slot);
  }
  slot.gathered.from_f32 = chunk.data.is_f32();
  return true;
}

void accumulate_gathered(std::size_t block, const BlockSlot& slot, const PassContext& context, Scratch& scratch,
                         const OutSlice& piece) {
  auto by_values = [&]<bool Csr, bool Tfidf>() {
    if (slot.gathered.from_f32) return accumulate<Csr, float, Tfidf>(block, slot, context, scratch, piece);
    accumulate<Csr, double, Tfidf>(block, slot, context, scratch, piece);
  };
  auto by_transform = [&]<bool Csr>() {
    if (context.tfidf) return by_values.template operator()<Csr, true>();
    by_values.template operator()<Csr, false>();
  };
  if (context.layout == Layout::Csr) return by_transform.template operator()<true>();
  by_transform.template operator()<false>();
}

}  // namespace dolvi::svd_pass
