#include "leiden/checks.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "threads/atomics.hpp"
#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

// Lists shorter than this are scanned on one thread.
constexpr std::size_t PIECE = 4096;

bool accepted_weight(double w) {
  // +0 and -0 pass; NaN fails both comparisons.
  return w >= 0.0 && w < std::numeric_limits<double>::infinity();
}

struct WeightPiece {
  bool bad = false;
  double first_bad = 0.0;
  double largest = 0.0;
};

// The position std::lower_bound gives, found without branches that depend
// on the data: a search per stored entry, where mispredictions cost most.
std::uint64_t first_not_below(const std::uint32_t* sorted, std::uint64_t length,
                              std::uint32_t value) {
  if (length == 0) return 0;
  const std::uint32_t* base = sorted;
  while (length > 1) {
    const std::uint64_t half = length / 2;
    base = base[half] < value ? base + half : base;
    length -= half;
  }
  return static_cast<std::uint64_t>(base - sorted) + (*base < value ? 1 : 0);
}

}  // namespace

std::optional<std::string> check_lengths(std::size_t indptr_length, std::size_t indices_length,
                                         std::size_t data_length, std::uint64_t n_nodes) {
  if (indptr_length == 0 || indptr_length - 1 != n_nodes) {
    return "indptr has " + std::to_string(indptr_length) + " entries for " +
           std::to_string(n_nodes) + " nodes";
  }
  if (indices_length != data_length) return "indices and data differ in length";
  if (n_nodes > MAX_NODES) {
    return std::to_string(n_nodes) + " nodes are more than this implementation holds";
  }
  return std::nullopt;
}

std::optional<std::string> check_indptr(std::span<const std::int64_t> indptr,
                                        std::size_t entries) {
  std::int64_t before = 0;
  for (const std::int64_t start : indptr) {
    if (start < before || static_cast<std::uint64_t>(start) > entries) {
      return "indptr is not a valid CSR index";
    }
    before = start;
  }
  if (!indptr.empty() && indptr[0] != 0) return "indptr is not a valid CSR index";
  return std::nullopt;
}

std::optional<std::string> check_indices(threads::Pool& pool,
                                         std::span<const std::int32_t> indices,
                                         std::uint64_t n_nodes) {
  std::atomic<bool> found{false};
  std::int32_t offending = 0;  // written once, by the piece that raised the flag
  threads::parallel_for_pieces(pool, 0, indices.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t block = lo; block < hi; block += PIECE) {
      if (found.load(std::memory_order_relaxed)) return;
      const std::size_t end = std::min(hi, block + PIECE);
      for (std::size_t k = block; k < end; ++k) {
        const std::int32_t j = indices[k];
        if (j < 0 || static_cast<std::uint64_t>(j) >= n_nodes) {
          if (!found.exchange(true)) offending = j;
          return;
        }
      }
    }
  });
  if (!found.load()) return std::nullopt;
  return "column index " + std::to_string(offending) + " out of range";
}

template <class Value>
WeightScan check_weights(threads::Pool& pool, std::span<const Value> data) {
  auto scan = [&](std::size_t lo, std::size_t hi) {
    WeightPiece piece;
    for (std::size_t k = lo; k < hi; ++k) {
      const double w = static_cast<double>(data[k]);
      if (!accepted_weight(w)) {
        if (!piece.bad) {
          piece.bad = true;
          piece.first_bad = w;
        }
      } else if (w > piece.largest) {
        piece.largest = w;
      }
    }
    return piece;
  };
  // The left piece's finding wins: the report is the first in storage order.
  auto combine = [](WeightPiece left, WeightPiece right) {
    WeightPiece both = left.bad ? left : right;
    both.largest = std::max(left.largest, right.largest);
    return both;
  };
  const WeightPiece all =
      threads::parallel_reduce(pool, 0, data.size(), PIECE, WeightPiece{}, scan, combine);
  WeightScan out;
  out.w_max = all.largest;
  if (all.bad) out.refusal = "edge weight " + format_weight(all.first_bad) + " is negative or not finite";
  return out;
}

template WeightScan check_weights<float>(threads::Pool&, std::span<const float>);
template WeightScan check_weights<double>(threads::Pool&, std::span<const double>);

std::string format_weight(double w) {
  if (std::isnan(w)) return "NaN";
  if (std::isinf(w)) return w > 0 ? "inf" : "-inf";
  // Fixed notation without a precision is the shortest form that reads back.
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, w, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(w);
  return std::string(text, end);
}

