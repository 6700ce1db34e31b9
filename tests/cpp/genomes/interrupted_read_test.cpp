// Opens and reads of a FIFO interrupted by signals: the caller's check
// decides between retrying and ending the read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "genomes/sizes_file.hpp"

namespace dolvi::genomes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void do_nothing(int) {}

// SIGUSR1 with a handler that does nothing, installed without SA_RESTART as
// Python installs its own: a blocking open or read it lands in fails with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = do_nothing;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

void write_text(int fd, std::string_view text) {
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

enum class Stage { open, read };

struct Interruption {
  Stage stage;          // the open waits for a writer, or the read for more bytes
  bool handler_raises;  // what the check answers
};

class Fifo : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dolvi_fifo_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fifo_ = (dir_ / "sizes").string();
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  std::string fifo_;
};

class InterruptedReads : public Fifo, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedReads, TheCheckRetriesOrEndsTheRead) {
  const auto [stage, handler_raises] = GetParam();
  InterruptingSignal signal;
  std::atomic<int> checks{0};
  const SignalCheck check = [&] {
    ++checks;
    return handler_raises;
  };
  std::optional<Outcome<std::string>> got;
  std::thread reader([&] { got = read_file(fifo_, check); });

  int writer = -1;
  if (stage == Stage::read) {
    writer = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader's open
    write_text(writer, "chr1 5\n");
  }
  // A signal that comes before the reader blocks only runs the handler, so
  // send until one has landed in the blocking call.
  for (int attempt = 0; attempt < 2000 && checks == 0; ++attempt) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  if (handler_raises) {
    // Lets a reader that wrongly still waits in open() go on, so that the
    // test fails instead of hanging; fails harmlessly when it has left.
    if (writer < 0) writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    if (writer < 0) writer = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    write_text(writer, "chr2 6\n");
  }
  if (writer >= 0) ::close(writer);
  reader.join();

  if (handler_raises) {
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(checks, 1);
  } else {
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->failure();
    EXPECT_EQ(got->value(), stage == Stage::read ? "chr1 5\nchr2 6\n" : "chr2 6\n");
    EXPECT_GE(checks, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, InterruptedReads,
                         ::testing::Values(Interruption{Stage::open, false},
                                           Interruption{Stage::open, true},
                                           Interruption{Stage::read, false},
                                           Interruption{Stage::read, true}));

TEST_F(Fifo, WithoutACheckInterruptedCallsAreRetried) {
  InterruptingSignal signal;
  std::optional<Outcome<std::string>> got;
  std::thread reader([&] { got = read_file(fifo_, {}); });
  for (int attempt = 0; attempt < 20; ++attempt) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(5ms);
  }
  const int writer = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
  write_text(writer, "chrX 1\n");
  ::close(writer);
  reader.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->failure();
  EXPECT_EQ(got->value(), "chrX 1\n");
}

}  // namespace
}  // namespace dolvi::genomes
