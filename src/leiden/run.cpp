/*
 * Clusters a caller's CSR graph. run checks the arrays and answers an empty node set or an
 * all-zero weight set directly; otherwise it goes to cluster. cluster orders the nodes, builds the
 * integer graph and checks symmetry. It then repeats leiden_once: each run's partition seeds the
 * next, until the run limit is reached or, when runs are unlimited, a run returns its starting
 * partition. RunTotals collects times and rounds across all levels and runs. The stop flag is
 * checked before each level and after each run. The final partition is scored by modularity and
 * mapped back to caller numbering, with labels ranked by community size.
 */
#include "leiden/run.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_map>

#include "leiden/build.hpp"
#include "leiden/checks.hpp"
#include "leiden/level.hpp"
#include "leiden/order.hpp"
#include "leiden/profile.hpp"
#include "leiden/settings.hpp"
#include "threads/parallel.hpp"

namespace dolvi::leiden {

namespace {

// Lists shorter than this run on the calling thread.
constexpr std::size_t PARALLEL_FROM = 4096;

// Level ids of one run: run index x LEVELS_PER_RUN + level index.
constexpr std::uint64_t LEVELS_PER_RUN = 4096;

// The caller's arrays as the call reads them: indptr copied once (every
// later step relies on its checked row bounds); indices and data borrowed,
// and read only in ways that stay in bounds whatever another thread writes
// meanwhile. The integer graph then holds one reading of each entry.
template <class Value>
struct Rows {
  // An owned copy: once check_indptr accepts it, its row bounds cannot change under later steps.
  std::vector<std::int64_t> indptr;
  std::span<const std::int32_t> indices;
  std::span<const Value> data;

  CsrInput<Value> view() const { return {indptr, indices, data}; }
};

// Copies in pieces of 65536 elements with memcpy across the pool; an empty span gives an empty
// vector.
template <class T>
std::vector<T> copy_of(threads::Pool& pool, std::span<const T> from) {
  std::vector<T> to(from.size());
  threads::parallel_for_pieces(pool, 0, from.size(), 1 << 16, [&](std::size_t lo, std::size_t hi) {
    std::memcpy(to.data() + lo, from.data() + lo, (hi - lo) * sizeof(T));
  });
  return to;
}

// Label i for node i: every node alone.
std::vector<std::uint32_t> singletons(std::size_t n) {
  std::vector<std::uint32_t> labels(n);
  std::iota(labels.begin(), labels.end(), 0u);
  return labels;
}

// node_map[i] <- step[node_map[i]]: level-0 node to the newest level's node.
void compose(threads::Pool& pool, std::vector<std::uint32_t>& node_map,
             const std::vector<std::uint32_t>& step) {
  auto apply = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) node_map[i] = step[node_map[i]];
  };
  // Short maps are composed on the calling thread, because splitting them would cost more than the
  // work.
  if (node_map.size() < PARALLEL_FROM) {
    apply(0, node_map.size());
  } else {
    threads::parallel_for_pieces(pool, 0, node_map.size(), PARALLEL_FROM, apply);
  }
}

// One run of the algorithm from `membership` (one label per level-0 node,
// below n): levels until one leaves every node alone. Returns the run's
// partition of the level-0 nodes, renumbered.
std::vector<std::uint32_t> leiden_once(threads::Pool& pool, const Fine& fine,
                                       std::vector<std::uint32_t> membership,
                                       std::uint64_t max_levels, const LevelSettings& settings,
                                       std::uint64_t run_index, RunTotals& totals) {
  // Starts as the identity: level-0 node i is node i of the level-0 graph.
  std::vector<std::uint32_t> node_map = singletons(fine.node_count());
  Coarse coarse;  // the current graph from level 1 on
  for (std::uint64_t l = 0; l < max_levels; ++l) {
    if (settings.stop_requested()) break;
    // Run 2, level 3 gives 2 * 4096 + 3 = 8195, so draws differ between runs and levels.
    const std::uint64_t level_id = run_index * LEVELS_PER_RUN + l;
    // Level 0 reads the fine graph; every later level reads the coarse graph that the previous
    // level produced.
    std::optional<LevelResult> next =
        l > 0 ? level(pool, coarse, membership, settings, level_id, totals)
              : level(pool, fine, membership, settings, level_id, totals);
    // An empty result ends the run; node_map and membership still describe the last graph built.
    if (!next) break;
    compose(pool, node_map, next->node_map);
    // The starting labels for the nodes of the next graph, which the next level starts from.
    membership = std::move(next->start_membership);
    coarse = std::move(next->next);
  }
  std::vector<std::uint32_t> result(node_map.size());
  // A level-0 node's final label is the label of the node it became in the newest graph.
  for (std::size_t i = 0; i < node_map.size(); ++i) result[i] = membership[node_map[i]];
  renumber(result);
  return result;
}

