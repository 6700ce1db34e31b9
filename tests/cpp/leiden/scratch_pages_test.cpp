/*
 * Checks that ScratchPages gives a writable buffer of count elements, from one up to 2^21, whose
 * first and last elements keep what was written, and that a count of zero gives null data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "leiden/scratch_pages.hpp"

namespace dolvi::leiden {
namespace {

TEST(ScratchPages, HoldsWhatIsWrittenAtAnySize) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 21}) {
    ScratchPages<std::uint64_t> pages(count);
    std::iota(pages.data(), pages.data() + count, std::uint64_t{7});
    EXPECT_EQ(pages.data()[0], 7u);
    EXPECT_EQ(pages.data()[count - 1], 7u + count - 1) << count;
  }
  ScratchPages<std::uint32_t> none(0);
  EXPECT_EQ(none.data(), nullptr);
}

}  // namespace
}  // namespace dolvi::leiden
