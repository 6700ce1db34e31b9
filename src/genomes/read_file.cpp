// Whole-file reads with the operating system's own error text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "genomes/sizes_file.hpp"

namespace dolvi::genomes {

namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Failure os_failure(int code) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return Failure{std::string(text) + " (os error " + std::to_string(code) + ")"};
}

// True when an interrupted call may be retried: the signal's handlers ran
// and none of them failed.
bool retry_after_signal(const SignalCheck& handler_raised) {
  return !handler_raised || !handler_raised();
}

}  // namespace

std::optional<Outcome<std::string>> read_file(std::string_view path,
                                              const SignalCheck& handler_raised) {
  // A NUL would silently cut the path short and name another file.
  if (path.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  const std::string c_path(path);

  // Opening a FIFO waits for its writer, reading a pipe for its producer:
  // either may be interrupted, and the caller's handlers decide what follows.
  Fd file(::open(c_path.c_str(), O_RDONLY | O_CLOEXEC));
  while (file.fd < 0 && errno == EINTR) {
    if (!retry_after_signal(handler_raised)) return std::nullopt;
    file.fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (file.fd < 0) return os_failure(errno);

  std::size_t capacity = 8192;
  struct stat info;
  if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // One spare byte so that end of file is seen without regrowing.
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }

  std::string bytes;
  bytes.resize(capacity);
  std::size_t length = 0;
  for (;;) {
    if (length == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(file.fd, bytes.data() + length, bytes.size() - length);
    if (got < 0) {
      if (errno != EINTR) return os_failure(errno);
      if (!retry_after_signal(handler_raised)) return std::nullopt;
      continue;
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace dolvi::genomes
