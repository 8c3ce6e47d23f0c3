// The fault-injecting VFS on plain SQLite connections: calls pass through until a fault is armed,
// the armed call fails the way SQLite reports a full or failing disk, and a power cut keeps exactly
// what was synced.
#include "support/fault_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/temp_dir.h"

namespace kerv {
namespace {

using testing_support::TempDir;

// One connection through the VFS to a file in a fresh directory.
struct Conn {
  TempDir dir;
  std::string path = dir.file("t.db");
  sqlite3* h = nullptr;

  explicit Conn(const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") {
    fault_vfs::install(false);
    open();
    EXPECT_EQ(run(setup), SQLITE_OK);
    EXPECT_EQ(run("CREATE TABLE t (v TEXT)"), SQLITE_OK);
  }
  ~Conn() {
    fault_vfs::disarm();
    if (h != nullptr) sqlite3_close(h);
  }
  void open() {
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              fault_vfs::kName),
              SQLITE_OK);
    sqlite3_extended_result_codes(h, 1);
  }
  void close() {
    sqlite3_close(h);
    h = nullptr;
  }
  int run(const std::string& sql) {
    return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  }
  int insert(const std::string& v) { return run("INSERT INTO t VALUES ('" + v + "')"); }
  // The rows of t, in order, each followed by a space.
  std::string rows() {
    std::string out;
    sqlite3_exec(
        h, "SELECT v FROM t ORDER BY rowid",
        [](void* o, int, char** values, char**) {
          *static_cast<std::string*>(o) += std::string(values[0]) + " ";
          return 0;
        },
        &out, nullptr);
    return out;
  }
  std::string integrity() {
    std::string out;
    sqlite3_exec(
        h, "PRAGMA integrity_check",
        [](void* o, int, char** values, char**) {
          *static_cast<std::string*>(o) += values[0];
          return 0;
        },
        &out, nullptr);
    return out;
  }
};

// Unarmed it changes nothing: writes pass and are counted per call.
TEST(FaultVfs, PassesCallsThroughAndCountsThem) {
  Conn c;
  fault_vfs::resetCounts();
  ASSERT_EQ(c.insert("a"), SQLITE_OK);
  EXPECT_GT(fault_vfs::calls(fault_vfs::Op::Write), 0);
  EXPECT_EQ(fault_vfs::calls(fault_vfs::Op::Truncate), 0);
  EXPECT_EQ(c.rows(), "a ");
  EXPECT_EQ(fault_vfs::failures(), 0);
}

// The armed call fails with the code a disk gives, inside SQLite's own commit: the transaction is
// lost whole, the file stays sound, and later writes go through (once) or keep failing (from N on).
TEST(FaultVfs, ArmedWritesFailInsideTheCommit) {
  struct Case {
    int Code;
    int64_t Count;
    int Expected;
  };
  for (Case k : {Case{SQLITE_FULL, 1, SQLITE_FULL}, Case{SQLITE_IOERR, 1, SQLITE_IOERR_WRITE},
                 Case{SQLITE_FULL, -1, SQLITE_FULL}, Case{SQLITE_IOERR, -1, SQLITE_IOERR_WRITE}}) {
    SCOPED_TRACE(std::to_string(k.Code) + " count " + std::to_string(k.Count));
    for (int64_t n = 1; n <= 2; ++n) {  // the commit writes a frame header, then the page
      Conn c;
      ASSERT_EQ(c.insert("before"), SQLITE_OK);
      fault_vfs::arm(fault_vfs::Op::Write, k.Code, n, k.Count);
      ASSERT_EQ(c.run("BEGIN"), SQLITE_OK);
      ASSERT_EQ(c.insert("x"), SQLITE_OK);  // WAL mode writes nothing before the commit
      EXPECT_EQ(c.run("COMMIT"), k.Expected);
      EXPECT_EQ(fault_vfs::failures(), 1);
      c.run("ROLLBACK");  // may already be over: SQLite rolls back after some failed commits
      int again = c.insert("after");
      EXPECT_EQ(again, k.Count == 1 ? SQLITE_OK : k.Expected);
      fault_vfs::disarm();
      EXPECT_EQ(c.rows(), k.Count == 1 ? "before after " : "before ");
      EXPECT_EQ(c.integrity(), "ok");
    }
  }
}

// Syncs and truncations fail on their own call: a checkpoint syncs the WAL and the main file, a
// TRUNCATE checkpoint then cuts the WAL to nothing.
TEST(FaultVfs, ArmedSyncsAndTruncationsFail) {
  {
    Conn c;
    ASSERT_EQ(c.insert("a"), SQLITE_OK);
    fault_vfs::arm(fault_vfs::Op::Sync, SQLITE_IOERR, 1, 1);
    EXPECT_EQ(c.run("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_IOERR_FSYNC);
    EXPECT_EQ(fault_vfs::failures(), 1);
    fault_vfs::disarm();
    EXPECT_EQ(c.run("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  }
  {
    Conn c;
    ASSERT_EQ(c.insert("a"), SQLITE_OK);
    fault_vfs::arm(fault_vfs::Op::Truncate, SQLITE_IOERR, 1, 1);
    EXPECT_EQ(c.run("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_IOERR_TRUNCATE);
    EXPECT_EQ(fault_vfs::calls(fault_vfs::Op::Truncate), 1);
    fault_vfs::disarm();
    EXPECT_EQ(c.rows(), "a ");
  }
  {
    // A rollback journal with full syncs: the commit itself syncs, so a full disk there loses it.
    Conn c("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
    fault_vfs::arm(fault_vfs::Op::Sync, SQLITE_FULL, 1, -1);
    EXPECT_EQ(c.insert("a"), SQLITE_FULL);
    fault_vfs::disarm();
    EXPECT_EQ(c.rows(), "");
    EXPECT_EQ(c.integrity(), "ok");
  }
}

// A cut keeps what was synced and drops the rest: with synchronous NORMAL a WAL commit is synced
// only by a checkpoint, with FULL by the commit itself. The dead connection cannot write while it
// closes, and the database opened after the cut is whole.
TEST(FaultVfs, PowerCutDropsWhatWasNotSynced) {
  struct Case {
    const char* Setup;
    const char* Kept;
  };
  for (Case k :
       {Case{"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", "synced "},
        Case{"PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", "synced unsynced "},
        Case{"PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", "synced unsynced "}}) {
    SCOPED_TRACE(k.Setup);
    Conn c(k.Setup);
    ASSERT_EQ(c.insert("synced"), SQLITE_OK);
    ASSERT_EQ(c.run("PRAGMA wal_checkpoint(FULL)"), SQLITE_OK);
    ASSERT_EQ(c.insert("unsynced"), SQLITE_OK);
    // An open transaction's writes at the cut: never committed, never kept.
    ASSERT_EQ(c.run("BEGIN; INSERT INTO t VALUES ('open');"), SQLITE_OK);
    ASSERT_TRUE(fault_vfs::cutPower());
    EXPECT_NE(c.run("COMMIT"), SQLITE_OK);  // its writes go to a dead file
    EXPECT_FALSE(fault_vfs::powerOn());     // the dead connection is still open
    c.close();
    ASSERT_TRUE(fault_vfs::powerOn());
    c.open();
    EXPECT_EQ(c.rows(), k.Kept);
    EXPECT_EQ(c.integrity(), "ok");
    EXPECT_EQ(c.insert("later"), SQLITE_OK);
  }
}

}  // namespace
}  // namespace kerv
