/*
 * Tests the chunk decoder. It turns a chunk's data, indices and indptr blobs, given a compression
 * name, a dtype name and the chunk's start, into a Chunk whose values are float32 or float64 and
 * whose indices and offsets are int32. Blobs are built in every form blob_makers offers and
 * checked against an oracle that rounds each stored value through float unless the dtype is
 * float64. Further tests check that the direct and general decoding paths agree, that a reused
 * Chunk matches a fresh one, that trailing partial elements are dropped, a set of edge values, and
 * the exact failure texts, including which blob's failure is reported first.
 */
#include "svd_pass/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "blob_makers.hpp"

namespace dolvi::svd_pass {
namespace {

using testing::Bytes;

// Returns the message of the CodecError the callable throws, or "(no failure)" so that an expected
// text fails to match; any other exception passes through to gtest.
template <class F>
std::string codec_failure(F run) {
  try {
    run();
  } catch (const encoder::CodecError& error) {
    return error.what();
  }
  return "(no failure)";
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

template <class T>
std::vector<T> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<T> out(n);
  for (auto& v : out) {
    if constexpr (std::is_floating_point_v<T>) {
      // An integer in [-1e6, 1e6] times 2 to a power from -30 to 9; with at most 21 significant
      // bits, each value is exact in float and in double and is never NaN.
      v = static_cast<T>(std::ldexp(static_cast<double>(random() % 2000001) - 1e6, static_cast<int>(random() % 40) - 30));
    } else {
      v = static_cast<T>(random());  // every bit pattern, extremes included
    }
  }
  // From three elements up, the first two hold the type's extremes; sizes 0, 1 and 2 keep only
  // random values.
  if (n > 2) {
    out[0] = std::numeric_limits<T>::max();
    out[1] = std::numeric_limits<T>::lowest();
  }
  return out;
}

// The decoded values, read the slow way.
template <class T>
std::vector<double> oracle(const std::vector<T>& stored) {
  std::vector<double> out;
  for (T v : stored) {
    // Every dtype but float64 passes through float, so wide integers lose precision: int32
    // 16777217 becomes 16777216.
    if constexpr (std::is_same_v<T, double>) out.push_back(v);
    else out.push_back(static_cast<double>(static_cast<float>(v)));
  }
  return out;
}

std::vector<double> values_of(const Chunk& chunk) {
  // float values widen exactly to double, so both precisions compare as one vector.
  if (chunk.data.is_f32()) return {chunk.data.f32().begin(), chunk.data.f32().end()};
  return {chunk.data.f64().begin(), chunk.data.f64().end()};
}

template <class T>
void check_dtype(const std::string& dtype) {
  // The sizes cover empty, single and sizes past the extremes threshold; the seed n + 17 gives
  // each size its own values.
  for (std::size_t n : {0, 1, 3, 1000, 20001}) {
    const std::vector<T> stored = random_values<T>(n, static_cast<unsigned>(n) + 17);
    // Two lines split at n / 3, e.g. {0, 333, 1000} for n = 1000; for n = 0 all three offsets are
    // 0.
    std::vector<std::int32_t> indices(n), indptr{0, static_cast<std::int32_t>(n / 3), static_cast<std::int32_t>(n)};
    // A stride of 7919 modulo 100003 spreads the indices over a wide range; index 1 becomes 7914.
    for (std::size_t i = 0; i < n; ++i) indices[i] = static_cast<std::int32_t>((i * 7919) % 100003) - (i == 1 ? 5 : 0);
    for (const auto& form : testing::all_forms()) {
      const Bytes data = form.make(testing::le_bytes(stored));
      const Bytes minor = form.make(testing::le_bytes(indices));
      const Bytes offsets = form.make(testing::le_bytes(indptr));
      // The start 42 must come back unchanged in chunk.start.
      auto decoded = decode_chunk(data, minor, offsets, form.compression, dtype, 42);
      ASSERT_TRUE(decoded.ok()) << decoded.failure();
      const Chunk& chunk = decoded.value();
      SCOPED_TRACE(dtype + " " + form.name + " n=" + std::to_string(n));
      // Only float64 stays double; every integer dtype, int64 included, decodes to float32.
      EXPECT_EQ(chunk.data.is_f32(), dtype != "float64");
      // Compared as bits through double: NaN never occurs in these values.
      EXPECT_EQ(values_of(chunk), oracle(stored));
      EXPECT_EQ(std::vector<std::int32_t>(chunk.indices.begin(), chunk.indices.end()), indices);
      EXPECT_EQ(std::vector<std::int32_t>(chunk.indptr.begin(), chunk.indptr.end()), indptr);
      EXPECT_EQ(chunk.start, 42);
    }
  }
}

TEST(DecodeChunk, EveryDtypeAndForm) {
  check_dtype<std::int8_t>("int8");
  check_dtype<std::uint8_t>("uint8");
  check_dtype<std::int16_t>("int16");
  check_dtype<std::uint16_t>("uint16");
  check_dtype<std::int32_t>("int32");
  check_dtype<std::uint32_t>("uint32");
  check_dtype<std::int64_t>("int64");
  check_dtype<float>("float32");
  check_dtype<double>("float64");
}

// A size that does not divide into elements sends the same bytes through
// the general path; the whole elements must come out as the direct path
// gives them.
// No elements, in a form the compression accepts.
Bytes empty_blob(const std::string& compression) {
  // For lz4 and zstd the empty blob is the one lz4_blob makes from no bytes; any other compression
  // gets zero bytes.
  return compression == "lz4" || compression == "zstd" ? testing::lz4_blob({}) : Bytes{};
}

template <class T>
void check_paths_agree(const std::string& dtype) {
  const std::vector<T> stored = random_values<T>(4097, 5);
  Bytes whole = testing::le_bytes(stored);
  Bytes ragged = whole;
  // One extra byte leaves a partial element for every type wider than one byte.
  ragged.push_back(0xAB);
  // Decodes the data alone, with empty indices and indptr, and returns its values as doubles.
  auto decode = [&](const Bytes& blob, const std::string& compression) {
    const Bytes empty = empty_blob(compression);
    auto decoded = decode_chunk(blob, empty, empty, compression, dtype, 0);
    EXPECT_TRUE(decoded.ok());
    return values_of(decoded.value());
  };
  // The lz4 decode of whole elements is the reference that every other form must reproduce.
  const std::vector<double> direct = decode(testing::lz4_blob(whole), "lz4");
  EXPECT_EQ(direct, oracle(stored));
  EXPECT_EQ(decode(testing::zstd_blob(whole), "zstd"), direct);
  EXPECT_EQ(decode(testing::zstd_blob(whole, false), "zstd"), direct);
  EXPECT_EQ(decode(whole, "none"), direct);
  // For one-byte types the extra byte would be a whole element, so the ragged blobs are tried only
  // for wider types.
  if (sizeof(T) > 1) {
    EXPECT_EQ(decode(testing::lz4_blob(ragged), "lz4"), direct) << dtype;
    EXPECT_EQ(decode(testing::zstd_blob(ragged), "zstd"), direct) << dtype;
    EXPECT_EQ(decode(ragged, ""), direct) << dtype;
  }
}

TEST(DecodeChunk, DirectAndGeneralPathsAgree) {
  check_paths_agree<std::int8_t>("int8");
  check_paths_agree<std::uint8_t>("uint8");
  check_paths_agree<std::int16_t>("int16");
  check_paths_agree<std::uint16_t>("uint16");
  check_paths_agree<std::int32_t>("int32");
  check_paths_agree<std::uint32_t>("uint32");
  check_paths_agree<std::int64_t>("int64");
  check_paths_agree<float>("float32");
  check_paths_agree<double>("float64");
}

TEST(DecodeChunk, ReusedChunkGivesWhatAFreshOneGives) {
  // One Chunk is carried through every step and form, so its buffers shrink, grow and switch
  // between float32 and float64.
  Chunk reused;
  const std::vector<std::pair<std::string, std::size_t>> steps{
      {"float32", 5000}, {"float64", 300}, {"int8", 7000}, {"float32", 10}, {"uint16", 0}, {"int64", 4000}};
  unsigned seed = 0;
  for (const auto& [dtype, n] : steps) {
    for (const auto& form : testing::all_forms()) {
      const std::vector<std::int32_t> indices = random_values<std::int32_t>(n, ++seed);
      const std::vector<std::int32_t> indptr{0, static_cast<std::int32_t>(n)};
      const std::vector<std::int64_t> wide = random_values<std::int64_t>(n, ++seed);
      // Bytes per element: 8 for float64 and int64, 1 for int8, 2 for uint16, 4 otherwise, all
      // taken from random int64 bit patterns.
      Bytes raw(n * (dtype == "float64" || dtype == "int64" ? 8 : dtype == "int8" ? 1 : dtype == "uint16" ? 2 : 4));
      // Guarded because memcpy with a null pointer is undefined even for zero bytes, and an empty
      // vector's data() may be null.
      if (!raw.empty()) std::memcpy(raw.data(), wide.data(), raw.size());
      const Bytes data = form.make(raw), minor = form.make(testing::le_bytes(indices)),
                  offsets = form.make(testing::le_bytes(indptr));
      auto fresh = decode_chunk(data, minor, offsets, form.compression, dtype, 3);
      ASSERT_TRUE(fresh.ok());
      // The overload that fills a given Chunk returns an empty optional on success.
      ASSERT_FALSE(decode_chunk(data, minor, offsets, form.compression, dtype, 3, reused).has_value());
      SCOPED_TRACE(dtype + " " + form.name);
      EXPECT_EQ(reused.data.is_f32(), fresh.value().data.is_f32());
      // Bit patterns: the float64 values may be NaNs.
      ASSERT_EQ(reused.data.size(), fresh.value().data.size());
      if (n == 0) {
        // nothing to compare
      } else if (reused.data.is_f32()) {
        // memcmp compares bits, since a NaN never equals itself under ==.
        EXPECT_EQ(std::memcmp(reused.data.f32().data(), fresh.value().data.f32().data(), n * 4), 0);
      } else {
        EXPECT_EQ(std::memcmp(reused.data.f64().data(), fresh.value().data.f64().data(), n * 8), 0);
      }
      EXPECT_EQ(std::vector<std::int32_t>(reused.indices.begin(), reused.indices.end()), indices);
      EXPECT_EQ(std::vector<std::int32_t>(reused.indptr.begin(), reused.indptr.end()), indptr);
      EXPECT_EQ(reused.start, 3);
    }
  }
  // After a failure the chunk can be used again.
  EXPECT_THROW((void)decode_chunk(Bytes{1}, Bytes{}, Bytes{}, "lz4", "int8", 0, reused), encoder::CodecError);
  EXPECT_TRUE(decode_chunk(Bytes{}, Bytes{}, Bytes{}, "none", "int8", 0, reused) == std::nullopt);
  // The empty decode leaves none of the 4000 int64 values decoded earlier.
  EXPECT_EQ(reused.data.size(), 0u);
}

TEST(DecodeInto, PathsAgreeAndTrailingBytesAreIgnored) {
  // The int32 extremes must pass through the index path unchanged.
  const std::vector<std::int32_t> values{7, -1, 2147483647, -2147483647 - 1, 0};
  const Bytes raw = testing::le_bytes(values);
  Bytes ragged = raw;
  // Three trailing bytes make less than one int32, so the decode must give the same five values.
  ragged.insert(ragged.end(), {1, 2, 3});
  for (const auto& form : testing::all_forms()) {
    for (const Bytes* bytes : std::initializer_list<const Bytes*>{&raw, &ragged}) {
      const Buffer<std::int32_t> decoded = decode_into(form.make(*bytes), form.compression);
      EXPECT_EQ(std::vector<std::int32_t>(decoded.begin(), decoded.end()), values) << form.name;
    }
  }
}

TEST(DecodeChunk, EdgeValues) {
  auto one_value = [&](const Bytes& data, const std::string& dtype, const std::string& compression = "none") {
    const Bytes empty = empty_blob(compression);
    auto decoded = decode_chunk(data, empty, empty, compression, dtype, 0);
    EXPECT_TRUE(decoded.ok());
    return values_of(decoded.value());
  };
  // 10 bytes of int32: two values, the last two bytes ignored.
  EXPECT_EQ(one_value(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 9, 9}, "int32"), (std::vector<double>{1, 2}));
  EXPECT_EQ(one_value(testing::lz4_blob(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 9, 9}), "int32", "lz4"),
            (std::vector<double>{1, 2}));
  // 2^53 + 1 has no float representation; it rounds to 2^53, which the next check pins down.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(one_value(testing::le_bytes(std::vector<std::int64_t>{big}), "int64"),
            std::vector<double>{static_cast<double>(static_cast<float>(big))});
  EXPECT_EQ(static_cast<float>(big), 9007199254740992.0f);
  // -0.0 == 0.0 holds, so this check cannot see the sign; the next line checks it with signbit.
  EXPECT_EQ(one_value(testing::le_bytes(std::vector<double>{0.1, -0.0}), "float64"), (std::vector<double>{0.1, -0.0}));
  EXPECT_TRUE(std::signbit(one_value(testing::le_bytes(std::vector<double>{-0.0}), "float64")[0]));
  EXPECT_EQ(one_value(Bytes{0, 0, 0, 0}, "float32", "lz4"), std::vector<double>{});
  // The same byte 0xff reads as 255 unsigned and as -1 signed.
  EXPECT_EQ(one_value(Bytes{0xff}, "uint8"), std::vector<double>{255});
  EXPECT_EQ(one_value(Bytes{0xff}, "int8"), std::vector<double>{-1});
  // 4294967295 rounds to 4294967296 when it passes through float, as the oracle also does.
  EXPECT_EQ(one_value(Bytes{0xff, 0xff, 0xff, 0xff}, "uint32"), std::vector<double>{4294967296.0});
}

