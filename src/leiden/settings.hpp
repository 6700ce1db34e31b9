#pragma once
// Settings shared by every level of one call, and the call's totals.
#include <cstdint>
#include <span>
#include <string_view>

#include "threads/runner.hpp"

namespace dolvi::leiden {

struct LevelSettings {
  double resolution = 1.0;
  double resolution_per_strength = 0.0;  // resolution / total_strength
  std::uint64_t seed = 0;                // 0 when the caller passed None
  double theta = 0.01;
  double gain_unit = 0x1p-30;  // one weight unit, in multiples of the largest input weight
  const threads::StopFlag* stop = nullptr;
  bool has_seed = false;
  bool profiling = false;

  bool stop_requested() const { return stop && stop->load(std::memory_order_relaxed); }
};

struct RunTotals {
  std::uint64_t rounds = 0;
  double move_seconds = 0.0;
  double refine_seconds = 0.0;
  double aggregate_seconds = 0.0;
  bool capped = false;  // some local moving stopped at its round cap
};

// Relabels in place to 0..k-1 by first appearance; returns k.
std::uint32_t renumber(std::span<std::uint32_t> labels);

// Resident memory from /proc/self/statm (pages of 4096 bytes), in GB; 0 when unknown.
double resident_gb();

// The same figure from the text of a statm file; 0 when its second field is
// not a page count.
double resident_gb_from_statm(std::string_view text);

}  // namespace dolvi::leiden
