// Decoding a chunk's blobs. Every dtype shares two paths: the direct one
// decompresses into the buffer that becomes the result (and converts there
// when the stored and decoded elements have one size), the general one
// reads the decompressed bytes element by element.
#include "svd_pass/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include "svd_pass/quoted.hpp"

namespace dolvi::svd_pass {

namespace {

using encoder::Codec;

// Only the direct path depends on host byte order; from_le in the general path assembles elements
// byte by byte and would read correctly on any host.
static_assert(std::endian::native == std::endian::little,
              "the direct path takes the stored little-endian bytes as they are");

enum class Dtype : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, F32, F64 };

// Names must match exactly, case included; any other name yields nullopt, which decode_chunk
// reports as a failure.
std::optional<Dtype> dtype_named(std::string_view name) {
  if (name == "int8") return Dtype::I8;
  if (name == "uint8") return Dtype::U8;
  if (name == "int16") return Dtype::I16;
  if (name == "uint16") return Dtype::U16;
  if (name == "int32") return Dtype::I32;
  if (name == "uint32") return Dtype::U32;
  if (name == "int64") return Dtype::I64;
  if (name == "float32") return Dtype::F32;
  if (name == "float64") return Dtype::F64;
  return std::nullopt;
}

// The unsigned integer as wide as T (uint64_t for int64 and double), so bytes can be shifted into
// it and then bit_cast to T.
template <class T>
using Unsigned = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// One element from its little-endian bytes.
template <class T>
T from_le(const std::uint8_t* bytes) {
  // Example for int16: bytes {0x01, 0x02} give bits 0x0201, that is 513.
  Unsigned<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<Unsigned<T>>(bytes[i]) << (8 * i);
  return std::bit_cast<T>(bits);
}

template <class Stored, class Out>
void read_general(encoder::Blob blob, Codec codec, Buffer<Out>& out) {
  // The fallback decompresses to a byte buffer first; with 10 bytes of int32, out gets 2 elements
  // and the last 2 bytes are dropped.
  const Buffer<std::uint8_t> bytes = encoder::decompress(blob, codec);
  out.resize(bytes.size() / sizeof(Stored));  // a partial last element is ignored
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<Out>(from_le<Stored>(bytes.data() + i * sizeof(Stored)));
  }
}

// Elements stored as `Stored`, decoded to `Out` into `out`.
template <class Stored, class Out>
void decode_elements(encoder::Blob blob, Codec codec, Buffer<Out>& out) {
  // With equal widths the stored bytes land in out itself; for int32 or uint32 decoded to float,
  // each element's bits are reinterpreted as the stored integer and then converted, so a stored 7
  // becomes 7.0f.
  if constexpr (sizeof(Stored) == sizeof(Out)) {
    if (encoder::decompress_direct(blob, codec, out)) {
      if constexpr (!std::is_same_v<Stored, Out>) {
        for (Out& element : out) element = static_cast<Out>(std::bit_cast<Stored>(element));
      }
      return;
    }
  } else {
    // Widths differ (for example int8 or int64 to float), so the direct path needs a temporary
    // buffer of the stored type before converting into out.
    Buffer<Stored> stored;
    if (encoder::decompress_direct(blob, codec, stored)) {
      out.resize(stored.size());
      std::transform(stored.begin(), stored.end(), out.begin(),
                     [](Stored element) { return static_cast<Out>(element); });
      return;
    }
  }
  // Reached when decompress_direct returns false, so the elements go through the byte-by-byte path
  // instead.
  read_general<Stored, Out>(blob, codec, out);
}

// The buffer of type T in `data`, made anew only when it held the other type.
template <class T>
Buffer<T>& values_of(Data& data) {
  // Keeping the existing buffer lets its capacity carry over between chunks; a switch between
  // float and double dtypes discards it.
  if (!std::holds_alternative<Buffer<T>>(data.values)) data.values.template emplace<Buffer<T>>();
  return std::get<Buffer<T>>(data.values);
}

void decode_values(Dtype dtype, encoder::Blob blob, Codec codec, Data& data) {
  switch (dtype) {
    case Dtype::I8: return decode_elements<std::int8_t>(blob, codec, values_of<float>(data));
    case Dtype::U8: return decode_elements<std::uint8_t>(blob, codec, values_of<float>(data));
    case Dtype::I16: return decode_elements<std::int16_t>(blob, codec, values_of<float>(data));
    case Dtype::U16: return decode_elements<std::uint16_t>(blob, codec, values_of<float>(data));
    case Dtype::I32: return decode_elements<std::int32_t>(blob, codec, values_of<float>(data));
    case Dtype::U32: return decode_elements<std::uint32_t>(blob, codec, values_of<float>(data));
    // int64 values are rounded to the nearest float, so magnitudes above 2^24 may lose their low
    // digits.
    case Dtype::I64: return decode_elements<std::int64_t>(blob, codec, values_of<float>(data));
    case Dtype::F32: return decode_elements<float>(blob, codec, values_of<float>(data));
    case Dtype::F64: return decode_elements<double>(blob, codec, values_of<double>(data));
  }
}

}  // namespace

void decode_into(Blob blob, std::string_view compression, Buffer<std::int32_t>& out) {
  // Stored and decoded types are both int32, so the direct path copies without a conversion loop.
  decode_elements<std::int32_t>(blob, encoder::codec_for(blob, compression), out);
}

Buffer<std::int32_t> decode_into(Blob blob, std::string_view compression) {
  Buffer<std::int32_t> out;
  decode_into(blob, compression, out);
  return out;
}

std::optional<Failure> decode_chunk(Blob data, Blob indices, Blob indptr, std::string_view compression,
                                    std::string_view dtype, std::int64_t start, Chunk& chunk) {
  const std::optional<Dtype> type = dtype_named(dtype);
  // An unknown dtype skips the values, leaving chunk.data as it was, but the indices and offsets
  // are still decoded before the failure is returned.
  if (type) decode_values(*type, data, encoder::codec_for(data, compression), chunk.data);
  decode_into(indices, compression, chunk.indices);
  decode_into(indptr, compression, chunk.indptr);
  chunk.start = start;
  if (!type) return Failure{"unsupported matrix dtype " + quoted(dtype)};
  return std::nullopt;
}

Outcome<Chunk> decode_chunk(Blob data, Blob indices, Blob indptr, std::string_view compression,
                            std::string_view dtype, std::int64_t start) {
  Chunk chunk;
  // Wraps the reusing overload around a fresh Chunk, so every buffer is allocated anew for this
  // call.
  if (auto failed = decode_chunk(data, indices, indptr, compression, dtype, start, chunk)) return *failed;
  return chunk;
}

}  // namespace dolvi::svd_pass
