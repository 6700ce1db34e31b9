// chrom_sizes: a built-in table by name, else a chrom.sizes file read,
// filtered to primary chromosomes and sorted canonically.
#include "genomes/chrom_sizes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "genomes/sizes_file.hpp"

namespace dolvi::genomes {

namespace {

// Wraps the text in single quotes with no escaping, so chr1 becomes 'chr1' in every failure
// message below.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

// Joins every built-in name with ", " so the message shows the valid names; `reason` is either the
// read failure's text or the UTF-8 complaint.
Failure unreadable(std::string_view genome, std::string_view reason) {
  std::string names;
  for (std::string_view name : known_genomes()) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return Failure{quoted(genome) + " is not a genome known by name (" + names +
                 ") and could not be read as a chrom.sizes file: " + std::string(reason)};
}

Failure invalid_size(std::string_view size, std::string_view name, std::string_view genome) {
  return Failure{"Invalid size " + quoted(size) + " for chrom " + quoted(name) + " in " +
                 quoted(genome)};
}

Failure nothing_kept(std::string_view genome) {
  return Failure{"No primary chromosomes found in " + quoted(genome) +
                 " (names with an underscore, chrUn* and the mitochondrion are left out;"
                 " the rest must have a tab-separated size)."};
}

// Unplaced and alternative contigs and the mitochondrion are not primary.
bool is_primary(std::string_view name) {
  if (name.find('_') != std::string_view::npos) return false;
  if (name.starts_with("chrUn")) return false;
  return name != "M" && name != "MT" && name != "chrM" && name != "chrMT";
}

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// The next piece between spaces and tabs, advancing `line` past it.
std::string_view next_piece(std::string_view& line) {
  // Leading spaces and tabs are skipped, so the piece is empty only when nothing but separators
  // remains; pieces after the second are never read, so extra columns are ignored.
  std::size_t start = 0;
  while (start < line.size() && is_separator(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_separator(line[end])) ++end;
  std::string_view piece = line.substr(start, end - start);
  line.remove_prefix(end);
  return piece;
}

}  // namespace

std::optional<std::int64_t> parse_size(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare sign, or empty text, gives nothing.
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude unsigned: |INT64_MIN| fits, anything larger
  // is caught before it can wrap.
  constexpr std::uint64_t MAX_MAGNITUDE = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so nothing wraps: with magnitude 922337203685477580, digit 8
    // passes because (2^63 - 8) / 10 equals it, giving 2^63, while digit 9 fails because (2^63 -
    // 9) / 10 is one less.
    if (magnitude > (MAX_MAGNITUDE - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (magnitude == MAX_MAGNITUDE) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  // 2^63 is accepted only as a negative value, since +2^63 does not fit in int64.
  if (magnitude == MAX_MAGNITUDE) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

Outcome<std::vector<Chrom>> parse_chrom_sizes(std::string_view text, std::string_view genome) {
  std::vector<Chrom> kept;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A final line without a newline has `newline` equal to npos, so substr takes the rest and all
    // of it is consumed.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

    // Drops the carriage return of CRLF line endings before trimming.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_space(line);
    if (line.empty() || line.front() == '#') continue;

    const std::string_view name = next_piece(line);
    const std::string_view size = next_piece(line);
    // Lines with a single piece are skipped silently rather than failing.
    if (size.empty()) continue;  // fewer than two pieces
    // Non-primary lines are dropped before their size is parsed, so a bad size there is never
    // reported.
    if (!is_primary(name)) continue;

    const std::optional<std::int64_t> value = parse_size(size);
    // The first bad size on a primary line fails the whole file; earlier rows are discarded.
    if (!value) return invalid_size(size, name, genome);
    kept.push_back({std::string(name), *value});
  }
  // An empty result, for example a file of only comments, is a failure rather than an empty list.
  if (kept.empty()) return nothing_kept(genome);

  // Stable: names with equal keys (chr1 and 1, duplicates) keep file order.
  std::vector<ChromSortKey> keys;
  keys.reserve(kept.size());
  for (const Chrom& c : kept) keys.push_back(chrom_sort_key(c.name));
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted so each key is computed once; for example chr2 has key (0, 2, "") and sorts
  // before chr10 with (0, 10, "").
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  std::vector<Chrom> sorted;
  sorted.reserve(kept.size());
  // Entries are moved out of `kept`, which is not read afterwards.
  for (std::size_t i : order) sorted.push_back(std::move(kept[i]));
  return sorted;
}

std::optional<Outcome<std::vector<Chrom>>> chrom_sizes(std::string_view genome,
                                                       const SignalCheck& handler_raised) {
  // A built-in name wins even over a file of that name.
  if (auto table = builtin(genome)) return std::move(*table);

  std::optional<Outcome<std::string>> read = read_file(genome, handler_raised);
  // Nothing means a signal handler ended the read, and that is passed straight to the caller.
  if (!read) return std::nullopt;
  const Outcome<std::string>& bytes = *read;
  if (!bytes.ok()) return unreadable(genome, bytes.failure());
  // UTF-8 is checked before parsing because trim_space expects valid UTF-8.
  if (!valid_utf8(bytes.value())) return unreadable(genome, "stream did not contain valid UTF-8");
  return parse_chrom_sizes(bytes.value(), genome);
}

}  // namespace dolvi::genomes
