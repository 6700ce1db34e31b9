#pragma once
// Local moving: nodes change community in synchronous, conflict-filtered rounds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "leiden/level_graph.hpp"
#include "leiden/settings.hpp"
#include "threads/pool.hpp"

namespace dolvi::leiden {

inline constexpr std::uint32_t NEW_COMMUNITY = 0xFFFFFFFFu;
inline constexpr std::uint64_t ROUND_CAP = 1000;

struct Proposal {
  std::uint64_t priority;  // high: hash of (seed, level, round, origin); low: origin
  double gain;             // > 0
  std::uint32_t node;
  std::uint32_t target;  // a label, or NEW_COMMUNITY
};

struct MoveCounters {
  std::uint64_t rounds = 0;
  std::uint64_t visited = 0;
  std::uint64_t proposed = 0;
  std::uint64_t moved = 0;
  double before_seconds = 0.0;  // from the phase's start to its first round
  double rounds_seconds = 0.0;
  double propose_seconds = 0.0;
  double one_way_seconds = 0.0;
  double ahead_seconds = 0.0;
  double apply_seconds = 0.0;
  double next_seconds = 0.0;
  double resident_gb = 0.0;  // while the phase's arrays still exist (profiled large levels only)
};

// Improves membership in place (labels stay below n, not renumbered); adds
// the rounds to totals and sets totals.capped at the round cap.
template <class Weight>
MoveCounters local_move(threads::Pool& pool, const LevelGraph<Weight>& graph,
                        std::span<std::uint32_t> membership, const LevelSettings& settings,
                        std::uint64_t level_id, RunTotals& totals);

// Sees the membership after every round; lets tests check each round on its own.
using RoundObserver = std::function<void(std::span<const std::uint32_t> membership)>;

template <class Weight>
MoveCounters local_move(threads::Pool& pool, const LevelGraph<Weight>& graph,
                        std::span<std::uint32_t> membership, const LevelSettings& settings,
                        std::uint64_t level_id, RunTotals& totals, const RoundObserver& observe);

// One entry of a node's neighbour list: a label met among the node's
// neighbours, the summed weight towards it and the smallest origin in it.
struct Neighbour {
  std::uint64_t weight;
  std::uint32_t label;
  std::uint32_t origin;
};

// Where a label's entry sits in the current node's list, valid while
// `visit` is that node's stamp.
struct LabelSlot {
  std::uint32_t visit;
  std::uint32_t at;
};

// What one worker keeps from node to node while proposing. Labels are
// below n, so the slots are indexed by label: one direct read per row
// entry finds its neighbour entry, and a fresh stamp per node empties them
// all at once, so a proposal costs in proportion to the node's row.
struct ProposeScratch {
  std::vector<LabelSlot> slots;  // indexed by label
  std::uint32_t visits = 0;      // the stamp of the next node
  std::vector<Neighbour> list;   // the current node's labels, in the order first met
};

// The node's best move against the snapshot (membership and community state),
// or nothing. Pure: writes only the scratch, which it reuses.
template <class Weight>
std::optional<Proposal> propose(const LevelGraph<Weight>& graph, std::uint32_t node,
                                std::span<const std::uint32_t> membership,
                                std::span<const std::uint64_t> community_strength,
                                std::span<const std::uint32_t> community_size,
                                const LevelSettings& settings, std::uint64_t level_id,
                                std::uint64_t round, ProposeScratch& scratch);

// The community a proposal is counted against in `ahead`: where it goes
// (its target, possibly NEW_COMMUNITY) or where it comes from.
enum class AheadKey { target, source };

struct AheadEntry {
  std::uint64_t priority;
  std::uint32_t key;
  std::uint32_t index;  // in the proposal list
};

// Reused from call to call.
struct AheadScratch {
  std::vector<AheadEntry> entries;
  std::vector<AheadEntry> grouped;       // the entries in runs of one key
  std::vector<std::size_t> run_starts;  // where each run starts, then the end
  std::vector<std::size_t> block_counts;
};

// result[i] = the summed strength of the nodes of the proposals with the same
// key as proposal i and a smaller priority (0 for the key NEW_COMMUNITY).
// ahead_count (one entry per label) must be all 0 and is left so.
void ahead(threads::Pool& pool, std::span<const Proposal> proposals, AheadKey key,
           std::span<const std::uint32_t> membership, std::span<const std::uint64_t> strength,
           std::span<std::uint32_t> ahead_count, AheadScratch& scratch,
           std::span<std::uint64_t> result);

}  // namespace dolvi::leiden
