// Faults from outside, through the real process: a panel that refuses, hangs or answers garbage;
// a Clash API that is down, hangs or sends over-long log lines; sing-box's checker and systemctl
// failing; a full configuration directory; a database locked by another process; a stop signal in
// the middle of a regeneration. Each ends in the agent's own message for it, the agent keeps
// serving, and no file is left torn or half written.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/files.h"
#include "support/json_read.h"

namespace kerv::e2e {
namespace {

constexpr const char* kKeyA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kKeyB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

// ---- Helpers ----

// True when text is exactly one complete JSON value (white space around it allowed).
bool wholeJson(const std::string& text) {
  auto n = firstJsonValueLength(text);
  if (!n) return false;
  return text.find_first_not_of(" \t\r\n", *n) == std::string::npos;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The agent still answers its public page and a whitelisted route that reads the database.
void expectServing(int port) {
  auto check = agentClient(port).Get("/check");
  ASSERT_TRUE(check) << "no answer to /check";
  EXPECT_EQ(check->status, 200);
  auto health = agentClient(port).Get("/api/health");
  ASSERT_TRUE(health) << "no answer to /api/health";
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find(R"("status":"healthy")"), std::string::npos) << health->body;
}

// SQLite's own verdict on the file, through a connection of the test's own.
std::string integrityCheck(const std::string& dbPath) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return "cannot open";
  }
  std::string verdict;
  sqlite3_exec(
      raw, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &verdict, nullptr);
  sqlite3_close(raw);
  return verdict;
}

// A client for requests that may wait on the agent's own time limits.
httplib::Client patientClient(int port) {
  httplib::Client c = agentClient(port);
  c.set_read_timeout(30, 0);
  return c;
}

httplib::Result createKey(httplib::Client& c, const std::string& uuid) {
  return c.Post("/api/users", R"({"uuid":")" + uuid + R"(","expires_at":"2099-01-01T00:00:00Z"})",
                "application/json");
}

std::string withPanel(std::string yaml, const std::string& url) {
  yaml.replace(yaml.find("url: \"\""), 7, "url: \"" + url + "\"");
  return yaml;
}

// Blocks fake handlers until the test lets them go (always before their server stops).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return open; });
  }
};

// A bare TCP peer on 127.0.0.1: every connection it accepts gets `reply` (raw bytes, typically an
// HTTP head and some body) once its request head has arrived, and is then held open, silent, until
// the server is destroyed. An empty reply makes a peer that accepts and never answers.
class RawServer {
 public:
  RawServer(int port, std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      ADD_FAILURE() << "RawServer cannot listen on port " << port << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : conns_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.push_back(c);
      ++accepted_;
      if (reply_.empty()) continue;
      readHead(c);
      for (size_t sent = 0; sent < reply_.size() && !stop_;) {
        ssize_t n = send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  }
  void readHead(int c) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    char buf[4096];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
  }

  std::string reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // touched by the serving thread, then by the destructor after join
  std::thread thread_;
};

class FaultsE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("faults");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();
    db_ = dir_ + "/kerv.db";
    singBoxFile_ = dir_ + "/sing-box.json";
  }
  std::string yaml(const std::string& panelURL = "") {
    return withPanel(basicConfigYAML(port_, db_, bin_.Dir + "/sing-box", singBoxFile_), panelURL);
  }
  std::unique_ptr<AgentProcess> start(const std::string& panelURL = "") {
    AgentOptions o;
    o.ConfigYAML = yaml(panelURL);
    o.FakeBinDir = bin_.Dir;
    return std::make_unique<AgentProcess>(o);
  }

  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  std::string db_;
  std::string singBoxFile_;
};

// ---- The panel ----

struct PanelAnswer {
  int Status = 200;
  std::string Body;
};

struct PanelCase {
  const char* Name;
  bool Refuse;  // nobody listens at the panel's address
  PanelAnswer Config, Register, Users;
  std::vector<std::string> Expected;  // log texts, each a regular expression
  bool FullSyncCompletes;
};

