#pragma once
// Timing lines of the clustering, written to standard error when
// DOLVI_LEIDEN_PROFILE is set (to anything, also the empty string).
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dolvi::leiden {

inline constexpr const char* PROFILE_ENV = "DOLVI_LEIDEN_PROFILE";

// Levels above this many nodes print their phase lines and hand freed
// memory back to the system.
inline constexpr std::size_t LARGE_LEVEL = 100000;

bool profiling_enabled();

using ProfileClock = std::chrono::steady_clock;

inline double seconds_since(ProfileClock::time_point start) {
  return std::chrono::duration<double>(ProfileClock::now() - start).count();
}

// printf-style; the whole line reaches standard error in one write, so lines
// of concurrent calls never interleave.
void profile_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line formats. Seconds and GB are printed with two or three decimals.
void print_order_line(double gb, double order_seconds, double copy_seconds,
                      double symmetry_seconds, std::uint64_t threads);
void print_move_line(std::uint64_t nodes, double gb, double before_seconds,
                     double rounds_seconds, double propose_seconds, double one_way_seconds,
                     double ahead_seconds, double apply_seconds, double next_seconds,
                     double visited_per_node, double proposed_per_node, double moved_per_node);
void print_refine_line(std::uint64_t nodes, double gb, double before_seconds,
                       double communities_seconds, double after_seconds);
void print_aggregate_line(std::uint64_t nodes, double gb, double all_seconds, double rows_seconds,
                          double copy_seconds);
void print_level_line(double gb, std::uint64_t nodes, std::uint64_t communities,
                      std::uint64_t refined, double move_seconds, std::uint64_t rounds,
                      double refine_seconds, double aggregate_seconds);
void print_total_line(double move_seconds, double refine_seconds, double aggregate_seconds,
                      std::uint64_t rounds, double all_seconds);

}  // namespace dolvi::leiden
