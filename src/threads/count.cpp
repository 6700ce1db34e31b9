#include "threads/count.hpp"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace dolvi::threads {

namespace {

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

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view text) {
  const auto space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> quota_over_period(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return std::nullopt;
  const std::uint64_t cpus = quota / period;
  return cpus == 0 ? 1 : cpus;
}

// The process's own cgroup (v2 unified path, or the v1 cpu controller path).
std::optional<std::uint64_t> cgroup_limit() {
  auto membership = read_small_file("/proc/self/cgroup");
  std::string v2_path, v1_path;
  if (membership) {
    std::istringstream lines(*membership);
    std::string line;
    while (std::getline(lines, line)) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (line.compare(0, first, "0") == 0 && controllers.empty()) v2_path = path;
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) {
        if (name == "cpu") v1_path = path;
      }
    }
  }
  for (const std::string& dir : {"/sys/fs/cgroup" + v2_path, std::string("/sys/fs/cgroup")}) {
    if (auto cpu_max = read_small_file((dir + "/cpu.max").c_str())) {
      return cgroup_v2_limit(*cpu_max);
    }
  }
  for (const std::string& dir :
       {"/sys/fs/cgroup/cpu" + v1_path, "/sys/fs/cgroup/cpu,cpuacct" + v1_path,
        std::string("/sys/fs/cgroup/cpu")}) {
    auto quota = read_small_file((dir + "/cpu.cfs_quota_us").c_str());
    auto period = read_small_file((dir + "/cpu.cfs_period_us").c_str());
    if (quota && period) return cgroup_v1_limit(*quota, *period);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_thread_env(std::string_view text) {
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

std::uint64_t usable_cpus() {
  std::uint64_t cpus = 0;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    cpus = static_cast<std::uint64_t>(CPU_COUNT(&mask));
  } else {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) cpus = static_cast<std::uint64_t>(online);
  }
  if (cpus == 0) return 1;
  if (auto limit = cgroup_limit(); limit && *limit < cpus) cpus = *limit;
  return cpus;
}

std::uint64_t count(std::uint64_t n_threads) {
  if (n_threads > 0) return n_threads;
  if (const char* text = std::getenv(THREADS_ENV)) {
    if (auto value = parse_thread_env(text)) return *value;
  }
  return usable_cpus();
}

}  // namespace dolvi::threads
