// UTF-8 validation, white-space trimming and size parsing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "genomes/sizes_file.hpp"

namespace dolvi::genomes {
namespace {

// Obviously-correct encoder: the oracle below accepts exactly the strings
// that are concatenations of its outputs for Unicode scalar values.
std::string encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Try every piece length; a piece is valid when decoding its payload bits
// and encoding them again gives the same bytes.
bool oracle_utf8(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    char32_t c = len == 1 ? p[0] : p[0] & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    if (is_scalar(c) && encode(c) == s.substr(0, len)) return oracle_utf8(s.substr(len));
  }
  return false;
}

TEST(ValidUtf8, EveryScalarValueAndNoSurrogate) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string s = encode(c);
    ASSERT_EQ(valid_utf8(s), is_scalar(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Past U+10FFFF and five-byte leads.
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(valid_utf8("\xF5\x80\x80\x80"));
  EXPECT_FALSE(valid_utf8("\xF8\x88\x80\x80\x80"));
}

TEST(ValidUtf8, AllShortStringsAgreeWithOracle) {
  // Every string of one, two and three bytes.
  for (std::uint32_t v = 0; v < (1u << 24); ++v) {
    const char b[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      if (len < 3 && (v >> (8 * len)) != 0) continue;
      const std::string_view s(b + 3 - len, len);
      ASSERT_EQ(valid_utf8(s), oracle_utf8(s)) << std::hex << v << " len " << len;
    }
  }
}

TEST(ValidUtf8, RandomStringsAtEveryAlignmentAgreeWithOracle) {
  // Mostly ASCII with sparse high bytes, so the eight-byte fast path is
  // entered and left at every offset.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200000; ++round) {
    std::string s(rng() % 40, 'a');
    const int high = static_cast<int>(rng() % 4);
    for (int k = 0; k < high && !s.empty(); ++k) {
      const std::size_t at = rng() % s.size();
      if (rng() % 2) {
        s[at] = static_cast<char>(0x80 | (rng() % 0x80));
      } else {
        const std::string piece = encode(static_cast<char32_t>(rng() % 0x110000));
        s.replace(at, 1, piece);
      }
    }
    ASSERT_EQ(valid_utf8(s), oracle_utf8(s)) << round;
  }
}

TEST(TrimSpace, Table) {
  const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0,
                                        0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                                        0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) {
    const std::string sp = encode(c);
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_EQ(trim_space(sp + sp + "chr1 5" + sp), "chr1 5");
    EXPECT_EQ(trim_space(sp + "a" + sp + "b" + sp), "a" + sp + "b");
    EXPECT_EQ(trim_space(sp), "");
  }
  // White space only in other conventions: kept.
  for (char32_t c : {0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x00}) {
    const std::string s = encode(c) + "x" + encode(c);
    EXPECT_EQ(trim_space(s), s) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Malformed ends are left alone, never read past.
  for (std::string s : {"\xE2\x80", "\x80", "x\xE3\x80", "\xBF\xBF\xBF\xBFx", "\xC2", "\xA0"}) {
    EXPECT_EQ(trim_space(s), s);
  }
  EXPECT_EQ(trim_space("\xE2\x80\x89\xE2\x80"), "\xE2\x80");
}

TEST(ParseSize, Table) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"100", 100},
      {"+100", 100},
      {"-5", -5},
      {"-0", 0},
      {"007", 7},
      {"00000000000000000000000000042", 42},
      {"9223372036854775807", MAX},
      {"-9223372036854775808", MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},  // wraps to 0 if unchecked
      {"99999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"12x", std::nullopt},
      {"1e5", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1,000", std::nullopt},
      {" 1", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // a non-ASCII digit
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_size(text), want) << text;
  }
}

}  // namespace
}  // namespace dolvi::genomes
