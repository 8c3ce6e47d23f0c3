#include "store/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "store/events.h"
#include "store/keys.h"
#include "store/test_support.h"
#include "store/traffic.h"
#include "support/fault_vfs.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/manual_runtime.h"

namespace kerv {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/database_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.db";
    logPath_ = dir_ + "/log.txt";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(logFd_, 0);
    setLogFd(logFd_);
  }
  void TearDown() override {
    setLogFd(-1);
    ::close(logFd_);
    db.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string logText() {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs raw SQL on its own connection, outside the pool under test.
  void rawExec(const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  std::string textOf(const std::string& sql, std::initializer_list<SqlValue> args = {}) {
    std::string out = "<none>";
    auto r = db->query(sql, args, [&](const SqlRow& row) {
      out = row.isNull(0) ? "<null>" : row.text(0);
      return false;
    });
    EXPECT_TRUE(r) << r.error().message;
    return out;
  }

  // The queue's rows in the main file as a copy would take it, opened alone: no WAL beside it.
  std::string queueRowsInACopyOfTheMainFile() {
    const std::string copy = dir_ + "/copy.db";
    std::system(("rm -f " + copy + "* && cp " + path_ + " " + copy).c_str());
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      return "unopened";
    }
    std::string out;
    char* err = nullptr;
    sqlite3_exec(
        h, "SELECT COUNT(*) FROM sync_queue",
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) = v[0];
          return 0;
        },
        &out, &err);
    if (err != nullptr) out = err;
    sqlite3_free(err);
    sqlite3_close(h);
    return out;
  }

  std::string dir_, path_, logPath_;
  int logFd_ = -1;
  std::unique_ptr<Db> db;
};

TEST_F(DatabaseTest, MigratesAnOldUsersTableAndSecondStartIsSilent) {
  rawExec(
      "CREATE TABLE users (uuid TEXT PRIMARY KEY, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "expires_at DATETIME, is_active BOOLEAN DEFAULT 1, router_id TEXT, email TEXT);"
      "INSERT INTO users (uuid, router_id) VALUES ('old-key', 'r1');");
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  auto users = getActiveUsers(*db);
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].UUID, "old-key");
  EXPECT_EQ((*users)[0].RouterName, "");
  EXPECT_EQ((*users)[0].MaxIPs, 4);
  EXPECT_EQ((*users)[0].RouterID, "r1");
  EXPECT_EQ(textOf("PRAGMA journal_mode"), "wal");

  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  EXPECT_EQ(logText(), "");
}

TEST_F(DatabaseTest, OtherMigrationFailuresAreLoggedAndStartGoesOn) {
  rawExec("CREATE VIEW users AS SELECT 1 AS uuid;");
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  std::string log = logText();
  EXPECT_NE(log.find("Migration warning: Cannot add a column to a view\n"), std::string::npos)
      << log;
}

