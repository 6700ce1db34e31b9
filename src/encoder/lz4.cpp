// Size-prefixed LZ4: a 4-byte little-endian output size, then one raw block.
#include <lz4.h>

#include <algorithm>
#include <climits>
#include <string>

#include "encoder/per_codec.hpp"

namespace dolvi::encoder {

namespace {

constexpr std::size_t PREFIX = 4;

// A block byte adds at most 255 output bytes (a match length extension),
// and the block API cannot produce more than INT_MAX bytes.
constexpr std::uint64_t LZ4_MAX_RATIO = 255;
constexpr std::uint64_t LZ4_SLACK = 64;

}  // namespace

std::optional<std::uint64_t> lz4_declared_size(Blob blob) {
  if (blob.size() < PREFIX) return std::nullopt;
  return read_le32(blob);
}

std::uint64_t lz4_output_bound(Blob blob) {
  if (blob.size() < PREFIX) return 0;
  const std::uint64_t bound = (blob.size() - PREFIX) * LZ4_MAX_RATIO + LZ4_SLACK;
  return std::min<std::uint64_t>(bound, INT_MAX);
}

std::size_t lz4_decode_block(Blob blob, std::span<std::uint8_t> out, const char* failure) {
  // Nothing fits, so nothing is decoded: a zero size prefix is an empty
  // array whatever block follows (the library refuses an empty block).
  if (out.empty()) return 0;
  const Blob block = blob.subspan(PREFIX);
  if (block.size() > static_cast<std::size_t>(INT_MAX)) {
    fail(std::string(failure) + ": a block of " + std::to_string(block.size()) + " bytes is too large");
  }
  const int written = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                          reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                          static_cast<int>(out.size()));
  if (written < 0) fail(std::string(failure) + ": the block is damaged or larger than its size prefix");
  return static_cast<std::size_t>(written);
}

Buffer<std::uint8_t> lz4_decompress(Blob blob) {
  if (blob.size() < PREFIX) {
    fail("LZ4 decompression failed: " + std::to_string(blob.size()) + " bytes hold no size prefix");
  }
  const std::uint64_t size = read_le32(blob);
  // A block that cannot fill its declared size is damaged: padding it with
  // zeros would pass the damage on as data.
  Buffer<std::uint8_t> out(static_cast<std::size_t>(std::min(size, lz4_output_bound(blob))));
  const std::size_t written = lz4_decode_block(blob, out, "LZ4 decompression failed");
  if (written != size) {
    fail("LZ4 decompression failed: the block holds " + std::to_string(written) +
         " bytes, its size prefix says " + std::to_string(size));
  }
  return out;
}

}  // namespace dolvi::encoder
