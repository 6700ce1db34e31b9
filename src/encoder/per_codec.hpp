#pragma once
// The direct-path pieces of each codec, behind the dispatch in codecs.cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "encoder/codecs.hpp"

namespace dolvi::encoder {

std::optional<std::uint64_t> lz4_declared_size(Blob blob);
std::uint64_t lz4_output_bound(Blob blob);
// Decodes the block after the size prefix into `out`; the number of bytes
// written, or throws `failure` + the reason when the block is damaged.
std::size_t lz4_decode_block(Blob blob, std::span<std::uint8_t> out, const char* failure);

std::optional<std::uint64_t> zstd_declared_size(Blob blob);
std::uint64_t zstd_output_bound(Blob blob);
// One-shot decompression of every frame into `out`; the number of bytes
// written, or throws.
std::size_t zstd_decode_all_into(Blob blob, std::span<std::uint8_t> out);

// The little-endian 32-bit value at the start of `blob` (at least 4 bytes).
std::uint32_t read_le32(Blob blob);

[[noreturn]] void fail(const std::string& text);

}  // namespace dolvi::encoder
