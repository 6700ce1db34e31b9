#pragma once
// Every pseudo-random number of the clustering: a pure function of the seed,
// the level, a counter and a node's origin, never of thread timing.
#include <cstdint>

namespace dolvi::leiden {

inline constexpr std::uint64_t GOLDEN_GAMMA = 0x9e3779b97f4a7c15ull;

// SplitMix64's output function.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

constexpr std::uint64_t stream_hash(std::uint64_t s, std::uint64_t id, std::uint64_t c,
                                    std::uint64_t key) {
  return mix64((mix64(mix64(s ^ GOLDEN_GAMMA) + id) + c * 0xd1b54a32d192ed03ull) ^
               (key * GOLDEN_GAMMA));
}

}  // namespace dolvi::leiden
