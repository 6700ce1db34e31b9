// The read-only open. The path is data, never syntax: in snapshot mode
// every byte that could end the path part of the URI is percent-encoded,
// and a plain path is never read as a URI.
#include <sqlite3.h>

#include "store/connection.hpp"

namespace dolvi::store {

namespace {

constexpr int BUSY_TIMEOUT_MS = 120'000;

bool kept_in_uri(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '/' || byte == '_' || byte == '~';
}

// With URI names allowed, SQLite reads a name that begins with "file:" as
// a URI with parameters; "./" in front names the same file plainly.
std::string plain_file_name(std::string_view path) {
  if (path.starts_with("file:")) return "./" + std::string(path);
  return std::string(path);
}

Failure open_failure(std::string_view path, const std::string& reason) {
  return Failure{"open " + std::string(path) + ": " + reason};
}

}  // namespace

std::string snapshot_uri(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // After "file:", "//" would start a host name; an empty one keeps the
  // first segment of a path such as "//tmp/x.db" a directory.
  if (path.starts_with("//")) uri += "//";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept_in_uri(byte)) {
      uri += c;
    } else {
      uri += '%';
      uri += HEX[byte >> 4];
      uri += HEX[byte & 0xF];
    }
  }
  uri += "?immutable=1";
  return uri;
}

Outcome<Connection> open_ro(std::string_view path, bool snapshot) {
  // SQLite would cut the name there (also after decoding %00) and open
  // another file.
  if (path.find('\0') != std::string_view::npos) return open_failure(path, "the path contains a NUL byte");
  const std::string name = snapshot ? snapshot_uri(path) : plain_file_name(path);
  sqlite3* raw = nullptr;
  const int code =
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection(raw);
  if (code != SQLITE_OK) {
    return open_failure(path, raw != nullptr ? connection.error() : std::string(sqlite3_errstr(code)));
  }
  if (sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS) != SQLITE_OK) return Failure{connection.error()};
  return connection;
}

}  // namespace dolvi::store
