// The management port under attack, through the real process: thousands of idle and slow
// connections from addresses the whitelist refuses, endless heads and bodies, one address opening
// more than its share. Whitelisted clients and the public page keep being answered promptly, and
// the agent's memory stays bounded. Also: broken TLS settings stop the start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/raw_socket.h"

namespace kerv::e2e {
namespace {

using rawsocket::closedByPeer;
using rawsocket::connectFrom;
using rawsocket::readAvailable;
using rawsocket::sendAll;

// One GET on a fresh connection from source: the status line and how long the answer took.
struct Probe {
  std::string Status;
  std::chrono::milliseconds Took{};
};
Probe probe(int port, const std::string& source, const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  Probe p;
  p.Status = rawsocket::statusOfGet(port, source, path);
  p.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  return p;
}

class FrontDoorE2E : public testing::Test {
 protected:
  void SetUp() override {
    // The attack needs a few thousand descriptors on this side too.
    rawsocket::raiseDescriptorLimit();
    port_ = freePort();
    bin_ = makeFakeBin(makeTempDir());
    agent_ = std::make_unique<AgentProcess>(AgentOptions{
        .ConfigYAML = basicConfigYAML(port_, "/tmp/frontdoor.db"), .FakeBinDir = bin_.Dir});
    ASSERT_TRUE(agent_->waitForLog("Running in DIRECT mode"));
    ASSERT_TRUE(waitUntil([&] { return probe(port_, "127.0.0.1", "/check").Status != ""; }));
  }

  // The source address of attacker i: 200 loopback addresses, so no per-address cap applies.
  static std::string attacker(int i) { return "127.0.1." + std::to_string(1 + i % 200); }

  // Probes the whitelisted API and the public page from a third address: every probe answered,
  // the median within 200 ms.
  void expectPromptAnswers() {
    std::vector<long> health, check;
    for (int i = 0; i < 5; ++i) {
      Probe h = probe(port_, "127.0.0.1", "/api/health");
      Probe c = probe(port_, "127.0.2.1", "/check");
      EXPECT_EQ(h.Status, "HTTP/1.1 200 OK");
      EXPECT_EQ(c.Status, "HTTP/1.1 200 OK");
      health.push_back(h.Took.count());
      check.push_back(c.Took.count());
    }
    std::sort(health.begin(), health.end());
    std::sort(check.begin(), check.end());
    EXPECT_LT(health[2], 200) << "median /api/health ms";
    EXPECT_LT(check[2], 200) << "median /check ms";
  }

  int port_ = 0;
  FakeBin bin_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(FrontDoorE2E, IdleAndSlowConnectionsStarveNobody) {
  long before = residentKiB(agent_->pid());
  std::vector<int> idle, slow;
  for (int i = 0; i < 2000; ++i) {
    int fd = connectFrom(port_, attacker(i));
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 500; ++i) {
    int fd = connectFrom(port_, attacker(i));
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  // Slow senders: one byte of a head each, and another every 2 s, for the whole test.
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string head = "GET /api/health HTTP/1.1\r\nX-Slow: ";
    for (size_t step = 0; !stop; ++step) {
      for (int fd : slow) sendAll(fd, std::string(1, head[std::min(step, head.size() - 1)]));
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1s);
  expectPromptAnswers();
  long during = residentKiB(agent_->pid());
  EXPECT_LT(during - before, 64 * 1024) << "KiB grown under the attack";
  stop = true;
  dribbler.join();
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
}

TEST_F(FrontDoorE2E, OneRefusedAddressHoldsAtMost32) {
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) fds.push_back(connectFrom(port_, "127.0.3.1"));
  std::this_thread::sleep_for(500ms);
  int closed = 0;
  for (int fd : fds) {
    if (closedByPeer(fd, 0ms)) ++closed;
    close(fd);
  }
  EXPECT_EQ(closed, 8);
}

TEST_F(FrontDoorE2E, EndlessInputIsCutOffWithMemoryFlat) {
  long before = residentKiB(agent_->pid());
  // Header lines without end, from a refused and from a whitelisted peer: cut at 64 KiB.
  for (const std::string source : {"127.0.1.1", "127.0.0.1"}) {
    int fd = connectFrom(port_, source);
    sendAll(fd, "GET /api/health HTTP/1.1\r\n");
    size_t sent = 0;
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "X-L" + std::to_string(i) + ": v\r\n";
    while (sent < (200u << 20) && sendAll(fd, lines)) sent += lines.size();
    EXPECT_LT(sent, 8u << 20) << source;
    std::string answer = readAvailable(fd, 1s);
    if (source == "127.0.0.1") {
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")),
                "HTTP/1.1 431 Request Header Fields Too Large");
    }
    close(fd);
  }
  // An endless chunked body and three large bodies from a refused peer: answered from the head,
  // never read.
  for (int round = 0; round < 3; ++round) {
    int fd = connectFrom(port_, "127.0.1.2");
    sendAll(fd, "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 50331648\r\n\r\n");
    std::string mib(1 << 20, 'x');
    size_t sent = 0;
    while (sent < (48u << 20) && sendAll(fd, mib)) sent += mib.size();
    EXPECT_LT(sent, 48u << 20);
    close(fd);
  }
  int fd = connectFrom(port_, "127.0.1.3");
  sendAll(fd, "PUT /api/users/batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
  size_t sent = 0;
  while (sent < (160u << 20) && sendAll(fd, chunk)) sent += chunk.size();
  EXPECT_LT(sent, 160u << 20);
  close(fd);
  long after = residentKiB(agent_->pid());
  EXPECT_LT(after - before, 16 * 1024) << "KiB grown";

  // A whitelisted peer's endless chunked body stops at 64 MiB with 413.
  fd = connectFrom(port_, "127.0.0.1");
  sendAll(fd, "PUT /api/users/batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  sent = 0;
  while (sent < (160u << 20) && sendAll(fd, chunk)) sent += chunk.size();
  EXPECT_LT(sent, 160u << 20);
  std::string answer = readAvailable(fd, 1s);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
  close(fd);
  expectPromptAnswers();
}

TEST(FrontDoorTLSE2E, IncompleteTLSSettingsStopTheStart) {
  int port = freePort();
  FakeBin bin = makeFakeBin(makeTempDir());
  std::string yaml = basicConfigYAML(port, "/tmp/tls.db");
  size_t at = yaml.find("singbox:");
  ASSERT_NE(at, std::string::npos);
  yaml.insert(at, "  tls_cert_file: /tmp/none.pem\n");
  AgentProcess agent(AgentOptions{.ConfigYAML = yaml, .FakeBinDir = bin.Dir});
  EXPECT_EQ(agent.waitExit(), 1);
  EXPECT_NE(agent.log().find("Running in DIRECT mode\n"), std::string::npos) << agent.log();
  EXPECT_NE(agent.log().find(
                "Failed to start server:tls_cert_file and tls_key_file must be set together\n"),
            std::string::npos)
      << agent.log();
}

}  // namespace
}  // namespace kerv::e2e
