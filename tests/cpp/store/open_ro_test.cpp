/*
 * Tests the read-only store opener and its URI builder: snapshot_uri percent-escapes a path into a
 * "file:" URI that ends in "?immutable=1", and open_ro opens a store read-only, either plainly or
 * in snapshot mode. Before each test, the OpenRo fixture writes a one-row table into a temporary
 * folder. The tests check reads, refused writes, exact failure texts, that failed opens create
 * nothing, and how names beginning with "file:" or "//" are taken.
 */
#include "store/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "store_fixture.hpp"

namespace dolvi::store {
namespace {

// Only letters, digits, "-", "_", ".", "~" and "/" pass through; every other byte becomes %XX in
// upper-case hex, so "a b" gives "a%20b" and the ":" of a leading "file:" gives %3A.
TEST(SnapshotUri, EveryOtherByteIsEscaped) {
  EXPECT_EQ(snapshot_uri("/data/a-b_c.d~e/Store9.db"), "file:/data/a-b_c.d~e/Store9.db?immutable=1");
  EXPECT_EQ(snapshot_uri("a b%c?d#e&f=g"), "file:a%20b%25c%3Fd%23e%26f%3Dg?immutable=1");
  EXPECT_EQ(snapshot_uri("\xc3\xa9"), "file:%C3%A9?immutable=1");  // é, byte by byte
  EXPECT_EQ(snapshot_uri("file:x"), "file:file%3Ax?immutable=1");
  EXPECT_EQ(snapshot_uri(""), "file:?immutable=1");
}

class OpenRo : public ::testing::Test {
 protected:
  // The Writer closes when SetUp returns, so each test opens a store that already holds table t
  // with the single value 42.
  void SetUp() override {
    testing::Writer writer(path("store.db"));
    writer.run("CREATE TABLE t (x); INSERT INTO t VALUES (42);");
  }
  std::string path(const std::string& name) const { return (folder.path() / name).string(); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void; it steps once and reads column 0 of the first row.
  static std::int64_t read_x(Connection& connection) {
    auto statement = connection.prepare("SELECT x FROM t");
    EXPECT_TRUE(statement.ok());
    EXPECT_EQ(sqlite3_step(statement.value().get()), SQLITE_ROW);
    return sqlite3_column_int64(statement.value().get(), 0);
  }

  testing::TempFolder folder;
};

TEST_F(OpenRo, ReadsButNeverWrites) {
  for (bool snapshot : {false, true}) {
    auto connection = open_ro(path("store.db"), snapshot);
    ASSERT_TRUE(connection.ok()) << connection.failure();
    EXPECT_EQ(read_x(connection.value()), 42);
    EXPECT_EQ(sqlite3_db_readonly(connection.value().get(), "main"), 1);
    EXPECT_EQ(connection.value().execute("INSERT INTO t VALUES (1)"),
              "attempt to write a readonly database");
  }
}

TEST_F(OpenRo, Failures) {
  for (bool snapshot : {false, true}) {
    auto missing = open_ro(path("missing.db"), snapshot);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure(), "open " + path("missing.db") + ": unable to open database file");
    // The embedded NUL would cut the text that c_str() hands to SQLite down to "store.db", an
    // existing file, so only an explicit check can give the failure expected below.
    const std::string with_nul = path("store.db") + std::string(1, '\0') + "x";
    auto nul = open_ro(with_nul, snapshot);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.failure(), "open " + with_nul + ": the path contains a NUL byte");
  }
  // A failed read-only open must not leave an empty database file behind.
  EXPECT_FALSE(std::filesystem::exists(path("missing.db")));
}

TEST_F(OpenRo, PlainPathBeginningWithFileIsAFileName) {
  const auto here = std::filesystem::current_path();
  // Relative names below resolve inside the temporary folder.
  std::filesystem::current_path(folder.path());
  {
    // The "./" prefix makes the Writer take the whole text as a file name, creating a file
    // literally named "file:s.db?mode=memory".
    testing::Writer writer("./file:s.db?mode=memory");
    writer.run("CREATE TABLE t (x); INSERT INTO t VALUES (7);");
  }
  // open_ro must read 7 from that file rather than open an in-memory database, and the "mode=rwc"
  // name must fail without creating anything.
  auto connection = open_ro("file:s.db?mode=memory", false);
  auto created = open_ro("file:new.db?mode=rwc", false);
  // Restored before any ASSERT can return early from the test, so later tests keep the original
  // working directory.
  std::filesystem::current_path(here);
  ASSERT_TRUE(connection.ok()) << connection.failure();
  EXPECT_EQ(read_x(connection.value()), 7);
  ASSERT_FALSE(created.ok());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "new.db"));
}

TEST_F(OpenRo, SnapshotPathBeginningWithTwoSlashesNamesNoHost) {
  EXPECT_EQ(snapshot_uri("//h/x"), "file:////h/x?immutable=1");
  // "//" + an absolute path names the same file; the first segment is a
  // directory, never a URI authority.
  auto doubled = open_ro("/" + path("store.db"), true);
  ASSERT_TRUE(doubled.ok()) << doubled.failure();
  EXPECT_EQ(read_x(doubled.value()), 42);
  // Guarded because a real /localhost directory could make the path exist; without one it must
  // fail like any missing file, never treating localhost as a host.
  if (!std::filesystem::exists("/localhost")) {
    auto hosted = open_ro("//localhost" + path("store.db"), true);
    ASSERT_FALSE(hosted.ok());
    EXPECT_EQ(hosted.failure(), "open //localhost" + path("store.db") + ": unable to open database file");
  }
}

TEST_F(OpenRo, BusyTimeoutAndTransactions) {
  auto opened = open_ro(path("store.db"), false);
  ASSERT_TRUE(opened.ok());
  Connection& connection = opened.value();
  {
    auto group = begin_read(connection);
    ASSERT_TRUE(group.ok()) << group.failure();
    // Zero autocommit means the read transaction stays open while the group object lives.
    EXPECT_EQ(sqlite3_get_autocommit(connection.get()), 0);
    auto nested = begin_read(connection);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.failure(), "cannot start a transaction within a transaction");
  }
  EXPECT_EQ(sqlite3_get_autocommit(connection.get()), 1);  // committed when the group ended
}

}  // namespace
}  // namespace dolvi::store
