// The module's exponential against musl's exp, bit for bit, over the
// arguments the reference program streams.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "leiden/exp.hpp"

namespace dolvi::leiden {
namespace {

// Positive infinity, used both as an argument and as an expected result in the table below.
constexpr double INF = std::numeric_limits<double>::infinity();

// Also checked where the reference program cannot be built.
TEST(ExpMusl, SpecialValues) {
  struct Case {
    double x, expected;
  };
  // Each pair is an argument and its exact expected result. 709.79 lies just above the largest
  // argument whose exponential is finite, so it must overflow to infinity. -746 lies below the
  // point where the result underflows to zero. Arguments of ±2^-60 must round to exactly 1.0.
  const Case cases[] = {{0.0, 1.0},         {-0.0, 1.0},         {INF, INF},
                        {-INF, 0.0},        {1000.0, INF},       {709.79, INF},
                        {-746.0, 0.0},      {-1e300, 0.0},       {1e300, INF},
                        {0x1p-60, 1.0},     {-0x1p-60, 1.0},     {1.0, 0x1.5bf0a8b145769p1},
                        {-1.0, 0x1.78b56362cef38p-2}};
  for (const Case& c : cases) {
    // Comparing bit patterns rather than values separates 0.0 from -0.0 and requires the last bit
    // of the exp(1) and exp(-1) results to match.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(exp_musl(c.x)), std::bit_cast<std::uint64_t>(c.expected))
        << "x = " << c.x;
  }
  // NaN never compares equal, so a NaN argument of either sign is only required to give some NaN.
  EXPECT_TRUE(std::isnan(exp_musl(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(exp_musl(-std::numeric_limits<double>::quiet_NaN())));
  // Subnormal results stay positive and ordered.
  const double a = exp_musl(-740.0), b = exp_musl(-739.0);
  EXPECT_GT(a, 0.0);
  // Below the smallest normal double, so exp(-740) must be a positive subnormal that is still
  // smaller than exp(-739).
  EXPECT_LT(a, std::numeric_limits<double>::min());
  EXPECT_LT(a, b);
}

TEST(ExpMusl, MatchesMuslBitForBit) {
#ifndef MUSL_EXP_REFERENCE
  GTEST_SKIP() << "musl-gcc was not found when building: no reference program";
#else
  // The reference command is run through the shell. It writes pairs of 64-bit words: the
  // argument's bits, then the bits of musl's result.
  std::FILE* pipe = popen(MUSL_EXP_REFERENCE, "r");
  ASSERT_NE(pipe, nullptr) << MUSL_EXP_REFERENCE;
  // Reads 65536 two-word records per chunk.
  std::vector<std::uint64_t> records(2 * 65536);
  std::uint64_t compared = 0, mismatches = 0;
  for (;;) {
    const std::size_t got = std::fread(records.data(), sizeof records[0], records.size(), pipe);
    // The i + 1 < got bound skips a trailing lone word; the check after the loop turns such a word
    // into a failure.
    for (std::size_t i = 0; i + 1 < got; i += 2) {
      const double x = std::bit_cast<double>(records[i]);
      const double want = std::bit_cast<double>(records[i + 1]);
      const double have = exp_musl(x);
      ++compared;
      // Any NaN matches any NaN, whatever its sign or payload; every other result must match musl
      // bit for bit.
      const bool same = std::isnan(want) ? std::isnan(have)
                                         : std::bit_cast<std::uint64_t>(have) == records[i + 1];
      // All mismatches are counted, but only the first ten are reported.
      if (!same && ++mismatches <= 10) {
        ADD_FAILURE() << std::hexfloat << "exp(" << x << ") = " << have << ", musl gives " << want;
      }
    }
    // A short read ends the stream; every full record in it has already been compared above.
    if (got < records.size()) {
      ASSERT_EQ(got % 2, 0u) << "truncated record";
      break;
    }
  }
  // A nonzero exit status from the reference program fails the test even when every pair agreed.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(mismatches, 0u);
  // Requires more than four million comparisons, so a stream that ends early but cleanly still
  // fails.
  EXPECT_GT(compared, 4000000u);
#endif
}

}  // namespace
}  // namespace dolvi::leiden