TEST(DecodeChunk, UnknownDtype) {
  const Bytes indices = testing::lz4_blob(testing::le_bytes(std::vector<std::int32_t>{1, 2}));
  // Dtype names are case-sensitive; the message quotes the name, escaping quote, backslash and
  // newline and writing a control byte such as 0x01 as \x01.
  for (const auto& [dtype, shown] : std::vector<std::pair<std::string, std::string>>{
           {"float16", "\"float16\""},
           {"Float32", "\"Float32\""},
           {"", "\"\""},
           {"a\"b\\c\nd\x01", "\"a\\\"b\\\\c\\nd\\x01\""},
       }) {
    auto decoded = decode_chunk(Bytes{}, indices, indices, "lz4", dtype, 0);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.failure(), "unsupported matrix dtype " + shown);
  }
  // The offsets are still decoded first: their failure wins.
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(Bytes{}, indices, Bytes{1}, "lz4", "float16", 0); }),
                     "LZ4 decompression failed"));
}

TEST(DecodeChunk, CodecFailures) {
  const Bytes good = testing::le_bytes(std::vector<std::int32_t>{0, 1});
  const Bytes lz4 = testing::lz4_blob(good);
  // Compression names are case-sensitive too, and the message lists the four accepted names.
  EXPECT_EQ(codec_failure([&] { (void)decode_chunk(good, good, good, "Zstd", "int32", 0); }),
            "Unsupported compression: Zstd (supported: lz4, zstd, zlib, none)");
  // The compression is checked before the dtype, so the unsupported compression is reported rather
  // than float16.
  EXPECT_EQ(codec_failure([&] { (void)decode_chunk(good, good, good, "LZ4", "float16", 0); }),
            "Unsupported compression: LZ4 (supported: lz4, zstd, zlib, none)");
  const Bytes bad_block{8, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0x00};
  // Failures in data and indices begin with "lz4" and those in the offsets with "LZ4", so these
  // prefixes also show which blob failed.
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(bad_block, lz4, lz4, "lz4", "int32", 0); }),
                     "lz4 decompression failed"));
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(lz4, bad_block, lz4, "lz4", "int8", 0); }),
                     "lz4 decompression failed"));
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(lz4, lz4, Bytes{1, 2}, "lz4", "int8", 0); }),
                     "LZ4 decompression failed"));
  Bytes too_long = lz4;
  // Raising the first byte by 4 makes the blob disagree with its own stated size.
  too_long[0] += 4;
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(too_long, lz4, lz4, "lz4", "float32", 0); }),
                     "decompressed size disagrees with the header"));
  const Bytes zstd = testing::zstd_blob(good);
  // Dropping the last two bytes truncates the zstd blob.
  const Bytes zstd_cut(zstd.begin(), zstd.end() - 2);
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(zstd_cut, zstd, zstd, "zstd", "int64", 0); }),
                     "zstd decompression failed"));
  const Bytes unsized = testing::zstd_blob(good, false);
  const Bytes unsized_cut(unsized.begin(), unsized.end() - 2);
  // The same truncation, applied to the unsized form of zstd_blob, on the indices.
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(zstd, unsized_cut, zstd, "zstd", "int64", 0); }),
                     "zstd decompression failed"));
  // The expected text shows that an offsets blob with these leading bytes is reported as a zlib
  // failure even under "zstd".
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(zstd, zstd, Bytes{0x78, 0x9C, 1}, "zstd", "int8", 0); }),
                     "zlib decompression failed"));
  EXPECT_TRUE(starts(codec_failure([&] { (void)decode_chunk(Bytes{0x78, 0x9C, 1}, good, good, "zlib", "int8", 0); }),
                     "zlib decompression failed"));
}

}  // namespace
}  // namespace dolvi::svd_pass
