// The operator's switches on the real binary: each answers and exits without starting the agent;
// --check-config reads /opt/kerv-agent/config.yaml and touches nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>

#include "harness.h"

namespace kerv::e2e {
namespace {

class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("cmdline");
    bin_ = makeFakeBin(dir_);
    db_ = dir_ + "/kerv.db";
  }
  // Runs the binary with one argument to its end.
  struct Run {
    std::optional<int> Status;
    std::string Out, Err;
  };
  Run run(const std::string& arg, const std::string& yaml, bool writeConfig = true) {
    if (!writeConfig) removeAgentConfig();
    AgentProcess p(AgentOptions{
        .ConfigYAML = yaml, .WriteConfig = writeConfig, .Args = {arg}, .FakeBinDir = bin_.Dir});
    auto status = p.waitExit();
    return Run{status, p.output(), p.log()};
  }
  std::string config(const std::string& url) {
    std::string yaml = basicConfigYAML(freePort(), db_, bin_.Dir + "/sing-box");
    const std::string empty = "url: \"\"";
    return yaml.replace(yaml.find(empty), empty.size(), "url: " + url);
  }

  std::string dir_;
  FakeBin bin_;
  std::string db_;
};

TEST_F(CommandLineTest, VersionAndHelpNeedNoConfiguration) {
  Run version = run("--version", "", false);
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, "kerv-agent 1.1.0\n");
  EXPECT_EQ(version.Err, "");

  Run help = run("--help", "", false);
  EXPECT_EQ(help.Status, 0);
  for (const char* part : {"--check-config", "--generate-reality-keys", "--version",
                           "/opt/kerv-agent/config.yaml", "/usr/share/doc/kerv-agent/README.md"}) {
    EXPECT_NE(help.Out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(help.Err, "");
}

TEST_F(CommandLineTest, CheckConfigTouchesNothingElse) {
  std::string yaml = config("http://127.0.0.1:1") + "  prot: 1\n";  // under database:
  Run ok = run("--check-config", yaml);
  EXPECT_EQ(ok.Status, 0) << ok.Err;
  EXPECT_EQ(ok.Out, "Warning: unknown key database.prot (line 17) is ignored\nconfiguration OK\n");
  EXPECT_EQ(ok.Err, "");
  EXPECT_FALSE(access(db_.c_str(), F_OK) == 0) << "the database was created";
  for (const char* program : {"sing-box", "systemctl", "ip", "ping6"}) {
    EXPECT_TRUE(bin_.calls(program).empty()) << program;
  }

  Run badURL = run("--check-config", config("panel.example.com"));
  EXPECT_EQ(badURL.Status, 1);
  EXPECT_EQ(badURL.Out, "");
  EXPECT_EQ(badURL.Err,
            "Failed to load config:vantor.url: unsupported panel URL \"panel.example.com\": it "
            "must start with http:// or https://\n");

  Run missing = run("--check-config", "", false);
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Err,
            "Failed to load config:open /opt/kerv-agent/config.yaml: no such file or directory\n");
}

// A section written twice: the check fails naming it and both lines; the start warns the same and
// listens on the later port, as it did before the check existed.
TEST_F(CommandLineTest, DuplicateKeysFailTheCheckAndWarnAtStart) {
  const int later = freePort();
  std::string yaml = config("http://127.0.0.1:1");
  const int secondLine = static_cast<int>(std::count(yaml.begin(), yaml.end(), '\n')) + 1;
  yaml += "server:\n  port: \"" + std::to_string(later) + "\"\n  whitelist_ips: [127.0.0.1]\n";
  const std::string duplicate =
      "key server is written twice (lines 1 and " + std::to_string(secondLine) + ")";

  Run check = run("--check-config", yaml);
  EXPECT_EQ(check.Status, 1);
  EXPECT_EQ(check.Out, "");
  EXPECT_EQ(check.Err, "Failed to load config:" + duplicate + "\n");

  AgentProcess agent(AgentOptions{.ConfigYAML = yaml, .FakeBinDir = bin_.Dir});
  ASSERT_TRUE(agent.waitForLog("Starting KERV Agent v1.1.0 on port " + std::to_string(later)))
      << agent.log();
  EXPECT_NE(agent.log().find(" Warning: " + duplicate +
                             " in /opt/kerv-agent/config.yaml; the later one is used\n"),
            std::string::npos)
      << agent.log();
  EXPECT_TRUE(waitUntil([&] {
    auto r = agentClient(later).Get("/check");
    return r && r->status == 200;
  }));
  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// The database path the start would die on is reported by the check, which creates nothing.
TEST_F(CommandLineTest, CheckConfigReportsTheDatabasePathTheStartStopsAt) {
  auto withDatabase = [&](const std::string& db) {
    std::string yaml = config("http://127.0.0.1:1");
    return yaml.replace(yaml.find(db_), db_.size(), db);
  };
  struct Case {
    std::string db, error;
  };
  const Case cases[] = {
      {dir_ + "/missing/kerv.db",
       "directory " + dir_ + "/missing of " + dir_ + "/missing/kerv.db does not exist"},
      {dir_, dir_ + " is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    Run check = run("--check-config", withDatabase(c.db));
    EXPECT_EQ(check.Status, 1);
    EXPECT_EQ(check.Err, "Failed to load config:database.path: " + c.error + "\n");
    EXPECT_NE(access((dir_ + "/missing").c_str(), F_OK), 0);

    // ...and the start does stop there.
    Run start = run("", withDatabase(c.db));
    EXPECT_EQ(start.Status, 1);
    EXPECT_NE(start.Err.find(" Failed to init database:"), std::string::npos) << start.Err;
  }
}

// Only the exact switch counts: a variant starts the agent, which then needs its configuration.
TEST_F(CommandLineTest, VariantsStartTheAgent) {
  for (const char* arg :
       {"--version=1", "-version", "--Version", "--help=", "-help", "--check-config "}) {
    SCOPED_TRACE(arg);
    Run r = run(arg, "", false);
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find(" Failed to load config:open /opt/kerv-agent/config.yaml"),
              std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Out, "");
  }
}

// Standard error is a file named by JOURNAL_STREAM, as systemd's journal stream would be: the
// fatal line carries the critical priority. A stream naming another file changes nothing.
TEST_F(CommandLineTest, PriorityPrefixOnlyWhenStderrIsTheJournalStream) {
  removeAgentConfig();
  const std::string err = dir_ + "/stderr", other = dir_ + "/other";
  auto runWith = [&](const std::string& streamFile) {
    std::string cmd = ": > " + err + "; : > " + other + "; JOURNAL_STREAM=$(stat -c %d:%i " +
                      streamFile + ") " + agentBinaryPath + " </dev/null 2>>" + err;
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
    return readTextFile(err);
  };
  const std::string fatal =
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Failed to load config:open "
      "/opt/kerv-agent/config.yaml: no such file or directory\n";
  std::string journal = runWith(err);
  EXPECT_TRUE(std::regex_match(journal, std::regex("<2>" + fatal))) << journal;
  std::string plain = runWith(other);
  EXPECT_TRUE(std::regex_match(plain, std::regex(fatal))) << plain;
}

}  // namespace
}  // namespace kerv::e2e
