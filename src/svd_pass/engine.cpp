#include "svd_pass/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "store/connection.hpp"
#include "svd_pass/decode.hpp"
#include "svd_pass/queries.hpp"
#include "threads/parallel.hpp"

namespace dolvi::svd_pass {

namespace {

using Clock = std::chrono::steady_clock;

// Up to 1 MiB of dense rows, the owned schedule adds line by line in stored
// order; beyond, it walks the lines in tiles of minor indices whose dense
// rows take about this much, so that they stay in cache.
constexpr std::size_t IN_ORDER_DENSE_DOUBLES = std::size_t{1} << 17;

// Entries of consecutive chunks the owned schedule walks in tiles together
// (within each worker's share of the batch budget), so that a tile's dense
// rows, once in cache, serve several chunks.
constexpr std::uint64_t TILED_GROUP_ENTRIES = std::uint64_t{1} << 22;
constexpr std::size_t TILED_GROUP_CHUNKS = 16;

// Parts of an owner-computes batch: GATHER_PER_RESULT entries per element
// of the result, and at least MIN_GATHER_ENTRIES.
constexpr std::uint64_t GATHER_PER_RESULT = 16;
constexpr std::uint64_t MIN_GATHER_ENTRIES = std::uint64_t{1} << 21;

// A chunk that cannot be read or decoded: ends its task and the loop.
struct ChunkFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void violated(const std::string& what) { throw ContractViolation("svd_pass: " + what); }

// Adds the time since construction to a counter, when profiling.
class Timed {
 public:
  Timed(const Profile& profile, std::atomic<std::uint64_t>& counter)
      : counter_(profile.enabled ? &counter : nullptr) {
    if (counter_) start_ = Clock::now();
  }
  ~Timed() {
    if (counter_) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
      counter_->fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
    }
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::atomic<std::uint64_t>* counter_;
  Clock::time_point start_{};
};

// One chunk of a group in the owned schedule, with the lines it holds
// while the group is walked.
struct GroupMember {
  Chunk chunk;
  Scratch scratch;
};

// What one worker thread keeps from chunk to chunk: the chunk in hand, its
// scatter cursors (SCRATCH) and, in the owned schedule, the group of chunks
// in hand and its bucketed entries (OWN), already resolved through the maps
// and transformed. Ends with the pass's pool.
struct WorkerBuffers {
  Chunk chunk;
  Scratch scratch;
  Resolved own;
  std::vector<GroupMember> group;
  std::vector<InOrderChunk> walked;
};

std::uint64_t entries_of(const ChunkMeta& chunk) {
  return chunk.n_nonzero > 0 ? static_cast<std::uint64_t>(chunk.n_nonzero) : 0;
}

// Consecutive chunks taken together while their entries stay within
// `entries` (0: one chunk each), at most TILED_GROUP_CHUNKS of them: the
// first chunk of every group, then the end.
std::vector<std::size_t> group_bounds(std::span<const ChunkMeta> chunks, std::uint64_t entries) {
  std::vector<std::size_t> bounds{0};
  std::uint64_t sum = 0;
  for (std::size_t p = 0; p < chunks.size(); ++p) {
    sum += entries_of(chunks[p]);
    const bool full = entries == 0 || sum > entries || p - bounds.back() >= TILED_GROUP_CHUNKS;
    if (p > bounds.back() && full) {
      bounds.push_back(p);
      sum = entries_of(chunks[p]);
    }
  }
  if (!chunks.empty()) bounds.push_back(chunks.size());
  return bounds;
}

// counts[i] = number of kept indices below i.
std::vector<std::size_t> kept_before(std::span<const std::int32_t> map, std::size_t length, bool present) {
  std::vector<std::size_t> counts(length + 1, 0);
  for (std::size_t i = 0; i < length; ++i) counts[i + 1] = counts[i] + (!present || map[i] >= 0 ? 1 : 0);
  return counts;
}

OutSlice slice(std::span<double> out, std::size_t k, std::size_t first, std::size_t end, std::size_t out_rows) {
  if (first > end || end > out_rows) violated("a piece beyond the result");
  return {first, out.subspan(first * k, (end - first) * k)};
}

class Pass {
 public:
  Pass(threads::Pool& pool, PassPlan& plan, Profile& profile, std::span<double> out)
      : pool_(pool), plan_(plan), context_(plan.context), profile_(profile), out_(out), workers_(pool) {}

