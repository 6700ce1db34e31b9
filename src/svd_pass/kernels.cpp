/*
 * Validates a chunk's compressed lines and regroups the entries of kept lines by minor block, then
 * adds each entry's dense row, scaled by its value, into its output row. `bucket` runs a two-pass
 * counting sort into a `Bucketed`, using `Scratch::cursors` as per-block write positions; it must
 * run before either accumulation reads that `Bucketed`. Both accumulations pass each entry through
 * `transform`, which applies the maps, the optional TF-IDF and the piece bounds.
 * `accumulate_owned` walks every entry, while `accumulate_block` walks one block's range of each
 * slot in slot order.
 */
#include "svd_pass/kernels.hpp"

#include <math.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace dolvi::svd_pass {

namespace {

// Never returns: every failed check in this file ends the pass here, with the message prefixed by
// the module name.
[[noreturn]] void violated(const std::string& what) { throw ContractViolation("svd_pass: " + what); }

// The lines of a chunk and the entries they cover, checked once so that the
// scatter below cannot run out of bounds.
std::size_t line_count(const Chunk& chunk) {
  const std::size_t n_indptr = chunk.indptr.size();
  // indptr holds one more offset than there are lines, so sizes 0 and 1 both mean no lines.
  return n_indptr < 2 ? 0 : n_indptr - 1;
}

bool kept(const PassContext& context, std::int64_t major) {
  // An empty mask keeps every line; a non-empty one must cover every major index it is asked
  // about, or the pass throws.
  if (context.keep.empty()) return true;
  if (major < 0 || static_cast<std::uint64_t>(major) >= context.keep.size()) {
    violated("line " + std::to_string(major) + " beyond the kept-line mask");
  }
  return context.keep[static_cast<std::size_t>(major)] != 0;
}

// Stable counting sort: within a block, entries keep their stored order. For example, with
// block_rows 4 and minor indices 1, 9, 5, 2, the counts give starts [0,2,1,1]; prefix sums turn
// these into [0,2,3,4], so 1 and 2 go to slots 0–1, 5 to slot 2 and 9 to slot 3.
template <class V>
void scatter(const Chunk& chunk, std::span<const V> data, const PassContext& context, Scratch& scratch,
             Bucketed& bucketed) {
  const std::size_t lines = line_count(chunk);
  const std::size_t n_indices = chunk.indices.size();
  // Bounding each minor index by this limit keeps its block index below n_blocks.
  const std::size_t limit = context.n_blocks * context.block_rows;
  auto& starts = bucketed.block_starts;
  // During counting, starts[b + 1] holds block b's count, so the prefix sums leave starts[b] as
  // the block's first position.
  starts.assign(context.n_blocks + 1, 0);

  // Check and count.
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::int32_t lo = chunk.indptr[i];
    const std::int32_t hi = chunk.indptr[i + 1];
    if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) > n_indices) {
      violated("line offsets decreasing or beyond the indices");
    }
    // The values are indexed by the same offsets as the indices, so both arrays must reach hi.
    if (static_cast<std::size_t>(hi) > data.size()) violated("line offsets beyond the values");
    const std::int64_t major = chunk.start + static_cast<std::int64_t>(i);
    // The major index must fit in int32, because `Bucketed::major` stores it that way.
    if (major < 0 || major > INT32_MAX) violated("line index out of range");
    if (!kept(context, major)) continue;
    for (std::int32_t j = lo; j < hi; ++j) {
      const std::int32_t m = chunk.indices[static_cast<std::size_t>(j)];
      if (m < 0 || static_cast<std::size_t>(m) >= limit) violated("minor index beyond the blocks");
      ++starts[static_cast<std::size_t>(m) / context.block_rows + 1];
    }
    // Only kept lines add to total, so after the prefix sums it equals starts[n_blocks].
    total += static_cast<std::size_t>(hi - lo);
  }
  for (std::size_t b = 1; b <= context.n_blocks; ++b) starts[b] += starts[b - 1];
  scratch.cursors.assign(starts.begin(), starts.end() - 1);

  bucketed.major.resize(total);
  bucketed.minor.resize(total);
  bucketed.values.resize(total);
  bucketed.from_f32 = std::is_same_v<V, float>;

  // This second pass repeats none of the checks, since the first pass has already validated every
  // offset and index it will read.
  for (std::size_t i = 0; i < lines; ++i) {
    const std::int64_t major = chunk.start + static_cast<std::int64_t>(i);
    if (!kept(context, major)) continue;
    const auto lo = static_cast<std::size_t>(chunk.indptr[i]);
    const auto hi = static_cast<std::size_t>(chunk.indptr[i + 1]);
    for (std::size_t j = lo; j < hi; ++j) {
      const std::int32_t m = chunk.indices[j];
      // The post-increment hands out the block's next free position.
      const std::size_t p = scratch.cursors[static_cast<std::size_t>(m) / context.block_rows]++;
      bucketed.major[p] = static_cast<std::int32_t>(major);
      bucketed.minor[p] = m;
      bucketed.values[p] = static_cast<double>(data[j]);
    }
  }
}

// An entry's output row (relative to the piece), its dense row and its
// transformed value; false when a map excludes it.
struct Entry {
  std::size_t out_row;
  const double* dense_row;
  double value;
};