TEST_F(DatabaseTest, OpenFailuresReturnSQLiteText) {
  auto r = openDatabase(dir_ + "/no/such/dir/agent.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unable to open database file");
  EXPECT_EQ(db, nullptr);

  std::ofstream(path_) << std::string(4096, 'x');
  r = openDatabase(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file is not a database");
}

TEST_F(DatabaseTest, StoredTimeTextAndReadBack) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  Time expiry = makeUTC(2025, 6, 1, 12, 0, 0);
  // The same instant shown at +03:00 must be stored in UTC.
  Time shifted = expiry;
  shifted.OffsetSeconds = 3 * 3600;
  shifted.ZoneName = "MSK";
  ASSERT_TRUE(db->exec("INSERT INTO users (uuid, expires_at) VALUES (?, ?)", {"a", expiry}));
  ASSERT_TRUE(db->exec("INSERT INTO users (uuid, expires_at) VALUES (?, ?)", {"b", shifted}));
  ASSERT_TRUE(db->exec("INSERT INTO users (uuid, expires_at) VALUES (?, ?)",
                       {"c", makeUTC(2025, 6, 1, 12, 0, 0, 500000000)}));
  EXPECT_EQ(textOf("SELECT expires_at FROM users WHERE uuid = ?", {"a"}),
            "2025-06-01 12:00:00 +0000 UTC");
  EXPECT_EQ(textOf("SELECT expires_at FROM users WHERE uuid = ?", {"b"}),
            "2025-06-01 12:00:00 +0000 UTC");
  EXPECT_EQ(textOf("SELECT expires_at FROM users WHERE uuid = ?", {"c"}),
            "2025-06-01 12:00:00.5 +0000 UTC");

  std::optional<Time> readBack, created, aggregate;
  ASSERT_TRUE(db->query("SELECT expires_at, created_at FROM users WHERE uuid = 'a'", {},
                        [&](const SqlRow& row) {
                          readBack = row.time(0);
                          created = row.time(1);
                          return true;
                        }));
  ASSERT_TRUE(readBack);
  EXPECT_TRUE(readBack->sameInstant(expiry));
  EXPECT_EQ(readBack->OffsetSeconds, 0);
  // created_at came from CURRENT_TIMESTAMP: a UTC time of about now.
  ASSERT_TRUE(created);
  EXPECT_EQ(created->OffsetSeconds, 0);
  EXPECT_LT(std::abs(created->UnixSeconds - toUTC(timeNow()).UnixSeconds), 5);
  // An expression column has no declared type and stays text.
  ASSERT_TRUE(db->query("SELECT MAX(expires_at) FROM users", {}, [&](const SqlRow& row) {
    aggregate = row.time(0);
    return true;
  }));
  EXPECT_FALSE(aggregate);
}

TEST_F(DatabaseTest, ActiveUsersAndExpiry) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  Time now = toUTC(timeNow());
  struct Row {
    const char* uuid;
    SqlValue expires;
    int64_t active;
    bool listed;
  };
  const Row rows[] = {
      {"null-expiry", std::monostate{}, 1, true},
      {"zero-time", Time{}, 1, false},
      {"second-ago", addSeconds(now, -1), 1, false},
      {"next-hour", addSeconds(now, 3600), 1, true},
      {"inactive", addSeconds(now, 3600), 0, false},
      {"sqlite-form-future", std::string("2999-01-01 00:00:00"), 1, true},
      {"unreadable", std::string("garbage"), 1, false},
  };
  for (const auto& r : rows) {
    auto ins = db->exec(
        "INSERT INTO users (uuid, router_name, expires_at, is_active, router_id, email, max_ips) "
        "VALUES (?, ?, ?, ?, 'rid', 'e@x', 2)",
        {std::string(r.uuid), std::string("router-") + r.uuid, r.expires, r.active});
    ASSERT_TRUE(ins) << ins.error().message;
  }
  // A NULL creation time cannot be read into a key and is left out.
  ASSERT_TRUE(db->exec("INSERT INTO users (uuid, created_at) VALUES ('no-created', NULL)"));

  auto users = getActiveUsers(*db);
  ASSERT_TRUE(users) << users.error().message;
  std::map<std::string, User> byID;
  for (const auto& u : *users) byID[u.UUID] = u;
  for (const auto& r : rows) EXPECT_EQ(byID.count(r.uuid), r.listed ? 1u : 0u) << r.uuid;
  EXPECT_EQ(byID.count("no-created"), 0u);

  const User& n = byID.at("null-expiry");
  EXPECT_TRUE(n.ExpiresAt.isZero());
  EXPECT_EQ(n.RouterName, "router-null-expiry");
  EXPECT_TRUE(n.IsActive);
  EXPECT_EQ(n.RouterID, "rid");
  EXPECT_EQ(n.Email, "e@x");
  EXPECT_EQ(n.MaxIPs, 2);
  EXPECT_TRUE(byID.at("next-hour").ExpiresAt.sameInstant(addSeconds(now, 3600)));
  EXPECT_TRUE(byID.at("sqlite-form-future").ExpiresAt.sameInstant(makeUTC(2999, 1, 1)));
}

