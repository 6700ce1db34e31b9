// Reading chrom.sizes text and files: filters, order, messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "genomes/chrom_sizes.hpp"
#include "genomes/sizes_file.hpp"

namespace dolvi::genomes {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// Built-in genome names, in the order the unreadable-input message lists them.
const std::string KNOWN = "(hg38, mm10, Mmul_10, mCalJac1, hg19, mm39)";

// Expected message when a name is neither built in nor a readable chrom.sizes file; reason is the
// underlying read error text.
std::string unreadable(const std::string& genome, const std::string& reason) {
  return "'" + genome + "' is not a genome known by name " + KNOWN +
         " and could not be read as a chrom.sizes file: " + reason;
}

// Expected message when every line was filtered, skipped or absent, so no chromosome is left.
std::string nothing_kept(const std::string& genome) {
  return "No primary chromosomes found in '" + genome +
         "' (names with an underscore, chrUn* and the mitochondrion are left out; the rest "
         "must have a tab-separated size).";
}

// As a caller without signal handlers reads: interrupted calls are retried.
Outcome<std::vector<Chrom>> read_sizes(std::string_view genome) {
  // value() unwraps one level to reach the Outcome that the tests inspect.
  return chrom_sizes(genome, {}).value();
}

// Reduces chroms to name-size pairs, so EXPECT_EQ can compare whole lists and print them on a
// mismatch.
Pairs pairs(const std::vector<Chrom>& chroms) {
  Pairs out;
  for (const Chrom& c : chroms) out.emplace_back(c.name, c.size);
  return out;
}

// One table row; an empty failure means the parse must succeed and yield want.
struct ParseCase {
  std::string what;
  std::string text;
  Pairs want;           // when the parse succeeds
  std::string failure;  // else the exact message
};

TEST(ParseChromSizes, Table) {
  const std::string g = "my.sizes";
  const std::vector<ParseCase> cases = {
      {"filters and canonical order",
       "# comment\n\nchr10\t5\nchr2 7\nchrY\t1\r\nchrX\t2\nchr1_random\t9\nchrUn_x\t3\n"
       "chrM\t16569\n   \nchrEBV\t100",
       {{"chr2", 7}, {"chr10", 5}, {"chrX", 2}, {"chrY", 1}, {"chrEBV", 100}},
       ""},
      {"mitochondrion spellings", "M 1\nMT 2\nchrM 3\nchrMT 4\nchrMt 5\nMTX 6\n",
       {{"MTX", 6}, {"chrMt", 5}}, ""},
      {"chrUn prefix only", "chrUnplaced 1\nchrun 2\nUn 3\n", {{"Un", 3}, {"chrun", 2}}, ""},
      {"underscore anywhere", "_ 1\nchr1_ 2\nchr_1 3\nchr2 4\n", {{"chr2", 4}}, ""},
      {"lines with one piece are skipped", "chr3\nchr3   \nchr3\t\t\nchr4 1\n",
       {{"chr4", 1}}, ""},
      {"extra pieces ignored", "chr1 10 extra junk 12x\n", {{"chr1", 10}}, ""},
      {"runs of spaces and tabs", " \t chr1 \t\t  10\t \n", {{"chr1", 10}}, ""},
      {"white space trimmed, other Unicode space splits nothing",
       "\xe3\x80\x80" "chr1 10\xc2\xa0\n" "chr2\xc2\xa0" "5\n" "\xc2\x85" "chr3 7\xe2\x80\xa9",
       {{"chr1", 10}, {"chr3", 7}}, ""},
      {"comment after leading space", "   # chr1 1\n\t#x\nchr2 2\n", {{"chr2", 2}}, ""},
      {"hash later is part of the name", "chr1# 1\n", {{"chr1#", 1}}, ""},
      {"signs and extremes",
       "chr1 +100\nchr2 -5\nchr3 0\nchr4 9223372036854775807\nchr5 -9223372036854775808\n",
       {{"chr1", 100}, {"chr2", -5}, {"chr3", 0}, {"chr4", INT64_MAX}, {"chr5", INT64_MIN}},
       ""},
      {"equal keys keep file order",
       "chr1 1\n1 2\nchr01 3\nchrX 4\nX 5\nchr1 6\n",
       {{"chr1", 1}, {"1", 2}, {"chr01", 3}, {"chr1", 6}, {"chrX", 4}, {"X", 5}}, ""},
      {"class two by bytes after chr", "chrb 1\nchra 2\nB 3\nchr 4\n",
       {{"chr", 4}, {"B", 3}, {"chra", 2}, {"chrb", 1}}, ""},
      {"carriage return only at the end is dropped", "chr1 5\r\r\nchr2 6\r\n",
       {{"chr1", 5}, {"chr2", 6}}, ""},
      {"bad size", "chr1 1\nchr3 12x\n", {}, "Invalid size '12x' for chrom 'chr3' in 'my.sizes'"},
      {"bad size after trim keeps inner text", "chr3\t1\xc2\xa0" "0\n", {},
       "Invalid size '1\xc2\xa0" "0' for chrom 'chr3' in 'my.sizes'"},
      {"twenty digits", "chr1 12345678901234567890\n", {},
       "Invalid size '12345678901234567890' for chrom 'chr1' in 'my.sizes'"},
      {"sign alone", "chr1 -\n", {}, "Invalid size '-' for chrom 'chr1' in 'my.sizes'"},
      {"filtered before size is read", "chrUn_gl000220 abc\nchrM x\nchr1_alt y\nchr1 1\n",
       {{"chr1", 1}}, ""},
      {"first failure wins", "chr1 a\nchr2 b\n", {},
       "Invalid size 'a' for chrom 'chr1' in 'my.sizes'"},
      {"empty text", "", {}, nothing_kept(g)},
      {"only filtered and comments", "#chr1 1\nchrM 1\nchr1_random 2\nchr5\n\n\r\n", {},
       nothing_kept(g)},
      {"only newlines", "\n\n\n", {}, nothing_kept(g)},
  };
  for (const ParseCase& c : cases) {
    // Tags any failed expectation with the case name, since all rows share one test.
    SCOPED_TRACE(c.what);
    auto got = parse_chrom_sizes(c.text, g);
    // An empty failure string selects the success branch.
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.failure();
      EXPECT_EQ(pairs(got.value()), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), c.failure);
    }
  }
}

