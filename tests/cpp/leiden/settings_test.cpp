/*
 * Tests for the Leiden helpers: label renumbering, the resident-memory reading taken from statm
 * text, the profiling switch read from the environment, and the exact text of each profile line
 * written to stderr. Renumbering is checked against fixed cases and against a slow quadratic
 * oracle on random labels. The profiling tests share a fixture that clears the environment
 * variable after each test, so one test's setting never reaches the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "leiden/profile.hpp"
#include "leiden/settings.hpp"

namespace dolvi::leiden {
namespace {

// First-appearance numbering the slow way.
std::vector<std::uint32_t> renumber_oracle(const std::vector<std::uint32_t>& labels) {
  // Holds each distinct label at the index it first appeared, so that index is the label's new
  // number.
  std::vector<std::uint32_t> seen;
  std::vector<std::uint32_t> out;
  for (std::uint32_t label : labels) {
    std::size_t at = 0;
    while (at < seen.size() && seen[at] != label) ++at;
    if (at == seen.size()) seen.push_back(label);
    out.push_back(static_cast<std::uint32_t>(at));
  }
  return out;
}

// renumber rewrites the labels in place, each one becoming the order of its first appearance, and
// returns the number of distinct labels.
TEST(LeidenRenumber, FirstAppearance) {
  struct Case {
    std::vector<std::uint32_t> labels, expected;
    std::uint32_t k;
  };
  const std::vector<Case> cases = {
      {{7, 7, 3, 7, 9}, {0, 0, 1, 0, 2}, 3},
      {{}, {}, 0},
      {{0xFFFFFFFFu, 5, 0xFFFFFFFEu, 0xFFFFFFFFu, 0}, {0, 1, 2, 0, 3}, 4},
      {{4, 3, 2, 1, 0}, {0, 1, 2, 3, 4}, 5},
      {{2, 2, 2}, {0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> labels = c.labels;
    EXPECT_EQ(renumber(labels), c.k);
    EXPECT_EQ(labels, c.expected);
  }
}

TEST(LeidenRenumber, MatchesOracleForSmallAndHugeLabels) {
  std::mt19937_64 rng(11);
  // The ranges run from heavy repetition (7 values) to mostly distinct labels over the whole
  // 32-bit range, so both the reuse and the growth paths are exercised.
  for (const std::uint64_t range : {7ull, 5000ull, 1ull << 20, 1ull << 32}) {
    std::vector<std::uint32_t> labels(5000);
    for (auto& label : labels) label = static_cast<std::uint32_t>(rng() % range);
    const auto expected = renumber_oracle(labels);
    const std::uint32_t k = renumber(labels);
    EXPECT_EQ(labels, expected) << "range " << range;
    // The count must equal the largest new number plus one, e.g. new numbers 0..4 give 5.
    EXPECT_EQ(k, *std::max_element(expected.begin(), expected.end()) + 1);
  }
}

TEST(LeidenResident, ReadsSecondFieldOfStatm) {
  // The value is the second field in pages, times 4096 bytes, over 1e9; 250000 pages give 1.024
  // GB. Leading spaces and tabs before the fields are accepted.
  EXPECT_DOUBLE_EQ(resident_gb_from_statm("1000 250000 30 4 0 50 0\n"), 250000 * 4096.0 / 1e9);
  EXPECT_DOUBLE_EQ(resident_gb_from_statm("  1\t2"), 2 * 4096.0 / 1e9);
  // Each case lacks a valid second field (missing, empty, with letters, or negative) and must give
  // 0.0 rather than a partial parse.
  for (const char* bad : {"", "1000", "1000 \n", "1000 x12 3", "1000 12x 3", "1000 -5 3"}) {
    EXPECT_EQ(resident_gb_from_statm(bad), 0.0) << bad;
  }
  EXPECT_GT(resident_gb(), 0.0);  // this test runs on Linux
}

class LeidenProfile : public ::testing::Test {
 protected:
  // Clears the switch after every test so a value set here never leaks into later tests.
  void TearDown() override { unsetenv(PROFILE_ENV); }
};

// Profiling depends only on whether the variable exists; even an empty value or "0" turns it on.
TEST_F(LeidenProfile, SwitchIsSetEvenWhenEmpty) {
  unsetenv(PROFILE_ENV);
  EXPECT_FALSE(profiling_enabled());
  setenv(PROFILE_ENV, "", 1);
  EXPECT_TRUE(profiling_enabled());
  setenv(PROFILE_ENV, "0", 1);
  EXPECT_TRUE(profiling_enabled());
}

TEST_F(LeidenProfile, LineFormats) {
  testing::internal::CaptureStderr();
  // The expected text pins each field's precision: 0.125 shows as 0.12 in two decimals, and 0.0005
  // as 0.001 in three.
  print_order_line(1.5, 0.125, 2, 0.004, 8);
  print_move_line(100001, 0.5, 0.0005, 1.2345, 1, 2, 3, 4, 5, 2.5, 0.25, 0.125);
  print_refine_line(7, 0, 0.0015, 1, 2.5);
  print_aggregate_line(123456, 3.14159, 1, 0.5, 0.25);
  // The largest 64-bit value must print in full as the round count, with no truncation to a
  // narrower type.
  print_level_line(1.005, 10, 4, 6, 1.5, 18446744073709551615ull, 0.5, 0.25);
  print_total_line(1, 2, 3, 42, 6.789);
  const std::string expected =
      "leiden order [1.50 GB]: 0.12s, integer copy 2.00s, symmetry check 0.00s, 8 threads\n"
      "  move 100001 [0.50 GB]: before 0.001s, rounds 1.234s = propose 1.00 one-way 2.00 "
      "ahead 3.00 apply 4.00 next 5.00; per node: visited 2.50, proposed 0.25, moved 0.12\n"
      "  refine 7 [0.00 GB]: before 0.002s, communities 1.000s, after 2.500s\n"
      "  aggregate 123456 [3.14 GB]: in all 1.000s, rows 0.500s, copy 0.250s\n"
      "leiden level [1.00 GB]: 10 nodes -> 4 communities, 6 refined; move 1.50s "
      "(18446744073709551615 rounds) refine 0.50s aggregate 0.25s\n"
      "leiden total: move 1.00s refine 2.00s aggregate 3.00s, 42 rounds, 6.79s in all\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

TEST_F(LeidenProfile, LongLinesAreWrittenWhole) {
  const std::string long_text(3000, 'x');
  testing::internal::CaptureStderr();
  // A single formatted line of over 3000 characters must reach stderr whole and in one piece.
  profile_print("%s|%d\n", long_text.c_str(), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), long_text + "|7\n");
}

}  // namespace
}  // namespace dolvi::leiden
