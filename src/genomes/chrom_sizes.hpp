#pragma once
// Primary chromosomes of a genome and their lengths, in canonical order.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "threads/outcome.hpp"

namespace dolvi::genomes {

struct Chrom {
  std::string name;
  std::int64_t size;
};

// (class, number, rest): numbered, then X and Y, then everything else.
struct ChromSortKey {
  std::uint8_t cls;
  std::uint32_t number;
  std::string rest;
  auto operator<=>(const ChromSortKey&) const = default;
};

ChromSortKey chrom_sort_key(std::string_view name);

// The six built-in assemblies, in table order.
std::span<const std::string_view> known_genomes();

// A built-in genome's chromosomes, or nothing when the name is not built in.
std::optional<std::vector<Chrom>> builtin(std::string_view genome);

// Asked when a blocking open or read of a file (a pipe, a FIFO, a terminal)
// was interrupted by a signal: runs the caller's signal handlers and returns
// true when one of them failed, which ends the read; false retries it. An
// empty check always retries.
using SignalCheck = std::function<bool()>;

// A built-in name, else the path of a chrom.sizes file; failures carry the
// exact ValueError message. Nothing when `handler_raised` ended the read.
std::optional<Outcome<std::vector<Chrom>>> chrom_sizes(std::string_view genome,
                                                       const SignalCheck& handler_raised);

}  // namespace dolvi::genomes
