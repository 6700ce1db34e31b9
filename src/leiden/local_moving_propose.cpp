// Step "propose": one node's best move against the round's snapshot.
#include <algorithm>
#include <bit>
#include <limits>

#include "leiden/local_moving.hpp"
#include "leiden/stream_hash.hpp"

namespace dolvi::leiden {

namespace {

// Never a visit stamp: stamps wrap to 0 before they reach it.
constexpr std::uint32_t NO_VISIT = 0xFFFFFFFFu;
// Not looked up yet; never an origin, which is a node number.
constexpr std::uint32_t NO_ORIGIN = 0xFFFFFFFFu;

// The scratch emptied for one node of a level with `labels` labels.
class NeighbourList {
 public:
  NeighbourList(ProposeScratch& scratch, std::size_t labels) : list_(scratch.list) {
    if (scratch.slots.size() < labels) scratch.slots.resize(labels, LabelSlot{NO_VISIT, 0});
    if (scratch.visits == NO_VISIT) {
      // All stamps used: start again from slots that match none.
      std::fill(scratch.slots.begin(), scratch.slots.end(), LabelSlot{NO_VISIT, 0});
      scratch.visits = 0;
    }
    slots_ = scratch.slots.data();
    visit_ = scratch.visits++;
    list_.clear();
  }
  NeighbourList(const NeighbourList&) = delete;
  NeighbourList& operator=(const NeighbourList&) = delete;

  // The index of the label's entry, made on first meeting.
  std::uint32_t index(std::uint32_t label) {
    LabelSlot& s = slots_[label];
    if (s.visit != visit_) {
      s.visit = visit_;
      s.at = static_cast<std::uint32_t>(list_.size());
      list_.push_back({0, label, NO_ORIGIN});
    }
    return s.at;
  }

  std::vector<Neighbour>& entries() { return list_; }

 private:
  LabelSlot* slots_ = nullptr;
  std::vector<Neighbour>& list_;
  std::uint32_t visit_ = 0;
};

}  // namespace

template <class Weight>
std::optional<Proposal> propose(const LevelGraph<Weight>& graph, std::uint32_t node,
                                std::span<const std::uint32_t> membership,
                                std::span<const std::uint64_t> community_strength,
                                std::span<const std::uint32_t> community_size,
                                const LevelSettings& settings, std::uint64_t level_id,
                                std::uint64_t round, ProposeScratch& scratch) {
  // W per label in a list indexed through the scratch's slots: a round
  // costs in proportion to the rows it visits, not to the level.
  const std::uint64_t begin = graph.row_begin(node);
  const std::uint64_t end = graph.row_end(node);
  NeighbourList table(scratch, graph.node_count());
  std::vector<Neighbour>& list = table.entries();
  // Plain pointers: the adds into the list could otherwise alias the
  // vectors' own members and force a reload of their data on every entry.
  const std::uint32_t* const neighbours = graph.neighbours.data();
  const Weight* const weights = graph.weights.data();
  const std::uint32_t* const labels = membership.data();
  // Rows are sorted and neighbours tend to share a community, so an entry
  // often lands in the entry of the one before it.
  std::uint32_t last = 0;
  std::uint32_t last_label = NO_VISIT;  // never a label: labels stay below 2^32 - 2
  for (std::uint64_t e = begin; e < end; ++e) {
    const std::uint32_t label = labels[neighbours[e]];
    if (label != last_label) {
      last = table.index(label);
      last_label = label;
    }
    list[last].weight += weights[e];
  }
  // E (the smallest origin per label) only breaks ties of equal gains, which
  // are rare once communities have formed: looked up on the first tie.
  bool origins_known = false;
  auto look_up_origins = [&] {
    for (std::uint64_t e = begin; e < end; ++e) {
      const std::uint32_t j = neighbours[e];
      Neighbour& s = list[table.index(labels[j])];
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
  const std::uint64_t* const totals = community_strength.data();
  for (std::uint32_t at = 0; at < list.size(); ++at) {
    const Neighbour& slot = list[at];
    const std::uint32_t label = slot.label;
    if (label == own) {
      w_own = slot.weight;
      continue;
    }
    const double g = static_cast<double>(slot.weight) - static_cast<double>(totals[label]) * f;
    if (g > best_gain) {
      best_gain = g;
      best = label;
      best_at = at;
    } else if (g == best_gain) {
      // Equal gains go to the community holding the smaller origin, never to
      // the smaller label: labels depend on the internal numbering.
      if (!origins_known) look_up_origins();
      if (slot.origin < list[best_at].origin) {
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
