// The thread-count rule: explicit counts, DOLVI_NUM_THREADS, CPU quotas.
#include "threads/count.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace dolvi::threads {
namespace {

namespace fs = std::filesystem;
using Limit = std::optional<std::uint64_t>;

// Sets the variable for one test and puts the old state back afterwards.
class EnvVar {
 public:
  // Only records the current value, so a test that never calls set or unset leaves the variable as
  // it found it.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // Putting back the saved text, or unsetting when there was none, keeps a value set by one test
  // from reaching later tests in the same process.
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void set(const std::string& value) { setenv(name_, value.c_str(), 1); }
  void unset() { unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The variable is set to a valid count to show that any nonzero explicit count, up to the largest
// 64-bit value, ignores it.
TEST(Count, PositiveCountsAreKeptAsGiven) {
  EnvVar env(THREADS_ENV);
  env.set("5");
  for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1000},
                          std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    EXPECT_EQ(count(n), n);
  }
}

TEST(Count, ZeroReadsTheVariableOrFallsBackToTheCpus) {
  EnvVar env(THREADS_ENV);
  // Measured first, so every fallback below can be compared against the same number.
  const std::uint64_t cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  env.unset();
  EXPECT_EQ(count(0), cpus);
  struct Case {
    const char* text;
    Limit value;  // nullopt: ignored, the CPU count is used
  };
  // Accepted: ASCII decimal digits with at most one leading plus, leading zeros allowed, no
  // whitespace, fitting in 64 bits and not zero; any other text gives nullopt.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"1", 1},
      {"18446744073709551615", ~std::uint64_t{0}},
      {"0", {}},
      {"+0", {}},
      {"+", {}},
      {"", {}},
      {" 4", {}},
      {"4 ", {}},
      {"4\n", {}},
      {"-4", {}},
      {"++4", {}},
      {"4x", {}},
      {"four", {}},
      {"0x10", {}},
      {"4.0", {}},
      {"1e3", {}},
      {"18446744073709551616", {}},   // 2^64
      {"99999999999999999999", {}},   // 20 digits
      {"\xd9\xa4", {}},               // a non-ASCII digit
  };
  // Each text goes through the parser directly and through count(0), so count(0) must return the
  // parsed value or, on nullopt, the CPU count.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_thread_env(c.text), c.value) << '"' << c.text << '"';
    env.set(c.text);
    EXPECT_EQ(count(0), c.value.value_or(cpus)) << '"' << c.text << '"';
  }
}

// cpu.max holds "quota period"; CPUs are quota/period rounded down with a floor of 1, e.g.
// 150000/100000 = 1.5 gives 1 and 50000/100000 = 0.5 gives 1; "max", a missing period, zero,
// negative or non-numeric fields give nullopt.
TEST(Count, CgroupTexts) {
  struct V2 {
    const char* cpu_max;
    Limit cpus;
  };
  const V2 v2[] = {
      {"150000 100000", 1},   {"150000 100000\n", 1}, {"200000 100000", 2}, {"50000 100000", 1},
      {"1000 100000", 1},     {"800000 100000", 8},   {"max 100000", {}},   {"max 100000\n", {}},
      {"", {}},               {"150000", {}},         {"0 100000", {}},     {"150000 0", {}},
      {"-1 100000", {}},      {"x 100000", {}},
  };
  for (const V2& c : v2) EXPECT_EQ(cgroup_v2_limit(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';

  // Version 1 keeps quota and period in two files; a quota of -1, an empty file or a zero period
  // gives nullopt, and 250000/100000 = 2.5 gives 2.
  struct V1 {
    const char* quota;
    const char* period;
    Limit cpus;
  };
  const V1 v1[] = {
      {"150000\n", "100000\n", 1}, {"400000", "100000", 4}, {"-1\n", "100000\n", {}},
      {"", "100000", {}},          {"50000", "", {}},       {"50000", "0", {}},
      {"250000", "100000", 2},
  };
  for (const V1& c : v1) {
    EXPECT_EQ(cgroup_v1_limit(c.quota, c.period), c.cpus) << '"' << c.quota << '"';
  }
}

// The base is the affinity count, else the online count, else 1; a quota can only lower it, so
// {{}, {}, 5} stays at 1.
TEST(Count, CpusWithinTheMaskAndTheQuota) {
  struct Case {
    Limit affinity, online, quota;
    std::uint64_t cpus;
  };
  const Case cases[] = {
      {8, {}, 1, 1},    // 1.5 CPUs of quota on an 8-CPU host
      {8, {}, {}, 8},   // no quota
      {2, {}, 4, 2},    // a quota above the mask lowers nothing
      {{}, 16, 3, 3},   // no mask: the online processors, lowered the same way
      {{}, 16, {}, 16},
      {{}, {}, {}, 1},  // nothing known
      {{}, {}, 5, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(cpus_within(c.affinity, c.online, c.quota), c.cpus);
}

// A fake cgroup mount: files below a temporary root.
class FakeCgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs apart, and remove_all clears anything a crashed
    // earlier run left behind.
    root_ = fs::temp_directory_path() /
            ("threads_cgroup_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream flushes and closes at the end of this statement, before the code under
    // test reads the file.
    std::ofstream(path) << text;
  }
  Limit quota(const std::string& membership) { return cgroup_quota(membership, root_.string()); }

  fs::path root_;
};

// The smallest quota over the group and its ancestors wins, and a group with no quota anywhere
// gives nullopt.
TEST_F(FakeCgroup, V2GroupAndItsAncestors) {
  write("app/job/cpu.max", "max 100000\n");
  write("app/cpu.max", "150000 100000\n");
  EXPECT_EQ(quota("0::/app/job\n"), Limit(1));  // the parent's quota binds
  write("app/job/cpu.max", "300000 100000\n");
  write("app/cpu.max", "max 100000\n");
  EXPECT_EQ(quota("0::/app/job\n"), Limit(3));
  write("app/cpu.max", "max 100000\n");
  write("app/job/cpu.max", "max 100000\n");
  EXPECT_EQ(quota("0::/app/job\n"), Limit());
  // A container sees only its own group, at the mount point.
  write("cpu.max", "250000 100000\n");
  EXPECT_EQ(quota("0::/\n"), Limit(2));
  // A group path that does not exist under the root falls back to the cpu.max at the mount point.
  EXPECT_EQ(quota("0::/not/visible/here\n"), Limit(2));
}

// Only the membership line listing the cpu controller is used, with its path under the
// "cpu,cpuacct" directory; a child quota of -1 defers to the parent.
TEST_F(FakeCgroup, V1CpuController) {
  const std::string membership = "12:memory:/x\n4:cpu,cpuacct:/docker/abc\n0::/\n";
  write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(quota(membership), Limit());
  write("cpu,cpuacct/docker/cpu.cfs_quota_us", "150000\n");
  write("cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(quota(membership), Limit(1));
  // With no v2 quota file anywhere, v1 answers; a v2 file takes precedence.
  write("cpu.max", "400000 100000\n");
  // The v2 answer of 4 replaces the v1 answer of 1 rather than being combined with it as a
  // minimum.
  EXPECT_EQ(quota(membership), Limit(4));
}

TEST_F(FakeCgroup, NothingToRead) {
  EXPECT_EQ(quota(""), Limit());
  EXPECT_EQ(quota("garbage without colons\n"), Limit());
  // Membership lines whose quota files do not exist give nullopt.
  EXPECT_EQ(quota("0::/app\n4:cpu:/app\n"), Limit());
}

}  // namespace
}  // namespace dolvi::threads
