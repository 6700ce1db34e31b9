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
#include <math.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "svd_pass/kernels.hpp"
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass {

namespace {

[[noreturn]] void violated(const std::string& what) { throw ContractViolation("svd_pass: " + what); }

// floor(m / divisor) for every 32-bit m by one multiplication: with
// c = ceil(2^64 / divisor), floor(c * m / 2^64) is exact for 32-bit m and
// divisors from 2 up to 2^32 (Lemire, Kaser and Kurz 2019).
class BlockOf {
 public:
  explicit BlockOf(std::size_t divisor)
      : identity_(divisor == 1),
        beyond_(divisor > std::numeric_limits<std::uint32_t>::max()),
        magic_(divisor >= 2 ? std::numeric_limits<std::uint64_t>::max() / divisor + 1 : 0) {}

  std::size_t operator()(std::uint32_t m) const {
    if (identity_) return m;
    if (beyond_) return 0;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(magic_) * m) >> 64);
  }

 private:
  bool identity_;
  bool beyond_;
  std::uint64_t magic_;
};

// The logarithm of one row's transform by the exact bits of the stored
// value: within a row the depth is fixed, so equal values give equal
// arguments, and rows of counts hold a few values over and over. A slot
// remembers its line, so a hit returns exactly what the call would.
template <class V, class Logged>
class LineMemo {
  using Bits = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
  static constexpr unsigned SLOTS_LOG2 = 5;

 public:
  template <class Compute>
  Logged operator()(std::size_t line, V value, Compute&& compute) {
    const Bits bits = std::bit_cast<Bits>(value);
    Slot& slot = slots_[static_cast<std::uint64_t>(bits) * 0x9E3779B97F4A7C15ull >> (64 - SLOTS_LOG2)];
    if (slot.line != line || slot.bits != bits) slot = {line, bits, compute(value)};
    return slot.logged;
  }

 private:
  struct Slot {
    std::size_t line = std::numeric_limits<std::size_t>::max();  // no line yet
    Bits bits = 0;
    Logged logged = 0;
  };
  Slot slots_[1u << SLOTS_LOG2];
};

// A depth as the transform counts it: NaN and depths below 1 count as 1.
double counted_depth(double d) { return d >= 1.0 ? d : 1.0; }

// The first minor index that some table the entries reach does not cover.
template <bool Csr>
std::size_t minor_limit(const PassContext& context) {
  std::size_t limit = context.n_blocks > std::numeric_limits<std::size_t>::max() / context.block_rows
                          ? std::numeric_limits<std::size_t>::max()
                          : context.n_blocks * context.block_rows;
  if constexpr (Csr) {
    limit = std::min(limit, context.col_remap.size());
    if (context.tfidf) limit = std::min(limit, context.idf.size());
  } else {
    if (context.has_row_map) limit = std::min(limit, context.row_map.size());
    if (context.tfidf) limit = std::min(limit, context.cell_depth.size());
  }
  return std::min<std::size_t>(limit, static_cast<std::size_t>(INT32_MAX) + 1);
}

