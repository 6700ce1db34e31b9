#pragma once
// The per-chunk and per-block kernels of a pass: a stable counting sort of a
// chunk's entries by minor block, the TF-IDF entry transform, and the two
// accumulations. Together they fix the order in which additions reach each
// output element, which is what makes a pass independent of the thread
// count.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "svd_pass/chunk.hpp"

namespace dolvi::svd_pass {

// An inconsistent chunk or map: the pass stops with the internal error.
struct ContractViolation : std::logic_error {
  using std::logic_error::logic_error;
};

// What the kernels read during the parallel work; never written there.
struct PassContext {
  Layout layout = Layout::Csr;
  bool output_is_rows = true;  // mode "xb": output rows are X's rows
  std::span<const std::int32_t> col_remap;
  // col_remap[c] == c for every c (set by the engine): the kernels that
  // look up a minor column per entry may take its index as it is.
  bool col_remap_is_identity = false;
  bool has_row_map = false;
  std::span<const std::int32_t> row_map;
  bool tfidf = false;
  std::span<const double> cell_depth;
  std::span<const float> idf;
  double scale = 1e4;
  const double* dense = nullptr;  // dense_rows x k, row-major
  std::size_t dense_rows = 0;
  std::size_t k = 0;
  std::size_t block_rows = 1;
  std::size_t n_blocks = 1;
  std::span<const std::uint8_t> keep;  // empty: every major index kept
  // Optional, column-major with TF-IDF: row_logs (below) of cell_depth for
  // the chunks' precision; empty: every logarithm is computed.
  std::span<const float> row_logs_f32;
  std::span<const double> row_logs_f64;
};

// Stored counts 1..SMALL_COUNTS get their logarithm from a per-row table
// when the lines are columns, each entry having a depth of its own.
constexpr std::size_t SMALL_COUNTS = 8;

// Rows [lo, hi) of the table: at (c - 1) * rows + r the logarithm the
// transform takes of count c in row r, computed as for any stored value.
// One count's rows lie together: entries scattered over the rows then touch
// only the counts the data hold, a few bytes a row each.
void fill_row_logs(std::span<const double> cell_depth, double scale, std::size_t lo, std::size_t hi,
                   std::span<float> table);
void fill_row_logs(std::span<const double> cell_depth, double scale, std::size_t lo, std::size_t hi,
                   std::span<double> table);

// One chunk's entries regrouped by minor block; buffers keep their
// capacity from chunk to chunk.
struct Bucketed {
  Buffer<std::int32_t> major;
  Buffer<std::int32_t> minor;
  Buffer<double> values;
  std::vector<std::size_t> block_starts;  // n_blocks + 1
  bool from_f32 = false;
};

// One chunk's kept entries regrouped by minor block as `Bucketed` does, with
// the maps and the TF-IDF transform already applied: what the engine
// accumulates. Entries the maps exclude are left out; the order of the rest
// is the bucketed order. 16 bytes per entry, like `Bucketed`.
struct Resolved {
  Buffer<std::int32_t> out_row;    // row of the whole result
  Buffer<std::int32_t> dense_row;  // row of `dense`
  Buffer<double> values;           // transformed
  std::vector<std::size_t> block_starts;  // n_blocks + 1
};

struct Scratch {
  std::vector<std::size_t> cursors;
  // Per line of the chunk in hand: its remapped index (negative: skipped)
  // and its share of the transform (the depth of a row, the idf of a column).
  std::vector<std::int32_t> line_index;
  std::vector<double> line_factor;
  // One line's entries on their way to the row update (in-order path).
  std::vector<std::int32_t> line_out;
  std::vector<std::int32_t> line_dense;
  std::vector<double> line_values;
  // Per line: the position where its next tile's entries start.
  std::vector<std::int32_t> line_cursor;
};

// Consecutive output rows given to one task.
struct OutSlice {
  std::size_t first_row = 0;
  std::span<double> rows;  // (rows / k) x k
};

void bucket(const Chunk& chunk, const PassContext& context, Scratch& scratch, Bucketed& bucketed);

// Every entry of the chunk into the chunk's own piece, in bucketed order.
void accumulate_owned(const Bucketed& bucketed, const PassContext& context, OutSlice piece);

// Block b of every slot, slot by slot, into the block's piece.
void accumulate_block(std::size_t block, std::span<const Bucketed> slots, const PassContext& context,
                      OutSlice piece);

// The same three kernels over resolved entries: the bits of `bucket`
// followed by the kernels above, with every check made once per chunk or
// line where the data allow it (each line's offsets, each index against the
// maps) and the inner loop left with the row update and two bound checks.
void bucket(const Chunk& chunk, const PassContext& context, Scratch& scratch, Resolved& resolved);
void accumulate_owned(const Resolved& resolved, const PassContext& context, OutSlice piece);
void accumulate_block(std::size_t block, std::span<const Resolved> slots, const PassContext& context,
                      OutSlice piece);

// One stored entry of a kept line as sorted by block, untransformed: its
// line in the chunk, its minor index and its stored value.
template <class V>
struct StoredEntry {
  std::uint32_t line;
  std::uint32_t minor;
  V value;
};

// A chunk's kept entries regrouped by minor block in the bucketed order,
// with the maps and the transform left for the block's task.
struct Gathered {
  Buffer<StoredEntry<float>> f32;  // one of the two, by the chunk's precision
  Buffer<StoredEntry<double>> f64;
  std::vector<std::size_t> block_starts;  // n_blocks + 1
  bool from_f32 = true;
};

// One chunk of an owner-computes batch. When every kept line lists its
// indices in ascending order, a block's entries of a line are one run; when
// runs are long (few blocks), the chunk stays decoded with each kept line
// cut at the block boundaries, and each block's task reads its runs in
// place (no sort, no 16-byte entries written and read back, the block's
// part of the maps and tables in cache). Otherwise the entries are sorted
// untransformed into `gathered` (12 bytes each for single precision) and
// each block's task looks up its maps and tables, which are then the
// block's few rows instead of the whole axis. Any other chunk (lines beyond
// 32-bit numbering, or a line that is an output row) is bucketed into
// `resolved`.
struct BlockSlot {
  Chunk chunk;
  bool cut = false;
  bool is_gathered = false;
  std::int64_t first_line = 0;           // major index of line 0
  std::vector<std::int32_t> line_index;  // per line: remapped index, negative: skipped
  std::vector<double> line_factor;       // per line: its share of the transform
  // Line i's run of block b starts at cuts[i * (n_blocks + 1) + b]; the
  // last entry of a line is its end.
  std::vector<std::uint32_t> cuts;
  Gathered gathered;
  Resolved resolved;
};

// Sorts a chunk's kept entries into the slot's `gathered` with every check
// of bucketing but those the block's task makes (output and dense rows);
// false, having checked nothing, where the slot cannot hold them (lines
// beyond 32-bit numbering).
bool gather_block_slot(const PassContext& context, Scratch& scratch, const Chunk& chunk, BlockSlot& slot);

// Block b of a gathered slot into the block's piece: the bits of
// `accumulate_block` over the same chunk bucketed.
void accumulate_gathered(std::size_t block, const BlockSlot& slot, const PassContext& context, Scratch& scratch,
                         const OutSlice& piece);

// Runs shorter than this on average (many blocks over short lines) are
// slower to find and walk one by one, scattered in the chunk, than the
// sort that makes each block's entries contiguous.
constexpr std::size_t MIN_AVERAGE_RUN = 96;

// How a chunk that is not cut is sorted when there is no TF-IDF: with the
// maps applied into `resolved` (16 bytes an entry), or untransformed into
// `gathered` (12 bytes for single precision; the block's task looks up the
// maps). With TF-IDF it is gathered either way.
enum class PlainSort : std::uint8_t { Resolved, Gathered };

// Cuts a decoded chunk when its runs are at least min_run long on average
// (0: whatever their length) and swaps it into the slot (the caller's
// chunk gets the slot's old buffers), or sorts it into the slot, so that
// a slot holds one or the other; every check of bucketing is made either
// way.
void prepare_block_slot(const PassContext& context, Scratch& scratch, Chunk& chunk, BlockSlot& slot,
                        std::size_t min_run = MIN_AVERAGE_RUN, PlainSort plain = PlainSort::Resolved);

// Block b of every slot, slot by slot, into the block's piece: the bits of
// `accumulate_block` over the slots' bucketed entries.
void accumulate_block(std::size_t block, std::span<const BlockSlot> slots, const PassContext& context,
                      Scratch& scratch, OutSlice piece);

// `bucket` and `accumulate_owned` in one go, line by line, for a chunk
// whose kept lines list their indices in ascending order and go to
// increasing output rows (so the bucketed order is the stored order): the
// same bits. With `tile_rows` > 0 the lines are walked in tiles of that
// many minor indices, each tile across every line before the next (the
// dense rows of a tile stay in cache); each output row still receives its
// entries in stored order. Returns false, having written nothing, for any
// other chunk. The checks are bucketing's; a violation found after some
// lines were added still throws.
bool accumulate_owned_in_order(const Chunk& chunk, const PassContext& context, Scratch& scratch, OutSlice piece,
                               std::size_t tile_rows = 0);

// One chunk of a group that `accumulate_owned_in_order` walks together: the
// chunk, the scratch that holds its lines while the group is walked, and
// its piece. `added` tells, afterwards, whether its entries were added.
struct InOrderChunk {
  const Chunk* chunk = nullptr;
  Scratch* scratch = nullptr;
  OutSlice piece;
  bool added = false;
};

// The same for consecutive chunks at once: each tile goes across every line
// of every chunk of the group before the next, so a tile's dense rows are
// read into cache once per group instead of once per chunk. Each output row
// belongs to one chunk and still receives its entries in stored order, so
// the bits are those of the chunks one by one. A chunk left with `added`
// false (its lines not in order) has had nothing written.
void accumulate_owned_in_order(std::span<InOrderChunk> group, const PassContext& context, std::size_t tile_rows);

}  // namespace dolvi::svd_pass