TEST_F(FaultsE2ETest, PanelRefusingOrAnsweringGarbage) {
  const std::string huge(16 << 20, 'x');
  const std::string deep(1 << 20, '[');
  const std::vector<PanelCase> cases = {
      {"refused",
       true,
       {},
       {},
       {},
       {R"(Warning: Failed to update config from panel: HTTP request failed: Get )"
        R"("http://127\.0\.0\.1:\d+/api/vps/e2e-node/config": Failed to connect to 127\.0\.0\.1 )",
        R"(DEBUG: Failed to register server: Post "http://127\.0\.0\.1:\d+/api/vps/register": )"
        R"(Failed to connect to 127\.0\.0\.1 )"},
       false},
      {"not JSON",
       false,
       {200, "<html>panel down for maintenance</html>"},
       {200, "{}"},
       {200, "<html>panel down for maintenance</html>"},
       {R"(Warning: Failed to update config from panel: invalid character '<' looking for )"
        R"(beginning of value\n)",
        R"(DEBUG: Failed to fetch users from Vantor: invalid character '<' looking for )"
        R"(beginning of value\n)"},
       false},
      {"wrong shapes",
       false,
       {200, R"({"server_ip":"198.51.100.9","server_port":"443"})"},
       {201, R"({"error":"already registered"})"},
       {},
       {R"(Warning: Failed to update config from panel: json: cannot unmarshal string into Go )"
        R"(struct field server_port of type int64\n)",
        R"(DEBUG: Failed to register server: registration failed: )"
        R"(\{"error":"already registered"\}\n)"},
       false},
      {"users list of the wrong shape",
       false,
       {404, "no such server"},
       {200, ""},
       {200, R"([{"uuid":")" + std::string(kKeyA) + R"("}])"},
       {R"(DEBUG: Response body: no such server\n)",
        R"(Warning: Failed to update config from panel: failed to fetch config: status 404\n)",
        R"(DEBUG: Failed to fetch users from Vantor: json: cannot unmarshal array into Go )"
        R"(value of type object\n)"},
       false},
      {"huge and deeply nested bodies",
       false,
       {200, huge},
       {200, "{}"},
       {200, R"({"users":)" + deep},
       {R"(Warning: Failed to update config from panel: invalid character 'x' looking for )"
        R"(beginning of value\n)",
        R"(DEBUG: Failed to fetch users from Vantor: exceeded max depth\n)"},
       false},
      {"huge valid body",
       false,
       {200, R"({"server_ip":"127.0.0.1","pad":")" + huge + R"("})"},
       {200, "{}"},
       {200, R"({"users":[],"pad":")" + huge + R"("})"},
       {R"(DEBUG: Configuration updated successfully from panel\n)",
        R"(DEBUG: Fetched 0 users from Vantor\n)"},
       true},
  };
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(singBoxFile_.c_str());
    FakeHttpServer panel;
    auto answer = [](const PanelAnswer& a) {
      return [a](const httplib::Request&, httplib::Response& r) {
        r.status = a.Status;
        r.set_content(a.Body, "application/json");
      };
    };
    panel.server().Get("/api/vps/e2e-node/config", answer(c.Config));
    panel.server().Post("/api/vps/register", answer(c.Register));
    panel.server().Get("/api/vps/e2e-node/users", answer(c.Users));
    std::string url = "http://127.0.0.1:" + std::to_string(freePort());
    if (!c.Refuse) {
      panel.start();
      url = panel.url();
    }
    const std::string written = yaml(url);
    auto agent = start(url);
    ASSERT_TRUE(agent->waitForLog("DEBUG: Entering sync worker loop", 30s)) << agent->log();
    std::string log = agent->log();
    for (const std::string& e : c.Expected) {
      EXPECT_TRUE(std::regex_search(log, std::regex(e))) << e << "\n" << log.substr(0, 4000);
    }
    EXPECT_EQ(agent->countInLog("DEBUG: Full sync completed"), c.FullSyncCompletes ? 1 : 0);
    expectServing(port_);
    if (c.FullSyncCompletes) {
      // Nothing of the padding leaked into the settings or sing-box's document.
      EXPECT_TRUE(wholeJson(readTextFile(singBoxFile_)));
      EXPECT_LT(readTextFile("/opt/kerv-agent/config.yaml").size(), 4096u);
    } else {
      EXPECT_EQ(readTextFile("/opt/kerv-agent/config.yaml"), written);
      EXPECT_FALSE(fileExists(singBoxFile_));
    }
    agent->sendSignal(SIGTERM);
    EXPECT_EQ(agent->waitExit(), 0);
  }
}

