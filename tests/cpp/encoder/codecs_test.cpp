/*
 * Tests the chunk codec layer: picking a codec from a compression label and, under the zstd label,
 * from the blob's first bytes; decompressing every stored form back to its raw bytes; and the
 * direct path, which decodes into a typed buffer only when a declared size fills whole elements.
 * The failure tests pin the message prefix that each truncated or corrupted blob yields. They also
 * check which decoder a mislabelled zstd blob falls through to.
 */
#include "encoder/codecs.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "blob_makers.hpp"

namespace dolvi::encoder {
namespace {

using testing::Bytes;

Bytes sample(std::size_t n, unsigned seed = 1) {
  // Half noise, half runs: compressible, but not trivially.
  std::mt19937 random(seed);
  Bytes out(n);
  // Bytes come in 64-byte blocks that alternate: indices 0..63 are the constant 7, indices 64..127
  // are random, and so on.
  for (std::size_t i = 0; i < n; ++i) out[i] = (i / 64) % 2 ? static_cast<std::uint8_t>(random()) : 7;
  return out;
}

std::vector<std::uint8_t> as_vector(const Buffer<std::uint8_t>& buffer) { return {buffer.begin(), buffer.end()}; }

// The message of the CodecError `run` throws.
template <class F>
std::string failure_of(F run) {
  // Only a CodecError is turned into its message; any other exception leaves the test, and no
  // throw gives the marker text.
  try {
    run();
  } catch (const CodecError& error) {
    return error.what();
  }
  return "(no failure)";
}

TEST(Sniff, ZstdLabelFollowsTheFirstBytes) {
  EXPECT_EQ(sniff_zstd_label(Bytes{0x28, 0xB5, 0x2F, 0xFD}), Codec::Zstd);
  // Per these expectations, 0x78 followed by 01, 5E, 9C or DA reads as zlib; 0x78 with any other
  // second byte, a partial magic, or no bytes at all falls to lz4.
  for (std::uint8_t second : {0x01, 0x5E, 0x9C, 0xDA}) {
    EXPECT_EQ(sniff_zstd_label(Bytes{0x78, second}), Codec::Zlib) << int(second);
  }
  EXPECT_EQ(sniff_zstd_label(Bytes{0x78, 0x9D}), Codec::Lz4);
  EXPECT_EQ(sniff_zstd_label(Bytes{0x28, 0xB5, 0x2F}), Codec::Lz4);  // too short for the magic
  EXPECT_EQ(sniff_zstd_label(Bytes{0x78}), Codec::Lz4);
  EXPECT_EQ(sniff_zstd_label(Bytes{}), Codec::Lz4);
}

TEST(CodecFor, NamesAreExact) {
  const Bytes blob{1, 2, 3, 4};
  EXPECT_EQ(codec_for(blob, "lz4"), Codec::Lz4);
  EXPECT_EQ(codec_for(blob, "zlib"), Codec::Zlib);
  EXPECT_EQ(codec_for(blob, "none"), Codec::None);
  EXPECT_EQ(codec_for(blob, ""), Codec::None);
  // Labels match exactly, so a different case, a trailing space or a trailing newline each make
  // the label unsupported, and the message lists the fixed supported set.
  for (const char* name : {"LZ4", "Zstd", "gzip", "none ", "zstd\n"}) {
    EXPECT_EQ(failure_of([&] { codec_for(blob, name); }),
              "Unsupported compression: " + std::string(name) + " (supported: lz4, zstd, zlib, none)");
  }
}

TEST(DecompressBlob, EveryFormGivesTheRawBytes) {
  // Sizes run from empty and single-byte inputs to a page and a large odd size; the seed follows
  // the size, so each size gets different noise.
  for (std::size_t n : {0, 1, 5, 4096, 300001}) {
    const Bytes raw = sample(n, static_cast<unsigned>(n));
    for (const auto& form : testing::all_forms()) {
      EXPECT_EQ(as_vector(decompress_blob(form.make(raw), form.compression)), raw) << form.name << " " << n;
    }
  }
}

TEST(DecompressBlob, ZeroSizedLz4IsEmpty) {
  // The first blob is a zero size prefix plus one byte; it and a real empty lz4 blob both decode
  // to nothing.
  EXPECT_TRUE(decompress_blob(Bytes{0, 0, 0, 0, 0}, "lz4").empty());
  EXPECT_TRUE(decompress_blob(testing::lz4_blob({}), "lz4").empty());
}

TEST(DecompressBlob, Failures) {
  const Bytes raw = sample(10000);
  Bytes lz4 = testing::lz4_blob(raw);
  Bytes zlib = testing::zlib_blob(raw);
  Bytes zstd = testing::zstd_blob(raw, false);

  auto starts = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(Bytes{1, 2, 3}, "lz4"); }), "LZ4 decompression failed"));
  // An empty blob under the zstd label sniffs as lz4, so its failure carries the lz4 message.
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(Bytes{}, "zstd"); }), "LZ4 decompression failed"));

  const Bytes lz4_bad{100, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(lz4_bad, "lz4"); }), "LZ4 decompression failed"));
  Bytes lz4_cut(lz4.begin(), lz4.end() - 9);
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(lz4_cut, "lz4"); }), "LZ4 decompression failed"));
  // A prefix that claims more than the block holds.
  Bytes lz4_long = lz4;
  // Raising the low prefix byte by one claims one byte more than the block decodes to.
  lz4_long[0] += 1;
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(lz4_long, "lz4"); }), "LZ4 decompression failed"));
  // A prefix of almost 4 GiB on a few bytes fails without taking that memory.
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(Bytes{0xff, 0xff, 0xff, 0xff, 0x10, 0}, "lz4"); }),
                     "LZ4 decompression failed"));

  Bytes zlib_cut(zlib.begin(), zlib.end() - 20);
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(zlib_cut, "zlib"); }), "zlib decompression failed"));
  Bytes zlib_bad = zlib;
  // The last zlib byte is part of the trailing Adler-32 checksum, so this corruption is caught
  // only by the end check.
  zlib_bad[zlib.size() - 1] ^= 0x55;  // the checksum
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(zlib_bad, "zlib"); }), "zlib decompression failed"));
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(Bytes{}, "zlib"); }), "zlib decompression failed"));
  // A truncated zlib stream under the zstd label is sniffed as zlib and fails with zlib's message.
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(zlib_cut, "zstd"); }), "zlib decompression failed"));

  Bytes zstd_cut(zstd.begin(), zstd.end() - 5);
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(zstd_cut, "zstd"); }), "zstd decompression failed"));
  Bytes zstd_trailing = testing::concat(zstd, Bytes{1, 2, 3});
  // Bytes after a complete frame are rejected, not ignored.
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(zstd_trailing, "zstd"); }), "zstd decompression failed"));
  Bytes zstd_bad = zstd;
  // Flips every seventh byte from index 12 onward, spreading corruption across the compressed
  // body.
  for (std::size_t i = 12; i < zstd_bad.size(); i += 7) zstd_bad[i] ^= 0xA5;
  EXPECT_TRUE(starts(failure_of([&] { decompress_blob(zstd_bad, "zstd"); }), "zstd decompression failed"));
  // The lowercase "lz4" text of the direct path is not used here.
  EXPECT_FALSE(starts(failure_of([&] { decompress_blob(lz4_bad, "lz4"); }), "lz4 "));
}

