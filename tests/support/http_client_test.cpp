/*
 * Runs httpRequest and httpStreamLines against a real HTTP server inside the test process, and
 * tests checkPanelURL and splitLines as plain functions. The fixture registers its routes once,
 * before the server starts to listen; a route imitates one kind of answer, such as a chosen
 * status, a redirect chain, a stall or a broken body, and a test picks it by URL. Handlers run on
 * the server's threads, so what they share with the tests is static in the fixture: the request
 * record and the stream body under a mutex, the stall flags as atomics.
 */
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/stop.h"

namespace kerv {
namespace {

// An HTTP server on a random loopback port, running for the test's lifetime.
class TestServer {
 public:
  // Binds after the caller set routes and options, then serves on a thread.
  void start() {
    // The system picks a free port here, before the thread exists, so url() is valid as soon as
    // start() returns.
    port_ = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence its own thread. The loop below waits until
    // the server reports that it runs, so no test sends a request too early.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, without which the join would wait for ever. The
  // thread uses server, so it has to end before the members are destroyed. If start() was never
  // called, there is nothing to join.
  ~TestServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Public so that routes and options can be registered on it before start().
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A missing header reads as an empty string, so this cannot tell absent from empty; tests that
// need the difference count the header instead.
std::string headerValue(const httplib::Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

HttpRequest request(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.Method = method;
  r.Url = url;
  return r;
}

HttpRequest jsonRequest(const std::string& method, const std::string& url, std::string body) {
  HttpRequest r = request(method, url);
  r.JsonBody = std::move(body);
  return r;
}

// What the server saw of one request.
struct Seen {
  std::string method;
  httplib::Headers headers;
  std::string body;
  // The client's end of the connection: two requests with the same port came over the same
  // connection.
  int remotePort = 0;
};

// One server for the whole suite: the client keeps connections alive, and a server stops only
// after its idle connections time out.
class HttpClientTest : public ::testing::Test {
 protected:
  // Options and routes are all in place before start(), because from then on the server's threads
  // read them.
  static void SetUpTestSuite() {
    srv_ = new TestServer;
    // Teardown has to wait out this time for connections the client still holds open, so it is
    // kept to one second.
    srv_->server.set_keep_alive_timeout(1);
    // Answers without Nagle's delay, as the agent's own server does.
    srv_->server.set_socket_options([](socket_t sock) {
      // This callback takes the place of httplib's default one, so address reuse has to be set
      // here as well.
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    // The request is recorded before its answer goes out, so once httpRequest has returned, seen()
    // contains it.
    auto record = [](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back({req.method, req.headers, req.body, req.remote_port});
      res.set_content("ok", "text/plain");
    };
    srv_->server.Post("/record", record);
    srv_->server.Get("/record", record);
    srv_->server.Put("/record", record);
    srv_->server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    // The number is how many redirects the client must follow: /redirect/2 leads to /redirect/1,
    // then to /redirect/0, which answers 200 with "landed".
    srv_->server.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("landed", "text/plain");
      } else {
        res.set_redirect(srv_->url("/redirect/" + std::to_string(n - 1)));
      }
    });
    // Holds the answer until the test lets it go (or 10 s pass).
    srv_->server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // Tells the test that the request has arrived, so that it asks for the stop during the
      // exchange and not before it.
      stallArrived_ = true;
      for (int i = 0; i < 10000 && !stallRelease_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      res.set_content("late", "text/plain");
    });
    srv_->server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Far longer than the 200 ms that the timeout test allows, which leaves a margin on a busy
      // machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // A request sent through this server as an HTTP proxy names the whole URL as its target.
    srv_->server.Get(R"(http://proxied\.invalid/.*)",
                     [](const httplib::Request&, httplib::Response& res) {
                       res.set_content("via proxy", "text/plain");
                     });
    // A body of the given size, announced by Content-Length or sent in chunks.
    srv_->server.Get(R"(/sized/(\d+)/(length|chunked))", [](const httplib::Request& req,
                                                            httplib::Response& res) {
      std::string body(std::stoul(req.matches[1]), 'b');
      if (req.matches[2] == "length") {
        res.set_content(body, "text/plain");
        return;
      }
      // The provider runs after this handler has returned, so it captures body by copy.
      res.set_chunked_content_provider("text/plain", [body](size_t, httplib::DataSink& sink) {
        // Sends pieces of 64 KiB: 200000 bytes go out as three full pieces and one of 3392. A
        // failed write means the client is gone, and returning false ends the answer.
        for (size_t i = 0; i < body.size(); i += 65536) {
          if (!sink.write(body.data() + i, std::min<size_t>(65536, body.size() - i))) return false;
        }
        // Sends the closing chunk; without it the provider would be called again and the body
        // would not end.
        sink.done();
        return true;
      });
    });
    // Announces more than it sends: the status and headers arrive, the body breaks off.
    srv_->server.Get(R"(/cut/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // The header promises 100 bytes, ten follow, and returning false makes the server close the
      // connection, so the client misses 90 bytes.
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;
      });
    });
    // Announces a body of 256 MiB + 1 byte and never sends it.
    srv_->server.Get("/announced-huge", [](const httplib::Request&, httplib::Response& res) {
      // Not one byte of the body is sent, so the announced length alone has to make the client
      // refuse the answer.
      res.set_content_provider(kMaxConnectionsAnswerBytes + 1, "text/plain",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    srv_->server.Get(R"(/echo/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(req.matches[1]), "text/plain");
    });
    srv_->server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        // Streams from a copy, so the lock is not held during the writes and a later
        // setStreamBody() does not change an answer in progress.
        std::lock_guard<std::mutex> l(mu_);
        body = streamBody_;
      }
      res.set_chunked_content_provider("text/plain", [body](size_t, httplib::DataSink& sink) {
        // Small pieces, so that lines arrive split across writes.
        size_t piece = body.size() < 1000 ? 7 : 1000;
        // In pieces of 7 bytes, "second line" is written as "second" and " line", so the client
        // has to join a line from several writes.
        for (size_t i = 0; i < body.size(); i += piece) {
          if (!sink.write(body.data() + i, std::min(piece, body.size() - i))) return false;
        }
        sink.done();
        return true;
      });
    });
    srv_->start();
  }
  // The destructor stops the server and joins its thread, so no handler touches the static members
  // afterwards.
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  // Clears only the request record. The stream body and the stall flags keep what an earlier test
  // left, so a test that uses them sets them first.
  void SetUp() override {
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
  }

  // Returns a copy, which a test can walk without holding the lock.
  static std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  static void setStreamBody(std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    streamBody_ = std::move(body);
  }

  // These members are static because SetUpTestSuite is, and because gtest makes a new fixture
  // object for each test. The route handlers capture no fixture and reach them the same way.
  static inline TestServer* srv_ = nullptr;
  // Guards seen_ and streamBody_, which tests and server threads both use.
  static inline std::mutex mu_;
  static inline std::vector<Seen> seen_;
  // Set by the /stall handler when a request arrives; stallRelease_ goes the other way and lets
  // that handler answer.
  static inline std::atomic<bool> stallArrived_ = false;
  static inline std::atomic<bool> stallRelease_ = false;
  static inline std::string streamBody_;
};