TEST_F(FaultsE2ETest, PanelHangingPastTheTimeLimits) {
  // The settings pull never gets an answer; the key list starts an answer and never finishes it.
  Gate gate;
  FakeHttpServer panel;
  panel.server().Get("/api/vps/e2e-node/config",
                     [&](const httplib::Request&, httplib::Response& r) {
                       gate.wait();
                       r.status = 500;
                     });
  panel.server().Post("/api/vps/register", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  panel.server().Get("/api/vps/e2e-node/users", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write(R"({"users":[)", 10);
      gate.wait();
      sink.done();
      return true;
    });
  });
  panel.start();
  struct ReleaseOnExit {
    Gate& g;
    ~ReleaseOnExit() { g.release(); }
  } releaseOnExit{gate};

  auto agent = start(panel.url());
  ASSERT_TRUE(agent->waitForLog("DEBUG: Fetching configuration from Vantor panel...", 10s));
  ASSERT_TRUE(waitUntil([&] {
    auto r = agentClient(port_).Get("/check");
    return r && r->status == 200;
  }));
  // The API's own settings pull waits on the same silent panel, beside the worker's.
  auto trigger = std::async(std::launch::async, [this] {
    auto c = patientClient(port_);
    return c.Post("/api/sync/trigger", "", "application/json");
  });
  // Meanwhile the agent serves.
  expectServing(port_);
  EXPECT_EQ(agent->countInLog("Failed to update config"), 0);

  auto t = trigger.get();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 500);
  EXPECT_TRUE(std::regex_match(
      t->body, std::regex(R"(\{"error":"Failed to update config: HTTP request failed: Get )"
                          R"(\\"http://127\.0\.0\.1:\d+/api/vps/e2e-node/config\\": )"
                          R"(Operation timed out after \d+ milliseconds.*","success":false\})")))
      << t->body;
  ASSERT_TRUE(agent->waitForLog("Using local configuration...", 15s)) << agent->log();
  EXPECT_TRUE(std::regex_search(
      agent->log(), std::regex("Warning: Failed to update config from panel: HTTP request failed: "
                               "Get \"[^\"]+/config\": Operation timed out after")));
  // The key list's time limit covers reading the body, not just its start.
  ASSERT_TRUE(agent->waitForLog("DEBUG: Failed to fetch users from Vantor: ", 15s)) << agent->log();
  EXPECT_TRUE(std::regex_search(
      agent->log(), std::regex("DEBUG: Failed to fetch users from Vantor: Get \"[^\"]+/users\": "
                               "Operation timed out after \\d+ milliseconds with \\d+ bytes")));
  EXPECT_EQ(agent->countInLog("DEBUG: Full sync completed"), 0);
  expectServing(port_);
}

// ---- sing-box's Clash API ----

std::string streamLine(const std::string& payload) {
  return R"({"type":"info","payload":")" + payload + "\"}\n";
}