std::uint64_t total_strength_of(const Fine& fine) {
  std::uint64_t total = 0;
  for (const std::uint64_t s : fine.strength) total += s;
  return total;
}

// The starting partition in internal order, labels ascending along it.
std::vector<std::uint32_t> internal_labels(std::span<const std::uint32_t> caller_labels,
                                           std::span<const std::uint32_t> order) {
  // With order = [2, 0, 1] and caller labels [5, 5, 7], the gather gives [7, 5, 5] before
  // renumbering.
  std::vector<std::uint32_t> labels(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) labels[i] = caller_labels[order[i]];
  renumber(labels);
  return labels;
}

template <class Value>
Outcome<RunResult> cluster(threads::Pool& pool, Rows<Value> csr, std::uint32_t n,
                           double w_max, const RunOptions& options, const threads::StopFlag& stop) {
  const auto t0 = ProfileClock::now();
  const std::vector<std::uint32_t> order =
      options.reorder ? rcm_order(pool, csr.indptr, csr.indices, n) : identity_order(n);
  const std::vector<std::uint32_t> position = position_of(order);
  const double order_seconds = seconds_since(t0);

  const auto copy_started = ProfileClock::now();
  // The indices are borrowed and read again here. An index that passed the earlier check can
  // therefore still be out of range, and it is reported as a failure.
  FineBuild built = build(pool, csr.view(), order, position, weight_scale_for(w_max));
  // Releases the indptr copy and drops the borrowed spans before the long clustering phase.
  csr = {};  // the integer graph holds all that is needed from here on
  if (built.stray_index) {
    return Failure{"column index " + std::to_string(*built.stray_index) + " out of range"};
  }
  const double copy_seconds = seconds_since(copy_started);

  const auto symmetry_started = ProfileClock::now();
  if (const auto entry = asymmetry(pool, built.graph)) {
    // The entry is found in internal numbering; order converts both ends back to the caller's node
    // numbers.
    return Failure{asymmetry_message(order[entry->row], order[entry->neighbour])};
  }
  const double symmetry_seconds = seconds_since(symmetry_started);
  if (options.profiling) {
    print_order_line(resident_gb(), order_seconds, copy_seconds, symmetry_seconds, pool.size());
  }

  const Fine& fine = built.graph;
  const std::uint64_t total_strength = total_strength_of(fine);
  LevelSettings settings;
  settings.resolution = options.resolution;
  // Gains are later computed as weight minus this factor times strength products, so resolution is
  // divided by the total strength once, here.
  settings.resolution_per_strength = options.resolution / static_cast<double>(total_strength);
  // Without a seed, 0 is stored and has_seed is false, which makes refinement choose greedily
  // rather than by a seeded draw.
  settings.seed = options.seed.value_or(0);
  settings.theta = options.theta;
  settings.stop = &stop;
  settings.has_seed = options.seed.has_value();
  settings.profiling = options.profiling;
  RunTotals totals;

  const std::int64_t asked = options.n_iterations;
  // A negative request means up to MAX_RUNS, ending early once stable. Zero is raised to one run,
  // so 0 and 1 both give a single run, and 3 gives three.
  const std::uint64_t run_limit =
      asked < 0 ? MAX_RUNS : std::max<std::uint64_t>(static_cast<std::uint64_t>(asked), 1);

  std::optional<std::vector<std::uint32_t>> previous;
  // A given initial partition seeds the first run; otherwise the first run starts from singletons.
  if (options.initial) previous = internal_labels(*options.initial, order);
  for (std::uint64_t runs = 1;; ++runs) {
    const bool from_singletons = !previous;
    std::vector<std::uint32_t> result =
        leiden_once(pool, fine, from_singletons ? singletons(n) : *previous, options.max_levels,
                    settings, runs - 1, totals);
    // Interruption fails the whole call even after completed runs, so no partial partition is
    // returned.
    if (stop.load(std::memory_order_relaxed)) return Failure{"interrupted"};
    bool done = runs >= run_limit;
    // Both partitions are renumbered, so equal lists mean equal partitions.
    if (asked < 0 && !from_singletons && result == *previous) done = true;
    previous = std::move(result);
    if (done) break;
  }
  // Returns freed heap pages to the system after large runs, before the result arrays are
  // allocated.
  if (n > LARGE_LEVEL) malloc_trim(0);

  RunResult out;
  out.modularity = modularity(pool, fine, built.self_loops, *previous, options.resolution);
  out.membership.resize(n);
  // Internal node i is the caller's node order[i], so labels scatter back to caller numbering.
  for (std::uint32_t i = 0; i < n; ++i) out.membership[order[i]] = (*previous)[i];
  order_by_size(out.membership);
  out.capped = totals.capped;
  if (options.profiling) {
    print_total_line(totals.move_seconds, totals.refine_seconds, totals.aggregate_seconds,
                     totals.rounds, seconds_since(t0));
  }
  return out;
}

}  // namespace

