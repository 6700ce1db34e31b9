#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "leiden/label_table.hpp"

namespace dolvi::leiden {
namespace {

// Sums kept in a std::map: the obvious way to the same answer.
using Sums = std::map<std::uint32_t, std::uint64_t>;

Sums contents(const LabelTable<std::uint64_t>& table) {
  Sums out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(out.emplace(table[i].label, table[i].value).second) << "label twice";
  }
  return out;
}

TEST(LabelTable, SumsMatchAMapAcrossRowsAndGrowth) {
  // Rows reuse one table; expected sizes below, at and far above the real
  // number of labels (the table then grows), labels dense or spread over
  // 32 bits, so that probing wraps around and rows leave nothing behind.
  struct Case {
    std::size_t entries;
    std::size_t distinct;
    std::size_t expected;
    bool spread;
  };
  const Case cases[] = {
      {0, 1, 0, false},      {1, 1, 1, false},        {40, 3, 40, false},
      {40, 40, 40, true},    {300, 300, 1, true},     {5000, 2000, 16, false},
      {5000, 4000, 8, true}, {20000, 20000, 0, true}, {64, 64, 32, false},
  };
  std::mt19937_64 rng(7);
  LabelTable<std::uint64_t> table;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      std::vector<std::uint32_t> pool(c.distinct);
      for (std::size_t i = 0; i < c.distinct; ++i) {
        pool[i] = c.spread ? static_cast<std::uint32_t>(rng() % 0xFFFFFFFEu)
                           : static_cast<std::uint32_t>(i * 3 + pass);
      }
      Sums want;
      std::vector<std::uint32_t> first_met;
      table.start(c.expected);
      for (std::size_t e = 0; e < c.entries; ++e) {
        const std::uint32_t label = pool[rng() % pool.size()];
        const std::uint64_t weight = rng() % 1000;
        bool fresh = false;
        std::uint64_t& value = table.at(label, fresh);
        EXPECT_EQ(fresh, want.find(label) == want.end()) << label;
        if (fresh) {
          EXPECT_EQ(value, 0u);
          first_met.push_back(label);
        }
        value += weight;
        want[label] += weight;
      }
      EXPECT_EQ(contents(table), want) << c.entries << " entries, " << c.distinct << " labels";
      // Labels come out in the order they were first met, also after growing.
      ASSERT_EQ(table.size(), first_met.size());
      for (std::size_t i = 0; i < first_met.size(); ++i) EXPECT_EQ(table[i].label, first_met[i]);
    }
  }
  table.clear();
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace dolvi::leiden
