// Which codec a blob takes, and the dispatch of both paths to it.
#include "encoder/codecs.hpp"

#include <algorithm>
#include <string>

#include "encoder/per_codec.hpp"

namespace dolvi::encoder {

namespace {

// Compared against the first four bytes of the blob, read little-endian.
constexpr std::uint32_t ZSTD_MAGIC = 0xFD2FB528;

bool is_zlib_header(std::uint8_t first, std::uint8_t second) {
  return first == 0x78 && (second == 0x01 || second == 0x5E || second == 0x9C || second == 0xDA);
}

}  // namespace

// The caller must supply at least four bytes. The lowest byte comes first; for example, bytes 01
// 02 03 04 give 0x04030201.
std::uint32_t read_le32(Blob blob) {
  return static_cast<std::uint32_t>(blob[0]) | static_cast<std::uint32_t>(blob[1]) << 8 |
         static_cast<std::uint32_t>(blob[2]) << 16 | static_cast<std::uint32_t>(blob[3]) << 24;
}

// Every codec failure goes through here, surfacing as a CodecError.
void fail(const std::string& text) { throw CodecError(text); }

// The zstd magic is tested first, then the zlib header. Anything else, including a blob of 0 or 1
// byte, is treated as LZ4.
Codec sniff_zstd_label(Blob blob) {
  if (blob.size() >= 4 && read_le32(blob) == ZSTD_MAGIC) return Codec::Zstd;
  if (blob.size() >= 2 && is_zlib_header(blob[0], blob[1])) return Codec::Zlib;
  return Codec::Lz4;
}

// Only the "zstd" label is checked against the bytes; "lz4" and "zlib" are taken at their word.
Codec codec_for(Blob blob, std::string_view compression) {
  if (compression == "lz4") return Codec::Lz4;
  if (compression == "zstd") return sniff_zstd_label(blob);
  if (compression == "zlib") return Codec::Zlib;
  if (compression == "none" || compression.empty()) return Codec::None;
  fail("Unsupported compression: " + std::string(compression) + " (supported: lz4, zstd, zlib, none)");
}

// `None` leaves the switch and returns a copy of the blob's bytes unchanged.
Buffer<std::uint8_t> decompress(Blob blob, Codec codec) {
  switch (codec) {
    case Codec::Lz4: return lz4_decompress(blob);
    case Codec::Zlib: return zlib_decompress(blob);
    case Codec::Zstd: return zstd_decompress(blob);
    case Codec::None: break;
  }
  return Buffer<std::uint8_t>(blob.begin(), blob.end());
}

Buffer<std::uint8_t> decompress_blob(Blob blob, std::string_view compression) {
  return decompress(blob, codec_for(blob, compression));
}

// zlib and `None` declare no size, which sends `decompress_direct` to the general path for them.
std::optional<std::uint64_t> declared_size(Blob blob, Codec codec) {
  if (codec == Codec::Lz4) return lz4_declared_size(blob);
  if (codec == Codec::Zstd) return zstd_declared_size(blob);
  return std::nullopt;
}

std::uint64_t output_bound(Blob blob, Codec codec) {
  if (codec == Codec::Lz4) return lz4_output_bound(blob);
  if (codec == Codec::Zstd) return zstd_output_bound(blob);
  // For zlib and `None` this is just the blob length.
  return blob.size();
}

// Only LZ4 and zstd can take this path. Any shortfall fails, so for example 96 bytes written
// against a declared 100 throws.
void decompress_exact(Blob blob, Codec codec, std::span<std::uint8_t> out, std::uint64_t declared) {
  std::size_t written = 0;
  if (codec == Codec::Lz4) {
    written = lz4_decode_block(blob, out, "lz4 decompression failed");
  } else if (codec == Codec::Zstd) {
    written = zstd_decode_all_into(blob, out);
  } else {
    fail("no size is declared by this codec");
  }
  if (written != declared) {
    fail("decompressed size disagrees with the header: " + std::to_string(written) +
         " bytes, the header says " + std::to_string(declared));
  }
}

}  // namespace dolvi::encoder
