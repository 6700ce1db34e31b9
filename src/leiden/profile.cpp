/*
 * Formats the clustering's timing lines and writes them to standard error. Each print_*_line
 * function fills one fixed format and passes it to profile_print. profile_print formats into a
 * 512-byte stack buffer, or into a heap string when the text is longer. write_all then pushes the
 * bytes out with write. profiling_enabled only checks whether the environment variable exists.
 */
#include "leiden/profile.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dolvi::leiden {

namespace {

using ull = unsigned long long;

// Loops because write may accept only part of the text. It retries after EINTR. On any other error
// it stops silently, so a line can come out cut short.
void write_all(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: profiling is best effort
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace

// Only the variable's presence counts, so an empty value also turns profiling on.
bool profiling_enabled() { return std::getenv(PROFILE_ENV) != nullptr; }

void profile_print(const char* format, ...) {
  char small[512];
  std::va_list args;
  va_start(args, format);
  // The first vsnprintf uses up `args`, so a long line needs its own copy for the second pass.
  // Every return path ends both lists.
  std::va_list again;
  va_copy(again, args);
  // Returns the full length the text needs, not counting the terminating zero, even when it was
  // cut to fit. A 600-character line returns 600 and leaves only 511 characters in `small`.
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // A negative length means formatting failed, and nothing is written.
  if (length < 0) {
    va_end(again);
    return;
  }
  // A length of 511 or less fits together with the terminating zero, so the stack copy is
  // complete.
  if (static_cast<std::size_t>(length) < sizeof small) {
    va_end(again);
    write_all(small, static_cast<std::size_t>(length));
    return;
  }
  // The extra byte holds the zero that vsnprintf always writes; only `length` bytes are sent.
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  write_all(large.data(), static_cast<std::size_t>(length));
}

void print_order_line(double gb, double order_seconds, double copy_seconds,
                      double symmetry_seconds, std::uint64_t threads) {
  // The counts are cast to unsigned long long so they match %llu, whichever integer type
  // std::uint64_t is.
  profile_print(
      "leiden order [%.2f GB]: %.2fs, integer copy %.2fs, symmetry check %.2fs, %llu threads\n",
      gb, order_seconds, copy_seconds, symmetry_seconds, static_cast<ull>(threads));
}

void print_move_line(std::uint64_t nodes, double gb, double before_seconds,
                     double rounds_seconds, double propose_seconds, double one_way_seconds,
                     double ahead_seconds, double apply_seconds, double next_seconds,
                     double visited_per_node, double proposed_per_node, double moved_per_node) {
  profile_print(
      "  move %llu [%.2f GB]: before %.3fs, rounds %.3fs = propose %.2f one-way %.2f ahead %.2f "
      "apply %.2f next %.2f; per node: visited %.2f, proposed %.2f, moved %.2f\n",
      static_cast<ull>(nodes), gb, before_seconds, rounds_seconds, propose_seconds,
      one_way_seconds, ahead_seconds, apply_seconds, next_seconds, visited_per_node,
      proposed_per_node, moved_per_node);
}

void print_refine_line(std::uint64_t nodes, double gb, double before_seconds,
                       double communities_seconds, double after_seconds) {
  profile_print("  refine %llu [%.2f GB]: before %.3fs, communities %.3fs, after %.3fs\n",
                static_cast<ull>(nodes), gb, before_seconds, communities_seconds, after_seconds);
}

void print_aggregate_line(std::uint64_t nodes, double gb, double all_seconds, double rows_seconds,
                          double copy_seconds) {
  profile_print("  aggregate %llu [%.2f GB]: in all %.3fs, rows %.3fs, copy %.3fs\n",
                static_cast<ull>(nodes), gb, all_seconds, rows_seconds, copy_seconds);
}

void print_level_line(double gb, std::uint64_t nodes, std::uint64_t communities,
                      std::uint64_t refined, double move_seconds, std::uint64_t rounds,
                      double refine_seconds, double aggregate_seconds) {
  profile_print(
      "leiden level [%.2f GB]: %llu nodes -> %llu communities, %llu refined; move %.2fs "
      "(%llu rounds) refine %.2fs aggregate %.2fs\n",
      gb, static_cast<ull>(nodes), static_cast<ull>(communities), static_cast<ull>(refined),
      move_seconds, static_cast<ull>(rounds), refine_seconds, aggregate_seconds);
}

void print_total_line(double move_seconds, double refine_seconds, double aggregate_seconds,
                      std::uint64_t rounds, double all_seconds) {
  profile_print("leiden total: move %.2fs refine %.2fs aggregate %.2fs, %llu rounds, %.2fs in all\n",
                move_seconds, refine_seconds, aggregate_seconds, static_cast<ull>(rounds),
                all_seconds);
}

}  // namespace dolvi::leiden
