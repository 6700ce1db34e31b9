#pragma once
// The codecs of chunk blobs: a compression text names one, "zstd" sniffs
// each blob, and every codec decompresses either into a buffer of its own
// (the general path) or straight into a caller's buffer of a size the blob
// declares (the direct path).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "encoder/buffer.hpp"

namespace dolvi::encoder {

using Blob = std::span<const std::uint8_t>;

// A blob that cannot be decompressed, or an unknown compression text. Not a
// failure of the caller's arguments: it stops the work that met it.
struct CodecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Codec : std::uint8_t { None, Lz4, Zlib, Zstd };

// What a "zstd"-labelled blob really holds: zstd by its frame magic, zlib by
// one of the four usual headers, otherwise size-prefixed LZ4.
Codec sniff_zstd_label(Blob blob);

// The codec that decodes `blob` under `compression` ("lz4", "zstd", "zlib",
// "none" or ""); throws CodecError for any other text.
Codec codec_for(Blob blob, std::string_view compression);

// General path: the decompressed bytes.
Buffer<std::uint8_t> lz4_decompress(Blob blob);
Buffer<std::uint8_t> zlib_decompress(Blob blob);
Buffer<std::uint8_t> zstd_decompress(Blob blob);
Buffer<std::uint8_t> decompress(Blob blob, Codec codec);
Buffer<std::uint8_t> decompress_blob(Blob blob, std::string_view compression);

// Direct path. The output size the blob declares before it is decoded: the
// LZ4 size prefix, or the content size of the first zstd frame; nothing for
// the other codecs, a short LZ4 blob or a frame that does not declare it.
std::optional<std::uint64_t> declared_size(Blob blob, Codec codec);

// The most bytes `blob` can decode to under `codec` (LZ4 or zstd), whatever
// its header claims: a damaged size never costs more memory than this.
std::uint64_t output_bound(Blob blob, Codec codec);

// Decompresses into `out` and throws unless exactly `declared` bytes came
// out. `out` holds min(declared, output_bound) bytes.
void decompress_exact(Blob blob, Codec codec, std::span<std::uint8_t> out, std::uint64_t declared);

// The whole direct path for elements of type T: false when the blob does
// not declare a size that divides into whole elements (the caller then
// takes the general path), else true with the elements decompressed into
// `out`, which is resized to hold them (its capacity is reused). T only
// gives the element size and the storage; the bytes are those of the blob.
template <class T>
bool decompress_direct(Blob blob, Codec codec, Buffer<T>& out) {
  const std::optional<std::uint64_t> size = declared_size(blob, codec);
  if (!size || *size % sizeof(T) != 0) return false;
  const std::uint64_t bound = output_bound(blob, codec);
  if (*size > bound) {
    // Cannot come out of this blob; decoding it anyway gives the failure.
    Buffer<std::uint8_t> scratch(static_cast<std::size_t>(bound));
    decompress_exact(blob, codec, scratch, *size);
  }
  out.resize(static_cast<std::size_t>(*size / sizeof(T)));
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::size_t>(*size));
  decompress_exact(blob, codec, bytes, *size);
  return true;
}

}  // namespace dolvi::encoder
