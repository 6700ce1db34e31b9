/*
 * Tests the motif scan, which slides each position weight matrix over every sequence of base codes
 * 0..4, counting windows whose score reaches the threshold and keeping the best score as a float.
 * A plain-loop oracle defines the results, and every CPU variant available, at several pool sizes,
 * must match it bit for bit on random inputs, on inputs built to test the lookahead bound, and on
 * extreme matrices. Further tests cover the stop flag (before and during a scan), errors thrown by
 * tasks, up-front input checks, and empty shapes. The results are laid out as one row per matrix
 * with one cell per sequence, at index p * n_seq + i.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "motif_scan/kernels.hpp"
#include "motif_scan/scan.hpp"
#include "threads/pool.hpp"

namespace dolvi::motif_scan {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One scan problem: each matrix has 5 * width entries, indexed code * width + position; matrices
// are stored end to end in widths order; sequence i occupies codes[offsets[i], offsets[i + 1]).
struct Input {
  std::vector<double> pssms;
  std::vector<std::uint64_t> widths;
  std::vector<double> thresholds;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint64_t> offsets;

  ScanInput view() const { return {pssms, widths, thresholds, codes, offsets}; }
  // An empty offsets vector means no sequences, just as a single offset does.
  std::size_t n_seq() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// Results per matrix and sequence: best holds NaN where no window fits, hits holds the count of
// windows at or over the threshold.
struct Result {
  std::vector<float> best;
  std::vector<std::int32_t> hits;
};

// The definition, in plain loops: every window summed from 0.0 in position
// order, hits where threshold <= score, the maximum replaced only by a
// strictly greater score.
Result oracle(const Input& in) {
  // Sequences shorter than a matrix keep the initial NaN and 0, which is what run pre-fills too.
  const std::size_t n_seq = in.n_seq();
  Result out{std::vector<float>(in.widths.size() * n_seq, std::numeric_limits<float>::quiet_NaN()),
             std::vector<std::int32_t>(in.widths.size() * n_seq, 0)};
  std::size_t start = 0;
  for (std::size_t p = 0; p < in.widths.size(); ++p) {
    const std::size_t w = in.widths[p];
    const double theta = in.thresholds[p];
    for (std::size_t i = 0; i < n_seq; ++i) {
      const std::size_t begin = in.offsets[i];
      const std::size_t length = in.offsets[i + 1] - begin;
      if (length < w) continue;
      double best = -INF;
      std::int32_t hits = 0;
      for (std::size_t s = 0; s + w <= length; ++s) {
        double score = 0.0;
        for (std::size_t j = 0; j < w; ++j) {
          // Sums in position order starting from 0.0; the variants must reproduce this exact
          // rounding order to match bit for bit.
          score += in.pssms[start + in.codes[begin + s + j] * w + j];
        }
        // Written as threshold <= score so that a NaN on either side never counts, and an exact
        // tie always does.
        if (theta <= score) ++hits;
        // Only a strictly greater score replaces the best, so a NaN score never becomes the best
        // and the first of equal maxima stays.
        if (score > best) best = score;
      }
      out.hits[p * n_seq + i] = hits;
      // A best still at minus infinity (every score NaN or minus infinity) leaves the cell NaN.
      if (best > -INF) out.best[p * n_seq + i] = static_cast<float>(best);
    }
    // Steps to the next matrix's block of 5 * w entries.
    start += 5 * w;
  }
  return out;
}

// Pre-fills the outputs as the oracle does, so cells the scan skips, or leaves because of a stop,
// compare equal to their initial values.
Result run(Variant variant, std::size_t threads, const Input& in, bool stopped = false) {
  threads::Pool pool(threads);
  threads::StopFlag stop{stopped};
  const std::size_t cells = in.widths.size() * in.n_seq();
  Result out{std::vector<float>(cells, std::numeric_limits<float>::quiet_NaN()),
             std::vector<std::int32_t>(cells, 0)};
  scan_with(variant, pool, in.view(), stop, out.best, out.hits);
  return out;
}

// Compares floats by their bits, so NaN equals NaN and -0.0 differs from +0.0.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

void expect_same(const Result& expected, const Result& actual, const std::string& what) {
  ASSERT_EQ(expected.hits, actual.hits) << what;
  ASSERT_EQ(bits(expected.best), bits(actual.best)) << what;
}

// Only variants the running CPU supports are tested; the portable one should always be among them.
std::vector<Variant> variants() {
  std::vector<Variant> out;
  for (const Variant v : {Variant::portable, Variant::avx2, Variant::avx512}) {
    if (variant_available(v)) out.push_back(v);
  }
  return out;
}

std::string name(Variant v) {
  return v == Variant::avx512 ? "avx512" : v == Variant::avx2 ? "avx2" : "portable";
}

// Score of one window starting at code index at, summed in the oracle's order, so a threshold set
// from it ties exactly.
double score_at(const Input& in, std::size_t start, std::size_t w, std::size_t at) {
  double score = 0.0;
  for (std::size_t j = 0; j < w; ++j) score += in.pssms[start + in.codes[at + j] * w + j];
  return score;
}

// Log-odds-like entries, with now and then a special value.
double entry(std::mt19937_64& rng, int special_per_mille) {
  // Returns a special value in roughly special_per_mille out of every 1000 calls.
  const int roll = static_cast<int>(rng() % 1000);
  if (roll < special_per_mille) {
    // Covers NaN, both infinities, both zeros, values near overflow and the smallest subnormal.
    const double specials[] = {NaN, INF, -INF, -0.0, 0.0, 1e300, -1e300, 5e-324};
    return specials[rng() % 8];
  }
  // A multiple of 2^-18 in about [-3.81, 3.81], e.g. 262144 gives 1.0.
  return std::ldexp(static_cast<double>(rng() % 2000001) - 1000000.0, -18);
}

// Random PSSMs and sequences: lengths 0, shorter than, equal to and longer
// than the widths, N codes, extra codes after the last sequence (read by the
// vector loops, outside every sequence), thresholds that are infinite, NaN,
// or exactly a window's score.
Input random_input(std::uint64_t seed, int special_per_mille, std::size_t long_length) {
  std::mt19937_64 rng(seed);
  Input in;
  const std::size_t n_pssm = 1 + rng() % 12;
  for (std::size_t p = 0; p < n_pssm; ++p) {
    // Now and then wider than the AVX2 loop's cached table (64 positions).
    const std::size_t w = rng() % 10 == 0 ? 60 + rng() % 20 : 1 + rng() % 40;
    in.widths.push_back(w);
    for (std::size_t k = 0; k < 5 * w; ++k) in.pssms.push_back(entry(rng, special_per_mille));
  }
  const std::size_t n_seq = rng() % 30;
  in.offsets.push_back(0);
  for (std::size_t i = 0; i < n_seq; ++i) {
    std::size_t length = rng() % 300;
    // Makes some sequences exactly as long as some matrix, giving exactly one window.
    if (i % 7 == 3) length = in.widths[rng() % n_pssm];
    // Every eleventh sequence from the sixth on gets the long length, where the lookahead can skip
    // windows.
    if (i % 11 == 5) length = long_length;
    for (std::size_t k = 0; k < length; ++k) {
      // About one code in ten is N (4).
      in.codes.push_back(static_cast<std::uint8_t>(rng() % 10 == 0 ? 4 : rng() % 4));
    }
    in.offsets.push_back(in.codes.size());
  }
  // With no sequences, sometimes drops the single offset too, so both empty shapes occur.
  if (n_seq == 0 && rng() % 2 == 0) in.offsets.clear();
  const std::size_t extra = rng() % 3 == 0 ? 0 : rng() % 100;
  // Trailing codes lie outside every sequence and must never affect a result.
  for (std::size_t k = 0; k < extra; ++k) in.codes.push_back(static_cast<std::uint8_t>(rng() % 5));

  std::size_t start = 0;
  for (std::size_t p = 0; p < n_pssm; ++p) {
    // The last choice is a finite threshold, a scaled random entry.
    const double choices[] = {INF, -INF, NaN, 0.0, entry(rng, 0) * 8.0};
    double t = choices[rng() % 5];
    const std::size_t w = in.widths[p];
    if (rng() % 2 == 0 && in.n_seq() > 0) {
      // Exactly the score of some window: a tie the hit test must count.
      const std::size_t i = rng() % in.n_seq();
      const std::size_t length = in.offsets[i + 1] - in.offsets[i];
      // Only when the chosen sequence can hold a window; otherwise the earlier choice stands.
      if (length >= w) t = score_at(in, start, w, in.offsets[i] + rng() % (length - w + 1));
    }
    in.thresholds.push_back(t);
    start += 5 * w;
  }
  // Thresholds beyond one per matrix are accepted and ignored.
  if (rng() % 3 == 0) in.thresholds.push_back(1.0);  // longer than needed
  return in;
}

TEST(ScanTest, WorkedExample) {
  Input in;
  in.widths = {2};
  // Width 2: code 0 scores [1, 0], code 1 scores [0, 1], codes 2 to 4 score -1. On 0 1 0 1 the
  // windows score 1+1=2, 0+0=0 and 2, so the best is 2 and, at threshold 2, there are 2 hits.
  in.pssms = {1, 0, 0, 1, -1, -1, -1, -1, -1, -1};
  in.thresholds = {2.0};
  in.codes = {0, 1, 0, 1};
  in.offsets = {0, 4};
  for (const Variant v : variants()) {
    const Result r = run(v, 1, in);
    EXPECT_EQ(r.best, std::vector<float>{2.0f}) << name(v);
    EXPECT_EQ(r.hits, std::vector<std::int32_t>{2}) << name(v);
  }
}

// Every variant, every pool size, bit for bit against the plain loops, on
// finite matrices (the lookahead path) and on matrices with NaN and
// infinities (the plain path).
TEST(ScanTest, MatchesOracleBitForBit) {
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    // A third of the seeds have no special entries, a third have 5 per 1000, and a third 100 per
    // 1000.
    const int specials = seed % 3 == 0 ? 0 : seed % 3 == 1 ? 5 : 100;
    // One seed in four uses 9000-long sequences, the rest 700.
    const Input in = random_input(seed, specials, seed % 4 == 0 ? 9000 : 700);
    const Result expected = oracle(in);
    for (const Variant v : variants()) {
      for (const std::size_t threads : {1u, 2u, 7u}) {
        expect_same(expected, run(v, threads, in),
                    "seed " + std::to_string(seed) + " " + name(v) + " threads " +
                        std::to_string(threads));
        // Stops at the first mismatch rather than flooding the output from later seeds.
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Long sequences make the lookahead skip most windows; thresholds and the
// maximum sit exactly at scores the bound must not rule out: the consensus
// (the highest possible score) planted now and then, thresholds equal to it
// and to the scores just below it.
TEST(ScanTest, LookaheadKeepsHitsAndMaximumExact) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 12; ++round) {
    Input in;
    const std::size_t n_pssm = 6;
    std::vector<std::vector<std::uint8_t>> consensus;
    for (std::size_t p = 0; p < n_pssm; ++p) {
      const std::size_t w = 6 + rng() % 30;
      in.widths.push_back(w);
      std::vector<double> block(5 * w);
      // Rounding-heavy entries at round 2k+1: wide exponent spread.
      for (auto& x : block) {
        // Odd rounds spread exponents over 60 binary orders, so sums round heavily; even rounds
        // use multiples of 2^-10.
        x = round % 2 ? std::ldexp(static_cast<double>(rng() % 1000) - 500.0, -(int)(rng() % 60))
                      : std::ldexp(static_cast<double>(rng() % 4096) - 3000.0, -10);
      }
      std::vector<std::uint8_t> top(w);
      for (std::size_t j = 0; j < w; ++j) {
        // Picks the highest-scoring code per position, the first on ties, so the planted row gives
        // the matrix's highest possible score.
        std::uint8_t b = 0;
        for (std::uint8_t k = 1; k < 5; ++k) {
          if (block[k * w + j] > block[b * w + j]) b = k;
        }
        top[j] = b;
      }
      consensus.push_back(top);
      in.pssms.insert(in.pssms.end(), block.begin(), block.end());
    }
    in.offsets.push_back(0);
    for (int i = 0; i < 3; ++i) {
      const std::size_t length = 20000 + rng() % 5000;
      const std::size_t begin = in.codes.size();
      for (std::size_t k = 0; k < length; ++k) in.codes.push_back(static_cast<std::uint8_t>(rng() % 5));
      for (int plant = 0; plant < 4; ++plant) {
        const auto& top = consensus[rng() % n_pssm];
        // Plants past the first 5000 codes and fully inside the sequence.
        const std::size_t at = begin + 5000 + rng() % (length - 5000 - top.size());
        std::copy(top.begin(), top.end(), in.codes.begin() + at);
      }
      in.offsets.push_back(in.codes.size());
    }
    Input probe = in;
    // With thresholds at minus infinity every window counts, and the oracle gives each cell's true
    // best score.
    probe.thresholds.assign(n_pssm, -INF);
    const Result scores = oracle(probe);
    for (std::size_t p = 0; p < n_pssm; ++p) {
      const double best = scores.best[p * in.n_seq() + rng() % in.n_seq()];
      // Thresholds at a real maximum, one unit of least precision on either side, one below, or
      // NaN: each sits where a loose bound would miss a hit.
      const double choices[] = {best, std::nextafter(best, -INF), std::nextafter(best, INF),
                                best - 1.0, NaN};
      in.thresholds.push_back(choices[rng() % 5]);
    }
    const Result expected = oracle(in);
    for (const Variant v : variants()) {
      expect_same(expected, run(v, 2, in), "round " + std::to_string(round) + " " + name(v));
      if (HasFatalFailure()) return;
    }
  }
}

// Matrices whose entries are too large or too small for the bound's margin
// are scanned without it; all minus infinity scores NaN and no hit unless
// the threshold is minus infinity.
TEST(ScanTest, ExtremeMatrices) {
  struct Case {
    double value;
    double threshold;
  };
  const Case cases[] = {{1e303, 1e304},   {-1e303, -INF}, {1e-310, 0.0}, {-INF, 0.0},
                        {-INF, -INF},     {INF, INF},     {NaN, -INF},   {-0.0, 0.0},
                        {0x1p-1000, 0.0}, {std::numeric_limits<double>::max(), INF}};
  for (const Case& c : cases) {
    Input in;
    in.widths = {9};
    std::mt19937_64 rng(5);
    // 45 entries is 5 codes times width 9; every third is the value, the rest half of it.
    for (int k = 0; k < 45; ++k) in.pssms.push_back(k % 3 == 0 ? c.value : c.value * 0.5);
    in.thresholds = {c.threshold};
    in.offsets = {0};
    for (std::size_t k = 0; k < 12000; ++k) in.codes.push_back(static_cast<std::uint8_t>(rng() % 5));
    in.offsets.push_back(in.codes.size());
    const Result expected = oracle(in);
    for (const Variant v : variants()) {
      expect_same(expected, run(v, 1, in), std::to_string(c.value) + " " + name(v));
    }
  }
}

TEST(ScanTest, WidthOneAndMinusZero) {
  Input in;
  in.widths = {1};
  // Every entry is -0.0, so each window scores 0.0 + -0.0, which is +0.0.
  in.pssms = {-0.0, -0.0, -0.0, -0.0, -0.0};
  in.thresholds = {0.0};
  in.codes = {0, 1, 2};
  in.offsets = {0, 3};
  for (const Variant v : variants()) {
    const Result r = run(v, 1, in);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.best[0]), 0u) << "0.0 + -0.0 is +0.0, " << name(v);
    EXPECT_EQ(r.hits[0], 3) << name(v);
  }
}

TEST(ScanTest, StopFlagSetBeforeLeavesEverythingAlone) {
  Input in = random_input(3, 0, 500);
  // A zero width makes the scan throw once it starts, so no throw proves the stop is checked
  // first.
  in.widths.push_back(0);  // would fail if the scan started
  in.thresholds.push_back(0.0);
  ASSERT_GT(in.n_seq(), 0u);
  // The stop flag is already set, so every output must keep its initial value.
  const Result r = run(best_variant(), 2, in, true);
  for (const float b : r.best) EXPECT_TRUE(std::isnan(b));
  for (const std::int32_t h : r.hits) EXPECT_EQ(h, 0);
}

// A stop during the scan: every row holds exact results for a prefix of its
// sequences that is a multiple of 1,024 (or all), and initial values after.
TEST(ScanTest, StopFlagStopsRowsAtBatchBoundaries) {
  Input in;
  std::mt19937_64 rng(11);
  for (int p = 0; p < 24; ++p) {
    in.widths.push_back(8);
    for (int k = 0; k < 40; ++k) in.pssms.push_back(static_cast<double>(rng() % 9));
    // Each computed cell gets 393 hits (400 - 8 + 1 windows), so a zero marks a cell that was
    // never written.
    in.thresholds.push_back(-INF);  // every window a hit: nothing computed stays 0
  }
  in.offsets = {0};
  // 4096 sequences make four batches of 1024 per matrix.
  for (int i = 0; i < 4096; ++i) {
    for (int k = 0; k < 400; ++k) in.codes.push_back(static_cast<std::uint8_t>(rng() % 5));
    in.offsets.push_back(in.codes.size());
  }
  const Result expected = oracle(in);
  threads::Pool pool(2);
  threads::StopFlag stop{false};
  const std::size_t n_seq = in.n_seq();
  Result out{std::vector<float>(in.widths.size() * n_seq, std::numeric_limits<float>::quiet_NaN()),
             std::vector<std::int32_t>(in.widths.size() * n_seq, 0)};
  std::thread stopper([&] {
    // Sets the stop after 30 ms, mid-scan on most machines.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.store(true);
  });
  scan(pool, in.view(), stop, out.best, out.hits);
  stopper.join();
  std::size_t untouched = 0;
  for (std::size_t p = 0; p < in.widths.size(); ++p) {
    std::size_t done = 0;
    while (done < n_seq && out.hits[p * n_seq + done] != 0) ++done;
    EXPECT_TRUE(done % 1024 == 0 || done == n_seq) << "row " << p << " stopped at " << done;
    for (std::size_t i = 0; i < n_seq; ++i) {
      const std::size_t cell = p * n_seq + i;
      if (i < done) {
        EXPECT_EQ(out.hits[cell], expected.hits[cell]);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out.best[cell]),
                  std::bit_cast<std::uint32_t>(expected.best[cell]));
      } else {
        EXPECT_EQ(out.hits[cell], 0);
        EXPECT_TRUE(std::isnan(out.best[cell]));
      }
    }
    untouched += n_seq - done;
  }
  // On a loaded machine the scan may finish first; a stop must not break it.
  SUCCEED() << untouched << " entries left at their initial values";
}

// Runs the portable variant and returns the thrown message, or an empty string when nothing was
// thrown.
std::string failure(const Input& in, bool stopped = false) {
  try {
    run(Variant::portable, 2, in, stopped);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ScanTest, TaskFailures) {
  Input base;
  base.widths = {2, 3};
  // Widths 2 and 3 need 5 * 2 + 5 * 3 = 25 entries.
  base.pssms.assign(25, 1.0);
  base.thresholds = {0.0, 0.0};
  base.codes = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4};
  base.offsets = {0, 4, 10};

  Input zero_first = base;
  zero_first.widths = {0, 3};
  EXPECT_EQ(failure(zero_first), "window size must be non-zero");
  Input zero_second = base;
  zero_second.widths = {2, 0};
  EXPECT_EQ(failure(zero_second), "window size must be non-zero");

  // No sequence, or a stop already requested: nothing to fail.
  Input zero_no_seq = zero_first;
  // A single offset means no sequences, so the zero width is never used.
  zero_no_seq.offsets = {7};
  EXPECT_EQ(failure(zero_no_seq), "");
  EXPECT_EQ(failure(zero_first, true), "");

  Input decreasing = base;
  // Sequence 1 would run from 9 back to 4.
  decreasing.offsets = {0, 9, 4, 10};
  EXPECT_EQ(failure(decreasing), "slice index starts at 9 but ends at 4");
  Input beyond = base;
  // Offset 12 is past the 10 codes.
  beyond.offsets = {0, 12, 10};
  EXPECT_EQ(failure(beyond), "range end index 12 out of range for slice of length 10");

  // The lowest-numbered failing PSSM decides, whatever the thread timing.
  Input zero_then_offsets = decreasing;
  // Matrix 0 fails on its width before matrix 1 could fail on the offsets.
  zero_then_offsets.widths = {0, 3};
  EXPECT_EQ(failure(zero_then_offsets), "window size must be non-zero");
  Input offsets_then_zero = decreasing;
  // Here matrix 0 fails on the offsets, so its message wins over the zero width at matrix 1.
  offsets_then_zero.widths = {2, 0};
  EXPECT_EQ(failure(offsets_then_zero), "slice index starts at 9 but ends at 4");
}

TEST(ScanTest, InputChecks) {
  const std::string size = "scan_motifs_fwd: pssms, thresholds or seq_offsets do not match widths "
                           "and seq_codes";
  const std::string code = "scan_motifs_fwd: seq_codes must be 0..=4 (A, C, G, T, N)";
  Input ok;
  ok.widths = {2, 1};
  // Widths 2 and 1 need 15 entries.
  ok.pssms.assign(15, 0.5);
  ok.thresholds = {0.0, 0.0};
  ok.codes = {0, 1, 2, 3, 4};
  ok.offsets = {0, 2, 5};
  EXPECT_EQ(check_scan_input(ok.view()), std::nullopt);
  EXPECT_EQ(sequence_count(ok.view()), 2u);

  struct Case {
    const char* what;
    void (*change)(Input&);
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"pssms short", [](Input& in) { in.pssms.pop_back(); }, size},
      {"pssms long", [](Input& in) { in.pssms.push_back(1.0); }, std::nullopt},
      {"thresholds short", [](Input& in) { in.thresholds.pop_back(); }, size},
      {"thresholds long", [](Input& in) { in.thresholds.push_back(1.0); }, std::nullopt},
      {"last offset beyond", [](Input& in) { in.offsets.back() = 6; }, size},
      {"code 5 outside sequences", [](Input& in) { in.codes.push_back(5); }, code},
      {"code 255", [](Input& in) { in.codes[0] = 255; }, code},
      {"size before code", [](Input& in) { in.codes[0] = 9; in.pssms.pop_back(); }, size},
      {"widths summing past 64 bits",
       [](Input& in) { in.widths = {std::uint64_t{1} << 62, std::uint64_t{1} << 62}; }, size},
      {"5 x width past 64 bits", [](Input& in) { in.widths = {std::uint64_t{1} << 62}; }, size},
      {"no offsets", [](Input& in) { in.offsets.clear(); }, std::nullopt},
      {"one offset beyond", [](Input& in) { in.offsets = {6}; }, size},
      {"one offset", [](Input& in) { in.offsets = {5}; }, std::nullopt},
      {"no pssms", [](Input& in) { in.widths.clear(); in.thresholds.clear(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    Input in = ok;
    c.change(in);
    EXPECT_EQ(check_scan_input(in.view()), c.expected) << c.what;
    if (c.expected) {
      // The scan itself refuses such input rather than read out of bounds.
      EXPECT_THROW(run(best_variant(), 1, in), std::invalid_argument) << c.what;
    } else {
      EXPECT_NO_THROW(run(best_variant(), 1, in)) << c.what;
    }
  }
}

TEST(ScanTest, EmptyShapes) {
  Input in;
  in.widths = {3};
  in.pssms.assign(15, 1.0);
  in.thresholds = {0.0};
  in.codes = {0, 1};
  // Both no offsets and a single offset give zero sequences and empty results.
  for (const auto& offsets : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{1}}) {
    in.offsets = offsets;
    EXPECT_EQ(sequence_count(in.view()), 0u);
    EXPECT_TRUE(run(best_variant(), 2, in).best.empty());
  }
}

}  // namespace
}  // namespace dolvi::motif_scan
