// The count a stored value holds, read from its bits, against the plain
// definition (an integer from 1 to SMALL_COUNTS, compared as a value): every
// float from 1/4 up to 64 and the specials, and doubles with every low bit
// pattern near each count.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "svd_pass/entries.hpp"

namespace dolvi::svd_pass {
namespace {

template <class V>
std::size_t plain_count(V stored) {
  if (!(stored >= V(1) && stored <= V(SMALL_COUNTS))) return 0;
  const auto count = static_cast<std::size_t>(stored);
  return static_cast<V>(count) == stored ? count : 0;
}

template <class V>
std::vector<V> specials() {
  using L = std::numeric_limits<V>;
  return {V(0), -V(0), V(-1), V(-8), V(0.5), V(1.5), V(8.5), V(9), V(16), L::quiet_NaN(), -L::quiet_NaN(),
          L::infinity(), -L::infinity(), L::denorm_min(), L::max(), L::lowest(), L::epsilon()};
}

TEST(SmallCount, EveryFloatFromAQuarterToSixtyFour) {
  std::size_t counted = 0;
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(0.25f); bits <= std::bit_cast<std::uint32_t>(64.0f);
       ++bits) {
    const float value = std::bit_cast<float>(bits);
    const std::size_t count = entries::small_count(value);
    if (count != plain_count(value)) FAIL() << "bits " << std::hex << bits;
    counted += count != 0 ? 1 : 0;
  }
  EXPECT_EQ(counted, SMALL_COUNTS);
  for (float value : specials<float>()) EXPECT_EQ(entries::small_count(value), plain_count(value)) << value;
  for (float value : specials<float>()) EXPECT_EQ(entries::small_count(-value), plain_count(-value)) << value;
}

TEST(SmallCount, DoublesNearEachCount) {
  std::mt19937_64 random(7);
  for (int c = -2; c <= static_cast<int>(SMALL_COUNTS) + 2; ++c) {
    const auto exact = std::bit_cast<std::uint64_t>(static_cast<double>(c));
    EXPECT_EQ(entries::small_count(static_cast<double>(c)), plain_count(static_cast<double>(c))) << c;
    // Each single low bit, and random low bits under each of the top ones.
    for (unsigned b = 0; b < 64; ++b) {
      const double value = std::bit_cast<double>(exact ^ (std::uint64_t{1} << b));
      EXPECT_EQ(entries::small_count(value), plain_count(value)) << c << " bit " << b;
    }
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t low = random() >> (12 + random() % 52);
      const double value = std::bit_cast<double>(exact + low);
      EXPECT_EQ(entries::small_count(value), plain_count(value)) << c << " + " << low;
    }
  }
  for (double value : specials<double>()) EXPECT_EQ(entries::small_count(value), plain_count(value)) << value;
}

}  // namespace
}  // namespace dolvi::svd_pass
