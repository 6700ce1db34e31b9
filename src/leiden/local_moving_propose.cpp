// Step "propose": one node's best move against the round's snapshot.
#include <algorithm>
#include <bit>
#include <limits>

#include "leiden/local_moving.hpp"
#include "leiden/stream_hash.hpp"

namespace dolvi::leiden {

namespace {

// An empty slot of the table: labels stay below 2^32 - 2.
constexpr std::uint32_t NO_LABEL = 0xFFFFFFFFu;
// Not looked up yet; never an origin, which is a node number.
constexpr std::uint32_t NO_ORIGIN = 0xFFFFFFFFu;
constexpr Neighbour EMPTY{0, NO_LABEL, NO_ORIGIN};
constexpr std::size_t MIN_CAPACITY = 16;

// The scratch table sized for one row: at most half full, so probes stay short.
class RowTable {
 public:
  RowTable(ProposeScratch& scratch, std::uint64_t row_length) : used_(scratch.used) {
    std::size_t capacity = MIN_CAPACITY;
    while (capacity < 2 * row_length) capacity *= 2;
    if (scratch.table.size() < capacity) scratch.table.resize(capacity, EMPTY);
    slots_ = scratch.table.data();
    mask_ = capacity - 1;
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity));
    used_.clear();
  }
  RowTable(const RowTable&) = delete;
  RowTable& operator=(const RowTable&) = delete;
  // Leaves every slot empty for the next node.
  ~RowTable() {
    for (const std::uint32_t at : used_) slots_[at] = EMPTY;
  }

  Neighbour& slot(std::uint32_t label) {
    for (std::size_t at = home(label);; at = (at + 1) & mask_) {
      Neighbour& s = slots_[at];
      if (s.label == label) return s;
      if (s.label == NO_LABEL) {
        s.label = label;
        used_.push_back(static_cast<std::uint32_t>(at));
        return s;
      }
    }
  }

  std::span<const std::uint32_t> used() const { return used_; }
  const Neighbour& operator[](std::uint32_t at) const { return slots_[at]; }

 private:
  // Fibonacci hashing: neighbouring labels land far apart.
  std::size_t home(std::uint32_t label) const {
    return static_cast<std::uint32_t>(label * 0x9E3779B1u) >> shift_;
  }

  Neighbour* slots_ = nullptr;
  std::vector<std::uint32_t>& used_;
  std::size_t mask_ = 0;
  unsigned shift_ = 32;
};

}  // namespace

template <class Weight>
std::optional<Proposal> propose(const LevelGraph<Weight>& graph, std::uint32_t node,
                                std::span<const std::uint32_t> membership,
                                std::span<const std::uint64_t> community_strength,
                                std::span<const std::uint32_t> community_size,
                                const LevelSettings& settings, std::uint64_t level_id,
                                std::uint64_t round, ProposeScratch& scratch) {
  // W per label in a small hash table: a round costs in proportion to the
  // rows it visits, not to the level.
  const std::uint64_t begin = graph.row_begin(node);
  const std::uint64_t end = graph.row_end(node);
  RowTable table(scratch, end - begin);
  // Rows are sorted and neighbours tend to share a community, so an entry
  // often lands in the slot of the entry before it.
  Neighbour* last = nullptr;
  std::uint32_t last_label = NO_LABEL;
  for (std::uint64_t e = begin; e < end; ++e) {
    const std::uint32_t label = membership[graph.neighbours[e]];
    if (label != last_label) {
      last = &table.slot(label);
      last_label = label;
    }
    last->weight += graph.weights[e];
  }
  // E (the smallest origin per label) only breaks ties of equal gains, which
  // are rare once communities have formed: looked up on the first tie.
  bool origins_known = false;
  auto look_up_origins = [&] {
    for (std::uint64_t e = begin; e < end; ++e) {
      const std::uint32_t j = graph.neighbours[e];
      Neighbour& s = table.slot(membership[j]);
      s.origin = std::min(s.origin, graph.origin[j]);
    }
    origins_known = true;
  };

  const std::uint32_t own = membership[node];
  const std::uint64_t k = graph.strength[node];
  const double f = static_cast<double>(k) * settings.resolution_per_strength;
  // The best is the largest gain, equal gains going to the smaller origin:
  // a strict order, so the order in which labels come up does not matter.
  double best_gain = -std::numeric_limits<double>::infinity();
  std::uint32_t best = own;
  std::uint32_t best_at = 0;
  std::uint64_t w_own = 0;
  for (const std::uint32_t at : table.used()) {
    const Neighbour& slot = table[at];
    const std::uint32_t label = slot.label;
    if (label == own) {
      w_own = slot.weight;
      continue;
    }
    const double g =
        static_cast<double>(slot.weight) - static_cast<double>(community_strength[label]) * f;
    if (g > best_gain) {
      best_gain = g;
      best = label;
      best_at = at;
    } else if (g == best_gain) {
      // Equal gains go to the community holding the smaller origin, never to
      // the smaller label: labels depend on the internal numbering.
      if (!origins_known) look_up_origins();
      if (slot.origin < table[best_at].origin) {
        best = label;
        best_at = at;
      }
    }
  }
  const double stay =
      static_cast<double>(w_own) - f * static_cast<double>(community_strength[own] - k);

  Proposal p;
  if (best_gain >= 0.0 && best_gain > stay) {
    p.target = best;
    p.gain = best_gain - stay;
  } else if (stay < 0.0 && community_size[own] >= 2) {
    p.target = NEW_COMMUNITY;  // a community of its own scores 0
    p.gain = 0.0 - stay;
  } else {
    return std::nullopt;
  }
  const std::uint32_t origin = graph.origin[node];
  const std::uint64_t hash = stream_hash(settings.seed, level_id, round, origin);
  p.priority = (hash >> 32 << 32) | origin;
  p.node = node;
  return p;
}

template std::optional<Proposal> propose(const Fine&, std::uint32_t,
                                         std::span<const std::uint32_t>,
                                         std::span<const std::uint64_t>,
                                         std::span<const std::uint32_t>, const LevelSettings&,
                                         std::uint64_t, std::uint64_t, ProposeScratch&);
template std::optional<Proposal> propose(const Coarse&, std::uint32_t,
                                         std::span<const std::uint32_t>,
                                         std::span<const std::uint64_t>,
                                         std::span<const std::uint32_t>, const LevelSettings&,
                                         std::uint64_t, std::uint64_t, ProposeScratch&);

}  // namespace dolvi::leiden
