#pragma once
// Chunk blobs to elements: straight into the element buffer when the blob
// declares its size (the direct path), else through the decompressed bytes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "encoder/codecs.hpp"
#include "svd_pass/chunk.hpp"
#include "threads/outcome.hpp"

namespace dolvi::svd_pass {

using encoder::Blob;

// A blob of little-endian 32-bit integers; bytes after the last whole
// element are ignored. Throws encoder::CodecError.
Buffer<std::int32_t> decode_into(Blob blob, std::string_view compression);
// The same into `out`, whose capacity is reused.
void decode_into(Blob blob, std::string_view compression, Buffer<std::int32_t>& out);

// The three blobs of one chunk. An unknown `dtype` is a failure of the data
// (after the indices and offsets have been decoded); a blob that cannot be
// decompressed throws encoder::CodecError. Lengths are not checked here.
Outcome<Chunk> decode_chunk(Blob data, Blob indices, Blob indptr, std::string_view compression,
                            std::string_view dtype, std::int64_t start);

// The same into `chunk`, reusing the capacity of its buffers: a thread that
// decodes chunk after chunk into one Chunk allocates only while chunks grow,
// and fresh memory costs page faults that are a large part of decoding at
// LZ4 speed. After a failure (or a throw) `chunk` holds no meaningful data.
std::optional<Failure> decode_chunk(Blob data, Blob indices, Blob indptr, std::string_view compression,
                                    std::string_view dtype, std::int64_t start, Chunk& chunk);

}  // namespace dolvi::svd_pass
