// The API frame: whitelist and client addresses, the liveness page, the failure catcher, answer
// encoding, and the HTTP server itself on a loopback port.
#include "api/api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "api/http_server.h"
#include "api/router.h"
#include "api/test_support.h"
#include "store/config.h"
#include "support/log.h"

namespace kerv {
namespace {

using namespace std::chrono_literals;

void setWhitelist(ConfigStore& store, std::vector<std::string> ips,
                  std::string serverID = "node-1") {
  Config c;
  c.Server.WhitelistIPs = std::move(ips);
  c.Vantor.ServerID = std::move(serverID);
  store.replace(std::move(c));
}

// Test-only routes next to the real table, to drive the frame without depending on the handlers
// of other areas.
ApiResponse escapeHandler(const ApiContext&, const ApiRequest&) {
  return errorResponse(400, "<b>Tom & Jerry</b>");
}
ApiResponse throwingHandler(const ApiContext&, const ApiRequest&) {
  throw std::runtime_error("boom in handler");
}
ApiResponse echoHandler(const ApiContext&, const ApiRequest& r) {
  JsonObject q;
  for (const auto& [k, v] : r.Query) q.emplace(k, v);
  return jsonResponse(200, JsonObject{{"body", r.Body},
                                      {"id", r.param("id")},
                                      {"client", r.ClientAddress},
                                      {"path", r.Path},
                                      {"method", r.Method},
                                      {"query", q}});
}

// The agent's routes and, after them, the test's own.
void addTestRoutes(ApiRouter& router) {
  addRoute(router, "GET", "/test/escape", escapeHandler);
  addRoute(router, "GET", "/test/throw", throwingHandler);
  addRoute(router, "POST", "/test/echo/:id", echoHandler);
  addRoute(router, "DELETE", "/test/echo/:id", echoHandler);
  addRoute(router, "GET", "/test/echo/:id", echoHandler);
}

TEST(ApiTest, WhitelistComparesExactText) {
  testing_support::OfflineAgent agent;
  addTestRoutes(agent.routes);
  struct Case {
    std::vector<std::string> Whitelist;
    const char* Peer;  // as the socket layer reports it
    bool Admitted;
  };
  const Case cases[] = {
      {{"10.0.0.0/8"}, "10.1.2.3", false},
      {{"2001:DB8::1"}, "2001:db8::1", false},
      {{"2001:db8::1"}, "2001:db8::1", true},
      {{"2001:db8::1"}, "2001:0db8:0000::1", true},
      {{"192.0.2.7"}, "::ffff:192.0.2.7", true},
      {{"localhost"}, "127.0.0.1", false},
      {{" 127.0.0.1"}, "127.0.0.1", false},
      {{"10.0.0.1", "127.0.0.1"}, "127.0.0.1", true},
      {{}, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Peer);
    setWhitelist(agent.config, c.Whitelist);
    // An unmatched path runs the whitelist too: 404 when admitted, 403 when refused.
    ApiResponse r = serveApiRequest(agent.api, "GET", "/api/no-such-route", "", c.Peer);
    EXPECT_EQ(r.Status, c.Admitted ? 404 : 403);
    if (c.Admitted) {
      EXPECT_EQ(r.ContentType, "text/plain");
      EXPECT_EQ(r.Body, "404 page not found");
    } else {
      EXPECT_EQ(r.Body, "");
    }
    // /check ignores the whitelist.
    EXPECT_EQ(serveApiRequest(agent.api, "GET", "/check", "", c.Peer).Status, 200);
  }
}

TEST(ApiTest, CheckPage) {
  testing_support::OfflineAgent agent;
  addTestRoutes(agent.routes);
  setWhitelist(agent.config, {}, "vps-42");
  ApiResponse r = serveApiRequest(agent.api, "GET", "/check?x=1", "", "203.0.113.9");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(
      std::regex_match(r.Body, std::regex("\xE2\x9C\x93 Server Online\nVPS: vps-42\n"
                                          "Time: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n")))
      << r.Body;
  setWhitelist(agent.config, {}, "");
  EXPECT_NE(serveApiRequest(agent.api, "GET", "/check", "", "::1").Body.find("\nVPS: \nTime: "),
            std::string::npos);
}

TEST(ApiTest, ErrorAnswerEscapesHtmlCharacters) {
  testing_support::OfflineAgent agent;
  addTestRoutes(agent.routes);
  setWhitelist(agent.config, {"127.0.0.1"});
  ApiResponse r = serveApiRequest(agent.api, "GET", "/test/escape", "", "127.0.0.1");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.Body, R"({"error":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e"})");
}

TEST(ApiTest, CatcherTurnsExceptionIntoEmpty500AndReport) {
  testing_support::OfflineAgent agent;
  addTestRoutes(agent.routes);
  setWhitelist(agent.config, {"127.0.0.1"});
  char path[] = "/tmp/api_test_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  setLogFd(fd);
  ApiResponse r = serveApiRequest(agent.api, "GET", "/test/throw", "", "127.0.0.1");
  setLogFd(-1);
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  close(fd);
  unlink(path);
  std::string report = ss.str();
  EXPECT_NE(report.find("boom in handler"), std::string::npos) << report;
  EXPECT_NE(report.find("GET /test/throw"), std::string::npos) << report;
  // A stack trace follows the message: several frame lines.
  EXPECT_GE(std::count(report.begin(), report.end(), '\n'), 4) << report;
  // A refused request never reaches the throwing handler.
  setWhitelist(agent.config, {});
  EXPECT_EQ(serveApiRequest(agent.api, "GET", "/test/throw", "", "127.0.0.1").Status, 403);
}

