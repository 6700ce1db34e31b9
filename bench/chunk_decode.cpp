// Decoding speed of one large chunk per codec: decode_chunk (values,
// indices and line offsets) against the codec library decompressing the
// same three blobs into buffers it is handed, measured in the same run.
// decode_chunk runs twice: into a fresh Chunk (new buffers every time, whose
// first touch costs page faults) and into one Chunk reused from call to call
// (the library's situation). Prints MB/s of decompressed bytes and the
// ratios to the library (medians of runs taken in turns; the machine is
// shared, so only the ratios mean much).
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "svd_pass/decode.hpp"

using namespace dolvi;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t ROWS = 20'000;
constexpr std::size_t ENTRIES = 4'000'000;  // 16 MB of values, 16 MB of indices
constexpr int REPEATS = 15;

struct Raw {
  Bytes data, indices, indptr;
  std::size_t bytes() const { return data.size() + indices.size() + indptr.size(); }
};

template <class T>
Bytes bytes_of(const std::vector<T>& v) {
  Bytes out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Counts of a sparse single-cell matrix: mostly 1s and 2s, sorted column
// indices in each row.
template <class T>
Raw make_chunk() {
  std::mt19937_64 rng(7);
  std::geometric_distribution<int> count(0.6);
  std::vector<T> values(ENTRIES);
  std::vector<std::int32_t> indices(ENTRIES), indptr(ROWS + 1);
  const std::size_t per_row = ENTRIES / ROWS;
  for (std::size_t r = 0; r <= ROWS; ++r) indptr[r] = static_cast<std::int32_t>(r * per_row);
  std::uniform_int_distribution<int> gap(1, 60);
  for (std::size_t r = 0; r < ROWS; ++r) {
    std::int32_t column = 0;
    for (std::size_t j = r * per_row; j < (r + 1) * per_row; ++j) {
      column += gap(rng);
      indices[j] = column;
      values[j] = static_cast<T>(1 + count(rng));
    }
  }
  return {bytes_of(values), bytes_of(indices), bytes_of(indptr)};
}

Bytes lz4_blob(const Bytes& raw) {
  Bytes out(4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  const auto size = static_cast<std::uint32_t>(raw.size());
  std::memcpy(out.data(), &size, 4);
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data() + 4),
                                     static_cast<int>(raw.size()), static_cast<int>(out.size() - 4));
  out.resize(4 + static_cast<std::size_t>(n));
  return out;
}

Bytes zstd_blob(const Bytes& raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

Bytes zlib_blob(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  out.resize(size);
  return out;
}

// The library alone, into buffers allocated once.
void raw_lz4(const Bytes& blob, Bytes& out) {
  LZ4_decompress_safe(reinterpret_cast<const char*>(blob.data() + 4), reinterpret_cast<char*>(out.data()),
                      static_cast<int>(blob.size() - 4), static_cast<int>(out.size()));
}
void raw_zstd(const Bytes& blob, Bytes& out) { ZSTD_decompress(out.data(), out.size(), blob.data(), blob.size()); }
void raw_zlib(const Bytes& blob, Bytes& out) {
  uLongf size = out.size();
  uncompress(out.data(), &size, blob.data(), static_cast<uLong>(blob.size()));
}

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

// Medians of each run in turns, after one warm-up run of each, so that all
// see the same moments of a noisy machine.
std::vector<double> median_seconds(const std::vector<std::function<void()>>& runs) {
  for (const auto& run : runs) run();
  std::vector<std::vector<double>> times(runs.size());
  for (int i = 0; i < REPEATS; ++i) {
    for (std::size_t r = 0; r < runs.size(); ++r) times[r].push_back(seconds(runs[r]));
  }
  std::vector<double> out;
  for (const auto& t : times) out.push_back(median(t));
  return out;
}

void compare(const char* label, const char* dtype, const Raw& raw, Bytes (*compress)(const Bytes&),
             const char* compression, void (*library)(const Bytes&, Bytes&)) {
  const Bytes data = compress(raw.data), indices = compress(raw.indices), indptr = compress(raw.indptr);
  Bytes out_data(raw.data.size()), out_indices(raw.indices.size()), out_indptr(raw.indptr.size());
  std::size_t sink = 0;
  svd_pass::Chunk reused;
  const std::vector<double> t = median_seconds({
      [&] {
        auto chunk = svd_pass::decode_chunk(data, indices, indptr, compression, dtype, 0);
        sink += chunk.value().indices.size();
      },
      [&] {
        (void)svd_pass::decode_chunk(data, indices, indptr, compression, dtype, 0, reused);
        sink += reused.indices.size();
      },
      [&] {
        library(data, out_data);
        library(indices, out_indices);
        library(indptr, out_indptr);
        sink += out_indices[7];
      },
  });
  const double mb = static_cast<double>(raw.bytes()) / 1e6;
  std::printf(
      "%-5s %-8s %5.1f MB -> %4.1f MB: fresh %5.0f MB/s (%.2fx), reused %5.0f MB/s (%.2fx), library %5.0f MB/s%s\n",
      label, dtype, static_cast<double>(data.size() + indices.size() + indptr.size()) / 1e6, mb, mb / t[0],
      t[2] / t[0], mb / t[1], t[2] / t[1], mb / t[2], sink == 0 ? " " : "");
}

}  // namespace

int main() {
  const Raw f32 = make_chunk<float>();
  const Raw i32 = make_chunk<std::int32_t>();
  std::printf("one chunk of %zu entries in %zu rows, decompressed MB/s, medians of %d runs;\n"
              "(ratio) = decode_chunk speed / library speed\n",
              ENTRIES, ROWS, REPEATS);
  for (const auto& [dtype, raw] : {std::pair<const char*, const Raw*>{"float32", &f32}, {"int32", &i32}}) {
    compare("lz4", dtype, *raw, lz4_blob, "lz4", raw_lz4);
    compare("zstd", dtype, *raw, zstd_blob, "zstd", raw_zstd);
    compare("zlib", dtype, *raw, zlib_blob, "zlib", raw_zlib);
  }
  return 0;
}
