// zstd: one or more frames, decoded to the end of the blob.
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "encoder/per_codec.hpp"

namespace dolvi::encoder {

namespace {

// Every block decodes to at most 128 KiB and takes at least 3 bytes.
constexpr std::uint64_t BLOCK_OUTPUT_MAX = 128 * 1024;
// Every block takes at least 3 bytes, so a blob holds at most size/3 blocks. For example, a
// 300-byte blob is bounded by 101 · 131072 = 13,238,272 bytes.
constexpr std::uint64_t BLOCK_HEADER = 3;
constexpr std::size_t FIRST_CAPACITY = 64 * 1024;

struct FreeContext {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

[[noreturn]] void fail_zstd(std::size_t code) {
  fail(std::string("zstd decompression failed: ") + ZSTD_getErrorName(code));
}

}  // namespace

// Only the first frame's header is read. An unknown or unreadable size gives nothing, which sends
// the caller to the general path.
std::optional<std::uint64_t> zstd_declared_size(Blob blob) {
  const unsigned long long size = ZSTD_getFrameContentSize(blob.data(), blob.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

std::uint64_t zstd_output_bound(Blob blob) { return (blob.size() / BLOCK_HEADER + 1) * BLOCK_OUTPUT_MAX; }

// Decodes every frame in the blob in one call. Library error codes are turned into a thrown
// failure.
std::size_t zstd_decode_all_into(Blob blob, std::span<std::uint8_t> out) {
  const std::size_t written = ZSTD_decompress(out.data(), out.size(), blob.data(), blob.size());
  if (ZSTD_isError(written)) fail_zstd(written);
  return written;
}

Buffer<std::uint8_t> zstd_decompress(Blob blob) {
  std::unique_ptr<ZSTD_DCtx, FreeContext> context(ZSTD_createDCtx());
  if (!context) fail("zstd decompression failed: no memory for a decoder");
  // The starting size is four times the blob or 64 KiB, capped by the bound. For example, a
  // 30-byte blob starts at 64 KiB, under its bound of 11 · 128 KiB.
  Buffer<std::uint8_t> out(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(FIRST_CAPACITY, blob.size() * 4), zstd_output_bound(blob))));
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  std::size_t written = 0;
  for (;;) {
    if (written == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer piece{out.data() + written, out.size() - written, 0};
    const std::size_t left = ZSTD_decompressStream(context.get(), &piece, &in);
    if (ZSTD_isError(left)) fail_zstd(left);
    written += piece.pos;
    // Once all input is consumed, zero remaining means every frame is complete. If the output
    // still had room, the decoder needed more input and the data is truncated. If the output was
    // full, the loop grows it and flushes again.
    if (in.pos == in.size) {
      if (left == 0) break;  // every frame complete
      if (piece.pos < piece.size) fail("zstd decompression failed: the data ends inside a frame");
    }
  }
  out.resize(written);
  return out;
}

}  // namespace dolvi::encoder