TEST(ParseChromSizes, NulBytesKeptInNames) {
  // The explicit length keeps the embedded NUL and the text after it; read as a plain C string,
  // the text would end at chr.
  const std::string text("chr\0" "a 1\nchr2 2\n", 14);
  auto got = parse_chrom_sizes(text, "f");
  ASSERT_TRUE(got.ok());
  // chr2 sorts before the name holding the NUL, and that name keeps all 5 bytes.
  EXPECT_EQ(pairs(got.value()), (Pairs{{"chr2", 2}, {std::string("chr\0" "a", 5), 1}}));
}

TEST(ParseChromSizes, SortIsStableOnLongInputs) {
  // Long enough for any sort to leave insertion-sort territory.
  const char* spellings[] = {"chr5", "5", "chr05", "chr005"};
  std::string text;
  Pairs want_fives, want_others;
  for (int i = 0; i < 300; ++i) {
    // (i * 7) % 4 cycles through four spellings of chromosome 5 that share one sort key, so their
    // file order must survive: i = 1 gives chr005, i = 2 gives chr05.
    const std::string five = spellings[(i * 7) % 4];
    // The other lines are chr6 to chr10 with size -i, and each sorts after every chr5 spelling.
    const std::string other = "chr" + std::to_string(6 + (i * 13) % 5);
    text += five + " " + std::to_string(i) + "\n" + other + " " + std::to_string(-i) + "\n";
    want_fives.emplace_back(five, i);
  }
  auto got = parse_chrom_sizes(text, "s");
  ASSERT_TRUE(got.ok());
  const Pairs all = pairs(got.value());
  ASSERT_EQ(all.size(), 600u);
  // The first 300 entries must be the chr5 lines in exactly the order written.
  EXPECT_EQ(Pairs(all.begin(), all.begin() + 300), want_fives);
  // Starting at 301 keeps every comparison inside the non-chr5 part of the list.
  for (std::size_t i = 301; i < all.size(); ++i) {
    // Within one chromosome number, file order: sizes 0, -1, -2, ... decrease.
    if (all[i].first == all[i - 1].first) {
      EXPECT_LT(all[i].second, all[i - 1].second);
    }
  }
}

// Random lines from tricky tokens: never a crash (sanitizers watch), and a
// success is always primary names in non-decreasing key order.
TEST(ParseChromSizes, RandomLinesKeepInvariants) {
  const std::vector<std::string> tokens = {
      "chr1", "chr10", "chrX", "Y", "chrUn", "chrUn_1", "chrM", "MT", "_", "#", "+", "-",
      "12", "-3", "99999999999999999999", "x", " ", "\t", "  ", "\r", "\n", "\r\n",
      std::string(1, '\0'), "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xc2\x85", "\x0b",
      "chr", "0", "chr4294967296"};
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Up to 29 tokens are joined with no separator, so they merge into names, sizes and line
    // breaks unpredictably.
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += tokens[rng() % tokens.size()];
    // Every token is valid UTF-8, so the joined text is too, as the file reader demands of its
    // input.
    ASSERT_TRUE(valid_utf8(text));
    auto got = parse_chrom_sizes(text, "r");
    if (!got.ok()) {
      const std::string& f = got.failure();
      // Only the two parse failure kinds may occur: a bad size, or nothing kept.
      ASSERT_TRUE(f.starts_with("Invalid size '") || f == nothing_kept("r")) << f;
      continue;
    }
    const auto& chroms = got.value();
    ASSERT_FALSE(chroms.empty());
    for (std::size_t i = 0; i < chroms.size(); ++i) {
      const std::string& name = chroms[i].name;
      ASSERT_FALSE(name.empty());
      EXPECT_EQ(name.find_first_of("_ \t\n"), std::string::npos) << name;
      EXPECT_FALSE(name.starts_with("chrUn") || name == "chrM" || name == "MT") << name;
      if (i > 0) {
        // Different spellings can share a key, such as chr1 and 1, so the order is checked as
        // non-decreasing.
        EXPECT_LE(chrom_sort_key(chroms[i - 1].name), chrom_sort_key(name));
      }
    }
  }
}

class ChromSizesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the array then holds the new directory's path.
    char pattern[] = "/tmp/dolvi_genomes_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing in TearDown.
    fs::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // Binary mode writes carriage returns and other bytes exactly as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(ChromSizesFiles, ReadsFile) {
  const std::string path =
      write("a.sizes", "chr10\t5\nchr2\t7\r\n# x\n\nchrY\t1\nchrX\t2\nchrM\t16569\nchrEBV\t100\n");
  auto got = read_sizes(path);
  ASSERT_TRUE(got.ok()) << got.failure();
  EXPECT_EQ(pairs(got.value()),
            (Pairs{{"chr2", 7}, {"chr10", 5}, {"chrX", 2}, {"chrY", 1}, {"chrEBV", 100}}));
}

TEST_F(ChromSizesFiles, BuiltinNameWinsOverFileAndOtherCaseIsAPath) {
  write("hg38", "chrZ 1\n");
  write("HG38", "chr7 70\n");
  const fs::path before = fs::current_path();
  // Changes the working directory so the bare names resolve as relative paths, and restores it
  // before any assertion can return early.
  fs::current_path(dir_);
  auto builtin_hg38 = read_sizes("hg38");
  auto from_file = read_sizes("HG38");
  fs::current_path(before);

  ASSERT_TRUE(builtin_hg38.ok());
  // 24 entries come from the built-in list, not from the file's single chrZ line.
  EXPECT_EQ(builtin_hg38.value().size(), 24u);
  ASSERT_TRUE(from_file.ok()) << from_file.failure();
  EXPECT_EQ(pairs(from_file.value()), (Pairs{{"chr7", 70}}));
}

TEST_F(ChromSizesFiles, Failures) {
  const std::string missing = (dir_ / "missing.sizes").string();
  const std::string directory = dir_.string();
  const std::string latin1 = write("latin1.sizes", "chr1 5\nchr\xe9 6\n");
  const std::string surrogate = write("surrogate.sizes", "chr1 5\n\xed\xa0\x80 1\n");
  const std::string truncated = write("truncated.sizes", "chr1 5\nchr2 6\xe2\x80");
  const std::string empty = write("empty.sizes", "");
  const std::string bad = write("bad.sizes", "chr3 12x\n");
  // A path with an embedded NUL cannot reach the system call, hence the invalid-argument text.
  const std::string with_nul = latin1 + std::string(1, '\0') + "x";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, unreadable(missing, "No such file or directory (os error 2)")},
      {directory, unreadable(directory, "Is a directory (os error 21)")},
      {"", unreadable("", "No such file or directory (os error 2)")},
      {latin1, unreadable(latin1, "stream did not contain valid UTF-8")},
      {surrogate, unreadable(surrogate, "stream did not contain valid UTF-8")},
      {truncated, unreadable(truncated, "stream did not contain valid UTF-8")},
      {with_nul, unreadable(with_nul, "Invalid argument (os error 22)")},
      {empty, nothing_kept(empty)},
      {bad, "Invalid size '12x' for chrom 'chr3' in '" + bad + "'"},
  };
  for (const auto& [genome, message] : cases) {
    auto got = read_sizes(genome);
    ASSERT_FALSE(got.ok()) << genome;
    EXPECT_EQ(got.failure(), message);
  }
}

TEST_F(ChromSizesFiles, LargeFileWithLongLines) {
  // Well past any read buffer, with one line of several megabytes.
  std::string text;
  // Names run from chr50000 down to chr1, so sorting has to reverse them; chr1 is written last,
  // with size 50000.
  for (int i = 1; i <= 50000; ++i) text += "chr" + std::to_string(50001 - i) + "\t" + std::to_string(i) + "\n";
  // A 5 MiB name of repeated 'a' with size 1 must be kept, and it sorts after every chrN.
  text += std::string(5 << 20, 'a') + " 1\n";
  const std::string path = write("big.sizes", text);
  auto got = read_sizes(path);
  ASSERT_TRUE(got.ok()) << got.failure();
  const auto& chroms = got.value();
  ASSERT_EQ(chroms.size(), 50001u);
  EXPECT_EQ(chroms.front().name, "chr1");
  EXPECT_EQ(chroms.front().size, 50000);
  EXPECT_EQ(chroms[49999].name, "chr50000");
  EXPECT_EQ(chroms.back().name.size(), std::size_t{5} << 20);
}

}  // namespace
}  // namespace dolvi::genomes
