#pragma once
// How many worker threads a call gets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dolvi::threads {

inline constexpr const char* THREADS_ENV = "DOLVI_NUM_THREADS";

// n_threads > 0: unchanged. 0: DOLVI_NUM_THREADS when it holds a positive
// decimal integer, else the CPUs this process may use, else 1.
std::uint64_t count(std::uint64_t n_threads);

// The pieces of `count`, exposed for tests.

// An optional leading "+" then ASCII digits only, within 64 bits, above 0.
std::optional<std::uint64_t> parse_thread_env(std::string_view text);
// cgroup v2 cpu.max text ("150000 100000"; "max 100000" is no quota), or the
// v1 quota and period texts (quota -1 is none): quota / period rounded down,
// at least 1.
std::optional<std::uint64_t> cgroup_v2_limit(std::string_view cpu_max);
std::optional<std::uint64_t> cgroup_v1_limit(std::string_view quota, std::string_view period);
// The CPU quota of the control group named in `membership` (the text of
// /proc/self/cgroup), read below `root` (normally /sys/fs/cgroup): the
// smallest limit from the group itself up to the top of the hierarchy, the
// v2 hierarchy first, else the v1 cpu controller.
std::optional<std::uint64_t> cgroup_quota(std::string_view membership, const std::string& root);
// The affinity count, else the online count, else 1; lowered to the quota.
std::uint64_t cpus_within(std::optional<std::uint64_t> affinity,
                          std::optional<std::uint64_t> online,
                          std::optional<std::uint64_t> quota);
std::uint64_t usable_cpus();

}  // namespace dolvi::threads