  // The owned schedule: each chunk owns its output rows.
  void owned(std::span<const ChunkMeta> chunks) {
    const bool csr = context_.layout == Layout::Csr;
    const auto& counts = csr ? kept_rows_ : kept_cols_;
    const std::size_t major_len = counts.size() - 1;
    std::vector<OutSlice> pieces;
    pieces.reserve(chunks.size());
    std::int64_t previous_end = 0;
    for (const ChunkMeta& chunk : chunks) {
      if (chunk.start < previous_end || chunk.end < chunk.start ||
          static_cast<std::uint64_t>(chunk.end) > major_len) {
        violated("chunk " + std::to_string(chunk.chunk_idx) + " covers lines out of order or out of range");
      }
      previous_end = chunk.end;
      pieces.push_back(slice(out_, context_.k, counts[static_cast<std::size_t>(chunk.start)],
                             counts[static_cast<std::size_t>(chunk.end)], plan_.out_rows));
    }
    const std::uint64_t group_entries =
        tile_rows_ > 0 ? std::min(TILED_GROUP_ENTRIES, budget() / std::max<std::size_t>(pool_.size(), 1)) : 0;
    const std::span<const OutSlice> all_pieces(pieces);
    if (plan_.fetch) {
      const auto batches = split_batches(chunks, budget(), pool_.size());
      std::size_t offset = 0;
      for (std::size_t i = 0; i < batches.size(); ++i) {
        if (!fetch(batches, i)) return;
        const std::size_t first = offset;
        offset += batches[i].size();
        const auto bounds = group_bounds(batches[i], group_entries);
        threads::parallel_for_pieces(pool_, 0, bounds.size() - 1, 1, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t g = lo; g < hi; ++g) {
            const std::size_t n = bounds[g + 1] - bounds[g];
            owned_group(batches[i].subspan(bounds[g], n), &blobs_[bounds[g]], nullptr,
                        all_pieces.subspan(first + bounds[g], n));
          }
        });
      }
    } else {
      const auto bounds = group_bounds(chunks, group_entries);
      threads::parallel_for_pieces(pool_, 0, bounds.size() - 1, 1, [&](std::size_t lo, std::size_t hi) {
        store::Connection connection = open();
        for (std::size_t g = lo; g < hi; ++g) {
          const std::size_t n = bounds[g + 1] - bounds[g];
          owned_group(chunks.subspan(bounds[g], n), nullptr, &connection, all_pieces.subspan(bounds[g], n));
        }
      });
    }
  }

