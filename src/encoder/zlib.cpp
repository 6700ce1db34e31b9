// zlib streams (RFC 1950), inflated to their end.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "encoder/per_codec.hpp"

namespace dolvi::encoder {

namespace {

// The smallest starting output size; the blob-based guess below only raises it.
constexpr std::size_t FIRST_CAPACITY = 64 * 1024;

// `inflateEnd` runs on every exit after a successful `inflateInit`, including throws. `open` is
// set only after init succeeds, so a failed init is never ended.
struct Inflater {
  z_stream stream{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&stream);
  }
};

// The stream's own message is more specific than the generic text for the return code, so it is
// preferred when present.
[[noreturn]] void fail_zlib(const z_stream& stream, int code) {
  const char* reason = stream.msg != nullptr ? stream.msg : zError(code);
  fail(std::string("zlib decompression failed: ") + reason);
}

}  // namespace

Buffer<std::uint8_t> zlib_decompress(Blob blob) {
  Inflater inflater;
  z_stream& z = inflater.stream;
  const int opened = inflateInit(&z);
  if (opened != Z_OK) fail_zlib(z, opened);
  inflater.open = true;

  // The output starts at four times the blob size or 64 KiB, whichever is larger; for example, a
  // 100 KB blob starts with 400 KB. It doubles whenever it fills.
  Buffer<std::uint8_t> out(std::max(FIRST_CAPACITY, blob.size() * 4));
  std::size_t consumed = 0;
  std::size_t written = 0;
  for (;;) {
    if (written == out.size()) out.resize(out.size() * 2);
    // z_stream counts are `uInt`, so each turn feeds at most UINT_MAX bytes each way. Later turns
    // pick up the rest.
    const std::size_t in_piece = std::min<std::size_t>(blob.size() - consumed, UINT_MAX);
    const std::size_t out_piece = std::min<std::size_t>(out.size() - written, UINT_MAX);
    z.next_in = const_cast<Bytef*>(blob.data() + consumed);
    z.avail_in = static_cast<uInt>(in_piece);
    z.next_out = out.data() + written;
    z.avail_out = static_cast<uInt>(out_piece);
    const int code = inflate(&z, Z_NO_FLUSH);
    consumed += in_piece - z.avail_in;
    written += out_piece - z.avail_out;
    if (code == Z_STREAM_END) break;
    // If all input is used and output room remains, the stream was cut short. A Z_BUF_ERROR with
    // the output full instead only means the buffer must grow, which the next turn does.
    if (code == Z_BUF_ERROR && consumed == blob.size() && z.avail_out > 0) {
      fail("zlib decompression failed: the stream ends early");
    }
    if (code != Z_OK && code != Z_BUF_ERROR) fail_zlib(z, code);
  }
  // Trims the buffer to the bytes actually inflated.
  out.resize(written);
  return out;
}

}  // namespace dolvi::encoder