TEST_F(DatabaseTest, UserJson) {
  User u{"k-1", "r<1>", makeUTC(2025, 6, 1, 12, 0, 0), Time{}, true, "rid", "e@x", 4};
  JsonWriter w;
  writeUserJson(w, u);
  EXPECT_EQ(w.str(),
            R"({"uuid":"k-1","router_name":"r\u003c1\u003e","created_at":"2025-06-01T12:00:00Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z","is_active":true,"router_id":"rid",)"
            R"("email":"e@x","max_ips":4})");
}

TEST_F(DatabaseTest, SyncQueue) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(addToSyncQueue(*db, "create_user", "{\"n\":" + std::to_string(i) + "}"));
  }
  // Spread the events over distinct seconds, newest first by id, so that the order is by time.
  ASSERT_TRUE(
      db->exec("UPDATE sync_queue SET created_at = datetime('now', '-' || (200 - id) || "
               "' minutes')"));
  ASSERT_TRUE(
      db->exec("UPDATE sync_queue SET created_at = datetime('now', '-1000 minutes') "
               "WHERE id = 150"));
  auto items = getPendingSyncItems(*db);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 100u);
  EXPECT_EQ((*items)[0].ID, 150);
  EXPECT_EQ((*items)[0].Action, "create_user");
  EXPECT_EQ((*items)[0].Payload, "{\"n\":149}");
  for (size_t i = 1; i < items->size(); ++i) EXPECT_EQ((*items)[i].ID, static_cast<int64_t>(i));

  // Three failed sends retire an event; a sent one is gone from the list too.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(incrementSyncAttempts(*db, 150));
  ASSERT_TRUE(incrementSyncAttempts(*db, 1));
  ASSERT_TRUE(markSyncItemProcessed(*db, 2));
  EXPECT_EQ(textOf("SELECT status FROM sync_queue WHERE id = 2"), "processed");
  EXPECT_NE(textOf("SELECT processed_at FROM sync_queue WHERE id = 2"), "<null>");
  items = getPendingSyncItems(*db);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 100u);
  EXPECT_EQ((*items)[0].ID, 1);
  EXPECT_EQ((*items)[1].ID, 3);
  for (const auto& e : *items) EXPECT_NE(e.ID, 150);
}

TEST_F(DatabaseTest, TrafficAndTopDomains) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  // A traffic row may name a key that has no users row.
  ASSERT_TRUE(saveTrafficStats(*db, "no-such-key", "a.com", 100));
  ASSERT_TRUE(saveTrafficStats(*db, "k", "a.com", 50));
  ASSERT_TRUE(saveTrafficStats(*db, "k", "b.com", 120));
  ASSERT_TRUE(saveTrafficStats(*db, "k", "c.com", 10));
  // The NULL domain ranks first and takes one of the places, but cannot be read and is left out.
  ASSERT_TRUE(db->exec("INSERT INTO traffic (uuid, domain, bytes) VALUES ('k', NULL, 999)"));
  ASSERT_TRUE(
      db->exec("INSERT INTO traffic (uuid, domain, bytes, timestamp) "
               "VALUES ('k', 'old.com', 5000, datetime('now', '-8 days'))"));
  auto top = getTopDomains(*db, 3);
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(*top, (std::map<std::string, int64_t>{{"a.com", 150}, {"b.com", 120}}));

  ASSERT_TRUE(db->exec("UPDATE traffic SET timestamp = datetime('now', '-8 days')"));
  top = getTopDomains(*db, 10);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->empty());
}