namespace {

struct HalfScan {
  bool failed = false;          // a repeated neighbour, or a pair too far apart
  std::uint64_t matched_up = 0;  // entries to a larger node whose reverse entry exists
  std::uint64_t down = 0;        // entries to a smaller node
};

// Checks every pair once, from its smaller node. Without repeated
// neighbours, each entry to a smaller node that equals in number the
// matched entries to larger ones is the reverse of exactly one of them, so
// the entry-by-entry scan would find nothing either. Any doubt returns
// false and leaves the finding to that scan.
bool symmetric_by_halves(threads::Pool& pool, const Fine& graph) {
  const std::uint32_t* const neighbours = graph.neighbours.data();
  const std::uint32_t* const weights = graph.weights.data();
  const std::uint64_t* const offsets = graph.offsets.data();
  auto scan = [&](std::size_t lo, std::size_t hi) {
    HalfScan piece;
    for (std::size_t a = lo; a < hi; ++a) {
      const std::uint64_t end = offsets[a + 1];
      for (std::uint64_t e = offsets[a]; e < end; ++e) {
        const std::uint32_t b = neighbours[e];
        if (e > offsets[a] && neighbours[e - 1] == b) {
          piece.failed = true;
          return piece;
        }
        if (b < a) {
          ++piece.down;
          continue;
        }
        const std::uint64_t begin = offsets[b];
        const std::uint64_t length = offsets[b + 1] - begin;
        const std::uint64_t at = begin + first_not_below(neighbours + begin, length,
                                                         static_cast<std::uint32_t>(a));
        const bool found = at < begin + length && neighbours[at] == a;
        const std::uint32_t w_ab = weights[e];
        const std::uint32_t w_ba = found ? weights[at] : 0;
        if ((w_ab > w_ba ? w_ab - w_ba : w_ba - w_ab) > ASYMMETRY_TOLERANCE) {
          piece.failed = true;
          return piece;
        }
        if (found) ++piece.matched_up;
      }
    }
    return piece;
  };
  auto combine = [](HalfScan left, HalfScan right) {
    return HalfScan{left.failed || right.failed, left.matched_up + right.matched_up,
                    left.down + right.down};
  };
  const HalfScan all =
      threads::parallel_reduce(pool, 0, graph.node_count(), PIECE, HalfScan{}, scan, combine);
  return !all.failed && all.matched_up == all.down;
}

}  // namespace

std::optional<AsymmetricEntry> asymmetry(threads::Pool& pool, const Fine& graph) {
  // Symmetric graphs, the usual case, are confirmed with half the searches.
  if (symmetric_by_halves(pool, graph)) return std::nullopt;
  const std::size_t n = graph.node_count();
  constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
  // The smallest asymmetric entry position found so far; entries are stored
  // row by row, so the smallest position is the first in (row, position) order.
  std::uint64_t first = NONE;
  auto first_so_far = [&] { return std::atomic_ref<std::uint64_t>(first).load(std::memory_order_relaxed); };
  auto reverse_weight = [&](std::uint32_t a, std::uint32_t b) -> std::uint32_t {
    const std::uint64_t begin = graph.row_begin(b);
    const std::uint64_t length = graph.row_end(b) - begin;
    const std::uint64_t at = begin + first_not_below(graph.neighbours.data() + begin, length, a);
    if (at == begin + length || graph.neighbours[at] != a) return 0;
    return graph.weights[at];
  };
  threads::parallel_for_pieces(pool, 0, n, PIECE, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; ++a) {
      if (first_so_far() < graph.row_begin(a)) return;
      for (std::uint64_t e = graph.row_begin(a); e < graph.row_end(a); ++e) {
        const std::uint32_t w_ab = graph.weights[e];
        const std::uint32_t w_ba = reverse_weight(static_cast<std::uint32_t>(a), graph.neighbours[e]);
        const std::uint32_t difference = w_ab > w_ba ? w_ab - w_ba : w_ba - w_ab;
        if (difference > ASYMMETRY_TOLERANCE) {
          threads::atomic_min(first, e);
          return;
        }
      }
    }
  });
  const std::uint64_t e = first;
  if (e == NONE) return std::nullopt;
  // The row holding entry e: the last row that starts at or before it and is not empty.
  const auto after = std::upper_bound(graph.offsets.begin(), graph.offsets.end(), e);
  const auto row = static_cast<std::uint32_t>(after - graph.offsets.begin() - 1);
  return AsymmetricEntry{row, graph.neighbours[e]};
}

std::string asymmetry_message(std::uint32_t a, std::uint32_t b) {
  return "the graph is not symmetric: the weights between nodes " + std::to_string(a) + " and " +
         std::to_string(b) +
         " differ in the two directions. Leiden clusters an undirected graph; pass the "
         "connectivities, or A + A.T";
}

}  // namespace dolvi::leiden