// The HTTP server on a free loopback port, in the background of one test.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    addTestRoutes(agent.routes);
    setWhitelist(agent.config, {"127.0.0.1", "::1"});
    thread_ = std::thread([this] {
      result_ = runHttpServer(agent.api, "", server_, [this](int p) { port_ = p; });
      done_ = true;
    });
    for (int i = 0; i < 500 && port_ == 0 && !done_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error().message;
  }
  httplib::Client client(const std::string& host = "127.0.0.1") {
    httplib::Client c(host, port_);
    // Generous: a hang still fails the test, a busy or sanitizer-instrumented run does not.
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    return c;
  }

  testing_support::OfflineAgent agent;
  HttpServerHandle server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> done_{false};
  Result<> result_;
};

TEST_F(ServerTest, ServesRoutesStagesAndRedirects) {
  auto c = client();
  auto check = c.Get("/check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200);
  EXPECT_EQ(check->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto notFound = c.Post("/api/health", "", "application/json");
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "404 page not found");
  EXPECT_EQ(notFound->get_header_value("Content-Type"), "text/plain");

  auto moved = c.Get("/api/users/?a=1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->get_header_value("Location"), "/api/users?a=1");
  auto temporary = c.Post("/api/users/", "{}", "application/json");
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->status, 307);
  EXPECT_EQ(temporary->get_header_value("Location"), "/api/users");

  auto head = c.Head("/check");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);

  // Whitelist refusal through the socket layer: the IPv4 peer arrives v4-mapped on "::".
  setWhitelist(agent.config, {"::ffff:127.0.0.1"});
  auto refused = c.Get("/api/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "");
  EXPECT_EQ(c.Get("/check")->status, 200);
}

TEST_F(ServerTest, HandlersSeeBodyParametersQueryAndPeer) {
  auto c = client();
  auto posted =
      c.Post("/test/echo/r%201?limit=5&limit=7&period=", R"({"uuid":"a"})", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(posted->body,
            R"({"body":"{\"uuid\":\"a\"}","client":"127.0.0.1","id":"r 1","method":"POST",)"
            R"("path":"/test/echo/r 1","query":{"limit":"5","period":""}})");

  auto deleted = c.Delete("/test/echo/batch");
  ASSERT_TRUE(deleted);
  EXPECT_NE(deleted->body.find(R"("id":"batch")"), std::string::npos);

  // A body larger than any socket buffer arrives whole.
  std::string big(1u << 20, 'x');
  auto large = c.Post("/test/echo/big", big, "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_GT(large->body.size(), big.size());
  // Whatever the Content-Type says, the body reaches the handler as sent (curl's --data marks
  // JSON as a form).
  std::string json = R"({"keys":")" + std::string(20000, 'k') + R"("})";
  for (const char* type : {"application/x-www-form-urlencoded", "text/plain", ""}) {
    auto typed = c.Post("/test/echo/typed", json, type);
    ASSERT_TRUE(typed) << type;
    EXPECT_EQ(typed->status, 200) << type;
    EXPECT_NE(typed->body.find(std::string(20000, 'k')), std::string::npos) << type;
  }

  auto thrown = c.Get("/test/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  // The server carries on after a failure.
  EXPECT_EQ(c.Get("/check")->status, 200);

  // IPv6 loopback, where the host has it.
  auto v6 = client("::1").Get("/test/echo/x");
  if (v6) {
    EXPECT_NE(v6->body.find(R"("client":"::1")"), std::string::npos) << v6->body;
  }
}

// The accept backlog of the TCP socket listening on port, as the kernel's socket diagnostics
// report it; -1 when no such socket is listed, nullopt when the diagnostics cannot be asked.
std::optional<int> listenBacklog(int port) {
  for (int family : {AF_INET6, AF_INET}) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
      nlmsghdr Header;
      inet_diag_req_v2 Request;
    } ask{};
    ask.Header.nlmsg_len = sizeof ask;
    ask.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.Request.sdiag_family = static_cast<uint8_t>(family);
    ask.Request.sdiag_protocol = IPPROTO_TCP;
    ask.Request.idiag_states = 1u << TCP_LISTEN;
    if (send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
      close(fd);
      return std::nullopt;
    }
    int found = -1;
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
      int len = static_cast<int>(recv(fd, buf, sizeof buf, 0));
      if (len <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) == port) found = static_cast<int>(d->idiag_wqueue);
      }
    }
    close(fd);
    if (found >= 0) return found;
  }
  return -1;
}

// A burst of new clients must not overflow the accept queue (the library's own backlog is 5).
TEST_F(ServerTest, ListensWithARoomyBacklog) {
  auto backlog = listenBacklog(port_);
  if (!backlog) GTEST_SKIP() << "no socket diagnostics here";
  EXPECT_GE(*backlog, 128);
}

TEST(ApiServerTest, PortErrors) {
  testing_support::OfflineAgent agent;
  addTestRoutes(agent.routes);
  HttpServerHandle unused;
  auto bad = runHttpServer(agent.api, "http", unused);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("unknown port"), std::string::npos);
  auto tooBig = runHttpServer(agent.api, "70000", unused);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message.find("invalid port"), std::string::npos);

  // A port held by another listener (IPv4 wildcard) cannot be taken.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  auto taken = runHttpServer(agent.api, port, unused);
  close(fd);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "listen tcp :" + port + ": bind: address already in use");
}

}  // namespace
}  // namespace kerv