namespace {

// Per label: the members' strengths (self-loops once) and the weight inside
// the community (inner edges from both ends, self-loops once).
struct CommunityWeights {
  std::vector<std::uint64_t> total;
  std::vector<std::uint64_t> inside;
};

// Largest label plus one: [0, 4, 2] gives 5, and an empty list gives 0.
std::uint32_t label_count(std::span<const std::uint32_t> labels) {
  std::uint32_t k = 0;
  for (const std::uint32_t c : labels) k = std::max(k, c + 1);
  return k;
}

// Scans each row of nodes [lo, hi). An edge inside a community is counted once from each end, and
// self-loops enter once through self_loops.
void add_nodes(const Fine& graph, std::span<const std::uint64_t> self_loops,
               std::span<const std::uint32_t> labels, std::size_t lo, std::size_t hi,
               CommunityWeights& into) {
  const std::uint32_t* const neighbours = graph.neighbours.data();
  const std::uint32_t* const weights = graph.weights.data();
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t c = labels[i];
    std::uint64_t inside = self_loops[i];
    const std::uint64_t end = graph.row_end(i);
    for (std::uint64_t e = graph.row_begin(i); e < end; ++e) {
      if (labels[neighbours[e]] == c) inside += weights[e];
    }
    into.total[c] += graph.strength[i];
    into.inside[c] += inside;
  }
}

// Terms in label order, each from exact integer totals.
double modularity_of(const CommunityWeights& w, double resolution) {
  std::uint64_t all = 0;
  for (const std::uint64_t t : w.total) all += t;
  if (all == 0) return 0.0;
  const double m = static_cast<double>(all);
  double sum = 0.0;
  for (std::size_t c = 0; c < w.total.size(); ++c) {
    const double t = static_cast<double>(w.total[c]);
    const double term = static_cast<double>(w.inside[c]) - ((resolution * t) * t) / m;
    // The terms are added in label order, so the result is the same however the integer totals
    // were gathered.
    sum = sum + term;
  }
  return sum / m;
}

// Worker totals are kept per label: with more labels than one in this many
// nodes, the pass stays on one thread rather than hold a copy per worker.
constexpr std::size_t NODES_PER_LABEL = 16;

}  // namespace

double modularity(const Fine& graph, std::span<const std::uint64_t> self_loops,
                  std::span<const std::uint32_t> labels, double resolution) {
  const std::uint32_t k = label_count(labels);
  CommunityWeights w{std::vector<std::uint64_t>(k, 0), std::vector<std::uint64_t>(k, 0)};
  add_nodes(graph, self_loops, labels, 0, graph.node_count(), w);
  return modularity_of(w, resolution);
}

double modularity(threads::Pool& pool, const Fine& graph, std::span<const std::uint64_t> self_loops,
                  std::span<const std::uint32_t> labels, double resolution) {
  const std::size_t n = graph.node_count();
  const std::uint32_t k = label_count(labels);
  // Runs serially for one worker, small graphs, or many labels. For example, 100000 nodes with
  // 7000 labels gives 7000 * 16 = 112000 > 100000, so it stays serial.
  if (pool.size() == 1 || n < PARALLEL_FROM || std::size_t{k} * NODES_PER_LABEL > n) {
    return modularity(graph, self_loops, labels, resolution);
  }
  // Integer sums: the totals do not depend on how the nodes are split.
  threads::PerWorker<CommunityWeights> part(pool);
  threads::parallel_for_pieces(pool, 0, n, PARALLEL_FROM, [&](std::size_t lo, std::size_t hi) {
    CommunityWeights& local = part.local();
    // A worker's arrays are sized the first time it gets a piece. A worker that never ran keeps
    // empty arrays, and the merge below skips them because its loop follows local.total.size().
    if (local.total.size() < k) {
      local.total.assign(k, 0);
      local.inside.assign(k, 0);
    }
    add_nodes(graph, self_loops, labels, lo, hi, local);
  });
  CommunityWeights w{std::vector<std::uint64_t>(k, 0), std::vector<std::uint64_t>(k, 0)};
  part.for_each([&](const CommunityWeights& local) {
    for (std::size_t c = 0; c < local.total.size(); ++c) {
      w.total[c] += local.total[c];
      w.inside[c] += local.inside[c];
    }
  });
  return modularity_of(w, resolution);
}

