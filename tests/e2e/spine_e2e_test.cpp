// The agent's spine as a whole process: start and mode lines, fatal start-up errors with their
// exact lines and status 1, shutdown by signal, the public page, the whitelist, 404 and redirects,
// the key tool and systemd notifications.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "harness.h"

namespace kerv::e2e {
namespace {

class SpineTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("spine");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
    db_ = dir_ + "/kerv.db";
  }
  AgentOptions options(std::string yaml) {
    AgentOptions o;
    o.ConfigYAML = std::move(yaml);
    o.FakeBinDir = bin_.Dir;
    return o;
  }
  std::string config() { return basicConfigYAML(port_, db_, bin_.Dir + "/sing-box"); }

  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::string db_;
};

// True when the log holds a whole line "<date> <time> <text>" as the logger writes it.
bool hasLogLine(const std::string& log, const std::string& textRegex) {
  return std::regex_search(
      log, std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + textRegex + "\n"));
}

bool waitForCheck(int port, const std::string& host = "127.0.0.1") {
  return waitUntil([&] {
    auto r = agentClient(port, host).Get("/check");
    return r && r->status == 200;
  });
}

bool ipv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(SpineTest, DirectStartServesAndStopsOnSigterm) {
  AgentProcess agent(options(config()));
  ASSERT_TRUE(agent.waitForLog("Running in DIRECT mode")) << agent.log();
  ASSERT_TRUE(waitForCheck(port_)) << agent.log();
  EXPECT_TRUE(
      hasLogLine(agent.log(), "Starting KERV Agent v1\\.1\\.0 on port " + std::to_string(port_)))
      << agent.log();

  auto check = agentClient(port_).Get("/check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(
      std::regex_match(check->body, std::regex("\xE2\x9C\x93 Server Online\nVPS: e2e-node\nTime: "
                                               "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n")))
      << check->body;

  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_TRUE(hasLogLine(agent.log(), "Shutting down KERV Agent\\.\\.\\.")) << agent.log();
  EXPECT_EQ(agent.countInLog("Shutting down KERV Agent..."), 1);

  // The database was closed cleanly: the last connection's close folded the WAL back in.
  EXPECT_NE(access(db_.c_str(), F_OK), -1);
  EXPECT_EQ(access((db_ + "-wal").c_str(), F_OK), -1) << "WAL left behind";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string integrity;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
      },
      &integrity, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(integrity, "ok");
}

TEST_F(SpineTest, ModeLinesAndSigint) {
  struct Case {
    const char* SingBoxYAML;
    const char* Line;
  };
  const Case cases[] = {
      {"  is_donor: true\n  donor_target:\n    ip: 198.51.100.20\n    port: 8443\n",
       "Running in DONOR mode -> 198.51.100.20:8443"},
      // Donor mode needs a target; without one the server runs direct.
      {"  is_donor: true\n", "Running in DIRECT mode"},
      {"  is_donor: false\n  donor_target:\n    ip: 198.51.100.20\n    port: 8443\n",
       "Running in DIRECT mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    std::string yaml = "server:\n  port: " + std::to_string(port_) +  // a YAML number
                       "\nsingbox:\n  binary_path: " + bin_.Dir + "/sing-box\n" + c.SingBoxYAML +
                       "database:\n  path: " + db_ + "\n";
    AgentProcess agent(options(yaml));
    ASSERT_TRUE(agent.waitForLog("Running in")) << agent.log();
    ASSERT_TRUE(waitForCheck(port_)) << agent.log();
    EXPECT_TRUE(
        hasLogLine(agent.log(), std::regex_replace(std::string(c.Line), std::regex("[.]"), "\\.")))
        << agent.log();
    EXPECT_TRUE(
        hasLogLine(agent.log(), "Starting KERV Agent v1\\.1\\.0 on port " + std::to_string(port_)));
    agent.sendSignal(SIGINT);
    EXPECT_EQ(agent.waitExit(), 0);
    EXPECT_TRUE(agent.waitForLog("Shutting down KERV Agent..."));
  }
}

TEST_F(SpineTest, FatalStartErrors) {
  // Holds the port for the "taken port" case, dual-stack like the agent.
  int holder = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port_));
  int off = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  struct Case {
    const char* Name;
    std::string YAML;  // empty: no configuration file at all
    std::string Line;  // regex of the fatal line
    bool ServerStarts;
  };
  const std::string p = std::to_string(port_);
  const Case cases[] = {
      {"missing file", "",
       "Failed to load config:open /opt/kerv-agent/config\\.yaml: no such file or directory",
       false},
      {"bad YAML", "server: {port: 1\n", "Failed to load config:\\S.*", false},
      {"wrong type", "singbox:\n  server_port: abc\n", "Failed to load config:\\S.*", false},
      {"unusable database path",
       "server:\n  port: \"" + p + "\"\ndatabase:\n  path: /nonexistent/dir/kerv.db\n",
       "Failed to init database:\\S.*", false},
      {"taken port", config(),
       "Failed to start server:listen tcp :" + p + ": bind: address already in use", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AgentOptions o = options(c.YAML);
    if (c.YAML.empty()) {
      removeAgentConfig();
      o.WriteConfig = false;
    }
    AgentProcess agent(o);
    EXPECT_EQ(agent.waitExit(), 1) << agent.log();
    std::string log = agent.log();
    EXPECT_TRUE(hasLogLine(log, c.Line)) << log;
    EXPECT_EQ(log.find("Shutting down"), std::string::npos);
    if (c.ServerStarts) {
      // The start and mode lines come before the listening attempt.
      size_t start = log.find("Starting KERV Agent v1.1.0 on port " + p);
      size_t mode = log.find("Running in DIRECT mode");
      size_t failed = log.find("Failed to start server:");
      EXPECT_LT(start, mode);
      EXPECT_LT(mode, failed);
    } else {
      EXPECT_EQ(log.find("Starting KERV Agent"), std::string::npos) << log;
    }
  }
  close(holder);
}

