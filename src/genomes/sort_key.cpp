// Canonical chromosome order: chr1 < chr2 < chr10 < chr10b < chrX < chrY <
// everything else by its text after "chr".
#include <cstdint>
#include <string>
#include <string_view>

#include "genomes/chrom_sizes.hpp"

namespace dolvi::genomes {

ChromSortKey chrom_sort_key(std::string_view name) {
  std::string_view s = name;
  if (s.starts_with("chr")) s.remove_prefix(3);
  if (s.empty()) return {2, 0, {}};

  constexpr std::uint64_t CAP = 4294967295u;
  std::size_t digits = 0;
  std::uint64_t number = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    // Saturate: a long run of digits must not wrap to a small number.
    number = number * 10 + static_cast<std::uint64_t>(s[digits] - '0');
    if (number > CAP) number = CAP;
    ++digits;
  }
  if (digits > 0) {
    return {0, static_cast<std::uint32_t>(number), std::string(s.substr(digits))};
  }
  if (s == "X") return {1, 0, {}};
  if (s == "Y") return {1, 1, {}};
  return {2, 0, std::string(s)};
}

}  // namespace dolvi::genomes
