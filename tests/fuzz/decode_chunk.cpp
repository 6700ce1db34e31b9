// libFuzzer target: decode_chunk over arbitrary blobs, compression texts
// and dtypes. Every input must end in a chunk, a failure text or a
// CodecError, never in a crash or a sanitizer report; and a decoded chunk
// must hold what the decompressed bytes say, element by element.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/codecs.hpp"
#include "svd_pass/decode.hpp"

namespace {

using namespace dolvi;

const char* const COMPRESSIONS[] = {"lz4", "zstd", "zlib", "none", "", "LZ4", "zstd "};
const char* const DTYPES[] = {"int8",  "uint8", "int16",   "uint16",  "int32",
                              "uint32", "int64", "float32", "float64", "float16"};

template <class T>
double element(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return std::is_same_v<T, double> ? static_cast<double>(value) : static_cast<double>(static_cast<float>(value));
}

// The values as the general path reads them, the slow way.
std::vector<double> reference_values(const encoder::Buffer<std::uint8_t>& bytes, const std::string& dtype) {
  std::size_t size = 0;
  double (*read)(const std::uint8_t*) = nullptr;
  if (dtype == "int8") size = 1, read = element<std::int8_t>;
  if (dtype == "uint8") size = 1, read = element<std::uint8_t>;
  if (dtype == "int16") size = 2, read = element<std::int16_t>;
  if (dtype == "uint16") size = 2, read = element<std::uint16_t>;
  if (dtype == "int32") size = 4, read = element<std::int32_t>;
  if (dtype == "uint32") size = 4, read = element<std::uint32_t>;
  if (dtype == "int64") size = 8, read = element<std::int64_t>;
  if (dtype == "float32") size = 4, read = element<float>;
  if (dtype == "float64") size = 8, read = element<double>;
  std::vector<double> out;
  for (std::size_t i = 0; i + size <= bytes.size(); i += size) out.push_back(read(bytes.data() + i));
  return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_against_reference(const svd_pass::Chunk& chunk, encoder::Blob data, const std::string& compression,
                             const std::string& dtype) {
  std::vector<double> expected;
  try {
    expected = reference_values(encoder::decompress_blob(data, compression), dtype);
  } catch (const encoder::CodecError&) {
    std::abort();  // decoded by one path, refused by the other
  }
  if (expected.size() != chunk.data.size()) std::abort();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double got = chunk.data.is_f32() ? static_cast<double>(chunk.data.f32()[i]) : chunk.data.f64()[i];
    if (!same_bits(got, expected[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider input(bytes, size);
  const std::string dtype = input.PickValueInArray(DTYPES);
  const std::string compression = input.PickValueInArray(COMPRESSIONS);
  const std::vector<std::uint8_t> data = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
  const std::vector<std::uint8_t> indices =
      input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
  const std::vector<std::uint8_t> indptr = input.ConsumeRemainingBytes<std::uint8_t>();
  // One chunk reused from input to input, as a decoding thread keeps it.
  static svd_pass::Chunk REUSED;
  bool fresh_ok = false;
  try {
    auto chunk = svd_pass::decode_chunk(data, indices, indptr, compression, dtype, 0);
    if (chunk.ok()) check_against_reference(chunk.value(), data, compression, dtype);
    fresh_ok = chunk.ok();
  } catch (const encoder::CodecError&) {
  }
  try {
    const bool reused_ok = !svd_pass::decode_chunk(data, indices, indptr, compression, dtype, 0, REUSED);
    if (reused_ok != fresh_ok) std::abort();
    if (reused_ok) check_against_reference(REUSED, data, compression, dtype);
  } catch (const encoder::CodecError&) {
    if (fresh_ok) std::abort();
  }
  return 0;
}