TEST_F(SpineTest, WhitelistNotFoundAndRedirects) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // Only the IPv6 loopback is admitted; requests over 127.0.0.1 are refused.
  std::string yaml = "server:\n  port: \"" + std::to_string(port_) +
                     "\"\n  whitelist_ips: [\"::1\"]\nsingbox:\n  binary_path: " + bin_.Dir +
                     "/sing-box\nvantor:\n  server_id: n7\ndatabase:\n  path: " + db_ + "\n";
  AgentProcess agent(options(yaml));
  ASSERT_TRUE(waitForCheck(port_)) << agent.log();

  auto v4 = agentClient(port_);
  auto v6 = agentClient(port_, "::1");
  struct Case {
    httplib::Client* Client;
    const char* Method;
    const char* Path;
    int Status;
    const char* Body;      // nullptr: not checked
    const char* Location;  // nullptr: none expected
  };
  const Case cases[] = {
      {&v4, "GET", "/check", 200, nullptr, nullptr},
      {&v4, "GET", "/api/health", 403, "", nullptr},
      {&v4, "GET", "/api/no-such-thing", 403, "", nullptr},
      {&v4, "POST", "/api/users", 403, "", nullptr},
      {&v6, "GET", "/check", 200, nullptr, nullptr},
      {&v6, "GET", "/api/no-such-thing", 404, "404 page not found", nullptr},
      {&v6, "POST", "/api/health", 404, "404 page not found", nullptr},
      {&v6, "GET", "/api/users/", 301, nullptr, "/api/users"},
      {&v6, "POST", "/api/users/", 307, nullptr, "/api/users"},
      // Redirects run no stage, so they answer every address.
      {&v4, "GET", "/api/health/", 301, nullptr, "/api/health"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Client == &v4 ? "v4 " : "v6 ") + c.Method + " " + c.Path);
    auto r = std::string(c.Method) == "GET" ? c.Client->Get(c.Path)
                                            : c.Client->Post(c.Path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.Status);
    if (c.Body != nullptr) {
      EXPECT_EQ(r->body, c.Body);
    }
    if (c.Status == 404) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
    }
    if (c.Location != nullptr) {
      EXPECT_EQ(r->get_header_value("Location"), c.Location);
    }
  }
  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST_F(SpineTest, GenerateRealityKeys) {
  removeAgentConfig();
  AgentOptions o = options("");
  o.WriteConfig = false;
  o.Args = {"--generate-reality-keys", "ignored"};
  AgentProcess tool(o);
  EXPECT_EQ(tool.waitExit(), 0) << tool.log();
  EXPECT_TRUE(
      std::regex_match(tool.output(), std::regex("\\{\n"
                                                 "  \"private_key\": \"[A-Za-z0-9_-]{43}\",\n"
                                                 "  \"public_key\": \"[A-Za-z0-9_-]{43}\",\n"
                                                 "  \"short_id\": \"[0-9a-f]{16}\"\n"
                                                 "\\}\n")))
      << tool.output();
  EXPECT_EQ(tool.log(), "");

  // Anything but the exact switch starts the agent, which then needs its configuration.
  for (const char* arg : {"--generate-reality-keys=1", "-generate-reality-keys", "--help=1"}) {
    SCOPED_TRACE(arg);
    o.Args = {arg};
    AgentProcess agent(o);
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_TRUE(hasLogLine(agent.log(), "Failed to load config:\\S.*")) << agent.log();
    EXPECT_EQ(agent.output(), "");
  }
}

TEST_F(SpineTest, NotifiesSystemd) {
  std::string path = dir_ + "/notify.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string received;
  auto drain = [&] {
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) received.append(buf, n).push_back('|');
  };

  AgentOptions o = options(config());
  o.ExtraEnv = {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=200000"};
  AgentProcess agent(o);
  EXPECT_TRUE(waitUntil([&] {
    drain();
    return received.find("READY=1") != std::string::npos &&
           received.find("WATCHDOG=1") != std::string::npos;
  })) << received;
  // The watchdog is pinged from READY=1 on, never before.
  EXPECT_LT(received.find("READY=1"), received.find("WATCHDOG=1")) << received;
  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  drain();
  EXPECT_NE(received.find("STOPPING=1"), std::string::npos) << received;

  // A start that cannot listen never looks alive to the watchdog.
  received.clear();
  int holder = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port_));
  int off = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  AgentProcess refused(o);
  EXPECT_EQ(refused.waitExit(), 1) << refused.log();
  drain();
  EXPECT_EQ(received.find("WATCHDOG=1"), std::string::npos) << received;
  EXPECT_EQ(received.find("READY=1"), std::string::npos) << received;
  close(holder);
  close(fd);
}

}  // namespace
}  // namespace kerv::e2e
