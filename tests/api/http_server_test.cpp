// The HTTP front door over real sockets: request framing and methods, the limits and deadlines,
// the connection caps, the two handler lanes and TLS with client certificates. Limits are set
// small here so every cut-off happens within a fraction of a second.
#include "api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/router.h"
#include "api/test_support.h"
#include "store/config.h"
#include "support/captured_log.h"
#include "support/files.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/manual_runtime.h"
#include "support/raw_socket.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;

// A slow-lane handler that holds its thread until the test lets it go.
std::mutex gateMutex;
std::condition_variable gateCv;
bool gateOpen = false;
std::atomic<int> gateWaiting{0};

ApiResponse gatedHandler(const ApiContext&, const ApiRequest&) {
  std::unique_lock lock(gateMutex);
  ++gateWaiting;
  gateCv.wait(lock, [] { return gateOpen; });
  --gateWaiting;
  return jsonResponse(200, JsonObject{{"gated", true}});
}

// A handler that works for longer than the lanes' allowance in the tests, one unit at a time
// (a child program, a panel request), and reports each unit's end.
std::atomic<bool> workingDone{false};
ApiResponse workingHandler(const ApiContext&, const ApiRequest&) {
  for (int unit = 0; unit < 30; ++unit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reportProgress();
  }
  workingDone = true;
  return jsonResponse(200, JsonObject{{"worked", true}});
}

void openGate(bool open) {
  std::lock_guard lock(gateMutex);
  gateOpen = open;
  gateCv.notify_all();
}

ApiResponse echoHandler(const ApiContext&, const ApiRequest& r) {
  JsonObject q;
  for (const auto& [k, v] : r.Query) q.emplace(k, v);
  return jsonResponse(200, JsonObject{{"body", r.Body}, {"id", r.param("id")}, {"query", q}});
}

ApiResponse throwingHandler(const ApiContext&, const ApiRequest& r) {
  if (r.param("kind") == "int") throw 7;
  throw std::runtime_error("boom in handler");
}