// An error status is still a completed exchange: 404 and 500 come back as a value with Status and
// Body, not as an error.
TEST_F(HttpClientTest, ReturnsEveryStatusWithItsBody) {
  for (int status : {200, 201, 404, 500}) {
    auto r = httpRequest(request("GET", srv_->url("/status/" + std::to_string(status))));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Status, status);
    EXPECT_EQ(r->Body, "body of " + std::to_string(status));
  }
  // httplib serves HEAD through the handlers registered with Get and sends only the headers, so
  // Body is empty although the handler sets one.
  auto head = httpRequest(request("HEAD", srv_->url("/status/204")));
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->Status, 204);
  EXPECT_EQ(head->Body, "");

  HttpRequest noBody = request("GET", srv_->url("/status/200"));
  noBody.ReadBody = BodyRead::Never;
  auto dropped = httpRequest(noBody);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->Status, 200);
  EXPECT_EQ(dropped->Body, "");
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersTheAgentSets) {
  std::string body = R"({"server_id":"s1"})";
  // The order of these four calls fixes the indexes into s below: JSON POST, bare POST, GET, JSON
  // PUT.
  ASSERT_TRUE(httpRequest(jsonRequest("POST", srv_->url("/record"), body)));
  ASSERT_TRUE(httpRequest(request("POST", srv_->url("/record"))));
  ASSERT_TRUE(httpRequest(request("GET", srv_->url("/record"))));
  ASSERT_TRUE(httpRequest(jsonRequest("PUT", srv_->url("/record"), "[]")));

  auto s = seen();
  ASSERT_EQ(s.size(), 4u);
  // HTTP libraries may add Accept or Expect on their own. With "Expect: 100-continue" a client
  // holds its body back until the server replies, which can delay a request.
  for (const Seen& r : s) {
    EXPECT_EQ(r.headers.count("Accept"), 0u) << r.method;
    EXPECT_EQ(r.headers.count("Expect"), 0u) << r.method;
    EXPECT_EQ(r.headers.count("Authorization"), 0u) << r.method;
  }
  // JSON POST: exactly one Content-Type, application/json, and the body as given.
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(headerValue(s[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(s[0].body, body);
  // POST without a body: an explicit zero length and no content type.
  EXPECT_EQ(s[1].method, "POST");
  EXPECT_EQ(s[1].headers.count("Content-Type"), 0u);
  // headerValue() gives an empty string for a missing header, so this also proves that the length
  // was sent.
  EXPECT_EQ(headerValue(s[1].headers, "Content-Length"), "0");
  EXPECT_EQ(s[1].body, "");
  EXPECT_EQ(s[2].method, "GET");
  EXPECT_EQ(s[2].headers.count("Content-Type"), 0u);
  EXPECT_EQ(s[3].method, "PUT");
  EXPECT_EQ(headerValue(s[3].headers, "Content-Type"), "application/json");
  EXPECT_EQ(s[3].body, "[]");
  // One thread's requests reuse one kept-alive connection.
  EXPECT_EQ(s[0].remotePort, s[3].remotePort);
}

TEST_F(HttpClientTest, ExchangeFailuresNameMethodAndUrl) {
  // Relies on nothing listening on port 1. The message starts with the method written as "Post"
  // and the quoted URL; the rest depends on the cause, so it is left open.
  auto refused = httpRequest(jsonRequest("POST", "http://127.0.0.1:1/api/vps/register", "{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Post \"http://127.0.0.1:1/api/vps/register\": "))
      << refused.error().message;

  auto empty = httpRequest(request("GET", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Get \"\": unsupported protocol scheme \"\"");

  auto file = httpRequest(request("GET", "file:///etc/hostname"));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().message.starts_with("Get \"file:///etc/hostname\": "));

  // An empty URL must fail here too, and not pass for a stream without lines.
  auto stream = httpStreamLines("", [](std::string_view) { return true; });
  ASSERT_FALSE(stream.has_value());
}

TEST_F(HttpClientTest, TimeOutCoversTheWholeExchange) {
  HttpRequest slow = request("GET", srv_->url("/slow"));
  // The server accepts the connection at once and only its answer is late, so a limit on
  // connecting alone would not fire.
  slow.Timeout = std::chrono::milliseconds(200);
  auto r = httpRequest(slow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Get \"" + srv_->url("/slow") + "\": "));
  // Leaving out the first letter matches both "Timed out" and "timed out".
  EXPECT_NE(r.error().message.find("imed out"), std::string::npos) << r.error().message;
}

TEST_F(HttpClientTest, StopAbandonsAnExchangeInProgress) {
  for (bool streamed : {false, true}) {
    // The first round leaves both flags true. An old stallArrived_ would let the stop come before
    // the request, and an old stallRelease_ would let the handler answer at once.
    stallArrived_ = false;
    stallRelease_ = false;
    std::stop_source stop;
    std::string error;
    std::thread caller([&] {
      // The calls below take no token, so this binding is what links them to the stop source; it
      // has to live until the call returns.
      StopBinding bound(stop.get_token());
      HttpRequest req = request("GET", srv_->url("/stall"));
      // Longer than the 10 s for which the handler holds its answer, so in the plain round the
      // time limit cannot be what ends the call. The streamed round uses only the URL of req.
      req.Timeout = std::chrono::seconds(60);
      if (streamed) {
        auto r = httpStreamLines(req.Url, [](std::string_view) { return true; });
        if (!r) error = r.error().message;
      } else {
        auto r = httpRequest(req);
        if (!r) error = r.error().message;
      }
    });
    while (!stallArrived_) std::this_thread::yield();
    stop.request_stop();
    // Joining before the release shows that the call does not need the server's answer to return.
    // It also puts the write to error before the read below.
    caller.join();
    stallRelease_ = true;
    EXPECT_EQ(error, "Get \"" + srv_->url("/stall") + "\": abandoned: the agent is stopping");
  }
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  auto ten = httpRequest(request("GET", srv_->url("/redirect/10")));
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->Status, 200);
  EXPECT_EQ(ten->Body, "landed");

  // The limit lies between the two requests: ten hops pass, eleven fail. The error names the URL
  // first asked for, not the hop where following ended.
  auto eleven = httpRequest(request("GET", srv_->url("/redirect/11")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_TRUE(eleven.error().message.starts_with("Get \"" + srv_->url("/redirect/11") + "\": "));

  HttpRequest once = request("GET", srv_->url("/redirect/1"));
  // Without following, the redirect itself is the answer, with 302, the default status of
  // set_redirect().
  once.FollowRedirects = false;
  auto unfollowed = httpRequest(once);
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->Status, 302);
}

TEST_F(HttpClientTest, StreamsLinesUntilTheBodyEnds) {
  // Both "\r\n" and "\n" end a line, an empty line is delivered as an empty string, and the last
  // line counts without a line end.
  setStreamBody("first\r\n\nsecond line\n{\"json\":true}\r\nlast without end");
  std::vector<std::string> lines;
  auto r = httpStreamLines(srv_->url("/stream"), [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "second line", "{\"json\":true}",
                                             "last without end"}));

  // Stopping early is a success.
  lines.clear();
  r = httpStreamLines(srv_->url("/stream"), [&](std::string_view l) {
    lines.emplace_back(l);
    // False on the second line, so the remaining three must not be delivered.
    return lines.size() < 2;
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(HttpClientTest, StreamEndsWithAnErrorAtAnOverLongLine) {
  // The long line stands between two short ones: "before" must arrive, but neither a part of the
  // long line nor "after" may.
  setStreamBody("before\n" + std::string(70000, 'x') + "\nafter\n");
  std::vector<std::string> lines;
  auto r = httpStreamLines(srv_->url("/stream"), [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  ASSERT_FALSE(r.has_value());
  // This message stands alone, without the method and URL that begin a connection failure.
  EXPECT_EQ(r.error().message, kLineTooLong);
  EXPECT_EQ(lines, (std::vector<std::string>{"before"}));

  // The stream reader's normal failure: nothing listening.
  auto refused = httpStreamLines("http://127.0.0.1:1/logs", [](std::string_view) { return true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Get \"http://127.0.0.1:1/logs\": "));
}

// The lower-case variables are removed first, as values from the surrounding environment could
// otherwise decide the result.
TEST_F(HttpClientTest, HonoursTheUpperCaseProxyVariables) {
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ::setenv("HTTP_PROXY", srv_->url("").c_str(), 1);
  // The .invalid domain is reserved and does not resolve, so "via proxy" can only come from the
  // test server acting as the proxy.
  auto proxied = httpRequest(request("GET", "http://proxied.invalid/x"));
  ::setenv("NO_PROXY", "proxied.invalid", 1);
  auto direct = httpRequest(request("GET", "http://proxied.invalid/x"));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");

  // Checked only after the variables are unset: a failed ASSERT leaves the test at once, and later
  // tests would inherit the proxy.
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->Body, "via proxy");
  EXPECT_FALSE(direct.has_value());  // no such host when asked directly
}

// A proxy cannot reach this machine's loopback: requests marked direct ignore every proxy
// variable, while the others keep honouring them.
TEST_F(HttpClientTest, DirectRequestsIgnoreTheProxyVariables) {
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Every variable points to a port where nothing should listen, so a request that obeys the one
  // for its scheme fails to connect.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:1", 1);
  HttpRequest directReq = request("GET", srv_->url("/status/200"));
  directReq.Direct = true;
  auto direct = httpRequest(directReq);
  auto proxied = httpRequest(request("GET", srv_->url("/status/200")));
  setStreamBody("one\ntwo\n");
  std::vector<std::string> lines;
  // A stream has no HttpRequest to carry the Direct flag, so it takes it as an argument; both ways
  // must ignore the proxies.
  auto streamed = httpStreamLines(
      srv_->url("/stream"),
      [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
      },
      {}, /*direct=*/true);
  auto streamedViaProxy =
      httpStreamLines(srv_->url("/stream"), [](std::string_view) { return true; });
  for (const char* name : names) ::unsetenv(name);

  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->Body, "body of 200");
  EXPECT_FALSE(proxied.has_value());  // sent to the dead proxy
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(streamedViaProxy.has_value());
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads start.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The word is unique to thread and round, such as "t3x17", so an answer handed to the
        // wrong caller shows as a mismatch.
        std::string word = "t" + std::to_string(t) + "x" + std::to_string(i);
        auto r = httpRequest(request("GET", srv_->url("/echo/" + word)));
        if (!r || r->Status != 200 || r->Body != word) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Run last of the suite: the requests they break off close connections that others reuse.
TEST_F(HttpClientTest, BodyOverTheLimitFailsTheRequest) {
  struct Case {
    size_t size;
    const char* how;
    bool ok;
  };
  // The limit is inclusive, 1000 passes and 1001 fails, for both ways of sending. A chunked body
  // announces no length, so the client has to count the bytes as they arrive.
  for (const Case& c :
       {Case{1000, "length", true}, Case{1000, "chunked", true}, Case{1001, "length", false},
        Case{1001, "chunked", false}, Case{200000, "chunked", false}}) {
    std::string path = "/sized/" + std::to_string(c.size) + "/" + c.how;
    HttpRequest r = request("GET", srv_->url(path));
    r.MaxBodyBytes = 1000;
    auto got = httpRequest(r);
    EXPECT_EQ(got.has_value(), c.ok) << path;
    if (got) {
      EXPECT_EQ(got->Body.size(), c.size) << path;
    } else {
      EXPECT_EQ(got.error().message, "answer larger than 1000 bytes") << path;
    }
  }
  // The two named limits (the default and the Clash document's).
  auto panelSized = httpRequest(
      request("GET", srv_->url("/sized/" + std::to_string(kMaxAnswerBytes + 1) + "/length")));
  ASSERT_FALSE(panelSized.has_value());
  EXPECT_EQ(panelSized.error().message, "answer larger than 32 MiB");
  // Exactly the limit must still pass, just as 1000 bytes do above.
  auto exact = httpRequest(
      request("GET", srv_->url("/sized/" + std::to_string(kMaxAnswerBytes) + "/length")));
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->Body.size(), kMaxAnswerBytes);
  HttpRequest connections = request("GET", srv_->url("/announced-huge"));
  // Raises the limit for this request; under the default, the message would name 32 MiB.
  connections.MaxBodyBytes = kMaxConnectionsAnswerBytes;
  auto huge = httpRequest(connections);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "answer larger than 256 MiB");
  // An unread body is not measured.
  HttpRequest unread = request("GET", srv_->url("/sized/2000/length"));
  unread.MaxBodyBytes = 1000;
  unread.ReadBody = BodyRead::Never;
  EXPECT_TRUE(httpRequest(unread).has_value());
}

TEST_F(HttpClientTest, BodiesAreReadOnlyForTheStatusesAsked) {
  // Each answer breaks off after its headers: only a body that is read can fail the request.
  struct Case {
    BodyRead policy;
    int status;
    bool ok;
  };
  // The two policies that depend on the status are tried on both sides of 200, since they must
  // read the broken body on one side and leave it on the other.
  for (const Case& c :
       {Case{BodyRead::Always, 200, false}, Case{BodyRead::Always, 404, false},
        Case{BodyRead::Never, 200, true}, Case{BodyRead::Never, 500, true},
        Case{BodyRead::OnlyOn200, 200, false}, Case{BodyRead::OnlyOn200, 404, true},
        Case{BodyRead::UnlessOn200, 200, true}, Case{BodyRead::UnlessOn200, 404, false}}) {
    std::string url = srv_->url("/cut/" + std::to_string(c.status));
    HttpRequest r = request("GET", url);
    r.ReadBody = c.policy;
    auto got = httpRequest(r);
    SCOPED_TRACE(std::to_string(static_cast<int>(c.policy)) + " " + std::to_string(c.status));
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->Status, c.status);
      EXPECT_EQ(got->Body, "");
    } else {
      EXPECT_TRUE(got.error().message.starts_with("Get \"" + url + "\": ")) << got.error().message;
    }
  }

  // Asked for, a broken body is reported apart from the exchange.
  HttpRequest apart = request("GET", srv_->url("/cut/200"));
  // Turns a failed body into BodyError of a successful result, so the caller keeps the status. The
  // ten bytes that did arrive are dropped, and Body is empty.
  apart.BodyErrorInResponse = true;
  auto broken = httpRequest(apart);
  ASSERT_TRUE(broken.has_value()) << broken.error().message;
  EXPECT_EQ(broken->Status, 200);
  ASSERT_TRUE(broken->BodyError.has_value());
  EXPECT_NE(broken->BodyError->find("transfer closed"), std::string::npos) << *broken->BodyError;
  EXPECT_EQ(broken->Body, "");
  // Only the URL changes, so the flag is still on: a whole body must leave BodyError unset.
  apart.Url = srv_->url("/status/200");
  auto whole = httpRequest(apart);
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->BodyError.has_value());
  EXPECT_EQ(whole->Body, "body of 200");
  apart.Url = "http://127.0.0.1:1/";  // no answer at all stays an error
  EXPECT_FALSE(httpRequest(apart).has_value());

  // A redirect on the way is followed, not taken for the answer; its target's body is unread.
  HttpRequest redirected = request("GET", srv_->url("/redirect/2"));
  redirected.ReadBody = BodyRead::Never;
  auto landed = httpRequest(redirected);
  ASSERT_TRUE(landed.has_value()) << landed.error().message;
  EXPECT_EQ(landed->Status, 200);
  EXPECT_EQ(landed->Body, "");
  // The policy has to go by the final 200 and not by the 302 answers before it, or "landed" would
  // stay unread.
  redirected.ReadBody = BodyRead::OnlyOn200;
  landed = httpRequest(redirected);
  ASSERT_TRUE(landed.has_value()) << landed.error().message;
  EXPECT_EQ(landed->Body, "landed");
}