// Rank 0 goes to the largest community, and ties go to the label whose first node comes earlier.
// Sizes a:2 (first node 3), b:2 (first node 1) and c:5 give c = 0, b = 1, a = 2.
void order_by_size(std::span<std::uint32_t> labels) {
  std::uint32_t k = 0;
  for (const std::uint32_t c : labels) k = std::max(k, c + 1);
  std::vector<std::uint64_t> size(k, 0);
  std::vector<std::uint32_t> first(k, NO_NODE);
  for (std::size_t v = 0; v < labels.size(); ++v) {
    const std::uint32_t c = labels[v];
    if (size[c]++ == 0) first[c] = static_cast<std::uint32_t>(v);
  }
  std::vector<std::uint32_t> sorted = singletons(k);
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    return size[a] != size[b] ? size[a] > size[b] : first[a] < first[b];
  });
  std::vector<std::uint32_t> rank(k);
  for (std::uint32_t p = 0; p < k; ++p) rank[sorted[p]] = p;
  for (std::uint32_t& c : labels) c = rank[c];
}

// Labels that all fit in 32 bits are kept and renumbered. Otherwise they are numbered in order of
// first appearance: [-1, 7, -1] gives [0, 1, 0].
std::vector<std::uint32_t> initial_labels(std::span<const std::int64_t> labels) {
  std::vector<std::uint32_t> out(labels.size());
  const bool narrow = std::all_of(labels.begin(), labels.end(),
                                  [](std::int64_t c) { return c >= 0 && c <= 0xFFFFFFFFll; });
  if (narrow) {
    for (std::size_t i = 0; i < labels.size(); ++i) out[i] = static_cast<std::uint32_t>(labels[i]);
    renumber(out);
    return out;
  }
  std::unordered_map<std::int64_t, std::uint32_t> seen;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // seen.size() is read before the insertion, so a new label gets the next number, and a
    // repeated label keeps its first number.
    out[i] = seen.try_emplace(labels[i], static_cast<std::uint32_t>(seen.size())).first->second;
  }
  return out;
}

template <class Value>
Outcome<RunResult> run(threads::Pool& pool, const CsrInput<Value>& input, std::uint64_t n_nodes,
                       const RunOptions& options, const threads::StopFlag& stop) {
  // Lengths are checked before any array is read, so the later checks can index without
  // overrunning.
  if (auto refused = check_lengths(input.indptr.size(), input.indices.size(), input.data.size(),
                                   n_nodes)) {
    return Failure{*refused};
  }
  // indptr is copied before it is checked, so the accepted bounds are exactly the ones used later.
  Rows<Value> csr{copy_of(pool, input.indptr), input.indices, input.data};
  if (auto refused = check_indptr(csr.indptr, csr.indices.size())) return Failure{*refused};
  if (auto refused = check_indices(pool, csr.indices, n_nodes)) return Failure{*refused};
  const WeightScan weights = check_weights(pool, csr.data);
  if (weights.refusal) return Failure{*weights.refusal};

  const auto n = static_cast<std::uint32_t>(n_nodes);
  if (n == 0) return RunResult{};
  // With all weights zero, every node stays alone, and the modularity keeps its default value.
  if (weights.w_max == 0.0) {
    RunResult alone;
    alone.membership = singletons(n);
    return alone;
  }
  return cluster(pool, std::move(csr), n, weights.w_max, options, stop);
}

template Outcome<RunResult> run<float>(threads::Pool&, const CsrInput<float>&, std::uint64_t,
                                       const RunOptions&, const threads::StopFlag&);
template Outcome<RunResult> run<double>(threads::Pool&, const CsrInput<double>&, std::uint64_t,
                                        const RunOptions&, const threads::StopFlag&);

}  // namespace dolvi::leiden
