#pragma once
// One streaming pass: pieces of the result, batches of chunks, and the two
// schedules that drive the kernels on a private pool. No Python here: a
// chunk source reaches the engine as a function that hands over each
// batch's blobs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/codecs.hpp"
#include "svd_pass/chunk.hpp"
#include "svd_pass/kernels.hpp"
#include "threads/pool.hpp"

namespace dolvi::svd_pass {

// Thread-seconds spent in each stage, summed over the workers; no clock is
// read when disabled.
struct Profile {
  bool enabled = false;
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> fetch{0};
  std::atomic<std::uint64_t> bucket{0};
  std::atomic<std::uint64_t> multiply{0};
};

// "svd_pass <name>: wall ...": the one profile line, without its newline.
std::string profile_line(std::string_view name, std::uint64_t total_entries, std::size_t threads,
                         double wall_seconds, const Profile& profile);

// The three blobs of one chunk as a source hands them over.
struct ChunkBlobs {
  encoder::Blob data;
  encoder::Blob indices;
  encoder::Blob indptr;
  std::string_view compression;
};

// Called on the calling thread before each batch with the batch's chunks and
// the next batch's (empty before the last); fills one ChunkBlobs per chunk,
// which stay valid until the next call. False stops the pass (the fetcher
// keeps the reason).
using FetchBatch = std::function<bool(std::span<const ChunkMeta> batch, std::span<const ChunkMeta> next,
                                      std::vector<ChunkBlobs>& blobs)>;

struct PassPlan {
  std::string mode;  // "xb" or "xty", checked
  std::string matrix_name;
  std::string dtype;
  std::int64_t n_rows = 0;
  std::int64_t n_cols = 0;
  std::size_t out_rows = 0;
  std::vector<ChunkMeta> chunks;
  std::uint64_t block_rows = 0;   // 0: the engine's choice
  std::uint64_t batch_bytes = 0;  // 0: the engine's choice
  // Entries of each part of an owner-computes batch gathered before its
  // blocks add them (at least one chunk per thread); 0: the engine's choice.
  std::uint64_t gather_entries = 0;
  PassContext context;            // maps, TF-IDF and dense; blocks and keep set by the engine
  // Chunks from the store (path set) or from a fetcher.
  std::string store_path;
  bool snapshot = false;
  FetchBatch fetch;
};

enum class PassEnd { Done, ChunkFailed, SourceStopped };

struct PassOutcome {
  PassEnd end = PassEnd::Done;
  std::string failure;  // ChunkFailed: the chunk's text
};

std::size_t choose_block_rows(std::size_t minor_len, std::size_t k, std::size_t threads, std::uint64_t requested);

// Consecutive batches: at least min(threads, chunks left) chunks each, then
// up to `budget` entries.
std::vector<std::span<const ChunkMeta>> split_batches(std::span<const ChunkMeta> chunks, std::uint64_t budget,
                                                      std::size_t threads);

// Filters the chunks, runs the schedule into `out` (zero-filled, out_rows x
// k) and writes the profile line. Runs without the interpreter lock; a
// broken contract throws ContractViolation.
PassOutcome run_pass(threads::Pool& pool, PassPlan& plan, Profile& profile, std::span<double> out);

}  // namespace dolvi::svd_pass
