// Step "propose": one node's best move against the round's snapshot.
#include <algorithm>
#include <limits>

#include "leiden/local_moving.hpp"
#include "leiden/stream_hash.hpp"

namespace dolvi::leiden {

template <class Weight>
std::optional<Proposal> propose(const LevelGraph<Weight>& graph, std::uint32_t node,
                                std::span<const std::uint32_t> membership,
                                std::span<const std::uint64_t> community_strength,
                                std::span<const std::uint32_t> community_size,
                                const LevelSettings& settings, std::uint64_t level_id,
                                std::uint64_t round, std::vector<Neighbour>& neighbours) {
  neighbours.clear();
  for (auto e = graph.row_begin(node); e < graph.row_end(node); ++e) {
    const std::uint32_t j = graph.neighbours[e];
    neighbours.push_back({graph.weights[e], membership[j], graph.origin[j]});
  }
  // Only the grouping matters: W is an integer sum and E a minimum.
  std::sort(neighbours.begin(), neighbours.end(),
            [](const Neighbour& a, const Neighbour& b) { return a.label < b.label; });

  const std::uint32_t own = membership[node];
  const std::uint64_t k = graph.strength[node];
  const double f = static_cast<double>(k) * settings.resolution_per_strength;
  double best_gain = -std::numeric_limits<double>::infinity();
  std::uint32_t best = own;
  std::uint32_t best_key = 0xFFFFFFFFu;
  std::uint64_t w_own = 0;
  for (std::size_t i = 0; i < neighbours.size();) {
    const std::uint32_t label = neighbours[i].label;
    std::uint64_t w = 0;
    std::uint32_t smallest_origin = 0xFFFFFFFFu;
    for (; i < neighbours.size() && neighbours[i].label == label; ++i) {
      w += neighbours[i].weight;
      smallest_origin = std::min(smallest_origin, neighbours[i].origin);
    }
    if (label == own) {
      w_own = w;
      continue;
    }
    const double g =
        static_cast<double>(w) - static_cast<double>(community_strength[label]) * f;
    // Equal gains go to the community holding the smaller origin, never to
    // the smaller label: labels depend on the internal numbering.
    if (g > best_gain || (g == best_gain && smallest_origin < best_key)) {
      best_gain = g;
      best = label;
      best_key = smallest_origin;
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