TEST(DecompressDirect, DeclaredSizes) {
  const Bytes raw = sample(1000);
  EXPECT_EQ(declared_size(testing::lz4_blob(raw), Codec::Lz4), 1000u);
  EXPECT_EQ(declared_size(Bytes{1, 2, 3}, Codec::Lz4), std::nullopt);
  EXPECT_EQ(declared_size(testing::zstd_blob(raw), Codec::Zstd), 1000u);
  EXPECT_EQ(declared_size(testing::zstd_blob(raw, false), Codec::Zstd), std::nullopt);
  EXPECT_EQ(declared_size(testing::zlib_blob(raw), Codec::Zlib), std::nullopt);
  EXPECT_EQ(declared_size(raw, Codec::None), std::nullopt);
}

TEST(DecompressDirect, WholeElementsOnly) {
  const Bytes raw = sample(1002);
  const Bytes lz4 = testing::lz4_blob(raw);
  Buffer<std::uint32_t> quads{1, 2};
  // 1002 raw bytes would be 250.5 four-byte elements, so the direct path declines; as two-byte
  // elements they make 501.
  EXPECT_FALSE(decompress_direct(lz4, Codec::Lz4, quads));  // 1002 is not a multiple of 4
  EXPECT_EQ(quads.size(), 2u);                              // left alone
  Buffer<std::uint16_t> pairs;
  ASSERT_TRUE(decompress_direct(lz4, Codec::Lz4, pairs));
  ASSERT_EQ(pairs.size(), 501u);
  EXPECT_EQ(std::memcmp(pairs.data(), raw.data(), raw.size()), 0);
  Buffer<std::uint8_t> bytes(5000);  // larger before: resized down
  EXPECT_TRUE(decompress_direct(testing::zstd_blob(raw), Codec::Zstd, bytes));
  EXPECT_EQ(as_vector(bytes), raw);
  // An unsized zstd frame declares nothing, so the direct path declines even for bytes.
  EXPECT_FALSE(decompress_direct(testing::zstd_blob(raw, false), Codec::Zstd, bytes));
}

TEST(DecompressDirect, Failures) {
  const Bytes raw = sample(8000);
  auto starts = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };
  auto direct = [](const Bytes& blob, Codec codec) {
    Buffer<std::uint32_t> out;
    decompress_direct(blob, codec, out);
  };

  const Bytes lz4 = testing::lz4_blob(raw);
  // A match whose offset reaches before the start of the output.
  const Bytes lz4_bad{100, 0, 0, 0, 0x0F, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(starts(failure_of([&] { direct(lz4_bad, Codec::Lz4); }), "lz4 decompression failed"));
  // The block is whole but holds fewer bytes than the prefix says.
  Bytes lz4_long = lz4;
  // 8000 raw bytes plus 4 makes 8004, still a multiple of 4, so the size check, not the element
  // check, rejects the blob.
  lz4_long[0] += 4;
  EXPECT_TRUE(starts(failure_of([&] { direct(lz4_long, Codec::Lz4); }),
                     "decompressed size disagrees with the header"));
  Bytes lz4_huge = lz4;
  lz4_huge[3] = 0xf0;  // about 4 GiB, far beyond what the block can hold
  EXPECT_TRUE(starts(failure_of([&] { direct(lz4_huge, Codec::Lz4); }),
                     "decompressed size disagrees with the header"));

  const Bytes zstd = testing::zstd_blob(raw);
  Bytes zstd_cut(zstd.begin(), zstd.end() - 5);
  EXPECT_TRUE(starts(failure_of([&] { direct(zstd_cut, Codec::Zstd); }), "zstd decompression failed"));
  // A second frame makes more than the first frame declares.
  const Bytes two = testing::concat(zstd, testing::zstd_blob(sample(16)));
  EXPECT_TRUE(starts(failure_of([&] { direct(two, Codec::Zstd); }), "zstd decompression failed"));
}

}  // namespace
}  // namespace dolvi::encoder