// In CSR the major index is the row; in CSC it is the column. A negative map entry excludes the
// entry. With TF-IDF the value becomes idf * log1p(v / depth * scale); for example, v 2, depth
// 1000 and scale 1e4 give log1p(20) ≈ 3.04 times idf. Single-precision input is transformed in
// float arithmetic.
bool transform(const PassContext& context, std::int32_t major, std::int32_t minor, double v, bool from_f32,
               std::size_t first_row, std::size_t piece_rows, Entry& entry) {
  const bool csr = context.layout == Layout::Csr;
  const auto r = static_cast<std::size_t>(csr ? major : minor);
  const auto c = static_cast<std::size_t>(csr ? minor : major);
  std::int64_t o_r = static_cast<std::int64_t>(r);
  if (context.has_row_map) {
    if (r >= context.row_map.size()) violated("row beyond row_map");
    o_r = context.row_map[r];
    if (o_r < 0) return false;
  }
  if (c >= context.col_remap.size()) violated("column beyond col_remap");
  const std::int64_t o_c = context.col_remap[c];
  if (o_c < 0) return false;
  if (context.tfidf) {
    if (r >= context.cell_depth.size() || c >= context.idf.size()) violated("entry beyond cell_depth or idf");
    double d = context.cell_depth[r];
    if (!(d >= 1.0)) d = 1.0;  // NaN and shallow depths count as 1
    if (from_f32) {
      const auto q = static_cast<float>(v / d);
      const auto s = static_cast<float>(context.scale);
      const float product = s * q;
      v = static_cast<double>(::log1pf(product) * context.idf[c]);
    } else {
      v = static_cast<double>(context.idf[c]) * ::log1p((v / d) * context.scale);
    }
  }
  // output_is_rows decides which mapped index names the output row; the other one picks the row of
  // dense.
  const std::int64_t out = context.output_is_rows ? o_r : o_c;
  const std::int64_t dense = context.output_is_rows ? o_c : o_r;
  // out is checked against first_row before the unsigned subtraction, so the subtraction cannot
  // wrap.
  if (out < static_cast<std::int64_t>(first_row) || static_cast<std::size_t>(out) - first_row >= piece_rows) {
    violated("output row " + std::to_string(out) + " outside its piece");
  }
  if (static_cast<std::size_t>(dense) >= context.dense_rows) {
    violated("dense row " + std::to_string(dense) + " beyond the rows of dense");
  }
  entry.out_row = static_cast<std::size_t>(out) - first_row;
  entry.dense_row = context.dense + static_cast<std::size_t>(dense) * context.k;
  entry.value = v;
  return true;
}

// out += dense_row * v, each product and each sum rounded on its own (the
// build never contracts them into fused multiply-adds).
inline void update_row(double* out, const double* dense_row, double v, std::size_t k) {
  // The loop is unrolled by four and finishes with a remainder loop; each element still receives
  // one addition.
  std::size_t j = 0;
  for (; j + 4 <= k; j += 4) {
    out[j] = out[j] + dense_row[j] * v;
    out[j + 1] = out[j + 1] + dense_row[j + 1] * v;
    out[j + 2] = out[j + 2] + dense_row[j + 2] * v;
    out[j + 3] = out[j + 3] + dense_row[j + 3] * v;
  }
  for (; j < k; ++j) out[j] = out[j] + dense_row[j] * v;
}

void accumulate_range(const Bucketed& bucketed, std::size_t from, std::size_t to, const PassContext& context,
                      const OutSlice& piece) {
  Entry entry{};
  // With k zero the piece has no rows, so any entry that survives the maps throws in transform.
  const std::size_t piece_rows = context.k == 0 ? 0 : piece.rows.size() / context.k;
  for (std::size_t p = from; p < to; ++p) {
    if (!transform(context, bucketed.major[p], bucketed.minor[p], bucketed.values[p], bucketed.from_f32,
                   piece.first_row, piece_rows, entry)) {
      continue;
    }
    update_row(piece.rows.data() + entry.out_row * context.k, entry.dense_row, entry.value, context.k);
  }
}

}  // namespace

void bucket(const Chunk& chunk, const PassContext& context, Scratch& scratch, Bucketed& bucketed) {
  // A zero here would otherwise divide by zero or leave the sort with no block for any index.
  if (context.block_rows == 0 || context.n_blocks == 0) violated("no blocks");
  if (chunk.data.is_f32()) {
    scatter<float>(chunk, std::span<const float>(chunk.data.f32()), context, scratch, bucketed);
  } else {
    scatter<double>(chunk, std::span<const double>(chunk.data.f64()), context, scratch, bucketed);
  }
}

void accumulate_owned(const Bucketed& bucketed, const PassContext& context, OutSlice piece) {
  accumulate_range(bucketed, 0, bucketed.values.size(), context, piece);
}

void accumulate_block(std::size_t block, std::span<const Bucketed> slots, const PassContext& context,
                      OutSlice piece) {
  // Slots are added in the order given, which fixes the order of additions into each output
  // element.
  for (const Bucketed& slot : slots) {
    if (block + 1 >= slot.block_starts.size()) violated("block beyond a slot's blocks");
    accumulate_range(slot, slot.block_starts[block], slot.block_starts[block + 1], context, piece);
  }
}

}  // namespace dolvi::svd_pass