TEST_F(FaultsE2ETest, ClashAPIDownThenOverLongLineThenHanging) {
  auto agent = start();
  // Down: nothing listens on 9090 in this namespace.
  ASSERT_TRUE(agent->waitForLog("Log stream error: Get \"http://127.0.0.1:9090/logs\": ", 10s))
      << agent->log();
  EXPECT_TRUE(agent->waitForLog(", reconnecting in 5s...\n"));
  ASSERT_TRUE(agent->waitForLog("DEBUG: Entering sync worker loop", 10s)) << agent->log();
  expectServing(port_);

  // Over-long line: the line before it is applied, reading stops there, the reader pauses and
  // reconnects.
  {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    RawServer clash(9090,
                    head +
                        streamLine("[101 0ms] inbound/vless[vless-main]: inbound connection from "
                                   "10.0.0.5:40000") +
                        streamLine("[102 1ms] " + std::string(70 * 1024, 'x')) +
                        streamLine("[103 0ms] inbound/vless[vless-main]: inbound connection from "
                                   "10.0.0.6:40000"));
    ASSERT_TRUE(agent->waitForLog(
        "Log stream error: bufio.Scanner: token too long, reconnecting in 5s...\n", 15s))
        << agent->log();
    auto table = agentClient(port_).Get("/api/debug/connections");
    ASSERT_TRUE(table);
    EXPECT_NE(table->body.find(R"("101":{"RouterName":"","SourceIP":"10.0.0.5")"),
              std::string::npos)
        << table->body;
    EXPECT_EQ(table->body.find("\"103\""), std::string::npos) << table->body;
    EXPECT_EQ(clash.accepted(), 1);
  }

  // Hanging: the stream has no time limit of its own, so the reader waits quietly on an open
  // connection instead of erroring or reconnecting in a loop.
  RawServer hung(9090, "");
  ASSERT_TRUE(waitUntil([&] { return hung.accepted() == 1; }, 15s));
  int errors = agent->countInLog("Log stream error");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent->countInLog("Log stream error"), errors);
  EXPECT_EQ(hung.accepted(), 1);
  expectServing(port_);
  agent->sendSignal(SIGTERM);
  EXPECT_EQ(agent->waitExit(), 0);
}

// ---- Applying sing-box's configuration ----

