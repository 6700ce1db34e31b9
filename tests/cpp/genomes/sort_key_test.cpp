// Canonical chromosome order and the built-in tables, which must obey it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "genomes/chrom_sizes.hpp"

namespace dolvi::genomes {
namespace {

struct KeyCase {
  std::string name;
  ChromSortKey key;
};

TEST(ChromSortKey, Table) {
  const std::vector<KeyCase> cases = {
      {"chr1", {0, 1, ""}},
      {"1", {0, 1, ""}},
      {"chr01", {0, 1, ""}},
      {"chr10b", {0, 10, "b"}},
      {"chr22_KI270731v1_random", {0, 22, "_KI270731v1_random"}},
      {"chr4294967295", {0, 4294967295u, ""}},
      {"chr4294967296", {0, 4294967295u, ""}},
      {"chr99999999999999999999999999x", {0, 4294967295u, "x"}},
      {"chr0", {0, 0, ""}},
      {"chrX", {1, 0, ""}},
      {"chrY", {1, 1, ""}},
      {"X", {1, 0, ""}},
      {"Y", {1, 1, ""}},
      {"chrXY", {2, 0, "XY"}},
      {"chrx", {2, 0, "x"}},
      {"chrEBV", {2, 0, "EBV"}},
      {"chr", {2, 0, ""}},
      {"ch", {2, 0, "ch"}},
      {"", {2, 0, ""}},
      {"chrchr1", {2, 0, "chr1"}},
      {"Chr1", {2, 0, "Chr1"}},
      {std::string("chr\0" "1", 5), {2, 0, std::string("\0" "1", 2)}},
      {"chr\xd9\xa1", {2, 0, "\xd9\xa1"}},  // Arabic-Indic one is no ASCII digit
  };
  for (const KeyCase& c : cases) {
    const ChromSortKey got = chrom_sort_key(c.name);
    EXPECT_EQ(got.cls, c.key.cls) << c.name;
    EXPECT_EQ(got.number, c.key.number) << c.name;
    EXPECT_EQ(got.rest, c.key.rest) << c.name;
  }
}

TEST(ChromSortKey, OrdersNamesCanonically) {
  // Strictly increasing, including byte order of class-2 names with bytes
  // above 0x7F, which must compare as unsigned.
  const std::vector<std::string> ordered = {
      "chr1", "chr2", "chr10", "chr10b", "chr11", "chrX", "chrY",
      "chr",  "chrA", "chrEBV", "chrM_", "chra", "chr\xc3\xa9"};
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(chrom_sort_key(ordered[i - 1]), chrom_sort_key(ordered[i]))
        << ordered[i - 1] << " < " << ordered[i];
  }
  EXPECT_LT(chrom_sort_key("chr10"), chrom_sort_key("chr10a"));  // proper prefix first
}

TEST(Builtin, KnownGenomesInTableOrder) {
  const std::vector<std::string_view> names(known_genomes().begin(), known_genomes().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"hg38", "mm10", "Mmul_10", "mCalJac1",
                                                  "hg19", "mm39"}));
}

struct TableFacts {
  std::string genome;
  std::size_t count;
  std::int64_t total;  // sum of every size in the column
  std::string probe;
  std::int64_t probe_size;
};

TEST(Builtin, TablesMatchReference) {
  const std::vector<TableFacts> facts = {
      {"hg38", 24, 3088269832, "chr10", 133797422},
      {"mm10", 21, 2725521370, "chr13", 120421639},
      {"Mmul_10", 22, 2853976341, "chr20", 77137495},
      {"mCalJac1", 24, 2804822157, "chr18", 47063576},
      {"hg19", 24, 3095677412, "chr21", 48129895},
      {"mm39", 21, 2723414844, "chr19", 61420004},
  };
  for (const TableFacts& f : facts) {
    SCOPED_TRACE(f.genome);
    const auto table = builtin(f.genome);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->size(), f.count);
    const std::int64_t total = std::accumulate(
        table->begin(), table->end(), std::int64_t{0},
        [](std::int64_t s, const Chrom& c) { return s + c.size; });
    EXPECT_EQ(total, f.total);

    // chr1, chr2, ... without gaps, then chrX and chrY.
    const std::size_t numbered = f.count - 2;
    for (std::size_t i = 0; i < numbered; ++i) {
      EXPECT_EQ((*table)[i].name, "chr" + std::to_string(i + 1));
    }
    EXPECT_EQ((*table)[numbered].name, "chrX");
    EXPECT_EQ((*table)[numbered + 1].name, "chrY");

    const auto probe = std::find_if(table->begin(), table->end(),
                                    [&](const Chrom& c) { return c.name == f.probe; });
    ASSERT_NE(probe, table->end());
    EXPECT_EQ(probe->size, f.probe_size);
  }
  const auto hg38 = builtin("hg38");
  EXPECT_EQ(hg38->front().size, 248956422);
  EXPECT_EQ(hg38->back().size, 57227415);
}

TEST(Builtin, NameMustMatchExactly) {
  for (const char* name : {"HG38", "hg38 ", " hg38", "hg3", "mmul_10", ""}) {
    EXPECT_FALSE(builtin(name).has_value()) << name;
  }
  EXPECT_FALSE(builtin(std::string_view("hg38\0", 5)).has_value());
}

}  // namespace
}  // namespace dolvi::genomes