  // The owner-computes schedule: each block of output rows belongs to one
  // task, which gathers its entries from every chunk of a batch.
  void owner_computes(std::span<const ChunkMeta> chunks) {
    const bool csr = context_.layout == Layout::Csr;
    const auto& counts = csr ? kept_cols_ : kept_rows_;
    const std::size_t minor_len = counts.size() - 1;
    std::vector<OutSlice> pieces;
    pieces.reserve(context_.n_blocks);
    for (std::size_t b = 0; b < context_.n_blocks; ++b) {
      const std::size_t lo = std::min(b * context_.block_rows, minor_len);
      const std::size_t hi = std::min(lo + context_.block_rows, minor_len);
      pieces.push_back(slice(out_, context_.k, counts[lo], counts[hi], plan_.out_rows));
    }
    const std::size_t threads = pool_.size();
    const auto batches = split_batches(chunks, budget(), threads);
    // Each batch is gathered and added in parts of at most gather_budget()
    // entries, in order: the same additions in the same order.
    std::vector<std::vector<std::span<const ChunkMeta>>> parts;
    parts.reserve(batches.size());
    std::size_t longest = 0;
    for (const auto& batch : batches) {
      parts.push_back(split_batches(batch, gather_budget(), threads));
      for (const auto& part : parts.back()) longest = std::max(longest, part.size());
    }
    std::vector<BlockSlot> slots(longest);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      if (plan_.fetch && !fetch(batches, i)) return;
      for (const auto& part : parts[i]) {
        const auto first = static_cast<std::size_t>(part.data() - batches[i].data());
        gather_and_add(part, first, slots, pieces);
      }
    }
  }

  void prepare_counts() {
    kept_rows_ = kept_before(context_.row_map, static_cast<std::size_t>(plan_.n_rows), context_.has_row_map);
    kept_cols_ = kept_before(context_.col_remap, static_cast<std::size_t>(plan_.n_cols), true);
  }

  bool stopped() const { return stopped_; }

  // Rows of `dense` per tile of the in-order walk (0: whole lines).
  void tile_in_order(std::size_t tile_rows) { tile_rows_ = tile_rows; }

 private:
  std::uint64_t budget() const { return plan_.batch_bytes > 0 ? plan_.batch_bytes / 16 : 33554432; }

  // Entries the owner-computes schedule decodes before its blocks take
  // them. Where the result is small (few columns), a batch of decoded
  // chunks far larger than the result only leaves the caches and takes
  // fresh pages; parts about as large as the result in chunks (but not too
  // short to keep the blocks busy) are read back while still warm.
  std::uint64_t gather_budget() const {
    if (plan_.gather_entries > 0) return std::min(budget(), plan_.gather_entries);
    const std::uint64_t result = static_cast<std::uint64_t>(plan_.out_rows) * context_.k;
    return std::min(budget(), std::max(GATHER_PER_RESULT * result, MIN_GATHER_ENTRIES));
  }

  // One part of a batch (from position `first` of the batch's fetched
  // blobs): each group of chunks read and sorted into its slots on one
  // thread, then every block over the part's slots in chunk order.
  void gather_and_add(std::span<const ChunkMeta> part, std::size_t first, std::vector<BlockSlot>& slots,
                      const std::vector<OutSlice>& pieces) {
    const std::size_t threads = pool_.size();
    const std::size_t group = std::max<std::size_t>((part.size() + threads - 1) / threads, 1);
    const std::size_t n_groups = (part.size() + group - 1) / group;
    threads::parallel_for(pool_, 0, n_groups, [&](std::size_t g) {
      const std::size_t lo = g * group;
      const std::size_t hi = std::min(lo + group, part.size());
      WorkerBuffers& mine = workers_.local();
      if (plan_.fetch) {
        for (std::size_t p = lo; p < hi; ++p) {
          decode_from(part[p], blobs_[first + p], mine.chunk);
          prepare_timed(mine, slots[p]);
        }
        return;
      }
      store::Connection connection = open();
      auto transaction = store::begin_read(connection);
      if (!transaction.ok()) throw ChunkFailed(transaction.failure());
      for (std::size_t p = lo; p < hi; ++p) {
        read_from(connection, part[p], mine.chunk);
        prepare_timed(mine, slots[p]);
      }
    });
    const std::span<const BlockSlot> filled(slots.data(), part.size());
    threads::parallel_for(pool_, 0, context_.n_blocks, [&](std::size_t b) {
      Timed timed(profile_, profile_.multiply);
      accumulate_block(b, filled, context_, workers_.local().scratch, pieces[b]);
    });
  }

  bool fetch(const std::vector<std::span<const ChunkMeta>>& batches, std::size_t i) {
    const std::span<const ChunkMeta> next = i + 1 < batches.size() ? batches[i + 1] : std::span<const ChunkMeta>{};
    Timed timed(profile_, profile_.fetch);
    blobs_.clear();
    if (!plan_.fetch(batches[i], next, blobs_)) {
      stopped_ = true;
      return false;
    }
    if (blobs_.size() != batches[i].size()) violated("the fetcher handed over another number of chunks");
    return true;
  }

  store::Connection open() const {
    auto connection = store::open_ro(plan_.store_path, plan_.snapshot);
    if (!connection.ok()) throw ChunkFailed(connection.failure());
    return std::move(connection.value());
  }

  void read_from(store::Connection& connection, const ChunkMeta& meta, Chunk& chunk) {
    Timed read(profile_, profile_.read);
    Timed fetch(profile_, profile_.fetch);
    if (auto failed = read_chunk(connection, plan_.matrix_name, meta, context_.layout, plan_.dtype, chunk)) {
      throw ChunkFailed(failed->text);
    }
  }

  void decode_from(const ChunkMeta& meta, const ChunkBlobs& blobs, Chunk& chunk) {
    Timed read(profile_, profile_.read);
    if (auto failed = decode_chunk(blobs.data, blobs.indices, blobs.indptr, blobs.compression, plan_.dtype,
                                   meta.start, chunk)) {
      throw ChunkFailed(failed->text);
    }
  }

  void bucket_timed(const Chunk& chunk, Scratch& scratch, Resolved& into) {
    Timed timed(profile_, profile_.bucket);
    bucket(chunk, context_, scratch, into);
  }

  void prepare_timed(WorkerBuffers& mine, BlockSlot& slot) {
    Timed timed(profile_, profile_.bucket);
    prepare_block_slot(context_, mine.scratch, mine.chunk, slot, MIN_AVERAGE_RUN, PlainSort::Gathered);
  }

  // Consecutive chunks (with their blobs, when handed over) into their
  // pieces: walked together in order where their lines allow, each other
  // one bucketed.
  void owned_group(std::span<const ChunkMeta> metas, const ChunkBlobs* blobs, store::Connection* connection,
                   std::span<const OutSlice> pieces) {
    WorkerBuffers& mine = workers_.local();
    if (mine.group.size() < metas.size()) mine.group.resize(metas.size());
    mine.walked.clear();
    for (std::size_t c = 0; c < metas.size(); ++c) {
      Chunk& chunk = mine.group[c].chunk;
      if (blobs != nullptr) {
        decode_from(metas[c], blobs[c], chunk);
      } else {
        read_from(*connection, metas[c], chunk);
      }
      mine.walked.push_back({&chunk, &mine.group[c].scratch, pieces[c]});
    }
    {
      Timed timed(profile_, profile_.multiply);
      accumulate_owned_in_order(mine.walked, context_, tile_rows_);
    }
    for (std::size_t c = 0; c < metas.size(); ++c) {
      if (mine.walked[c].added) continue;
      bucket_timed(mine.group[c].chunk, mine.group[c].scratch, mine.own);
      Timed timed(profile_, profile_.multiply);
      accumulate_owned(mine.own, context_, pieces[c]);
    }
  }

  threads::Pool& pool_;
  PassPlan& plan_;
  const PassContext& context_;
  Profile& profile_;
  std::span<double> out_;
  threads::PerWorker<WorkerBuffers> workers_;
  std::vector<std::size_t> kept_rows_;
  std::vector<std::size_t> kept_cols_;
  std::vector<ChunkBlobs> blobs_;
  bool stopped_ = false;
  std::size_t tile_rows_ = 0;
};

}  // namespace