// The configuration directory is a tiny tmpfs of its own, so it can be filled up.
class ApplyFaultsE2ETest : public FaultsE2ETest {
 protected:
  void SetUp() override {
    FaultsE2ETest::SetUp();
    confDir_ = dir_ + "/conf";
    ASSERT_EQ(mkdir(confDir_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", confDir_.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
        << std::strerror(errno);
    singBoxFile_ = confDir_ + "/sing-box.json";
  }
  void TearDown() override { umount2(confDir_.c_str(), MNT_DETACH); }

  // Takes every free byte of the configuration directory, then gives back whole pages for
  // leaveBytes (tmpfs hands out space page by page).
  void fillConfDir(size_t leaveBytes = 0) {
    int fd = open((confDir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
    off_t pages = static_cast<off_t>((leaveBytes + 4095) / 4096);
    ASSERT_GE(size, pages * 4096);
    ASSERT_EQ(ftruncate(fd, size - pages * 4096), 0);
    close(fd);
  }

  std::string confDir_;
};

struct ApplyCase {
  const char* Name;
  std::function<void()> Inject;
  std::function<void()> Lift;
  std::string Error;   // regular expression for the whole answer body
  bool NewFileStays;   // the rejected run's document stays in place (else the previous one)
  bool Batch = false;  // the change is a batch of many keys (a document pages longer), not one key
};

// A batch whose document is several pages longer than a one-key document.
std::string bigBatch() {
  std::string body =
      R"({"users":[{"uuid":")" + std::string(kKeyB) + R"(","expires_at":"2099-01-01T00:00:00Z"})";
  for (int i = 0; i < 60; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "cccccccc-cccc-4ccc-8ccc-%012d", i);
    body += R"(,{"uuid":")" + std::string(uuid) + R"(","expires_at":"2099-01-01T00:00:00Z"})";
  }
  return body + "]}";
}

TEST_F(ApplyFaultsE2ETest, FailedApplyAnswersItsErrorAndLeavesAWholeFile) {
  const std::vector<ApplyCase> cases = {
      {"checker rejects",
       [this] {
         bin_.setExit("sing-box", 1, "check");
         bin_.setOutput("sing-box", "FATAL[0000] decode config: bad <thing>\n", "check");
       },
       [this] {
         bin_.setExit("sing-box", 0, "check");
         bin_.setOutput("sing-box", "", "check");
       },
       R"(\{"error":"config validation failed: validation failed: FATAL\[0000\] decode config: )"
       R"(bad \\u003cthing\\u003e\\n"\})",
       false},
      {"systemctl fails", [this] { bin_.setExit("systemctl", 1); },
       [this] { bin_.setExit("systemctl", 0); },
       R"(\{"error":"failed to restart sing-box: exit status 1"\})", true},
      {"directory full", [this] { fillConfDir(); },
       [this] { unlink((confDir_ + "/filler").c_str()); },
       R"(\{"error":"failed to backup config: write [^"]*: no space left on device"\})", false},
      {"room for the backup only", [this] { fillConfDir(readTextFile(singBoxFile_).size()); },
       [this] { unlink((confDir_ + "/filler").c_str()); },
       R"(\{"error":"Failed to regenerate config: failed to write config: write [^"]*: no space )"
       R"(left on device"\})",
       false, true},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(singBoxFile_.c_str());
    unlink((singBoxFile_ + ".backup").c_str());
    unlink((singBoxFile_ + ".pending").c_str());
    db_ = dir_ + "/" + std::to_string(&c - cases.data()) + ".db";  // a fresh key set per case
    auto agent = start();
    ASSERT_TRUE(agent->waitForLog("DEBUG: Entering sync worker loop", 20s)) << agent->log();
    auto client = patientClient(port_);
    auto first = createKey(client, kKeyA);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    const std::string before = readTextFile(singBoxFile_);
    ASSERT_TRUE(wholeJson(before));

    c.Inject();
    auto second = c.Batch ? client.Put("/api/users/batch", bigBatch(), "application/json")
                          : createKey(client, kKeyB);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 500);
    EXPECT_TRUE(std::regex_match(second->body, std::regex(c.Error))) << second->body;

    const std::string after = readTextFile(singBoxFile_);
    EXPECT_TRUE(wholeJson(after)) << after;
    if (c.NewFileStays) {
      EXPECT_NE(after.find(kKeyB), std::string::npos);
    } else {
      EXPECT_EQ(after, before);
    }
    for (const std::string& name : listDir(confDir_)) {
      EXPECT_TRUE(name == "sing-box.json" || name == "sing-box.json.backup" ||
                  name == "sing-box.json.pending" || name == "filler")
          << "stray file " << name;
    }
    expectServing(port_);

    // Once the fault is gone the next regeneration brings the key in.
    c.Lift();
    auto reload = client.Post("/api/config/reload", "", "application/json");
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload->status, 200) << reload->body;
    const std::string healed = readTextFile(singBoxFile_);
    EXPECT_TRUE(wholeJson(healed));
    EXPECT_NE(healed.find(kKeyB), std::string::npos);
    agent->sendSignal(SIGTERM);
    EXPECT_EQ(agent->waitExit(), 0);
  }
}

// ---- The database ----

