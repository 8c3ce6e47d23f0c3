// The SQL checker on planted sources: what it catches, what it lets pass, and a planted file in a
// tree outside and inside src/store/.
#include "sql_scan.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kerv::sqlscan {
namespace {

TEST(SqlScanTest, FindsStatementLiterals) {
  struct Case {
    const char* Source;
    int Hits;
  };
  const Case cases[] = {
      {R"x(db.exec("SELECT 1");)x", 1},
      {R"x(db.exec("  insert into t VALUES (?)");)x", 1},
      {R"x(q("UPDATE t SET a = 1"); q("DELETE FROM t");)x", 2},
      {R"x(q("CREATE TABLE t (a)"); q("DROP TABLE t"); q("ALTER TABLE t ADD b");)x", 3},
      {R"x(q("PRAGMA cache_size={}"); q("WITH x AS (SELECT 1) SELECT * FROM x");)x", 2},
      {R"x(q("REPLACE INTO t VALUES (1)"); q("BEGIN IMMEDIATE"); q("COMMIT"); q("VACUUM");)x", 4},
      {"q(R\"sql(\n  SELECT a\n  FROM t)sql\");", 1},
      {"q(R\"(SELECT \"quoted\" FROM t)\");", 1},
      {"#define Q \"SELECT a FROM t\"", 1},
      {R"x(q("select uuid from users where id = ?"); q("Update users SET a = 1");)x", 2},
      {R"x(q("ROLLBACK TO sp"); q("vacuum");)x", 2},
      // Comments, an HTTP method, prose, and texts that only contain a keyword are no SQL.
      {"// db.exec(\"SELECT 1\");", 0},
      {"/* \"DELETE FROM t\"\n \"SELECT 1\" */", 0},
      {R"x(route("DELETE", "/api/users/:uuid");)x", 0},
      {R"x(log("Selected 3 keys"); log("Updated 4 users"); log("with care");)x", 0},
      {R"x(log("failed: SELECT 1");)x", 0},
      {R"x(log("VACUUM error: {}"); log("Create user failed"); log("Begin sync now");)x", 0},
      // Quotes inside character literals, escapes and digit separators do not derail the scan.
      {R"x(char q = '"'; int n = 1'000; s("a\"b"); t("SELECT 1");)x", 1},
      {R"x(s("\"SELECT 1"); t("x // y"); u("DELETE FROM t");)x", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findSqlLiterals(c.Source).size(), static_cast<size_t>(c.Hits)) << c.Source;
  }
}

TEST(SqlScanTest, ReportsTheLineOfTheLiteral) {
  auto hits = findSqlLiterals("a();\n/* one\n two */\nx(R\"(\n)\");\nq(\"SELECT 1\");\n");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Line, 6);
  EXPECT_EQ(hits[0].Literal, "SELECT 1");
}

TEST(SqlScanTest, PlantedFileFailsOutsideStoreOnly) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(::testing::TempDir()) / "sql_scan_tree";
  fs::remove_all(root);
  fs::create_directories(root / "src" / "store");
  fs::create_directories(root / "src" / "api");
  std::ofstream(root / "src" / "store" / "keys.cpp") << "q(\"SELECT uuid FROM users\");\n";
  std::ofstream(root / "src" / "api" / "clean.cpp") << "// SELECT in a comment\n";
  EXPECT_TRUE(findSqlOutsideStore(root).empty());

  std::ofstream(root / "src" / "api" / "planted.cpp") << "int x;\nq(\"DELETE FROM traffic\");\n";
  auto found = findSqlOutsideStore(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "src/api/planted.cpp:2: DELETE FROM traffic");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kerv::sqlscan
