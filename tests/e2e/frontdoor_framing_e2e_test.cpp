// The management port's framing and per-connection costs, through the real process: heads that
// leave a body's end in doubt are answered and closed before their body could run as a request of
// its own; chunk lines, extensions and trailers without end are cut off with memory flat; and a
// silent connection costs no more than a few KiB, on the HTTPS port as on plain HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The agent's start with the given lines added under "server:" (TLS files).
std::unique_ptr<AgentProcess> startAgent(int port, const FakeBin& bin,
                                         const std::string& serverLines = "") {
  std::string yaml = basicConfigYAML(port, "/tmp/framing.db");
  yaml.insert(yaml.find("singbox:"), serverLines);
  auto agent =
      std::make_unique<AgentProcess>(AgentOptions{.ConfigYAML = yaml, .FakeBinDir = bin.Dir});
  EXPECT_TRUE(agent->waitForLog("Running in DIRECT mode"));
  return agent;
}

class FramingE2E : public testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    bin_ = makeFakeBin(makeTempDir());
    agent_ = startAgent(port_, bin_);
    ASSERT_TRUE(waitUntil([&] { return agentClient(port_).Get("/check") != nullptr; }));
  }

  int port_ = 0;
  FakeBin bin_;
  std::unique_ptr<AgentProcess> agent_;
};

