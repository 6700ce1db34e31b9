// UTF-8 checks and Unicode white-space trimming for chrom.sizes lines.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "genomes/sizes_file.hpp"

namespace dolvi::genomes {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Unicode White_Space: the characters a line is trimmed of.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the sequence a lead byte starts (1 for ASCII), 0 if it cannot.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The code point of a complete sequence of `length` bytes at `p`; the bytes
// are known to be a lead byte followed by continuation bytes.
char32_t decode(const unsigned char* p, std::size_t length) {
  static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = p[0] & LEAD_MASK[length];
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

// The code point that starts at the front, if it is a complete sequence.
bool front_is_space(std::string_view s, std::size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  length = sequence_length(p[0]);
  if (length == 0 || length > s.size()) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(p[i])) return false;
  }
  return is_space(decode(p, length));
}

// The code point that ends at the back, if it is a complete sequence.
bool back_is_space(std::string_view s, std::size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && is_continuation(p[start])) --start;
  length = s.size() - start;
  if (sequence_length(p[start]) != length) return false;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    if (!is_continuation(p[i])) return false;
  }
  return is_space(decode(p + start, length));
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs dominate these files: step over them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(b);
    if (length == 0 || n - i < length) return false;
    // The second byte's range rules out overlong forms, surrogates and
    // code points past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    else if (b == 0xED) hi = 0x9F;
    else if (b == 0xF0) lo = 0x90;
    else if (b == 0xF4) hi = 0x8F;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_continuation(p[i + k])) return false;
    }
    i += length;
  }
  return true;
}

std::string_view trim_space(std::string_view line) {
  std::size_t length = 0;
  while (!line.empty() && front_is_space(line, length)) line.remove_prefix(length);
  while (!line.empty() && back_is_space(line, length)) line.remove_suffix(length);
  return line;
}

}  // namespace dolvi::genomes