TEST_F(FaultsE2ETest, DatabaseLockedByAnotherProcess) {
  auto agent = start();
  ASSERT_TRUE(agent->waitForLog("DEBUG: Entering sync worker loop", 20s)) << agent->log();

  struct LockCase {
    const char* Name;
    const char* UUID;
    std::optional<std::chrono::milliseconds> ReleaseAfter;  // none: held until the answer came
    int Status;
    std::string Body;
  };
  // The agent waits up to its 5 s busy timeout for a writer's lock, then gives up.
  const std::vector<LockCase> cases = {
      {"released within the busy timeout", kKeyA, 1500ms, 200,
       R"({"message":"User created successfully","uuid":")" + std::string(kKeyA) + "\"}"},
      {"held past the busy timeout", kKeyB, std::nullopt, 500, R"({"error":"database is locked"})"},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.Name);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    auto release = [&] {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    };
    auto created = std::async(std::launch::async, [&] {
      auto client = patientClient(port_);
      return createKey(client, c.UUID);
    });
    // Readers are not held up by the writer's lock.
    expectServing(port_);
    if (c.ReleaseAfter) {
      std::this_thread::sleep_for(*c.ReleaseAfter);
      release();
    }
    auto r = created.get();
    if (!c.ReleaseAfter) release();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.Status);
    EXPECT_EQ(r->body, c.Body);
  }
  auto users = agentClient(port_).Get("/api/users");
  ASSERT_TRUE(users);
  EXPECT_NE(users->body.find(kKeyA), std::string::npos) << users->body;
  EXPECT_EQ(users->body.find(kKeyB), std::string::npos) << users->body;
  std::string doc = readTextFile(singBoxFile_);
  EXPECT_TRUE(wholeJson(doc));
  EXPECT_NE(doc.find(kKeyA), std::string::npos);
  expectServing(port_);
  agent->sendSignal(SIGTERM);
  EXPECT_EQ(agent->waitExit(), 0);
  EXPECT_EQ(integrityCheck(db_), "ok");
}

// ---- Shutdown ----

TEST_F(FaultsE2ETest, SigtermDuringARegenerationLeavesAWholeFile) {
  // A checker that records its open descriptors and, while the "stall" file exists, stalls until
  // "release" appears (at most a minute).
  const std::string s = bin_.StateDir;
  writeFakeExecutable(bin_.Dir, "sing-box", "S='" + s + "'\n" + R"SH(echo "$*" >> "$S/sing-box.log"
ls -l /proc/$$/fd > "$S/fds"
if [ "$1" = check ] && [ -f "$S/stall" ]; then
  i=0
  while [ ! -f "$S/release" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
fi
exit 0
)SH");
  struct ReleaseOnExit {
    std::string path;
    ~ReleaseOnExit() { writeTextFile(path, "go"); }
  } releaseOnExit{s + "/release"};

  auto agent = start();
  ASSERT_TRUE(agent->waitForLog("DEBUG: Entering sync worker loop", 20s)) << agent->log();
  auto client = patientClient(port_);
  auto first = createKey(client, kKeyA);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string before = readTextFile(singBoxFile_);

  writeTextFile(s + "/stall", "");
  auto stalled = std::async(std::launch::async, [this] {
    auto c = patientClient(port_);
    return createKey(c, kKeyB);
  });
  ASSERT_TRUE(waitUntil([&] { return bin_.calls("sing-box").size() == 2; }));
  // The checker inherits none of the agent's sockets (API listener, clients, panel
  // connections): an orphaned checker must not keep them open after the agent is gone.
  EXPECT_EQ(readTextFile(s + "/fds").find("socket:"), std::string::npos)
      << readTextFile(s + "/fds");
  agent->sendSignal(SIGTERM);
  // The service manager allows 20 s before it kills the agent.
  EXPECT_EQ(agent->waitExit(20s), 0);
  EXPECT_TRUE(agent->waitForLog("Shutting down KERV Agent...", 1s));
  (void)stalled.get();

  const std::string after = readTextFile(singBoxFile_);
  EXPECT_TRUE(wholeJson(after)) << after;
  EXPECT_TRUE(after == before || after.find(kKeyB) != std::string::npos) << after;
  for (const std::string& name : listDir(dir_)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "stray file " << name;
  }
  EXPECT_EQ(integrityCheck(db_), "ok");
}

}  // namespace
}  // namespace kerv::e2e