TEST(CheckPanelURL, OnlyTheWebSchemesWrittenOut) {
  for (const char* ok : {"http://panel.example", "https://panel.example:8443/base", "HTTPS://p",
                         "Http://127.0.0.1:1"}) {
    EXPECT_TRUE(checkPanelURL(ok).has_value()) << ok;
  }
  for (const char* bad : {"127.0.0.1:8080", "panel.example", "", "ftp://panel.example", "http:/p",
                          "https:p", " http://p", "file:///etc/passwd", "x-http://p"}) {
    auto r = checkPanelURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "unsupported panel URL \"" + std::string(bad) +
                                     "\": it must start with http:// or https://");
  }
}

TEST(SplitLines, FollowsTheLineRules) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
    bool tooLong;
  };
  const std::string longest(kMaxLineBytes - 1, 'a');  // with its line feed: exactly the limit
  // The limit counts the line end too: kMaxLineBytes - 2 letters with "\r\n" just fit. Only one
  // "\r" is dropped, so "x\r\r\n" gives "x\r". An empty body has no lines, while a lone "\n" has
  // one empty line.
  const Case cases[] = {
      {"", {}, false},
      {"a\nb", {"a", "b"}, false},
      {"a\r\nb\r", {"a", "b"}, false},
      {"a\n\n", {"a", ""}, false},
      {"\n", {""}, false},
      {"x\r\r\n", {"x\r"}, false},
      {longest + "\nz", {longest, "z"}, false},
      {"a\n" + longest + "b\nz", {"a"}, true},
      {"a\n" + std::string(kMaxLineBytes - 2, 'c') + "\r\n",
       {"a", std::string(kMaxLineBytes - 2, 'c')},
       false},
      {"a\n" + std::string(kMaxLineBytes, 'c'), {"a"}, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so the check also fails if splitLines() does
    // not write it.
    bool tooLong = !c.tooLong;
    // At a line that is too long, the lines before it are still returned, and the rest of the text
    // is dropped.
    auto lines = splitLines(c.body, &tooLong);
    EXPECT_EQ(lines, c.lines) << c.body.substr(0, 20);
    EXPECT_EQ(tooLong, c.tooLong) << c.body.substr(0, 20);
  }
}

}  // namespace
}  // namespace kerv
