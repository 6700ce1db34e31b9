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
};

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

}  // namespace dolvi::svd_pass
