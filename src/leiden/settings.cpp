/*
 * Relabels a label list in place to 0..k-1 by first appearance, and reads resident memory from
 * /proc/self/statm. renumber picks a lookup table with one slot per label value when the largest
 * label is small next to the list, and a hash map otherwise.
 */
#include "leiden/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace dolvi::leiden {

namespace {

constexpr std::uint32_t UNSEEN = 0xFFFFFFFFu;

std::uint32_t renumber_dense(std::span<std::uint32_t> labels, std::uint32_t largest) {
  // Sized in std::size_t so that largest + 1 cannot wrap; each slot starts as UNSEEN.
  std::vector<std::uint32_t> table(std::size_t{largest} + 1, UNSEEN);
  std::uint32_t k = 0;
  for (auto& label : labels) {
    std::uint32_t& slot = table[label];
    // The first sighting of a label takes the next number, so 7,3,7,9 becomes 0,1,0,2.
    if (slot == UNSEEN) slot = k++;
    label = slot;
  }
  return k;
}

std::uint32_t renumber_sparse(std::span<std::uint32_t> labels) {
  std::unordered_map<std::uint32_t, std::uint32_t> table;
  std::uint32_t k = 0;
  for (auto& label : labels) {
    auto [slot, fresh] = table.try_emplace(label, k);
    if (fresh) ++k;
    label = slot->second;
  }
  return k;
}

}  // namespace

std::uint32_t renumber(std::span<std::uint32_t> labels) {
  if (labels.empty()) return 0;
  const std::uint32_t largest = *std::max_element(labels.begin(), labels.end());
  // A table of one slot per possible label pays while it stays near the list's size.
  if (largest < std::max<std::size_t>(labels.size(), 1024) * 2) {
    // For example, 10 labels whose largest is 1500 pass, since 1500 < 2048, and get a table of
    // 1501 slots; a largest of 5000 goes to the map.
    return renumber_dense(labels, largest);
  }
  return renumber_sparse(labels);
}

double resident_gb_from_statm(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto skip_space = [&] {
    while (p < end && is_space(*p)) ++p;
  };
  auto skip_field = [&] {
    while (p < end && !is_space(*p)) ++p;
  };
  skip_space();
  skip_field();
  skip_space();
  const char* field = p;
  skip_field();
  std::uint64_t pages = 0;
  auto [stop, error] = std::from_chars(field, p, pages);
  // Empty text, a missing second field, or a field with trailing non-digits such as "12a" gives 0.
  if (field == p || error != std::errc() || stop != p) return 0.0;
  // The page size is taken as 4096 bytes, whatever the system's.
  return static_cast<double>(pages) * 4096.0 / 1e9;
}

double resident_gb() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return 0.0;
  char text[256];
  // Up to 256 bytes are read and not NUL-terminated, so the length travels with the view.
  const std::size_t length = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  return resident_gb_from_statm(std::string_view(text, length));
}

}  // namespace dolvi::leiden