TEST_F(DatabaseTest, StatementsAndTransactions) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  auto changed =
      db->exec("INSERT INTO routers (id, name) VALUES (?, ?), (?, ?)", {"r1", "one", "r2", "two"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  changed = db->exec("SELECT * FROM routers");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);

  // The same statement issued again from inside its own row callback, on the same connection.
  auto conn = db->lease();
  ASSERT_TRUE(conn);
  int outer = 0, inner = 0;
  ASSERT_TRUE(conn->query("SELECT id FROM routers ORDER BY id", {}, [&](const SqlRow&) {
    ++outer;
    auto r = conn->query("SELECT id FROM routers ORDER BY id", {}, [&](const SqlRow&) {
      ++inner;
      return true;
    });
    EXPECT_TRUE(r);
    return true;
  }));
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(inner, 4);
  conn = std::unexpected(Error{"released"});  // hands the connection back

  // Several statements in one text all run, sharing the arguments in order.
  changed =
      db->exec("INSERT INTO routers (id) VALUES (?); UPDATE routers SET name = ? WHERE id = ?;",
               {"r3", "three", "r3"});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(textOf("SELECT name FROM routers WHERE id = ?", {"r3"}), "three");
  ASSERT_TRUE(db->exec("DELETE FROM routers WHERE id = 'r3'"));
  for (auto r : {db->exec("DELETE FROM routers WHERE id = ?"),
                 db->exec("DELETE FROM routers WHERE id = ?", {"r1", "r2"}),
                 db->exec("DELETE FROM routers WHERE id = 'x'; SELECT ?", {"r1", "r2"})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("sql: expected ", 0), 0u) << r.error().message;
  }
  EXPECT_FALSE(db->query("SELECT ?", {}, [](const SqlRow&) { return true; }));
  EXPECT_EQ(textOf("SELECT COUNT(*) FROM routers"), "2");

  auto bad = db->exec("INSERT INTO no_such_table VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such table: no_such_table");

  auto r = db->transaction([](DbConn& c) -> Result<> {
    if (auto e = c.exec("DELETE FROM routers"); !e) return std::unexpected(e.error());
    return fail("stop");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stop");
  EXPECT_THROW((void)db->transaction([](DbConn& c) -> Result<> {
    (void)c.exec("DELETE FROM routers");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(textOf("SELECT COUNT(*) FROM routers"), "2");

  ASSERT_TRUE(db->transaction([](DbConn& c) -> Result<> {
    if (auto e = c.exec("DELETE FROM routers WHERE id = ?", {"r1"}); !e) {
      return std::unexpected(e.error());
    }
    return {};
  }));
  EXPECT_EQ(textOf("SELECT COUNT(*) FROM routers"), "1");

  // A lease handed back inside an open transaction must not pass it on.
  {
    auto c = db->lease();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("BEGIN"));
    ASSERT_TRUE(c->exec("DELETE FROM routers"));
  }
  for (int i = 0; i < Db::kMaxIdle + 1; ++i) {
    EXPECT_EQ(textOf("SELECT COUNT(*) FROM routers"), "1");
  }
}

TEST_F(DatabaseTest, PoolServesSixteenThreadsAndCapsOpenConnections) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  constexpr int kThreads = 16, kPerThread = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string uuid = "u" + std::to_string(t) + "-" + std::to_string(i);
        if (!saveTrafficStats(*db, uuid, "d" + std::to_string(i % 5) + ".com", 1)) ++failures;
        if (!addToSyncQueue(*db, "create_user", uuid)) ++failures;
        if (!getTopDomains(*db, 3)) ++failures;
        if (!getPendingSyncItems(*db)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(textOf("SELECT COUNT(*) FROM traffic"), std::to_string(kThreads * kPerThread));
  EXPECT_EQ(textOf("SELECT COUNT(*) FROM sync_queue"), std::to_string(kThreads * kPerThread));

  // With all 20 connections leased, the next lease waits until one comes back.
  std::vector<DbConn> held;
  for (int i = 0; i < Db::kMaxOpen; ++i) {
    auto c = db->lease();
    ASSERT_TRUE(c) << c.error().message;
    held.push_back(std::move(*c));
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = db->lease();
    got = c.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got);
}

// A REAL read where an integer is expected converts only when it is a whole number within int64's
// range; anything else is refused as a fraction is, never converted with undefined behaviour.
TEST_F(DatabaseTest, IntegerColumnRefusesRealsOutsideInt64) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  struct Case {
    std::string expr;
    std::optional<int64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"3.0", 3},
           {"-9223372036854775808.0", INT64_MIN},
           {"2.5", std::nullopt},
           {"1e30", std::nullopt},
           {"-1e30", std::nullopt},
           {"9223372036854775808.0", std::nullopt},  // 2^63, one past the largest int64
           {"9e999", std::nullopt},                  // +inf
           {"-9e999", std::nullopt},                 // -inf
           {"9e999 - 9e999", std::nullopt},          // NaN: SQLite hands it back as NULL
       }) {
    std::optional<int64_t> got = 42;
    ASSERT_TRUE(db->query("SELECT " + c.expr, {}, [&](const SqlRow& row) {
      got = integerColumn(row, 0);
      return true;
    })) << c.expr;
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

TEST_F(DatabaseTest, ClosedDatabaseFailsInsteadOfCrashing) {
  ASSERT_TRUE((db = testing_support::openTestDatabase(path_)));
  db->close();
  ASSERT_NE(db, nullptr);
  auto r = addToSyncQueue(*db, "a", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: database is closed");
}

}  // namespace
}  // namespace kerv

namespace kerv {
namespace {

// What a caller decides by: SQLite's codes, extended ones included, as error kinds.
TEST(SqliteErrorKind, CodesMapToKinds) {
  const std::pair<int, ErrorKind> cases[] = {
      {SQLITE_BUSY, ErrorKind::Busy},          {SQLITE_LOCKED, ErrorKind::Busy},
      {SQLITE_BUSY_SNAPSHOT, ErrorKind::Busy}, {SQLITE_FULL, ErrorKind::Storage},
      {SQLITE_IOERR, ErrorKind::Storage},      {SQLITE_IOERR_FSYNC, ErrorKind::Storage},
      {SQLITE_READONLY, ErrorKind::Storage},   {SQLITE_CORRUPT, ErrorKind::Storage},
      {SQLITE_CANTOPEN, ErrorKind::Storage},   {SQLITE_NOTADB, ErrorKind::Storage},
      {SQLITE_CONSTRAINT, ErrorKind::Other},   {SQLITE_ERROR, ErrorKind::Other},
      {SQLITE_MISUSE, ErrorKind::Other},
  };
  for (auto [code, kind] : cases) EXPECT_EQ(sqliteErrorKind(code), kind) << code;
}

// The seam: the Nth write fails (reads and transaction control are not counted), or every write
// from the Nth on; the failed statement changes nothing, and clearing it lets writes through.
TEST_F(DatabaseTest, InjectedWriteFaultsFailTheChosenWrites) {
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  auto insert = [&](const char* action) { return addToSyncQueue(*db, action, "{}"); };
  auto rows = [&] { return textOf("SELECT COUNT(*) FROM sync_queue"); };

  db->injectWriteFaults(SQLITE_FULL, 2, 1);
  EXPECT_TRUE(insert("one"));
  EXPECT_EQ(textOf("SELECT 1"), "1");  // a read is not a write
  auto second = insert("two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "database or disk is full");
  EXPECT_EQ(second.error().kind, ErrorKind::Storage);
  EXPECT_TRUE(insert("three"));
  EXPECT_EQ(rows(), "2");

  db->injectWriteFaults(SQLITE_BUSY);  // every write from the next one
  for (int i = 0; i < 3; ++i) {
    auto r = insert("busy");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "database is locked");
    EXPECT_EQ(r.error().kind, ErrorKind::Busy);
  }
  auto inTransaction = db->transaction([&](DbConn& c) -> Result<> {
    auto r = addToSyncQueue(c, "io", "{}");
    if (!r) return r;
    return {};
  });
  ASSERT_FALSE(inTransaction);
  EXPECT_EQ(inTransaction.error().kind, ErrorKind::Busy);
  db->clearWriteFaults();
  EXPECT_TRUE(insert("after"));
  EXPECT_EQ(rows(), "3");

  db->injectWriteFaults(SQLITE_IOERR);
  auto io = insert("io");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().message, "disk I/O error");
  EXPECT_EQ(io.error().kind, ErrorKind::Storage);
}

// The file at the path removed, or replaced by a copy, under an open store: writes are refused
// with a Storage error (they would land in a file the next start never sees), the episode is logged
// once at error priority, and reads still work from the file that is open.
TEST_F(DatabaseTest, WritesToAReplacedFileAreRefused) {
  for (const char* how : {"removed", "replaced"}) {
    SCOPED_TRACE(how);
    db.reset();
    std::system(("rm -f " + path_ + "*").c_str());
    db = testing_support::openTestDatabase(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(addToSyncQueue(*db, "before", "{}"));
    EXPECT_FALSE(db->fileReplaced());

    if (std::string(how) == "removed") {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    } else {
      ASSERT_EQ(
          std::system(
              ("cp " + path_ + " " + path_ + ".copy && mv " + path_ + ".copy " + path_).c_str()),
          0);
    }
    const size_t logged = logText().size();
    const std::string want = "database file replaced: " + path_ +
                             " is no longer the file the agent opened; writes are refused";
    for (int i = 0; i < 2; ++i) {
      auto lone = addToSyncQueue(*db, "after", "{}");
      ASSERT_FALSE(lone);
      EXPECT_EQ(lone.error().message, want);
      EXPECT_EQ(lone.error().kind, ErrorKind::Storage);
      auto grouped = db->transaction([](DbConn&) -> Result<> { return {}; });
      ASSERT_FALSE(grouped);
      EXPECT_EQ(grouped.error().kind, ErrorKind::Storage);
    }
    EXPECT_TRUE(db->fileReplaced());
    EXPECT_EQ(logText().substr(logged).find("Database error: " + want),
              20u);  // after the timestamp
    EXPECT_EQ(logText().substr(logged).find('\n'), logText().size() - logged - 1);  // once
    EXPECT_EQ(textOf("SELECT COUNT(*) FROM sync_queue"), "1");
  }
}

// A statement failure that SQLite answers by rolling the whole transaction back ends the
// transaction there, met for real: a database capped by max_page_count (SQLITE_FULL) and a disk
// write failing while SQLite spills its cache to the WAL mid-transaction (SQLITE_IOERR). The body
// ignores failed rows, as the traffic poll does, and goes on: nothing after the failure runs,
// nothing is committed, and the transaction reports the failure.
TEST_F(DatabaseTest, AFailureThatCostTheTransactionEndsIt) {
  fault_vfs::install(true);
  struct Case {
    const char* Name;
    std::function<void(DbConn&)> Arm;
    const char* Error;
  };
  const Case cases[] = {
      {"database capped",
       [](DbConn& c) {
         int64_t pages = 0;
         ASSERT_TRUE(c.query("PRAGMA page_count", {}, [&](const SqlRow& row) {
           pages = row.integer(0);
           return false;
         }));
         ASSERT_TRUE(c.exec("PRAGMA max_page_count = " + std::to_string(pages + 8)));
       },
       "database or disk is full"},
      {"write failing in a cache spill",
       [](DbConn& c) {
         ASSERT_TRUE(c.exec("PRAGMA cache_size = 10"));
         fault_vfs::arm(fault_vfs::Op::Write, SQLITE_IOERR, 1, 1);
       },
       "disk I/O error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    db.reset();
    std::system(("rm -f " + path_ + "*").c_str());
    db = testing_support::openTestDatabase(path_);
    ASSERT_TRUE(db);
    int failed = 0;
    int refused = 0;  // failures with the first one's error, after it
    std::string first;
    auto r = db->transaction([&](DbConn& c) -> Result<> {
      k.Arm(c);
      for (int i = 0; i < 100; ++i) {
        auto row = c.exec("INSERT INTO sync_queue (action, payload) VALUES ('a', ?)",
                          {std::string(4000, 'x')});
        if (row) continue;
        if (++failed == 1) {
          first = row.error().message;
        } else if (row.error().message == first) {
          ++refused;
        }
      }
      return {};  // a failed row is lost alone, as in the poll
    });
    fault_vfs::disarm();
    ASSERT_GE(failed, 1);
    EXPECT_EQ(first, k.Error);
    EXPECT_EQ(refused, failed - 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.Error);
    EXPECT_EQ(r.error().kind, ErrorKind::Storage);
    EXPECT_EQ(textOf("SELECT COUNT(*) FROM sync_queue"), "0");
    db.reset();  // the capped connection goes with its pool
  }
}

// A savepoint holds the part of a change that may fail alone: its failure undoes only the part and
// the transaction commits the rest; a failure that ended the transaction is not undone by it.
TEST_F(DatabaseTest, ASavepointUndoesOnlyItsPart) {
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE parts (v TEXT UNIQUE)"));
  auto kept = db->transaction([&](DbConn& c) -> Result<> {
    if (auto r = c.exec("INSERT INTO parts VALUES ('change')"); !r)
      return std::unexpected(r.error());
    auto part = c.savepoint([](DbConn& inner) -> Result<> {
      if (auto r = inner.exec("INSERT INTO parts VALUES ('part')"); !r) {
        return std::unexpected(r.error());
      }
      return std::unexpected(inner.exec("INSERT INTO parts VALUES ('change')").error());
    });
    EXPECT_FALSE(part);
    EXPECT_FALSE(c.transactionEnded());
    return {};
  });
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(textOf("SELECT group_concat(v) FROM parts"), "change");

  // The part's insert (after BEGIN IMMEDIATE, which the seam counts, and the first insert).
  db->injectWriteFaults(SQLITE_FULL, 3, 1);
  auto full = db->transaction([&](DbConn& c) -> Result<> {
    if (auto r = c.exec("INSERT INTO parts VALUES ('second')"); !r)
      return std::unexpected(r.error());
    EXPECT_FALSE(c.savepoint([](DbConn& inner) -> Result<> {
      if (auto r = inner.exec("INSERT INTO parts VALUES ('part')"); !r) {
        return std::unexpected(r.error());
      }
      return {};
    }));
    EXPECT_FALSE(c.transactionEnded());
    return {};
  });
  db->clearWriteFaults();
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(textOf("SELECT group_concat(v) FROM parts"), "change,second");

  auto rolledBack = db->transaction([&](DbConn& c) -> Result<> {
    if (auto r = c.exec("INSERT INTO parts VALUES ('third')"); !r)
      return std::unexpected(r.error());
    EXPECT_TRUE(
        c.exec("CREATE TRIGGER t BEFORE INSERT ON parts WHEN new.v = 'part' BEGIN SELECT "
               "RAISE(ROLLBACK, 'all gone'); END"));
    EXPECT_FALSE(c.savepoint([](DbConn& inner) -> Result<> {
      if (auto r = inner.exec("INSERT INTO parts VALUES ('part')"); !r) {
        return std::unexpected(r.error());
      }
      return {};
    }));
    EXPECT_TRUE(c.transactionEnded());
    return {};
  });
  ASSERT_FALSE(rolledBack);
  EXPECT_EQ(rolledBack.error().message, "all gone");
  EXPECT_EQ(textOf("SELECT group_concat(v) FROM parts"), "change,second");
}

// Every connection leased and none returned: a lease gives up after its wait with a Busy error,
// as a statement gives up on a locked file, and leases work again once a connection comes back.
TEST_F(DatabaseTest, LeaseGivesUpWhenNoConnectionComesBack) {
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(Db::kLeaseWait, std::chrono::milliseconds(5000));  // the busy timeout
  db->setLeaseWait(std::chrono::milliseconds(50));
  std::vector<DbConn> held;
  for (int i = 0; i < Db::kMaxOpen; ++i) {
    auto c = db->lease();
    ASSERT_TRUE(c) << c.error().message;
    held.push_back(std::move(*c));
  }
  auto r = db->lease();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sql: no connection returned within 50 ms");
  EXPECT_EQ(r.error().kind, ErrorKind::Busy);
  held.pop_back();
  EXPECT_TRUE(db->lease());
}

// The WAL and its index removed under the running store (the main file untouched): writes would
// go to a deleted WAL that the next start never reads, so they are refused as for a replaced file,
// health's flag is set, and the checkpoint finds it too when no write comes.
TEST_F(DatabaseTest, WritesAfterTheWalIsRemovedAreRefused) {
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(addToSyncQueue(*db, "before", "{}"));
  ASSERT_TRUE(addToSyncQueue(*db, "before", "{}"));  // the WAL is known from the first write on
  EXPECT_FALSE(db->fileReplaced());
  ASSERT_TRUE(checkpointDatabase(*db, CheckpointMode::Passive));

  for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(::unlink((path_ + suffix).c_str()), 0);
  const std::string want = "database file replaced: " + path_ +
                           "-wal is no longer the file the agent opened; writes are refused";
  auto checked = checkpointDatabase(*db, CheckpointMode::Passive);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, want);
  EXPECT_TRUE(db->fileReplaced());
  auto lone = addToSyncQueue(*db, "after", "{}");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message, want);
  EXPECT_EQ(lone.error().kind, ErrorKind::Storage);
  auto grouped = db->transaction([](DbConn& c) { return addToSyncQueue(c, "after", "{}"); });
  ASSERT_FALSE(grouped);
  EXPECT_EQ(grouped.error().message, want);
  EXPECT_NE(logText().find("Database error: " + want + "\n"), std::string::npos);
}

// A copy of the main file alone (what a careless backup takes) holds nothing of the changes still
// in the WAL; after a checkpoint it holds them all, and after a Truncate one the WAL is empty.
TEST_F(DatabaseTest, ACheckpointPutsEveryChangeInTheMainFile) {
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(addToSyncQueue(*db, "kept", "{}"));
  EXPECT_NE(queueRowsInACopyOfTheMainFile(), "3");
  ASSERT_TRUE(checkpointDatabase(*db, CheckpointMode::Passive));
  EXPECT_EQ(queueRowsInACopyOfTheMainFile(), "3");

  ASSERT_TRUE(addToSyncQueue(*db, "kept", "{}"));
  ASSERT_TRUE(checkpointDatabase(*db, CheckpointMode::Truncate));
  EXPECT_EQ(queueRowsInACopyOfTheMainFile(), "4");
  struct stat st {};
  ASSERT_EQ(::stat((path_ + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The running agent's checkpoint: once a minute, so a change is in the main file at most a
// minute after it was made; before the minute nothing has been copied.
TEST_F(DatabaseTest, CheckpointsRunEveryMinute) {
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(addToSyncQueue(*db, "kept", "{}"));
  ManualRuntime runtime;
  std::jthread runner([&](std::stop_token stop) { runDatabaseCheckpoints(*db, runtime, stop); });
  ASSERT_TRUE(runtime.waitForSleepers(1));
  runtime.advance(kCheckpointPeriod - std::chrono::seconds(1));
  ASSERT_TRUE(runtime.waitForSleepers(1));
  EXPECT_NE(queueRowsInACopyOfTheMainFile(), "3");
  runtime.advance(std::chrono::seconds(1));
  ASSERT_TRUE(runtime.waitForSleepers(1));
  EXPECT_EQ(queueRowsInACopyOfTheMainFile(), "3");
  runner.request_stop();
}

// A power cut under the store: with synchronous NORMAL a commit is durable once a checkpoint has
// synced it, so the minute's checkpoint bounds what a cut can take; the database opens whole.
TEST_F(DatabaseTest, APowerCutKeepsWhatACheckpointSynced) {
  fault_vfs::install(true);
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(addToSyncQueue(*db, "checkpointed", "{}"));
  ASSERT_TRUE(checkpointDatabase(*db, CheckpointMode::Passive));
  ASSERT_TRUE(addToSyncQueue(*db, "after", "{}"));
  ASSERT_TRUE(fault_vfs::cutPower());
  db.reset();
  ASSERT_TRUE(fault_vfs::powerOn());
  db = testing_support::openTestDatabase(path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(textOf("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(textOf("SELECT group_concat(action) FROM sync_queue"),
            "checkpointed,checkpointed,checkpointed");
}

}  // namespace
}  // namespace kerv
