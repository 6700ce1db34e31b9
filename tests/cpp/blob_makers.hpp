/*
 * Builds compressed test blobs with the real lz4, zlib and zstd compressors, and lists every
 * stored form the decoder must accept, each pairing a compression label with a maker function. lz4
 * blobs carry a four-byte little-endian raw-size prefix. zstd blobs may leave out the content size
 * or be two concatenated frames. Several forms label zlib or lz4 data as zstd, so the decoder has
 * to sniff the real codec from the bytes.
 */
#pragma once
// Chunk blobs made with the codec libraries' own compressors, as a store
// writer makes them.
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dolvi::testing {

using Bytes = std::vector<std::uint8_t>;

// Copies the in-memory bytes of values; the empty check keeps memcpy away from a possibly null
// data().
template <class T>
Bytes le_bytes(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());  // the host is little-endian
  return out;
}

inline Bytes lz4_blob(const Bytes& raw) {
  // Reserves four prefix bytes plus the worst-case compressed size so compression cannot run
  // short, then trims to 4 + n.
  Bytes out(4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  const auto size = static_cast<std::uint32_t>(raw.size());
  // Writes the raw size least-significant byte first, so 1000 bytes gives e8 03 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data() + 4),
                                     static_cast<int>(raw.size()), static_cast<int>(out.size() - 4));
  if (n <= 0) throw std::runtime_error("LZ4 compression failed");
  out.resize(4 + static_cast<std::size_t>(n));
  return out;
}

inline Bytes zlib_blob(const Bytes& raw, int level = 6) {
  // compress2 reads size as the capacity and overwrites it with the bytes actually written, which
  // the resize then keeps.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  out.resize(size);
  return out;
}

// A zstd frame that declares its content size, or one that does not.
inline Bytes zstd_blob(const Bytes& raw, bool with_size = true, int level = 3) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  Bytes out(ZSTD_compressBound(raw.size()));
  std::size_t n = 0;
  if (with_size) {
    n = ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size());
  } else {
    // Streamed without a pledged size: the frame header leaves it out.
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // With ZSTD_e_end the call returns how many bytes are still to flush, so looping until zero
    // finishes the frame.
    do {
      n = ZSTD_compressStream2(context, &o, &in, ZSTD_e_end);
    } while (n != 0 && !ZSTD_isError(n));
    // On success the output length is the position reached in the output buffer, not the final
    // return of zero.
    if (!ZSTD_isError(n)) n = o.pos;
  }
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
  out.resize(n);
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stored form: the compression text and how its blobs are made.
struct Form {
  std::string name;         // for test names
  std::string compression;  // the chunk's compression text
  Bytes (*make)(const Bytes&);
};

inline const std::vector<Form>& all_forms() {
  static const std::vector<Form> forms = {
      {"none", "none", [](const Bytes& raw) { return raw; }},
      {"empty", "", [](const Bytes& raw) { return raw; }},
      {"lz4", "lz4", lz4_blob},
      {"zlib", "zlib", [](const Bytes& raw) { return zlib_blob(raw); }},
      {"zlib_fast", "zlib", [](const Bytes& raw) { return zlib_blob(raw, 1); }},
      {"zlib_best", "zlib", [](const Bytes& raw) { return zlib_blob(raw, 9); }},
      {"zstd", "zstd", [](const Bytes& raw) { return zstd_blob(raw); }},
      {"zstd_unsized", "zstd", [](const Bytes& raw) { return zstd_blob(raw, false); }},
      {"zstd_two_frames", "zstd",
       [](const Bytes& raw) {
         // Splits at raw.size()/2, so a 5-byte input gives a 2-byte unsized frame followed by a
         // 3-byte sized frame, and an empty input gives two empty frames.
         const Bytes head(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(raw.size() / 2));
         const Bytes tail(raw.begin() + static_cast<std::ptrdiff_t>(raw.size() / 2), raw.end());
         return concat(zstd_blob(head, false), zstd_blob(tail));
       }},
      {"zstd_label_zlib", "zstd", [](const Bytes& raw) { return zlib_blob(raw); }},
      {"zstd_label_zlib_fast", "zstd", [](const Bytes& raw) { return zlib_blob(raw, 1); }},
      {"zstd_label_zlib_mid", "zstd", [](const Bytes& raw) { return zlib_blob(raw, 4); }},
      {"zstd_label_zlib_best", "zstd", [](const Bytes& raw) { return zlib_blob(raw, 9); }},
      {"zstd_label_lz4", "zstd", lz4_blob},
  };
  return forms;
}

}  // namespace dolvi::testing
