// Stopping under load, through the real process: a flood of connections from thousands of refused
// IPv4 and IPv6 addresses while whitelisted clients are served, then SIGTERM; and SIGTERM with
// every connection place taken while a sing-box check hangs. Every whitelisted request is
// answered, memory comes back after the flood, and the process ends within 10 s saying what it
// cut short.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/raw_socket.h"

namespace kerv::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using rawsocket::connectFrom;
using rawsocket::sendAll;

// Refused IPv6 peers come from this /48, made local on the loopback (every address in it can be
// bound) inside the test's own network namespace.
constexpr const char* kRefusedV6Prefix = "fd00:6b65:";

// Connects to the agent from an IPv6 (or IPv4-mapped) source address; -1 when either end refuses or
// the connect takes longer than a second (a flood fills the listen queue, and a dropped SYN is
// otherwise retried for two minutes).
int connectFrom6(int port, const std::string& source) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  linger abort{1, 0};  // closed with a reset: no TIME_WAIT left behind
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // The address is routed here but not assigned to an interface.
  setsockopt(fd, SOL_IP, IP_FREEBIND, &yes, sizeof yes);
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  // An IPv4-mapped source talks to the IPv4 loopback the same way.
  inet_pton(AF_INET6, source.starts_with("::ffff:") ? "::ffff:127.0.0.1" : "::1", &to.sin6_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Refused address number i: IPv4 in 127.1.0.0/16, IPv6 one /64 each.
std::string refusedV4(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}
std::string refusedV6(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%x:%x::1", kRefusedV6Prefix, i / 0x10000, i % 0x10000);
  return text;
}

// One whitelisted GET on a fresh connection: its status line ("" when unanswered).
std::string whitelistedGet(int port, const std::string& path) {
  return rawsocket::statusOfGet(port, "127.0.0.1", path);
}

class FloodStopE2E : public testing::Test {
 protected:
  void SetUp() override {
    rawsocket::raiseDescriptorLimit();
    ASSERT_EQ(std::system((std::string("ip -6 route add local ") + kRefusedV6Prefix +
                           ":/48 dev lo 2>/dev/null || ip -6 route show table local | grep -q " +
                           kRefusedV6Prefix)
                              .c_str()),
              0)
        << "cannot make the refused IPv6 addresses local";
    port_ = freePort();
    bin_ = makeFakeBin(makeTempDir());
  }

  void startAgent() {
    agent_ = std::make_unique<AgentProcess>(AgentOptions{
        .ConfigYAML =
            basicConfigYAML(port_, "/tmp/flood.db", bin_.Dir + "/sing-box", "/tmp/sing-box.json"),
        .FakeBinDir = bin_.Dir});
    ASSERT_TRUE(agent_->waitForLog("Running in DIRECT mode")) << agent_->log();
    ASSERT_TRUE(waitUntil([&] { return whitelistedGet(port_, "/check") != ""; })) << agent_->log();
  }

  // SIGTERM: the process ends with status 0 within 10 s. How long it took.
  std::chrono::milliseconds stopWithin10s() {
    auto start = Clock::now();
    agent_->sendSignal(SIGTERM);
    auto status = agent_->waitExit(15s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(status.has_value()) << agent_->log();
    EXPECT_EQ(status.value_or(-1), 0) << agent_->log();
    EXPECT_LT(took, 10s) << agent_->log();
    return took;
  }

  int port_ = 0;
  FakeBin bin_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(FloodStopE2E, FloodFromRefusedAddressesThenStop) {
  startAgent();
  long before = residentKiB(agent_->pid());

  // Holders take every place refused peers may have (and more, so the newest evict the oldest):
  // 32 each from 100 IPv4 addresses and 30 each from 40 IPv6 /64s.
  std::vector<int> held;
  for (int a = 0; a < 100; ++a) {
    for (int i = 0; i < 32; ++i) {
      int fd = connectFrom(port_, refusedV4(a));
      if (fd >= 0) held.push_back(fd);
    }
  }
  for (int a = 0; a < 40; ++a) {
    for (int i = 0; i < 30; ++i) {
      int fd = connectFrom6(port_, refusedV6(a));
      if (fd >= 0) held.push_back(fd);
    }
  }
  ASSERT_GT(held.size(), 4000u);

  // Meanwhile: fresh addresses without end (each /64 and each IPv4 address new), against a full
  // table, and whitelisted clients that must be answered every time.
  std::atomic<bool> flooding{true};
  std::atomic<int> fresh{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 2; ++t) {
    flood.emplace_back([&, t] {
      for (int i = t; flooding; i += 2) {
        // IPv4-mapped sources count as their IPv4 address.
        int fd = i % 4 < 2 ? connectFrom6(port_, refusedV6(1000 + i))
                           : connectFrom6(port_, "::ffff:" + refusedV4(1000 + i % 60000));
        if (fd < 0) continue;
        sendAll(fd, "GET /api/health HTTP/1.1\r\nHo");
        close(fd);
        ++fresh;
      }
    });
  }
  int asked = 0, answered = 0;
  auto until = Clock::now() + 8s;
  while (Clock::now() < until || fresh < 20'000) {
    for (const char* path : {"/api/health", "/check"}) {
      ++asked;
      if (whitelistedGet(port_, path) == "HTTP/1.1 200 OK") ++answered;
    }
    if (Clock::now() > until + 60s) break;
  }
  flooding = false;
  for (auto& t : flood) t.join();
  for (int fd : held) close(fd);
  EXPECT_EQ(answered, asked);
  EXPECT_GE(fresh.load(), 20'000);

  // Memory comes back once the flood is over.
  long after = residentKiB(agent_->pid());
  if (kFreedMemoryReturns) {
    EXPECT_TRUE(waitUntil(
        [&] {
          after = residentKiB(agent_->pid());
          return after - before < 16 * 1024;
        },
        20s))
        << "KiB before " << before << ", after " << after;
  }
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  EXPECT_EQ(whitelistedGet(port_, "/api/health"), "HTTP/1.1 200 OK");
  stopWithin10s();
}

TEST_F(FloodStopE2E, StopWithEveryPlaceTakenAndACheckHanging) {
  // A check that never ends and ignores SIGTERM.
  std::string started = bin_.StateDir + "/check.started";
  writeFakeExecutable(bin_.Dir, "sing-box",
                      "if [ \"$1\" = check ]; then\n  trap '' TERM\n  touch " + started +
                          "\n  while :; do sleep 1; done\nfi\nexit 0");
  startAgent();

  // The check runs in a reload that a whitelisted client waits for.
  int reload = connectFrom(port_, "127.0.0.1");
  ASSERT_GE(reload, 0);
  sendAll(reload, "POST /api/config/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return access(started.c_str(), F_OK) == 0; }, 20s)) << agent_->log();

  // Every place taken: 3,840 from refused addresses (120 of them, 32 each), each in the middle of
  // a head so that none can be evicted, and the rest whitelisted.
  std::vector<int> held;
  for (int a = 0; a < 120; ++a) {
    for (int i = 0; i < 32; ++i) held.push_back(connectFrom(port_, refusedV4(a)));
  }
  for (int i = 0; i < 255; ++i) held.push_back(connectFrom(port_, "127.0.0.1"));
  for (int fd : held) {
    ASSERT_GE(fd, 0);
    sendAll(fd, "G");
  }
  // All admitted once a newcomer from a fresh refused address finds no place left. Until the
  // agent has read every "G", a newcomer may take the place of a connection still idle to it; it
  // then starts a head too, so that the next newcomer cannot take its place in turn.
  int attempt = 0;
  EXPECT_TRUE(waitUntil([&] {
    int late = connectFrom(port_, refusedV4(500 + attempt++));
    bool refused = rawsocket::closedByPeer(late, 200ms);
    if (refused) {
      close(late);
    } else {
      sendAll(late, "G");
      held.push_back(late);
    }
    return refused;
  }));

  auto took = stopWithin10s();
  std::string log = agent_->log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex("HTTP server stopping: (\\d+) open connections closed, 1 requests in progress "
                 "abandoned \\[POST /api/config/reload\\], 0 queued requests dropped")))
      << log;
  EXPECT_GE(std::stoi(m[1]), 4000) << log;
  RecordProperty("stop_ms", std::to_string(took.count()));
  for (int fd : held) close(fd);
  close(reload);
}

}  // namespace
}  // namespace kerv::e2e
