#pragma once
// The pieces of reading a chrom.sizes file, each usable on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "genomes/chrom_sizes.hpp"
#include "threads/outcome.hpp"

namespace dolvi::genomes {

// The whole file as bytes. The failure text is the operating system's
// description followed by " (os error <code>)". Nothing when `handler_raised`
// ended an interrupted open or read.
std::optional<Outcome<std::string>> read_file(std::string_view path,
                                              const SignalCheck& handler_raised);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view bytes);

// The line without Unicode white space at either end. Expects valid UTF-8;
// a malformed sequence at an end is left in place, never read past.
std::string_view trim_space(std::string_view line);

// Signed 64-bit decimal: optional '+' or '-', then one or more ASCII digits
// and nothing else; out-of-range values give nothing.
std::optional<std::int64_t> parse_size(std::string_view text);

// The primary chromosomes listed in valid UTF-8 text, canonically sorted;
// `genome` only names the source in failure messages.
Outcome<std::vector<Chrom>> parse_chrom_sizes(std::string_view text, std::string_view genome);

}  // namespace dolvi::genomes