std::string profile_line(std::string_view name, std::uint64_t total_entries, std::size_t threads,
                         double wall_seconds, const Profile& profile) {
  auto seconds = [](const std::atomic<std::uint64_t>& ns) { return static_cast<double>(ns.load()) * 1e-9; };
  const double per = wall_seconds * static_cast<double>(threads) /
                     static_cast<double>(std::max<std::uint64_t>(total_entries, 1)) * 1e9;
  auto format = [](double value, const char* pattern) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return std::string(text);
  };
  return "svd_pass " + std::string(name) + ": wall " + format(wall_seconds, "%.1f") + "s on " +
         std::to_string(threads) + " threads; thread-seconds read+decompress " +
         format(seconds(profile.read), "%.1f") + " (of which sqlite fetch " + format(seconds(profile.fetch), "%.1f") +
         "), bucket " + format(seconds(profile.bucket), "%.1f") + ", multiply " +
         format(seconds(profile.multiply), "%.1f") + "; per entry per thread " + format(per, "%.0f") + " ns";
}

std::size_t choose_block_rows(std::size_t minor_len, std::size_t k, std::size_t threads, std::uint64_t requested) {
  if (requested > 0) return static_cast<std::size_t>(requested);
  const std::size_t width = 8 * std::max<std::size_t>(k, 1);
  const std::size_t cap = std::max<std::size_t>(width <= 262144 ? 262144 / width : 0, 1);
  const std::size_t quarter = 4 * std::max<std::size_t>(threads, 1);
  const std::size_t wanted = std::max<std::size_t>((minor_len + quarter - 1) / quarter, 1);
  return std::min(wanted, cap);
}

std::vector<std::span<const ChunkMeta>> split_batches(std::span<const ChunkMeta> chunks, std::uint64_t budget,
                                                      std::size_t threads) {
  std::vector<std::span<const ChunkMeta>> batches;
  std::size_t first = 0;
  while (first < chunks.size()) {
    std::size_t taken = 0;
    std::uint64_t sum = 0;
    while (first + taken < chunks.size()) {
      sum += entries_of(chunks[first + taken]);
      if (taken >= 1 && taken >= threads && sum > budget) break;
      ++taken;
    }
    batches.push_back(chunks.subspan(first, taken));
    first += taken;
  }
  return batches;
}