// A request that stores a router: it must never run when it hides in another request's body.
std::string smuggledPut(const std::string& id) {
  std::string body = R"({"name":"smuggled","metadata":"x"})";
  return "PUT /api/routers/" + id +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

TEST_F(FramingE2E, AmbiguousFramingIsAnsweredAndClosedBeforeItsBodyRuns) {
  struct Case {
    std::string Name;
    std::string Head;        // request line and headers, without the blank line
    std::string BodyPrefix;  // sent between the head and the smuggled request
  };
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n";
  const std::vector<Case> cases = {
      {"identity", get + "Transfer-Encoding: identity\r\n", ""},
      {"gzip", get + "Transfer-Encoding: gzip\r\n", ""},
      {"chunked then identity", get + "Transfer-Encoding: chunked, identity\r\n", ""},
      {"unknown coding", get + "Transfer-Encoding: xchunked\r\n", ""},
      {"empty coding", get + "Transfer-Encoding: \r\n", ""},
      {"identity beside Content-Length",
       get + "Transfer-Encoding: identity\r\nContent-Length: 0\r\n", ""},
      {"HTTP/1.0 chunked kept alive",
       "GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"Content-Length then chunked", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"chunked then Content-Length", get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "0\r\n\r\n"},
      {"chunked twice", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"chunked, then identity on its own line",
       get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "0\r\n\r\n"},
      {"conflicting Content-Lengths", get + "Content-Length: 0\r\nContent-Length: 7\r\n", ""},
      {"folded Transfer-Encoding", get + "Transfer-Encoding: chunked\r\n , identity\r\n", ""},
      {"folded Content-Length", get + "Content-Length: 0\r\n 7\r\n", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string id = "smuggled-" + std::to_string(i);
    int fd = connectFrom(port_, "127.0.0.1");
    ASSERT_GE(fd, 0);
    // The connection is kept alive by a first, ordinary request.
    sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = readAvailable(fd, 300ms);
    ASSERT_EQ(statusLine(first), "HTTP/1.1 200 OK") << c.Name;
    sendAll(fd, c.Head + "\r\n" + c.BodyPrefix + smuggledPut(id));
    std::string answer = readAvailable(fd, 1s);
    EXPECT_EQ(countOf(answer, "HTTP/1."), 1) << c.Name << "\n" << answer;
    EXPECT_NE(statusLine(answer).find(" 400 Bad Request"), std::string::npos) << c.Name << "\n"
                                                                              << answer;
    EXPECT_EQ(answer.find("Router updated"), std::string::npos) << c.Name;
    EXPECT_TRUE(closedByPeer(fd, 3s)) << c.Name;
    close(fd);
  }
  auto routers = agentClient(port_).Get("/api/routers");
  ASSERT_TRUE(routers);
  EXPECT_EQ(routers->status, 200);
  EXPECT_EQ(routers->body.find("smuggled"), std::string::npos) << routers->body;

  // The same request framed plainly does run: the check above is not vacuous.
  int fd = connectFrom(port_, "127.0.0.1");
  sendAll(fd, smuggledPut("plain"));
  EXPECT_NE(readAvailable(fd, 1s).find("Router updated"), std::string::npos);
  close(fd);
}

// Sends piece until the agent stops taking bytes (or limit is reached): the bytes sent.
size_t sendUntilRefused(int fd, const std::string& piece, size_t limit) {
  size_t sent = 0;
  while (sent < limit && sendAll(fd, piece)) sent += piece.size();
  return sent;
}

TEST_F(FramingE2E, EndlessChunkMetadataIsCutOffWithMemoryFlat) {
  struct Case {
    std::string Name;
    std::string Start;  // after the head
    std::string Piece;  // repeated without end
  };
  const std::vector<Case> cases = {
      {"size line of zeros", "", std::string(64 * 1024, '0')},
      {"endless extension", "1;ext=", std::string(64 * 1024, 'e')},
      {"endless extensions", "1", ";a=b;c=\"d\"" + std::string(64 * 1024, ' ')},
      {"endless trailers", "5\r\nhello\r\n0\r\n", "X-Trailer: value\r\n"},
  };
  long before = residentKiB(agent_->pid());
  for (const Case& c : cases) {
    int fd = connectFrom(port_, "127.0.0.1");
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /api/stats/push HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    c.Start);
    size_t sent = sendUntilRefused(fd, c.Piece, 192u << 20);
    EXPECT_LT(sent, 8u << 20) << c.Name;
    std::string answer = readAvailable(fd, 1s);
    if (!answer.empty()) {
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Payload Too Large") << c.Name;
    }
    close(fd);
  }
  long after = residentKiB(agent_->pid());
  if (kFreedMemoryReturns) {
    EXPECT_LT(after - before, 4 * 1024) << "KiB grown";
  }

  // Slowly, so the answer is seen: a chunk line cut off at 4 KiB gets its 413.
  int fd = connectFrom(port_, "127.0.0.1");
  sendAll(fd, "POST /api/stats/push HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                  std::string(5000, 'e'));
  EXPECT_EQ(statusLine(readAvailable(fd, 1s)), "HTTP/1.1 413 Payload Too Large");
  close(fd);
  // Chunk lines and trailers within their bounds are served.
  fd = connectFrom(port_, "127.0.0.1");
  sendAll(fd,
          "POST /api/stats/push HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "0000000C;note=" +
              std::string(3000, 'n') +
              "\r\n{\"stats\":[]}\r\n0\r\nX-Trailer: " + std::string(30000, 't') + "\r\n\r\n");
  std::string answer = readAvailable(fd, 1s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("Saved 0 stats records"), std::string::npos) << answer;
  close(fd);
}

// ---- What a silent connection costs ----

// A server certificate made by the openssl command; empty when there is none.
std::string makeCertificate(const std::string& dir) {
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-days 2 -subj /CN=127.0.0.1 -keyout key.pem -out cert.pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? dir : "";
}

TEST(IdleConnectionsE2E, ASilentConnectionCostsAtMost16KiBOnBothPorts) {
  rawsocket::raiseDescriptorLimit();
  std::string certs = makeCertificate(makeTempDir());
  if (certs.empty()) GTEST_SKIP() << "no openssl command to make a certificate";
  FakeBin bin = makeFakeBin(makeTempDir());
  // As many as the caps let refused peers hold: 120 addresses of 32 connections each.
  constexpr int kAddresses = 120, kPerAddress = 32;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    int port = freePort();
    auto agent = startAgent(
        port, bin,
        tls ? "  tls_cert_file: " + certs + "/cert.pem\n  tls_key_file: " + certs + "/key.pem\n"
            : "");
    // The port answers (a refused peer's plain request on the HTTPS port is closed, also an
    // answer).
    ASSERT_TRUE(waitUntil([&] {
      int fd = connectFrom(port, "127.0.0.1");
      if (fd < 0) return false;
      close(fd);
      return true;
    }));
    std::this_thread::sleep_for(300ms);
    long before = residentKiB(agent->pid());
    std::vector<int> fds;
    for (int a = 0; a < kAddresses; ++a) {
      std::string source = "127.0.4." + std::to_string(a + 1);
      for (int i = 0; i < kPerAddress; ++i) {
        int fd = connectFrom(port, source);
        ASSERT_GE(fd, 0) << source;
        fds.push_back(fd);
      }
    }
    std::this_thread::sleep_for(500ms);
    long after = residentKiB(agent->pid());
    int closed = 0;
    for (int fd : fds) closed += closedByPeer(fd, 0ms) ? 1 : 0;
    EXPECT_EQ(closed, 0) << "all held open";
    long perConnection = (after - before) * 1024 / static_cast<long>(fds.size());
    std::printf("%s: %zu silent connections, VmRSS %ld -> %ld KiB, %ld bytes each\n",
                tls ? "HTTPS" : "HTTP", fds.size(), before, after, perConnection);
    EXPECT_LE(perConnection, 16 * 1024);
    for (int fd : fds) close(fd);
    agent->sendSignal(SIGTERM);
    EXPECT_EQ(agent->waitExit(), 0);
  }
}

}  // namespace
}  // namespace kerv::e2e
