#pragma once
// How many worker threads a call gets.
#include <cstdint>
#include <optional>
#include <string_view>

namespace dolvi::threads {

inline constexpr const char* THREADS_ENV = "DOLVI_NUM_THREADS";

// n_threads > 0: unchanged. 0: DOLVI_NUM_THREADS when it holds a positive
// decimal integer, else the CPUs this process may use, else 1.
std::uint64_t count(std::uint64_t n_threads);

// The pieces of `count`, exposed for tests.
std::optional<std::uint64_t> parse_thread_env(std::string_view text);
// "max 100000" style cgroup v2 cpu.max text, or v1 quota and period texts.
std::optional<std::uint64_t> cgroup_v2_limit(std::string_view cpu_max);
std::optional<std::uint64_t> cgroup_v1_limit(std::string_view quota, std::string_view period);
std::uint64_t usable_cpus();

}  // namespace dolvi::threads
