#pragma once
// What bucketing and the in-order accumulation share: the checks of a
// chunk's lines, the first minor index no table covers, the block of a
// minor index, and the TF-IDF transform of one entry exactly as the plain
// kernels compute it.
#include <math.h>

#include <bit>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "svd_pass/kernels.hpp"
#include "svd_pass/row_update.hpp"

namespace dolvi::svd_pass::entries {

[[noreturn]] inline void violated(const std::string& what) { throw ContractViolation("svd_pass: " + what); }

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

// Asks for every cache line of [from, to), up to `MAX_LINES` of them: a
// run of a line that a loop will read in a moment. Runs of lines are read
// one after another from places far apart, too short for the hardware to
// find the stream in time, and long enough that their first lines alone
// leave the rest to miss. Addresses are only computed (a prefetch never
// faults).
template <class T>
inline void prefetch_whole_run(const T* from, const T* to) {
  constexpr std::uintptr_t MAX_LINES = 16;
  const auto first = reinterpret_cast<std::uintptr_t>(from) & ~std::uintptr_t{63};
  const auto end = reinterpret_cast<std::uintptr_t>(to);
  for (std::uintptr_t at = first, n = 0; at < end && n < MAX_LINES; at += 64, ++n) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
}

// Row updates into the piece from the context's dense matrix; the caller
// names the entries.
inline RowUpdates row_updates_into(const OutSlice& piece, const PassContext& context) {
  RowUpdates updates;
  updates.out = piece.rows.data();
  updates.first_row = piece.first_row;
  updates.out_rows = context.k == 0 ? 0 : piece.rows.size() / context.k;
  updates.dense = context.dense;
  updates.dense_rows = context.dense_rows;
  updates.k = context.k;
  return updates;
}

// Adds the first `count` entries of one line's buffers (scratch.line_out,
// line_dense, line_values) to the piece, in order; returns how many were
// applied (count, or the first entry the row update refused).
inline std::size_t apply_line(const OutSlice& piece, const PassContext& context, const Scratch& scratch,
                              std::size_t count) {
  RowUpdates updates = row_updates_into(piece, context);
  updates.out_row = scratch.line_out.data();
  updates.dense_row = scratch.line_dense.data();
  updates.values = scratch.line_values.data();
  updates.count = count;
  return apply_row_updates(updates);
}

// Applies every update in order; where the row update refuses one, fails
// naming the row at fault.
inline void apply_all(const RowUpdates& updates) {
  const std::size_t done = apply_row_updates(updates);
  if (done == updates.count) return;
  const auto out = static_cast<std::int64_t>(updates.out_row[done]);
  if (out < static_cast<std::int64_t>(updates.first_row) ||
      static_cast<std::size_t>(out) - updates.first_row >= updates.out_rows) {
    violated("output row " + std::to_string(out) + " outside its piece");
  }
  violated("dense row " + std::to_string(updates.dense_row[done]) + " beyond the rows of dense");
}

// A depth as the transform counts it: NaN and depths below 1 count as 1.
inline double counted_depth(double d) { return d >= 1.0 ? d : 1.0; }

// Whether a minor index goes through its axis's map (col_remap for the
// columns of csr, row_map for the rows of csc) or stands for itself.
template <bool Csr>
inline bool minor_is_mapped(const PassContext& context) {
  return Csr ? !context.col_remap_is_identity : context.has_row_map;
}

// The first minor index that some table the entries reach does not cover.
template <bool Csr>
inline std::size_t minor_limit(const PassContext& context) {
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

// Whether every index of [from, to) lies below `limit` and none is below
// the one before it. Once no index is below the one before, the first and
// the last bound them all; the loop has no early exit, so the compiler can
// vectorise it (almost every line passes).
inline bool line_ascends_within(const std::int32_t* from, const std::int32_t* to, std::uint32_t limit) {
  const auto n = static_cast<std::size_t>(to - from);
  if (n == 0) return true;
  int descents = 0;
  for (std::size_t j = 1; j < n; ++j) descents |= from[j] < from[j - 1] ? 1 : 0;
  return descents == 0 && from[0] >= 0 && static_cast<std::uint32_t>(from[n - 1]) < limit;
}

// No block yet, in the walks of a line's runs of one block.
constexpr std::size_t NO_BLOCK = std::numeric_limits<std::size_t>::max();

// Each block's share of the kept lines' entries (those `counted(m)`
// accepts) as offsets into one array: starts[b] .. starts[b + 1], with
// scratch.cursors at every block's start; returns the total. Every index
// of a kept line is checked against `limit` on the way. Counts go to
// memory once per run of entries in one block (a line's indices usually
// ascend), not once per entry.
template <class Counted>
std::size_t count_block_entries(const Chunk& chunk, std::size_t limit, std::size_t n_blocks, const BlockOf& block_of,
                                Scratch& scratch, std::vector<std::size_t>& starts, Counted counted) {
  const std::int32_t* indices = chunk.indices.data();
  const std::int32_t* indptr = chunk.indptr.data();
  const std::int32_t* line_index = scratch.line_index.data();
  const std::size_t lines = scratch.line_index.size();
  starts.assign(n_blocks + 1, 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    if (line_index[i] < 0) continue;
    std::size_t run_block = NO_BLOCK;
    std::size_t run = 0;
    for (std::int32_t j = indptr[i]; j < indptr[i + 1]; ++j) {
      const auto m = static_cast<std::uint32_t>(indices[j]);  // a negative index wraps beyond the limit
      if (m >= limit) violated("minor index " + std::to_string(indices[j]) + " beyond the blocks or the maps");
      if (!counted(m)) continue;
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
  for (std::size_t b = 1; b <= n_blocks; ++b) starts[b] += starts[b - 1];
  scratch.cursors.assign(starts.begin(), starts.end() - 1);
  return total;
}

// The logarithm the transform takes of a value, at a depth as counted.
inline float logged_f32(float value, double depth, float scale32) {
  const auto q = static_cast<float>(static_cast<double>(value) / depth);
  return ::log1pf(scale32 * q);
}

inline double logged_f64(double value, double depth, double scale) { return ::log1p((value / depth) * scale); }

// The count 1..SMALL_COUNTS a stored value holds exactly, or 0, read from
// its bits: 1..8 are the only values whose bits, less those of 1, have
// nothing below the mantissa's top two bits and fall on the slots below
// (anything under 1, negative or NaN wraps beyond them). A handful of
// integer steps per entry where the comparisons and conversions took a
// dozen, with branches.
template <class V>
std::size_t small_count(V stored) {
  static_assert(SMALL_COUNTS == 8, "the slots below list the counts 1..8");
  using Bits = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
  constexpr unsigned SHIFT = std::numeric_limits<V>::digits - 3;  // keeps the mantissa's top two bits
  static constexpr std::uint8_t COUNT_AT[13] = {1, 0, 0, 0, 2, 0, 3, 0, 4, 5, 6, 7, 8};
  const Bits above_one = std::bit_cast<Bits>(stored) - std::bit_cast<Bits>(V(1));
  if ((above_one & ((Bits{1} << SHIFT) - 1)) != 0) return 0;
  const Bits slot = above_one >> SHIFT;
  return slot < std::size(COUNT_AT) ? COUNT_AT[slot] : 0;
}

// The transformed value of one stored entry of line i (line_factor: the
// line's share from resolve_lines) at minor index m, in the plain kernels'
// formulas. A row's logarithms are remembered by the stored value's bits
// (csr), or read from the per-row table of small counts (csc, when given):
// either way exactly what the call returns.
template <bool Csr, class V, bool Tfidf>
class Transform {
  using Logged = std::conditional_t<std::is_same_v<V, float>, float, double>;

 public:
  // first_line (csr): the row of the chunk's line 0, when its rows' small
  // counts may be read from the per-row table; negative: remembered per
  // line instead.
  explicit Transform(const PassContext& context, std::int64_t first_line = -1)
      : context_(context), scale32_(static_cast<float>(context.scale)), first_line_(first_line) {
    if constexpr (Tfidf) {
      if (Csr && first_line < 0) return;
      const auto& table = [&]() -> const std::span<const Logged>& {
        if constexpr (std::is_same_v<V, float>) return context.row_logs_f32;
        else return context.row_logs_f64;
      }();
      if (table.size() / SMALL_COUNTS == context.cell_depth.size() && table.size() % SMALL_COUNTS == 0) {
        row_logs_ = table.data();
        rows_ = context.cell_depth.size();
      }
    }
  }

  // Asks for the table's logarithm of an entry ahead of its use (columns:
  // each entry has a row of its own, scattered over the whole table). The
  // address is only computed, never read here, so any m will do.
  void prefetch(std::uint32_t m, V stored) const {
    if constexpr (Tfidf && !Csr) {
      if (row_logs_ != nullptr) {
        if (const std::size_t count = small_count(stored)) __builtin_prefetch(row_logs_ + (count - 1) * rows_ + m);
      }
    }
  }

  double operator()(std::size_t i, double line_factor, std::uint32_t m, V stored) {
    if constexpr (!Tfidf) {
      return static_cast<double>(stored);
    } else if constexpr (std::is_same_v<V, float>) {
      // csr: the line is a row (its depth known), the index a column; csc
      // the other way round.
      const float idf = Csr ? context_.idf[m] : static_cast<float>(line_factor);
      auto logged = [&](float value) {
        return logged_f32(value, Csr ? line_factor : counted_depth(context_.cell_depth[m]), scale32_);
      };
      return static_cast<double>((Csr ? row_logged(i, stored, logged) : column_logged(m, stored, logged)) * idf);
    } else {
      const double idf = Csr ? static_cast<double>(context_.idf[m]) : line_factor;
      auto logged = [&](double value) {
        return logged_f64(value, Csr ? line_factor : counted_depth(context_.cell_depth[m]), context_.scale);
      };
      return idf * (Csr ? row_logged(i, stored, logged) : column_logged(m, stored, logged));
    }
  }

 private:
  // A column's entries have a depth each (m is a row below the depth's
  // length, checked by the caller).
  template <class Compute>
  Logged column_logged(std::uint32_t m, V stored, Compute&& compute) {
    if (row_logs_ != nullptr) {
      if (const std::size_t count = small_count(stored)) return row_logs_[(count - 1) * rows_ + m];
    }
    return compute(stored);
  }

  // A row's entries share its depth (line i of a csr chunk, whose row was
  // checked against the depths by resolve_lines).
  template <class Compute>
  Logged row_logged(std::size_t i, V stored, Compute&& compute) {
    if (row_logs_ != nullptr) {
      if (const std::size_t count = small_count(stored)) {
        return row_logs_[(count - 1) * rows_ + static_cast<std::size_t>(first_line_) + i];
      }
    }
    return memo_(i, stored, compute);
  }

  const PassContext& context_;
  float scale32_;
  std::int64_t first_line_;
  LineMemo<V, Logged> memo_;
  const Logged* row_logs_ = nullptr;
  std::size_t rows_ = 0;  // of the table, one per count
};

}  // namespace dolvi::svd_pass::entries
