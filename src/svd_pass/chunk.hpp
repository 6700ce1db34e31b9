#pragma once
// A chunk as the pass works on it: listed (`ChunkMeta`) and decoded
// (`Chunk`), with the axes of its layout.
#include <cstdint>
#include <variant>

#include "encoder/buffer.hpp"

namespace dolvi::svd_pass {

using encoder::Buffer;

// Row-major chunks cut the rows (major axis) and index columns (minor axis);
// column-major chunks the other way round.
enum class Layout : std::uint8_t { Csr, Csc };

// One chunk's listing, in `chunk_idx` order within a layout.
struct ChunkMeta {
  std::int64_t chunk_idx = 0;
  std::int64_t start = 0;  // first major index covered
  std::int64_t end = 0;    // one past the last
  std::int64_t n_nonzero = 0;
};

// Decoded values: single precision for every dtype but "float64".
struct Data {
  std::variant<Buffer<float>, Buffer<double>> values;

  bool is_f32() const { return values.index() == 0; }
  const Buffer<float>& f32() const { return std::get<0>(values); }
  const Buffer<double>& f64() const { return std::get<1>(values); }
  std::size_t size() const { return is_f32() ? f32().size() : f64().size(); }
};

// One decoded chunk: line i (major index start + i) holds the entries from
// indptr[i] up to indptr[i + 1]. Lengths are as stored, not checked.
struct Chunk {
  Data data;
  Buffer<std::int32_t> indices;
  Buffer<std::int32_t> indptr;
  std::int64_t start = 0;
};

}  // namespace dolvi::svd_pass
