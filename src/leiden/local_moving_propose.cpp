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

}  // namespace

template <class Weight>
std::optional<Proposal> propose(const LevelGraph<Weight>& graph, std::uint32_t node,
                                std::span<const std::uint32_t> membership,
                                std::span<const std::uint64_t> community_strength,
                                std::span<const std::uint32_t> community_size,
                                const LevelSettings& settings, std::uint64_t level_id,
                                std::uint64_t round, std::vector<Neighbour>& neighbours) {
  // W and E per label in a small hash table laid over the neighbour list:
  // sized to the row, so a round costs in proportion to the rows it visits.
  const std::uint64_t begin = graph.row_begin(node);
  const std::uint64_t end = graph.row_end(node);
  std::size_t capacity = 16;
  while (capacity < 2 * (end - begin)) capacity *= 2;
  if (neighbours.size() < capacity) neighbours.resize(capacity);
  std::fill_n(neighbours.begin(), capacity, Neighbour{0, NO_LABEL, 0});
  const std::size_t mask = capacity - 1;
  const unsigned shift = 32 - static_cast<unsigned>(std::countr_zero(capacity));
  for (std::uint64_t e = begin; e < end; ++e) {
    const std::uint32_t j = graph.neighbours[e];
    const std::uint32_t label = membership[j];
    std::size_t at = static_cast<std::uint32_t>(label * 0x9E3779B1u) >> shift;
    for (;; at = (at + 1) & mask) {
      Neighbour& slot = neighbours[at];
      if (slot.label == label) {
        slot.weight += graph.weights[e];
        slot.origin = std::min(slot.origin, graph.origin[j]);
        break;
      }
      if (slot.label == NO_LABEL) {
        slot = {graph.weights[e], label, graph.origin[j]};
        break;
      }
    }
  }

  const std::uint32_t own = membership[node];
  const std::uint64_t k = graph.strength[node];
  const double f = static_cast<double>(k) * settings.resolution_per_strength;
  // The best is the largest gain, equal gains going to the smaller origin:
  // a strict order, so the order in which labels come up does not matter.
  double best_gain = -std::numeric_limits<double>::infinity();
  std::uint32_t best = own;
  std::uint32_t best_key = 0xFFFFFFFFu;
  std::uint64_t w_own = 0;
  for (std::size_t at = 0; at < capacity; ++at) {
    const Neighbour& slot = neighbours[at];
    const std::uint32_t label = slot.label;
    if (label == NO_LABEL) continue;
    if (label == own) {
      w_own = slot.weight;
      continue;
    }
    const double g =
        static_cast<double>(slot.weight) - static_cast<double>(community_strength[label]) * f;
    // Equal gains go to the community holding the smaller origin, never to
    // the smaller label: labels depend on the internal numbering.
    if (g > best_gain || (g == best_gain && slot.origin < best_key)) {
      best_gain = g;
      best = label;
      best_key = slot.origin;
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
                                         std::uint64_t, std::uint64_t, std::vector<Neighbour>&);
template std::optional<Proposal> propose(const Coarse&, std::uint32_t,
                                         std::span<const std::uint32_t>,
                                         std::span<const std::uint64_t>,
                                         std::span<const std::uint32_t>, const LevelSettings&,
                                         std::uint64_t, std::uint64_t, std::vector<Neighbour>&);

}  // namespace dolvi::leiden
