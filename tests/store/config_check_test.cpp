/*
 * Tests the checks that go beyond decoding a configuration: unknown keys, keys written twice, and
 * a database path the service could not open. Both key scans take YAML text and report findings by
 * dotted key path and line; for text that does not parse they return an empty list, so a syntax
 * error has to be caught through parseConfig. checkDatabasePath looks at the file system without
 * creating the database, and yields either an error or a list of warnings. The tests share no
 * state.
 */
#include "store/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "store/config.h"
#include "support/temp_dir.h"

namespace kerv {
namespace {

// The written form holds every key the decoder reads; none of them may be reported.
TEST(UnknownConfigKeys, NoneInAFullyWrittenRecord) {
  // The optional parts are filled in on purpose: TLS files, donor target and a traffic section
  // away from its defaults. The writer leaves unset TLS keys and a default traffic section out, so
  // a bare Config would not cover them.
  Config c;
  c.Server = {"8080", {"10.0.0.1"}, "/c.pem", "/k.pem", "/ca.pem"};
  c.SingBox.ConfigPath = "/etc/sing-box/config.json";
  c.SingBox.FullVPNPort = 8443;
  c.SingBox.Donor = DonorTarget{"xkerv", "198.51.100.1", 443, "u", "pk", "sn", "ab", "d", "/ws"};
  c.Vantor = {"https://panel.example.com", "42"};
  c.Database.Path = "/var/lib/kerv/agent.db";
  c.Traffic = {TrafficMode::Stream, 500};
  std::string yaml = writeConfigYAML(c);
  // These three guards keep the final check meaningful: if the writer dropped an optional key, an
  // empty result would say nothing about that key.
  ASSERT_NE(yaml.find("stream_interval_ms"), std::string::npos);
  ASSERT_NE(yaml.find("ws_path"), std::string::npos);
  ASSERT_NE(yaml.find("tls_client_ca_file"), std::string::npos);
  EXPECT_EQ(unknownConfigKeys(yaml), std::vector<std::string>{}) << yaml;
}

TEST(UnknownConfigKeys, EveryMappingLevel) {
  const char* yaml = R"(sever:
  port: 1
server:
  prot: 8080
  whitelist_ips: [a, b]
singbox:
  donor_target:
    ip: 1.2.3.4
    adress: x
  donor_target_extra: {port: 1}
vantor: ~
database:
  path: /x
  ? [a, b]
  : 1
)";
  EXPECT_EQ(unknownConfigKeys(yaml),
            (std::vector<std::string>{
                "sever (line 1)", "server.prot (line 4)", "singbox.donor_target.adress (line 9)",
                "singbox.donor_target_extra (line 10)", "database.<non-text key> (line 14)"}));
  EXPECT_EQ(unknownConfigKeys("server: [1\n"), std::vector<std::string>{});  // parse error
  EXPECT_EQ(unknownConfigKeys(""), std::vector<std::string>{});
}

TEST(DuplicateConfigKeys, EveryMappingLevelWithBothLines) {
  struct Case {
    std::string name, yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", "server:\n  port: 1\nvantor:\n  port: 1\n", {}},
      {"key twice",
       "server:\n  port: 1\n  port: 2\n",
       {"key server.port is written twice (lines 2 and 3)"}},
      {"section twice",
       "server:\n  port: 1\ndatabase: {}\nserver:\n  whitelist_ips: []\n",
       {"key server is written twice (lines 1 and 4)"}},
      {"three times",
       "a: 1\nb: 2\na: 3\na: 4\n",
       {"key a is written twice (lines 1 and 3)", "key a is written twice (lines 1 and 4)"}},
      {"inside a list",
       "server:\n  whitelist_ips:\n    - {x: 1, x: 2}\n",
       {"key server.whitelist_ips.x is written twice (lines 3 and 3)"}},
      {"donor target",
       "singbox:\n  donor_target:\n    ip: a\n    uuid: u\n    ip: b\n",
       {"key singbox.donor_target.ip is written twice (lines 3 and 5)"}},
      {"parse error", "server: [1\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const DuplicateConfigKey& d : duplicateConfigKeys(c.yaml))
      got.push_back(describeDuplicate(d));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The decoder keeps the later value, which start-up relies on when it only warns.
  auto cfg = parseConfig("server:\n  port: \"1\"\n  port: \"2\"\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server.Port, "2");
}

TEST(CheckDatabasePath, WhatTheStartWouldStopAt) {
  testing_support::TempDir dir;
  const std::string d = dir.path.string();
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
  std::ofstream(d + "/plain") << "x";
  std::ofstream(d + "/not-sqlite.db") << "this is no database";
  std::ofstream(d + "/empty.db");
  // The explicit length 16 keeps the NUL that ends the SQLite signature; 84 more bytes bring the
  // file to the 100 bytes of a database header.
  std::ofstream(d + "/real.db") << std::string("SQLite format 3\0", 16) << std::string(84, '\0');

  struct Case {
    std::string path;
    std::string error;  // empty: passes
  };
  // An empty file passes like a new one. When the parent is a plain file the check names it; one
  // level deeper, looking up the parent itself fails, so the message carries the system's error
  // text instead.
  const Case cases[] = {
      {d + "/new.db", ""},
      {d + "/empty.db", ""},
      {d + "/real.db", ""},
      {":memory:", ""},
      {d + "/missing/kerv.db",
       "database.path: directory " + d + "/missing of " + d + "/missing/kerv.db does not exist"},
      {d + "/sub", "database.path: " + d + "/sub is a directory"},
      {d + "/sub/", "database.path: " + d + "/sub/ is a directory"},
      {d + "/plain/kerv.db",
       "database.path: " + d + "/plain of " + d + "/plain/kerv.db is not a directory"},
      {d + "/plain/deeper/kerv.db", "database.path: " + d + "/plain/deeper: not a directory"},
      {d + "/not-sqlite.db", "database.path: " + d + "/not-sqlite.db is not a SQLite database"},
  };
  for (const Case& c : cases) {
    auto checked = checkDatabasePath(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.path << ": " << checked.error().message;
      EXPECT_EQ(*checked, std::vector<std::string>{}) << c.path;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  // Nothing was created on the way.
  EXPECT_NE(access((d + "/new.db").c_str(), F_OK), 0);

  auto empty = checkDatabasePath("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::vector<std::string>{
                        "Warning: database.path is empty: nothing would be stored in a file"});

  // Permissions bind root only through a read-only mount, so this part needs an ordinary user.
  if (geteuid() != 0) {
    // Mode 0500 leaves the owner read and search rights but no write right, so the directory is
    // found and yet no database could be created in it.
    ASSERT_EQ(chmod((d + "/sub").c_str(), 0500), 0);
    auto locked = checkDatabasePath(d + "/sub/kerv.db");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "database.path: directory " + d + "/sub of " + d +
                                          "/sub/kerv.db is not writable: permission denied");
    chmod((d + "/sub").c_str(), 0700);
  }
}

}  // namespace
}  // namespace kerv