// The kept lines of the chunk: offsets checked against the stored arrays,
// each line's remapped index (negative: the line contributes nothing) and
// its share of the transform.
template <bool Csr>
void resolve_lines(const Chunk& chunk, std::size_t n_values, std::size_t limit, const PassContext& context,
                   Scratch& scratch) {
  const std::size_t lines = chunk.indptr.size() < 2 ? 0 : chunk.indptr.size() - 1;
  const std::size_t n_indices = chunk.indices.size();
  scratch.line_index.resize(lines);
  scratch.line_factor.resize(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::int32_t lo = chunk.indptr[i];
    const std::int32_t hi = chunk.indptr[i + 1];
    if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) > n_indices) {
      violated("line offsets decreasing or beyond the indices");
    }
    if (static_cast<std::size_t>(hi) > n_values) violated("line offsets beyond the values");
    const std::int64_t major = chunk.start + static_cast<std::int64_t>(i);
    if (major < 0 || major > INT32_MAX) violated("line index out of range");
    const auto line = static_cast<std::size_t>(major);
    if (!context.keep.empty()) {
      if (line >= context.keep.size()) violated("line " + std::to_string(major) + " beyond the kept-line mask");
      if (context.keep[line] == 0) {
        scratch.line_index[i] = -1;
        continue;
      }
    }
    // An empty line reaches no table, as in the plain kernels.
    std::int32_t index = -1;
    double factor = 0.0;
    if (hi > lo) {
      if constexpr (Csr) {
        if (context.has_row_map) {
          if (line >= context.row_map.size()) violated("row beyond row_map");
          index = context.row_map[line];
        } else {
          index = static_cast<std::int32_t>(line);
        }
        if (context.tfidf) {
          if (line >= context.cell_depth.size()) violated("entry beyond cell_depth or idf");
          factor = counted_depth(context.cell_depth[line]);
        }
      } else {
        if (line >= context.col_remap.size()) violated("column beyond col_remap");
        index = context.col_remap[line];
        if (context.tfidf) {
          if (line >= context.idf.size()) violated("entry beyond cell_depth or idf");
          factor = static_cast<double>(context.idf[line]);
        }
      }
    }
    // A kept line its map drops still has its indices checked, as the plain
    // kernels check every index of a kept line.
    if (index < 0) {
      for (std::int32_t j = lo; j < hi; ++j) {
        if (static_cast<std::uint32_t>(chunk.indices[static_cast<std::size_t>(j)]) >= limit) {
          violated("minor index beyond the blocks or the maps");
        }
      }
    }
    scratch.line_index[i] = index;
    scratch.line_factor[i] = factor;
  }
}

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
  const bool minor_mapped = Csr || context.has_row_map;
  const std::int32_t* minor_map = Csr ? context.col_remap.data() : context.row_map.data();
  auto minor_index = [&](std::uint32_t m) {
    return minor_mapped ? minor_map[m] : static_cast<std::int32_t>(m);
  };

  auto& starts = resolved.block_starts;
  starts.assign(context.n_blocks + 1, 0);
  std::size_t total = 0;
  // Counts go to memory once per run of entries in one block (a line's
  // indices usually ascend), not once per entry.
  constexpr std::size_t NO_BLOCK = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < lines; ++i) {
    if (scratch.line_index[i] < 0) continue;
    std::size_t run_block = NO_BLOCK;
    std::size_t run = 0;
    for (std::int32_t j = indptr[i]; j < indptr[i + 1]; ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);  // a negative index wraps beyond the limit
      if (m >= limit) violated("minor index " + std::to_string(indices[j]) + " beyond the blocks or the maps");
      if (minor_index(m) < 0) continue;
      const std::size_t b = block_of(m);
      if (b != run_block) {
        if (run_block != NO_BLOCK) starts[run_block + 1] += run;
        total += run;
        run_block = b;
        run = 0;
      }
      ++run;
    }
    if (run_block != NO_BLOCK) starts[run_block + 1] += run;
    total += run;
  }
  for (std::size_t b = 1; b <= context.n_blocks; ++b) starts[b] += starts[b - 1];
  scratch.cursors.assign(starts.begin(), starts.end() - 1);

  resolved.out_row.resize(total);
  resolved.dense_row.resize(total);
  resolved.values.resize(total);
  // The line's index goes where the line's axis is the output's.
  const bool line_is_out = Csr == context.output_is_rows;
  std::int32_t* line_side = line_is_out ? resolved.out_row.data() : resolved.dense_row.data();
  std::int32_t* minor_side = line_is_out ? resolved.dense_row.data() : resolved.out_row.data();
  double* values = resolved.values.data();
  std::size_t* cursors = scratch.cursors.data();

  [[maybe_unused]] const auto scale32 = static_cast<float>(context.scale);
  [[maybe_unused]] const double scale = context.scale;
  [[maybe_unused]] LineMemo<V, std::conditional_t<std::is_same_v<V, float>, float, double>> logged_of;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::int32_t line = scratch.line_index[i];
    if (line < 0) continue;
    [[maybe_unused]] const double line_factor = scratch.line_factor[i];
    std::size_t run_block = NO_BLOCK;
    std::size_t p = 0;  // the write position of run_block
    for (std::int32_t j = indptr[i]; j < indptr[i + 1]; ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);
      const std::int32_t other = minor_index(m);
      if (other < 0) continue;
      const std::size_t b = block_of(m);
      if (b != run_block) {
        if (run_block != NO_BLOCK) cursors[run_block] = p;
        run_block = b;
        p = cursors[b];
      }
      const V stored = data[static_cast<std::size_t>(j)];
      double v = static_cast<double>(stored);
      if constexpr (Tfidf) {
        // csr: the line is a row (its depth known), the index a column;
        // csc the other way round. The formulas of the plain transform.
        if constexpr (std::is_same_v<V, float>) {
          const float idf = Csr ? context.idf[m] : static_cast<float>(line_factor);
          auto logged = [&](float value) {
            const double d = Csr ? line_factor : counted_depth(context.cell_depth[m]);
            const auto q = static_cast<float>(static_cast<double>(value) / d);
            return ::log1pf(scale32 * q);
          };
          // A column's entries have a depth each: nothing to remember.
          v = static_cast<double>((Csr ? logged_of(i, stored, logged) : logged(stored)) * idf);
        } else {
          const double idf = Csr ? static_cast<double>(context.idf[m]) : line_factor;
          auto logged = [&](double value) {
            const double d = Csr ? line_factor : counted_depth(context.cell_depth[m]);
            return ::log1p((value / d) * scale);
          };
          v = idf * (Csr ? logged_of(i, stored, logged) : logged(stored));
        }
      }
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
  RowUpdates updates;
  updates.out = piece.rows.data();
  updates.first_row = piece.first_row;
  updates.out_rows = context.k == 0 ? 0 : piece.rows.size() / context.k;
  updates.dense = context.dense;
  updates.dense_rows = context.dense_rows;
  updates.k = context.k;
  updates.out_row = resolved.out_row.data() + from;
  updates.dense_row = resolved.dense_row.data() + from;
  updates.values = resolved.values.data() + from;
  updates.count = to - from;
  const std::size_t done = apply_row_updates(updates);
  if (done < updates.count) {
    const std::size_t p = from + done;
    const auto out = static_cast<std::int64_t>(resolved.out_row[p]);
    if (out < static_cast<std::int64_t>(piece.first_row) ||
        static_cast<std::size_t>(out) - piece.first_row >= updates.out_rows) {
      violated("output row " + std::to_string(out) + " outside its piece");
    }
    violated("dense row " + std::to_string(resolved.dense_row[p]) + " beyond the rows of dense");
  }
}

}  // namespace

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