PassOutcome run_pass(threads::Pool& pool, PassPlan& plan, Profile& profile, std::span<double> out) {
  PassContext& context = plan.context;
  const bool csr = context.layout == Layout::Csr;
  const auto major_len = static_cast<std::size_t>(csr ? plan.n_rows : plan.n_cols);
  const auto minor_len = static_cast<std::size_t>(csr ? plan.n_cols : plan.n_rows);
  context.block_rows = choose_block_rows(minor_len, context.k, pool.size(), plan.block_rows);
  context.n_blocks = std::max<std::size_t>((minor_len + context.block_rows - 1) / context.block_rows, 1);

  context.col_remap_is_identity = true;
  for (std::size_t c = 0; c < context.col_remap.size(); ++c) {
    if (context.col_remap[c] != static_cast<std::int32_t>(c)) {
      context.col_remap_is_identity = false;
      break;
    }
  }

  // Lines the maps exclude; a chunk with none kept is never read.
  std::vector<std::uint8_t> keep(major_len, 1);
  bool some_excluded = false;
  for (std::size_t i = 0; i < major_len; ++i) {
    const bool kept = csr ? (!context.has_row_map || context.row_map[i] >= 0) : context.col_remap[i] >= 0;
    keep[i] = kept ? 1 : 0;
    some_excluded = some_excluded || !kept;
  }
  if (some_excluded) {
    context.keep = keep;
    std::vector<std::size_t> kept_before_line(major_len + 1, 0);
    for (std::size_t i = 0; i < major_len; ++i) kept_before_line[i + 1] = kept_before_line[i] + keep[i];
    auto clamp = [&](std::int64_t v) {
      return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(major_len)));
    };
    std::erase_if(plan.chunks, [&](const ChunkMeta& chunk) {
      const std::size_t lo = clamp(chunk.start);
      const std::size_t hi = std::max(lo, clamp(chunk.end));
      return kept_before_line[hi] == kept_before_line[lo];
    });
  }

  const auto started = profile.enabled ? Clock::now() : Clock::time_point{};
  std::uint64_t total = 0;
  for (const ChunkMeta& chunk : plan.chunks) total += entries_of(chunk);

  // Columns of counts: each entry has its own row's depth, so the small
  // counts' logarithms are taken once per row instead of once per entry.
  // Rows of counts read by blocks or tiles: each would take them again.
  const bool owned = (plan.mode == "xb") == csr;
  std::size_t tile_rows = 0;
  if (context.dense_rows * context.k > IN_ORDER_DENSE_DOUBLES) {
    tile_rows = std::max<std::size_t>(IN_ORDER_DENSE_DOUBLES / std::max<std::size_t>(context.k, 1), 1);
  }
  std::vector<float> row_logs_f32;
  std::vector<double> row_logs_f64;
  if (context.tfidf && (!csr || !owned || tile_rows > 0) && !plan.chunks.empty()) {
    const std::size_t rows = context.cell_depth.size();
    auto fill = [&](auto& table) {
      table.resize(rows * SMALL_COUNTS);
      threads::parallel_for_pieces(pool, 0, rows, 4096, [&](std::size_t lo, std::size_t hi) {
        fill_row_logs(context.cell_depth, context.scale, lo, hi, std::span(table));
      });
    };
    if (plan.dtype == "float64") {
      fill(row_logs_f64);
      context.row_logs_f64 = row_logs_f64;
    } else {
      fill(row_logs_f32);
      context.row_logs_f32 = row_logs_f32;
    }
  }

  Pass pass(pool, plan, profile, out);
  pass.prepare_counts();
  pass.tile_in_order(tile_rows);
  try {
    if (owned) {
      pass.owned(plan.chunks);
    } else {
      pass.owner_computes(plan.chunks);
    }
  } catch (const ChunkFailed& failed) {
    return {PassEnd::ChunkFailed, failed.what()};
  }
  if (pass.stopped()) return {PassEnd::SourceStopped, {}};

  if (profile.enabled) {
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    std::string name = plan.mode + (owned ? " owned" : " owner-computes");
    if (plan.fetch) name += ", chunks handed over";
    const std::string line = profile_line(name, total, pool.size(), wall, profile) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return {};
}

}  // namespace dolvi::svd_pass
