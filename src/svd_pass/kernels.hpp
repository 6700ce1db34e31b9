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

struct Scratch {
  std::vector<std::size_t> cursors;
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

}  // namespace dolvi::svd_pass
