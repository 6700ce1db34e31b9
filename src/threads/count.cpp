/*
 * Decides how many worker threads to run: an explicit count wins, then a positive value from the
 * THREADS_ENV environment variable, then the usable CPUs. usable_cpus takes the scheduler affinity
 * count, or the online processor count when affinity cannot be read, and caps it with a CPU quota
 * from the process's cgroup. /proc/self/cgroup names the groups, and the cpu.max (v2) or
 * cpu.cfs_quota_us and cpu.cfs_period_us (v1) files of the group and each ancestor are read, the
 * smallest whole-CPU quota applying. The parsers are exposed so cgroup text can be evaluated
 * without the filesystem.
 */
#include "threads/count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace dolvi::threads {

namespace {

// Accepts only ASCII digits, so signs, spaces, "max" and "-1" all fail; from_chars then rejects
// values that overflow 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the whole file; nullopt only when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// All-whitespace or empty input yields an empty view.
std::string_view trim(std::string_view text) {
  const auto space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Whole CPUs, rounded down but at least 1: quota 150000 over period 100000 gives 1, and 50000 over
// 100000 also gives 1. A zero in either means no quota.
std::optional<std::uint64_t> quota_over_period(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return std::nullopt;
  return std::max<std::uint64_t>(quota / period, 1);
}

// nullopt stands for no limit, so the other value wins.
std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

struct Membership {
  std::optional<std::string> v2_path;
  std::optional<std::string> v1_cpu_path;
  std::string v1_controllers;
};

// Each line reads "id:controllers:path"; the v2 entry has id 0 and no controllers, and a v1 entry
// counts when its comma list includes cpu. "4:cpu,cpuacct:/a" gives v1_cpu_path "/a" and
// v1_controllers "cpu,cpuacct"; a later match overwrites an earlier one.
Membership parse_membership(std::string_view text) {
  Membership found;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find(':');
    // Only the first two colons split the line, so a path may itself contain colons.
    if (first == std::string::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) found.v2_path = path;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "cpu") {
        found.v1_cpu_path = path;
        found.v1_controllers = controllers;
      }
    }
  }
  return found;
}

// The group's directory and its ancestors up to the mount point: a parent's
// quota binds its children too. Where the group's own path is not visible
// (a container showing only its own part of the tree) the walk still
// reaches the mount point, which is then the container's group.
std::vector<std::string> group_and_ancestors(const std::string& mount, std::string path) {
  std::vector<std::string> dirs;
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    dirs.push_back(mount + path);
    if (path.empty()) break;
    const auto slash = path.rfind('/');
    // A segment with no slash left is cleared entirely, ending the walk after the mount itself.
    path.erase(slash == std::string::npos ? 0 : slash);
  }
  return dirs;
}

// The smallest quota along the walk; nullopt in `seen` when no file was found.
std::optional<std::uint64_t> v2_quota(const std::string& root, const std::string& path,
                                      bool& seen) {
  std::optional<std::uint64_t> limit;
  for (const std::string& dir : group_and_ancestors(root, path)) {
    // A cpu.max that holds no number still counts as seen, so the result may be nullopt (no limit)
    // without falling back to v1.
    if (auto cpu_max = read_small_file(dir + "/cpu.max")) {
      seen = true;
      limit = smaller(limit, cgroup_v2_limit(*cpu_max));
    }
  }
  return limit;
}

std::optional<std::uint64_t> v1_quota(const std::string& mount, const std::string& path,
                                      bool& seen) {
  std::optional<std::uint64_t> limit;
  for (const std::string& dir : group_and_ancestors(mount, path)) {
    auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
    auto period = read_small_file(dir + "/cpu.cfs_period_us");
    // A directory counts only when both files are readable.
    if (quota && period) {
      seen = true;
      limit = smaller(limit, cgroup_v1_limit(*quota, *period));
    }
  }
  return limit;
}

std::optional<std::uint64_t> affinity_count() {
  // The mask may be wider than a cpu_set_t on very large machines.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(cpus),
                                                          [](cpu_set_t* m) { CPU_FREE(m); });
    if (!mask) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, mask.get());
    if (sched_getaffinity(0, bytes, mask.get()) == 0) {
      const int n = CPU_COUNT_S(bytes, mask.get());
      // A zero count is treated as unknown.
      if (n > 0) return static_cast<std::uint64_t>(n);
      return std::nullopt;
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_thread_env(std::string_view text) {
  // One leading '+' is allowed; zero is rejected, so "0" falls through to the CPU count.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto value = parse_decimal(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> cgroup_v2_limit(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parse_decimal(cpu_max.substr(0, space));  // "max" means no quota
  // The period is trimmed too, so several spaces between the two fields still parse.
  auto period = parse_decimal(trim(cpu_max.substr(space + 1)));
  if (!quota || !period) return std::nullopt;
  return quota_over_period(*quota, *period);
}

std::optional<std::uint64_t> cgroup_v1_limit(std::string_view quota, std::string_view period) {
  auto q = parse_decimal(trim(quota));  // -1 means no quota
  auto p = parse_decimal(trim(period));
  if (!q || !p) return std::nullopt;
  return quota_over_period(*q, *p);
}

std::optional<std::uint64_t> cgroup_quota(std::string_view membership, const std::string& root) {
  const Membership groups = parse_membership(membership);
  bool seen = false;
  // v2 decides whenever any cpu.max was found along its walk; only otherwise are the v1 mounts
  // tried.
  if (groups.v2_path) {
    auto limit = v2_quota(root, *groups.v2_path, seen);
    if (seen) return limit;
  }
  if (groups.v1_cpu_path) {
    // Candidate v1 mounts: cpu alone, the controllers as listed, and both orders of the joint cpu
    // and cpuacct mount. The first mount where any quota pair is found decides.
    for (const std::string& mount : {root + "/cpu", root + "/" + groups.v1_controllers,
                                     root + "/cpu,cpuacct", root + "/cpuacct,cpu"}) {
      auto limit = v1_quota(mount, *groups.v1_cpu_path, seen);
      if (seen) return limit;
    }
  }
  return std::nullopt;
}

std::uint64_t cpus_within(std::optional<std::uint64_t> affinity,
                          std::optional<std::uint64_t> online,
                          std::optional<std::uint64_t> quota) {
  // Falls back to 1 when neither affinity nor the online count is known; a positive quota then
  // caps the result.
  std::uint64_t cpus = 1;
  if (affinity && *affinity > 0) {
    cpus = *affinity;
  } else if (online && *online > 0) {
    cpus = *online;
  }
  if (quota && *quota > 0) cpus = std::min(cpus, *quota);
  return cpus;
}

std::uint64_t usable_cpus() {
  std::optional<std::uint64_t> online;
  auto affinity = affinity_count();
  // The online count is read only when affinity is unavailable.
  if (!affinity) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) online = static_cast<std::uint64_t>(n);
  }
  std::optional<std::uint64_t> quota;
  if (auto membership = read_small_file("/proc/self/cgroup")) {
    quota = cgroup_quota(*membership, "/sys/fs/cgroup");
  }
  return cpus_within(affinity, online, quota);
}

std::uint64_t count(std::uint64_t n_threads) {
  // Any nonzero request overrides both the environment and the CPU count.
  if (n_threads > 0) return n_threads;
  if (const char* text = std::getenv(THREADS_ENV)) {
    if (auto value = parse_thread_env(text)) return *value;
  }
  return usable_cpus();
}

}  // namespace dolvi::threads