// An answer the server cannot even build: a header value past Beast's 64 KiB field limit makes
// the write throw on the I/O thread.
ApiResponse unwritableHandler(const ApiContext&, const ApiRequest&) {
  ApiResponse r;
  r.Headers.emplace_back("X-Huge", std::string(70'000, 'h'));
  return r;
}

// The public route and the test's own routes, nothing else.
void useTestRoutes(ApiRouter& router) {
  router = ApiRouter{};
  addPublicRoutes(router);
  addRoute(router, "GET", "/t/echo/:id", echoHandler);
  addRoute(router, "POST", "/t/echo/:id", echoHandler);
  addRoute(router, "POST", "/t/gated", gatedHandler, false, HandlerLane::Slow);
  addRoute(router, "POST", "/t/working", workingHandler, false, HandlerLane::Slow);
  addRoute(router, "GET", "/t/throw/:kind", throwingHandler, false, HandlerLane::Slow);
  addRoute(router, "GET", "/t/unwritable", unwritableHandler);
}

void setWhitelist(ConfigStore& store, std::vector<std::string> ips) {
  Config c;
  c.Server.WhitelistIPs = std::move(ips);
  c.Vantor.ServerID = "node-1";
  store.replace(std::move(c));
}

// ---- Raw sockets ----

using rawsocket::connectFrom;
using rawsocket::sendAll;

std::string readAvailable(int fd, std::chrono::milliseconds quiet = 2000ms) {
  return rawsocket::readAvailable(fd, quiet);
}

bool closedByPeer(int fd, std::chrono::milliseconds timeout = 3000ms) {
  return rawsocket::closedByPeer(fd, timeout);
}

// Reads until needle has arrived (true) or timeout passes.
bool readUntil(int fd, const std::string& needle, std::chrono::milliseconds timeout = 3000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(needle) != std::string::npos;
}

// One request on a fresh connection; everything the server sent until it closed or went quiet.
std::string roundTrip(int port, const std::string& request, const std::string& source = "127.0.0.1",
                      std::chrono::milliseconds quiet = 1000ms) {
  int fd = connectFrom(port, source);
  if (fd < 0) return "connect failed";
  sendAll(fd, request);
  std::string answer = readAvailable(fd, quiet);
  close(fd);
  return answer;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// ---- The server under test ----

class FrontDoor : public testing::Test {
 protected:
  void SetUp() override {
    useTestRoutes(agent.routes);
    setWhitelist(agent.config, {"127.0.0.1"});
  }
  void TearDown() override { stop(); }

  void start(HttpServerSettings settings = {}) {
    port_ = 0;
    done_ = false;
    thread_ = std::thread([this, settings] {
      result_ = runHttpServer(agent.api, settings, server_, [this](int p) { port_ = p; });
      done_ = true;
    });
    for (int i = 0; i < 500 && port_ == 0 && !done_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(port_, 0) << (result_ ? "" : result_.error().message);
  }
  void stop() {
    if (!thread_.joinable()) return;
    openGate(true);
    server_.stop();
    thread_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error().message;
  }
  static HttpServerSettings quick() {
    HttpServerSettings s;
    s.Limits.IdleTimeout = 300ms;
    s.Limits.WhitelistedKeepAliveTimeout = 300ms;
    s.Limits.HeadTimeout = 300ms;
    s.Limits.BodyStallTimeout = 300ms;
    s.Limits.TLSHandshakeTimeout = 300ms;
    return s;
  }

  testing_support::OfflineAgent agent;
  HttpServerHandle server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> done_{false};
  Result<> result_;
};

TEST_F(FrontDoor, RoutesAnyMethodAndTargetForm) {
  start();
  struct Case {
    std::string Name;
    std::string Request;
    std::string Source;
    std::string Status;
    std::string Body;  // expected body; "*" = anything
  };
  std::string p = std::to_string(port_);
  const std::string longLine(40, 'h');
  std::vector<Case> cases = {
      {"unknown method, admitted", "PROPFIND /api/health HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1",
       "HTTP/1.1 404 Not Found", "404 page not found"},
      {"unknown method, refused", "FOO /api/health HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.2",
       "HTTP/1.1 403 Forbidden", ""},
      {"content type is not interpreted",
       "POST /t/echo/a HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=z\r\n"
       "Content-Length: 9\r\n\r\n{\"a\":\"b\"}",
       "127.0.0.1", "HTTP/1.1 200 OK", R"({"body":"{\"a\":\"b\"}","id":"a","query":{}})"},
      {"line feed in a decoded path, admitted",
       "POST /t/echo/a%0ab HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "127.0.0.1",
       "HTTP/1.1 200 OK", R"({"body":"{}","id":"a\nb","query":{}})"},
      {"line feed in a decoded path, refused",
       "POST /t/echo/a%0d HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "127.0.0.2",
       "HTTP/1.1 403 Forbidden", ""},
      {"absolute form", "GET http://127.0.0.1:" + p + "/t/echo/z?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "127.0.0.1", "HTTP/1.1 200 OK", R"({"body":"","id":"z","query":{"x":"1"}})"},
      {"refused peer still gets /check", "GET /check HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.2",
       "HTTP/1.1 200 OK", "*"},
      {"refused peer gets the redirect", "GET /check/ HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.2",
       "HTTP/1.1 301 Moved Permanently", "*"},
      {"not HTTP", "GET /check HTTP/9.9 what\r\n\r\n", "127.0.0.1", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
  };
  for (const Case& c : cases) {
    std::string answer = roundTrip(port_, c.Request, c.Source, 500ms);
    EXPECT_EQ(statusLine(answer), c.Status) << c.Name << "\n" << answer;
    if (c.Body != "*") {
      EXPECT_EQ(bodyOf(answer), c.Body) << c.Name;
    }
  }
}

// RFC 9112, 3.2 and 3.2.1: the Host line and the target's form are checked before anything is
// served; what is broken answers 400, what the RFCs allow is served.
TEST_F(FrontDoor, HostAndTargetFormsAreChecked) {
  start();
  struct Case {
    std::string Name;
    std::string Head;  // request line and header lines, without the blank line
    std::string Status;
  };
  std::vector<Case> cases = {
      {"1.1 without Host", "GET /check HTTP/1.1", "HTTP/1.1 400 Bad Request"},
      {"two Host lines", "GET /check HTTP/1.1\r\nHost: x\r\nHost: y", "HTTP/1.1 400 Bad Request"},
      {"two Host lines in 1.0", "GET /check HTTP/1.0\r\nHost: x\r\nHost: x",
       "HTTP/1.0 400 Bad Request"},
      {"Host with a space", "GET /check HTTP/1.1\r\nHost: a b", "HTTP/1.1 400 Bad Request"},
      {"Host with a path", "GET /check HTTP/1.1\r\nHost: x/y", "HTTP/1.1 400 Bad Request"},
      {"Host with a bad port", "GET /check HTTP/1.1\r\nHost: x:8a", "HTTP/1.1 400 Bad Request"},
      {"Host with an open bracket", "GET /check HTTP/1.1\r\nHost: [::1",
       "HTTP/1.1 400 Bad Request"},
      {"Host with a broken escape", "GET /check HTTP/1.1\r\nHost: a%4", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET api/health HTTP/1.1\r\nHost: x", "HTTP/1.1 400 Bad Request"},
      {"asterisk target", "GET * HTTP/1.1\r\nHost: x", "HTTP/1.1 400 Bad Request"},
      {"1.0 without Host", "GET /check HTTP/1.0", "HTTP/1.0 200 OK"},
      {"empty Host", "GET /check HTTP/1.1\r\nHost: ", "HTTP/1.1 200 OK"},
      {"Host with a port", "GET /check HTTP/1.1\r\nHost: Node-1.example:9090", "HTTP/1.1 200 OK"},
      {"Host as an IPv6 literal", "GET /check HTTP/1.1\r\nHost: [::1]:9090", "HTTP/1.1 200 OK"},
      {"Host with an escape", "GET /check HTTP/1.1\r\nHost: n%41de", "HTTP/1.1 200 OK"},
      {"absolute form with another scheme", "GET svc+x://h/check HTTP/1.1\r\nHost: x",
       "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    std::string answer =
        roundTrip(port_, c.Head + "\r\nConnection: close\r\n\r\n", "127.0.0.1", 500ms);
    EXPECT_EQ(statusLine(answer), c.Status) << c.Name << "\n" << answer;
  }
}

// An interim 100 goes only to a client that speaks HTTP/1.1: a 1.0 client would read it as the
// final answer.
TEST_F(FrontDoor, ContinueOnlyForHTTP11) {
  start();
  for (const std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    int fd = connectFrom(port_, "127.0.0.1");
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /t/echo/c HTTP/" + version +
                    "\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    std::string interim = readAvailable(fd, 300ms);
    sendAll(fd, "{}");
    std::string answer = readAvailable(fd, 500ms);
    close(fd);
    if (version == "1.1") {
      EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(interim, "");
      EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
    }
    EXPECT_EQ(bodyOf(answer), R"({"body":"{}","id":"c","query":{}})");
  }
}

TEST_F(FrontDoor, KeepAliveNeverDesyncs) {
  start();
  // A GET with a body, a HEAD, then a plain GET on one connection: each answer is whole and in
  // step, and the HEAD answer has no body.
  int fd = connectFrom(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "GET /t/echo/one HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
          "HEAD /check HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /t/echo/two HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = readAvailable(fd, 500ms);
  close(fd);
  size_t first = all.find(R"({"body":"hello","id":"one","query":{}})");
  size_t head = all.find("HTTP/1.1 404 Not Found\r\n");
  size_t third = all.find("HTTP/1.1 200 OK", head);
  ASSERT_NE(first, std::string::npos) << all;
  ASSERT_NE(head, std::string::npos) << all;
  ASSERT_NE(third, std::string::npos) << all;
  // Nothing but headers between the HEAD answer's blank line and the next status line.
  EXPECT_EQ(all.find("\r\n\r\n", head) + 4, third) << all;
  EXPECT_EQ(all.find("404 page not found"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("id":"two")"), std::string::npos) << all;

  // HTTP/1.0 closes after the answer unless asked to keep the connection.
  fd = connectFrom(port_);
  sendAll(fd, "GET /check HTTP/1.0\r\n\r\n");
  EXPECT_NE(readAvailable(fd, 500ms).find("HTTP/1.0 200 OK"), std::string::npos);
  EXPECT_TRUE(closedByPeer(fd, 100ms));
  close(fd);
  fd = connectFrom(port_);
  sendAll(fd, "GET /check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  readAvailable(fd, 200ms);
  sendAll(fd, "GET /check HTTP/1.0\r\n\r\n");
  EXPECT_NE(readAvailable(fd, 500ms).find("HTTP/1.0 200 OK"), std::string::npos);
  close(fd);
}

TEST_F(FrontDoor, HeadAndBodyLimits) {
  HttpServerSettings s = quick();
  s.Limits.MaxBodyBytes = 1 << 20;
  start(s);
  std::string manyLines = "GET /check HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 100; ++i) manyLines += "X-" + std::to_string(i) + ": y\r\n";
  manyLines += "\r\n";
  std::string bigHead =
      "GET /check HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n";
  EXPECT_EQ(statusLine(roundTrip(port_, manyLines)),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(statusLine(roundTrip(port_, bigHead)), "HTTP/1.1 431 Request Header Fields Too Large");
  // A refused peer that trips a limit sees the connection close, nothing else.
  EXPECT_EQ(roundTrip(port_, bigHead, "127.0.0.2"), "");

  std::string tooLong = "POST /t/echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n";
  EXPECT_EQ(statusLine(roundTrip(port_, tooLong)), "HTTP/1.1 413 Payload Too Large");
  // Chunked: the limit counts the decoded body.
  int fd = connectFrom(port_);
  sendAll(fd, "POST /t/echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  for (int i = 0; i < 20 && sendAll(fd, chunk); ++i) {
  }
  // The answer ends with the close, so a long quiet time costs nothing; it covers a slow
  // (sanitised, loaded) server.
  std::string answer = readAvailable(fd, 3s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Payload Too Large");
  close(fd);

  // A refused peer's body is never read: its 403 comes from the head, and the connection closes
  // while the announced body is still unsent.
  fd = connectFrom(port_, "127.0.0.2");
  sendAll(fd, "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n{");
  answer = readAvailable(fd, 3s);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
}

// A head that leaves its body's end in doubt is answered 400 and closed: the request hidden in the
// body never runs. Beast refuses some of these itself; the rest are the server's own judgement.
TEST_F(FrontDoor, AmbiguousFramingClosesBeforeTheBodyRuns) {
  start(quick());
  const std::string hidden = "GET /t/echo/hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /t/echo/a HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string Name;
    std::string Request;  // head and what follows it, up to the hidden request
  };
  const std::vector<Case> cases = {
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n"},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n"},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n"},
      {"identity and Content-Length",
       post + "Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 chunked",
       "POST /t/echo/a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"chunked and Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"two Content-Lengths", post + "Content-Length: 0\r\nContent-Length: 3\r\n\r\n"},
  };
  for (const Case& c : cases) {
    int fd = connectFrom(port_);
    sendAll(fd, c.Request + hidden);
    std::string answer = readAvailable(fd, 300ms);
    EXPECT_NE(statusLine(answer).find(" 400 Bad Request"), std::string::npos) << c.Name << "\n"
                                                                              << answer;
    EXPECT_EQ(answer.find("hidden"), std::string::npos) << c.Name << "\n" << answer;
    EXPECT_TRUE(closedByPeer(fd, 1000ms)) << c.Name;
    close(fd);
  }
  // A plain chunked body is read, and the request after it runs.
  std::string answer =
      roundTrip(port_, post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + hidden,
                "127.0.0.1", 300ms);
  EXPECT_NE(answer.find(R"({"body":"abc","id":"a","query":{}})"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("id":"hidden")"), std::string::npos) << answer;
}

// Chunk lines are cut at 4 KiB and the last chunk's trailers at the head limit, sent at once or
// in pieces; what stays within the bounds is served.
TEST_F(FrontDoor, ChunkLinesAndTrailersAreBounded) {
  HttpServerSettings s = quick();
  s.Limits.MaxHeadBytes = 16 * 1024;
  start(s);
  const std::string head =
      "POST /t/echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string Name;
    std::string Body;
    std::string Status;
  };
  const std::vector<Case> cases = {
      {"size of zeros", std::string(5000, '0'), "HTTP/1.1 413 Payload Too Large"},
      {"long extension", "3;e=" + std::string(5000, 'e'), "HTTP/1.1 413 Payload Too Large"},
      {"long trailers", "0\r\nX-T: " + std::string(20000, 't'), "HTTP/1.1 413 Payload Too Large"},
      {"extension within bound", "3;e=" + std::string(3000, 'e') + "\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"trailers within bound", "3\r\nabc\r\n0\r\nX-T: " + std::string(10000, 't') + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{1000}}) {
      int fd = connectFrom(port_);
      sendAll(fd, head);
      for (size_t at = 0; at < c.Body.size(); at += piece) {
        sendAll(fd, std::string_view(c.Body).substr(at, piece));
        std::this_thread::sleep_for(1ms);
      }
      std::string answer = readAvailable(fd, 500ms);
      EXPECT_EQ(statusLine(answer), c.Status) << c.Name << " in pieces of " << piece;
      close(fd);
    }
  }
}

TEST_F(FrontDoor, DeadlinesCloseSilentAndSlowPeers) {
  start(quick());
  // No byte at all.
  int idle = connectFrom(port_, "127.0.0.2");
  // Half a head, then silence.
  int slowHead = connectFrom(port_, "127.0.0.2");
  sendAll(slowHead, "GET /check HTTP/1.1\r\nHo");
  // A body that stops.
  int slowBody = connectFrom(port_);
  sendAll(slowBody, "POST /t/echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{");
  for (int fd : {idle, slowHead, slowBody}) {
    EXPECT_TRUE(closedByPeer(fd, 3000ms));
    close(fd);
  }
  // A head dribbled one byte at a time is cut off by the head deadline, not the idle one.
  int dribble = connectFrom(port_, "127.0.0.2");
  std::string head = "GET /check HTTP/1.1\r\nX-Pad: " + std::string(100, 'p');
  bool cut = false;
  for (char c : head) {
    if (!sendAll(dribble, std::string(1, c))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut || closedByPeer(dribble, 100ms));
  close(dribble);
}

TEST_F(FrontDoor, ConnectionCaps) {
  HttpServerSettings s = quick();
  s.Limits.IdleTimeout = 10s;
  s.Limits.HeadTimeout = 10s;
  s.Limits.MaxPerRefusedAddress = 4;
  s.Limits.MaxConnections = 10;
  s.Limits.ReservedForWhitelisted = 2;
  start(s);
  // One refused address keeps at most 4; whitelisted addresses have no cap of their own.
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(connectFrom(port_, "127.0.0.2"));
  EXPECT_TRUE(closedByPeer(fds[4], 1000ms));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(closedByPeer(fds[i], 50ms)) << i;
  // Refused peers fill their 8 places; the next one evicts the refused peer idle longest.
  for (int i = 0; i < 4; ++i) fds.push_back(connectFrom(port_, "127.0.0.3"));
  std::this_thread::sleep_for(100ms);
  int newcomer = connectFrom(port_, "127.0.0.4");
  EXPECT_TRUE(closedByPeer(fds[0], 1000ms));  // the oldest idle one
  EXPECT_FALSE(closedByPeer(newcomer, 100ms));
  // With every refused connection busy (mid-head), a newcomer is turned away instead.
  for (size_t i = 1; i < fds.size(); ++i) {
    if (i != 4) sendAll(fds[i], "G");
  }
  sendAll(newcomer, "G");
  std::this_thread::sleep_for(100ms);
  int late = connectFrom(port_, "127.0.0.5");
  EXPECT_TRUE(closedByPeer(late, 1000ms));
  // The two places kept for whitelisted peers are still there.
  EXPECT_NE(
      roundTrip(port_, "GET /check HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", 300ms).find("200 OK"),
      std::string::npos);
  for (int fd : fds) close(fd);
  close(newcomer);
  close(late);
}

TEST_F(FrontDoor, SlowLaneNeverHoldsUpTheFastOne) {
  start();
  openGate(false);
  std::vector<int> fds;
  // Twice as many gated requests as the slow lane has threads: the rest queue.
  for (int i = 0; i < 16; ++i) {
    int fd = connectFrom(port_);
    sendAll(fd, "POST /t/gated HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    fds.push_back(fd);
  }
  for (int i = 0; i < 200 && gateWaiting < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gateWaiting.load(), 8);
  std::string fast =
      roundTrip(port_, "GET /t/echo/f HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", 300ms);
  EXPECT_EQ(statusLine(fast), "HTTP/1.1 200 OK");
  openGate(true);
  // Queued requests are served in turn, none refused.
  for (int fd : fds) {
    EXPECT_TRUE(readUntil(fd, R"({"gated":true})"));
    close(fd);
  }
}

TEST_F(FrontDoor, HandlersThatThrowAreAnswered500AndTheLaneCarriesOn) {
  start();
  // Twice as many failures as the slow lane has threads: none of them may take a thread along.
  for (int i = 0; i < 16; ++i) {
    std::string kind = i % 2 == 0 ? "std" : "int";
    std::string answer = roundTrip(
        port_, "GET /t/throw/" + kind + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "127.0.0.1", 300ms);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 500 Internal Server Error") << kind;
  }
  openGate(false);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = connectFrom(port_);
    sendAll(fd, "POST /t/gated HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    fds.push_back(fd);
  }
  for (int i = 0; i < 500 && gateWaiting < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gateWaiting.load(), 8);
  openGate(true);
  for (int fd : fds) {
    EXPECT_TRUE(readUntil(fd, R"({"gated":true})"));
    close(fd);
  }
}

TEST_F(FrontDoor, AnExceptionInTheIOLoopIsLoggedAndAcceptingGoesOn) {
  CapturedLog log;
  HttpServerSettings s = quick();
  s.Limits.IOThreads = 1;  // the one context also accepts
  start(s);
  int fd = connectFrom(port_);
  sendAll(fd, "GET /t/unwritable HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection whose answer threw is lost; nothing else is.
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        statusLine(roundTrip(port_, "GET /check HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", 300ms)),
        "HTTP/1.1 200 OK")
        << i;
    EXPECT_EQ(statusLine(roundTrip(port_, "GET /t/echo/a HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1",
                                   300ms)),
              "HTTP/1.1 200 OK")
        << i;
  }
  std::string text = log.text();
  EXPECT_NE(text.find("HTTP I/O loop 0 failed: field value too large; serving on"),
            std::string::npos)
      << text;
}

TEST_F(FrontDoor, ThreadsReportLivenessAndAStuckHandlerStopsItsLane) {
  using Clock = std::chrono::steady_clock;
  Liveness list;
  HttpServerSettings s;
  s.Watch = &list;
  s.Limits.LivenessPeriod = 5ms;
  s.Limits.StallAllowance = 200ms;
  const auto allowed = s.Limits.LivenessPeriod + s.Limits.StallAllowance;
  start(s);
  auto alive = [&] { return list.stalledWorker(Clock::now()) == ""; };
  EXPECT_TRUE(alive());

  openGate(false);
  int fd = connectFrom(port_);
  sendAll(fd, "POST /t/gated HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  for (int i = 0; i < 500 && gateWaiting < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gateWaiting.load(), 1);
  // A handler past its allowance: the slow lane is no longer reported, the rest still are.
  bool stalled = false;
  for (int i = 0; i < 500 && !stalled; ++i) {
    stalled = list.stalledWorker(Clock::now()) == "HTTP slow lane";
    if (!stalled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stalled);
  openGate(true);
  EXPECT_TRUE(readUntil(fd, R"({"gated":true})"));
  close(fd);
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = alive();
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back) << list.stalledWorker(Clock::now());

  // A handler that runs three allowances long but reports each unit of its work is not stuck.
  workingDone = false;
  fd = connectFrom(port_);
  sendAll(fd, "POST /t/working HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string seen;
  while (!workingDone && seen.empty()) {
    seen = list.stalledWorker(Clock::now());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(readUntil(fd, R"({"worked":true})"));
  close(fd);

  // Every thread was on the list: once the server has stopped, each falls silent. Each one found
  // is given a long limit, so the next call names the next.
  stop();
  std::set<std::string> silent;
  for (std::string name; !(name = list.stalledWorker(Clock::now() + allowed + 1s)).empty();) {
    silent.insert(name);
    (void)list.watch(name, std::chrono::hours(1));
  }
  EXPECT_EQ(silent, (std::set<std::string>{"HTTP I/O thread 0", "HTTP I/O thread 1",
                                           "HTTP fast lane", "HTTP slow lane"}));
}

// ---- TLS ----

class Certificates {
 public:
  Certificates() {
    dir_ = std::filesystem::temp_directory_path() / ("kerv-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto sh = [&](const std::string& cmd) {
      std::string full = "cd " + dir_.string() + " && " + cmd + " >/dev/null 2>&1";
      return std::system(full.c_str()) == 0;
    };
    auto ca = [&](const std::string& name) {
      return sh(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
          "-subj /CN=" +
          name + " -keyout " + name + ".key -out " + name + ".pem");
    };
    auto leaf = [&](const std::string& name, const std::string& signer, const std::string& cn) {
      return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn +
                " -keyout " + name + ".key -out " + name + ".csr") &&
             sh("openssl x509 -req -days 2 -in " + name + ".csr -CA " + signer + ".pem -CAkey " +
                signer + ".key -CAcreateserial -out " + name + ".pem");
    };
    ok_ = ca("ca") && ca("other") && leaf("server", "ca", "127.0.0.1") &&
          leaf("client", "ca", "router") && leaf("stranger", "other", "router");
  }
  ~Certificates() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// One request over TLS, optionally with a client certificate. "handshake failed" when the
// server refuses the handshake.
std::string tlsExchange(int port, const std::string& request, const Certificates& certs,
                        const std::string& clientName = "") {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, certs.path("ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!clientName.empty()) {
    SSL_CTX_use_certificate_file(ctx, certs.path(clientName + ".pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, certs.path(clientName + ".key").c_str(), SSL_FILETYPE_PEM);
  }
  int fd = connectFrom(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) != 1) {
    out = "handshake failed";
  } else {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n;
    // TLS 1.3 reports a refused client certificate on the first read.
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (out.empty()) out = "handshake failed";
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return out;
}

const std::string kCloseCheck = "GET /check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kCloseEcho = "GET /t/echo/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(FrontDoor, TLSWithClientCertificates) {
  Certificates certs;
  if (!certs.ok()) GTEST_SKIP() << "no openssl command to make certificates";
  HttpServerSettings s = quick();
  s.TLSCertFile = certs.path("server.pem");
  s.TLSKeyFile = certs.path("server.key");
  start(s);
  EXPECT_EQ(statusLine(tlsExchange(port_, kCloseEcho, certs)), "HTTP/1.1 200 OK");
  // Plain HTTP on the TLS port gets no HTTP answer.
  EXPECT_EQ(roundTrip(port_, kCloseCheck, "127.0.0.1", 500ms).find("HTTP/1.1"), std::string::npos);
  stop();

  s.TLSClientCAFile = certs.path("ca.pem");
  start(s);
  EXPECT_EQ(statusLine(tlsExchange(port_, kCloseEcho, certs, "client")), "HTTP/1.1 200 OK");
  EXPECT_EQ(tlsExchange(port_, kCloseEcho, certs, "stranger"), "handshake failed");
  // No certificate: the public page only.
  EXPECT_EQ(statusLine(tlsExchange(port_, kCloseCheck, certs)), "HTTP/1.1 200 OK");
  std::string refused = tlsExchange(port_, kCloseEcho, certs);
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(bodyOf(refused), "");
  // The whitelist still applies on top of a good certificate.
  setWhitelist(agent.config, {"10.0.0.1"});
  EXPECT_EQ(statusLine(tlsExchange(port_, kCloseEcho, certs, "client")), "HTTP/1.1 403 Forbidden");
}

// Every thread of the server starts through the agent's runtime: one the system refuses is an
// error value, the server never announces that it listens, and what started is joined.
TEST(HttpServerThreads, ARefusedThreadIsAnErrorValue) {
  testing_support::OfflineAgent agent;
  ManualRuntime runtime;
  runtime.refuseThreads(true);
  ApiContext api{agent.routes, agent.config,  agent.db,          agent.blocks,  agent.regen,
                 agent.sync,   agent.keyList, agent.connections, agent.traffic, runtime};
  HttpServerHandle handle;
  bool announced = false;
  auto served = runHttpServer(api, HttpServerSettings{}, handle, [&](int) {
    announced = true;
    handle.stop();  // a server that did start must not keep the test waiting
  });
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message,
            "failed to start thread HTTP I/O 1: Resource temporarily unavailable");
  EXPECT_FALSE(announced);
  EXPECT_EQ(runtime.threadsAsked(), (std::vector<std::string>{"HTTP I/O 1"}));
}

TEST(TLSSettings, IncompleteOrUnusableSettingsAreErrors) {
  Certificates certs;
  if (!certs.ok()) GTEST_SKIP() << "no openssl command to make certificates";
  struct Case {
    std::string Cert, Key, CA, Error;
  };
  std::string cert = certs.path("server.pem"), key = certs.path("server.key");
  const Case cases[] = {
      {"", "", "", ""},
      {cert, key, "", ""},
      {cert, key, certs.path("ca.pem"), ""},
      {cert, "", "", "tls_cert_file and tls_key_file must be set together"},
      {"", key, "", "tls_cert_file and tls_key_file must be set together"},
      {"", "", certs.path("ca.pem"), "tls_client_ca_file needs tls_cert_file and tls_key_file"},
      {cert, "/nonexistent/k.pem", "",
       "tls_key_file: open /nonexistent/k.pem: no such file or directory"},
      {cert, cert, "", "tls_key_file " + cert + ": no usable PEM private key"},
      {key, key, "", "tls_cert_file " + key + ": no usable PEM certificate"},
      {cert, certs.path("client.key"), "",
       "tls_key_file " + certs.path("client.key") + " does not match tls_cert_file " + cert},
  };
  for (const Case& c : cases) {
    HttpServerSettings s;
    s.TLSCertFile = c.Cert;
    s.TLSKeyFile = c.Key;
    s.TLSClientCAFile = c.CA;
    auto checked = checkTLSSettings(s);
    EXPECT_EQ(checked ? "" : checked.error().message, c.Error) << c.Cert << " " << c.Key;
  }
}

}  // namespace
}  // namespace kerv
