// The agent under sustained load for a minute: 200 concurrent API clients mixing reads, key
// creations, traffic pushes, reloads and syncs, while the fake Clash API streams sing-box log lines
// at 10,000 a second and a fake panel lists the keys those lines name. The agent must answer every
// request with its documented status, stay up, and keep its resident memory flat (a leak shows as
// steady growth after the warm-up; noise stays well inside the bound). Select with
// --gtest_filter='LoadTest.*'; it runs about 65 seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kerv::e2e {
namespace {

constexpr int kClients = 200;
constexpr auto kLoadTime = 60s;
constexpr int kLogLinesPerSecond = 10000;
constexpr int kRouters = 50;        // well-behaved routers r0..r49, two source addresses each
constexpr int kOpenWindow = 200;    // a connection is closed this many connections later
constexpr int kNeverClosed = 1000;  // every 1000th connection is left for the 30 s clean-up
constexpr int kHogEvery = 100;      // every 100th connection belongs to "hog", over its limit
constexpr auto kWarmUp = 10s;
constexpr long kGrowthFloorKiB = 16 * 1024;

std::string routerKey(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}
const std::string kHogKey = routerKey(999);

// The panel's key list: one key per router name that the log stream uses.
std::string panelUsers() {
  std::string body = R"({"users":[)";
  for (int i = 0; i < kRouters; ++i) {
    body += R"({"uuid":")" + routerKey(i) + R"(","router_name":"r)" + std::to_string(i) +
            R"(","expires_at":"2099-01-01T00:00:00Z","max_ips":4},)";
  }
  body += R"({"uuid":")" + kHogKey +
          R"(","router_name":"hog","expires_at":"2099-01-01T00:00:00Z","max_ips":1}]})";
  return body;
}

// sing-box's log as the Clash API frames it, paced to kLogLinesPerSecond: each connection logs its
// source address, then its user, and is closed kOpenWindow connections later.
class LogSource {
 public:
  // The lines due since the last call (at most one second's worth); sleeps a little first so the
  // stream goes out in small, steady batches.
  std::string nextBatch() {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mu_);
    auto due = static_cast<long>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() *
        kLogLinesPerSecond);
    std::string out;
    for (long budget = std::min<long>(due - sent_, kLogLinesPerSecond); budget > 0;) {
      long lines = appendConnection(next_++, &out);
      budget -= lines;
      sent_ += lines;
    }
    return out;
  }
  long sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  static void line(std::string* out, long id, const char* elapsed, const std::string& rest) {
    *out += R"({"type":"info","payload":"[)" + std::to_string(3193049213L + id) + " " + elapsed +
            "] inbound/vless[vless-main]: " + rest + "\"}\n";
  }
  static long appendConnection(long k, std::string* out) {
    bool hog = k % kHogEvery == 0;
    std::string router = hog ? "hog" : "r" + std::to_string(k % kRouters);
    std::string source =
        hog ? "192.0.2." + std::to_string(1 + k / kHogEvery % 2)
            : (k / kRouters % 2 ? "198.51.100." : "203.0.113.") + std::to_string(k % kRouters + 1);
    line(out, k, "0ms",
         "inbound connection from " + source + ":" + std::to_string(40000 + k % 20000));
    line(out, k, "3ms", "[" + router + "] inbound connection to example.com:443");
    long lines = 2;
    long old = k - kOpenWindow;
    if (old >= 0 && old % kNeverClosed != 0) {
      line(out, old, "9s", "[" + router + "] connection closed: EOF");
      ++lines;
    }
    return lines;
  }

  std::mutex mu_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  long sent_ = 0;
  long next_ = 0;
};

// One kind of request in the mix, with the answers its endpoint documents.
struct Call {
  std::string Method;
  std::string Path;
  std::string Body;
};
struct Kind {
  const char* Name;
  int Weight;
  std::function<Call(int client, long n)> Make;
  std::function<bool(int status, const std::string& body)> Expected;
};

bool is200(int status, const std::string&) { return status == 200; }

std::vector<Kind> requestMix() {
  auto get = [](std::string path) { return [path](int, long) { return Call{"GET", path, ""}; }; };
  return {
      {"GET /check", 100, get("/check"), is200},
      {"GET /api/users", 100, get("/api/users"), is200},
      {"GET /api/health", 80, get("/api/health"), is200},
      {"GET /api/info", 50, get("/api/info"), is200},
      {"GET /api/stats/server", 50, get("/api/stats/server"), is200},
      {"GET /api/stats/monthly", 50, get("/api/stats/monthly"), is200},
      {"GET /api/stats/top-users", 50, get("/api/stats/top-users?period=24h&limit=10"), is200},
      {"GET /api/stats/domains/top", 40, get("/api/stats/domains/top"), is200},
      {"GET /api/stats/:uuid", 40, get("/api/stats/" + routerKey(1)), is200},
      {"GET /api/stats/monthly/:uuid", 40, get("/api/stats/monthly/" + routerKey(2)), is200},
      {"GET /api/online-status", 20, get("/api/online-status"), is200},
      {"GET /api/keys/connections", 20, get("/api/keys/connections"), is200},
      {"GET /api/blocked-keys", 30, get("/api/blocked-keys"), is200},
      // No sample exists during the first collector period.
      {"GET /api/metrics/current", 30, get("/api/metrics/current"),
       [](int status, const std::string& body) {
         return status == 200 ||
                (status == 500 && body == R"({"error":"sql: no rows in result set"})");
       }},
      {"POST /api/users", 20,
       [](int client, long n) {
         char uuid[40];
         std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012lx", 0x10000000 + client, n);
         return Call{"POST", "/api/users",
                     std::string(R"({"uuid":")") + uuid + R"(","router_id":"load-)" +
                         std::to_string(client) + R"(","email":"load@example.com",)" +
                         R"("expires_at":"2099-01-01T00:00:00Z"})"};
       },
       [](int status, const std::string& body) {
         return status == 200 && body.starts_with(R"({"message":"User created successfully")");
       }},
      {"POST /api/stats/push", 30,
       [](int client, long) {
         return Call{"POST", "/api/stats/push",
                     R"({"stats":[{"uuid":")" + routerKey(client % kRouters) +
                         R"(","domain":"example.com","bytes":1500,)"
                         R"("timestamp":"2025-03-01T10:00:00Z"}]})"};
       },
       [](int status, const std::string& body) {
         return status == 200 && body == R"({"message":"Saved 1 stats records"})";
       }},
      {"POST /api/config/reload", 10,
       [](int, long) {
         return Call{"POST", "/api/config/reload", ""};
       },
       [](int status, const std::string& body) {
         return status == 200 && body == R"({"message":"Config reloaded successfully"})";
       }},
      // A full sync resets the active keys to the panel's list, which keeps GET /api/users small.
      // Each one runs on a thread of its own until it is done, so they stay rare (about one every
      // two seconds), as from an operator.
      {"POST /api/sync", 1,
       [](int, long) {
         return Call{"POST", "/api/sync", ""};
       },
       [](int status, const std::string& body) {
         return status == 200 && body == R"({"message":"Sync triggered"})";
       }},
  };
}

// What the clients saw, per kind of request.
struct Tally {
  long Requests = 0;
  long Unexpected = 0;
  std::chrono::microseconds Slowest{0};
};

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("load");
    bin_ = makeFakeBin(dir_);
    port_ = freePort();

    auto& p = panel_.server();
    p.Get("/api/vps/e2e-node/config",
          [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
    p.Post("/api/vps/register", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
    p.Get("/api/vps/e2e-node/users", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(panelUsers(), "application/json");
    });
    p.Post("/api/vps/e2e-node/ip-violation", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
    panel_.start();

    auto& c = clash_.server();
    c.Get("/logs", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        std::string batch = logs_.nextBatch();
        return sink.write(batch.data(), batch.size()) && !stopping_;
      });
    });
    c.Get("/connections", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"downloadTotal":0,"uploadTotal":0,"connections":[]})", "application/json");
    });
    clash_.start();
  }
  void TearDown() override {
    stopping_ = true;
    clash_.stop();
  }

  AgentOptions options() {
    std::string yaml =
        basicConfigYAML(port_, dir_ + "/kerv.db", bin_.Dir + "/sing-box", dir_ + "/sing-box.json");
    yaml.replace(yaml.find("url: \"\""), 7, "url: \"" + panel_.url() + "\"");
    return AgentOptions{.ConfigYAML = yaml, .FakeBinDir = bin_.Dir};
  }

  // Declared before the servers, whose handlers use them, so that they outlive the servers.
  LogSource logs_;
  std::atomic<bool> stopping_{false};
  std::string dir_;
  FakeBin bin_;
  int port_ = 0;
  FakeHttpServer panel_;
  FakeHttpServer clash_{"127.0.0.1", 9090};
};

TEST_F(LoadTest, ManyClientsAndABusyLogStreamGetAnswersAndMemoryStaysFlat) {
  AgentProcess agent(options());
  ASSERT_TRUE(agent.waitForLog("DEBUG: Full sync completed", 20s)) << agent.log();

  const std::vector<Kind> mix = requestMix();
  int totalWeight = 0;
  for (const auto& k : mix) totalWeight += k.Weight;
  std::vector<Tally> tallies(mix.size());
  std::vector<std::string> failures;  // the first few unexpected answers
  std::mutex tallyMu;

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + kLoadTime;
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      std::mt19937 rng(static_cast<unsigned>(id));
      std::uniform_int_distribution<int> pick(0, totalWeight - 1);
      std::uniform_int_distribution<int> pauseMs(50, 150);
      httplib::Client client("127.0.0.1", port_);
      // Generous limits: they catch a hang, not a slow answer on a busy machine.
      client.set_connection_timeout(20, 0);
      client.set_read_timeout(30, 0);
      client.set_write_timeout(30, 0);
      // A quarter of the clients hold their connection open between requests, as a management
      // client with a pooled HTTP client does; the rest connect per request.
      client.set_keep_alive(id % 4 == 0);
      for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
        int roll = pick(rng);
        size_t k = 0;
        while (roll >= mix[k].Weight) roll -= mix[k++].Weight;
        Call call = mix[k].Make(id, n);
        auto sent = std::chrono::steady_clock::now();
        httplib::Result r = call.Method == "GET"
                                ? client.Get(call.Path)
                                : client.Post(call.Path, call.Body, "application/json");
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - sent);
        bool expected = r && mix[k].Expected(r->status, r->body);
        {
          std::lock_guard lock(tallyMu);
          Tally& t = tallies[k];
          ++t.Requests;
          t.Slowest = std::max(t.Slowest, took);
          if (!expected) {
            ++t.Unexpected;
            if (failures.size() < 10) {
              auto at = std::chrono::duration_cast<std::chrono::milliseconds>(sent - start);
              failures.push_back(std::string(mix[k].Name) + (id % 4 == 0 ? " (kept-alive)" : "") +
                                 " at " + std::to_string(at.count()) + " ms, took " +
                                 std::to_string(took.count() / 1000) + " ms: " +
                                 (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                    : "no answer (" + httplib::to_string(r.error()) + ")"));
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(rng)));
      }
    });
  }

  // Resident memory every 2 s; the figure at the end of the warm-up is the reference.
  long warmKiB = -1, peakKiB = -1;
  bool agentGone = false;
  std::string samples;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2s);
    long rss = residentKiB(agent.pid());
    if (rss <= 0) {
      agentGone = true;  // the clients run out their time against the dead port
      break;
    }
    samples += " " + std::to_string(rss / 1024);
    if (std::chrono::steady_clock::now() - start < kWarmUp) continue;
    if (warmKiB < 0) warmKiB = rss;
    peakKiB = std::max(peakKiB, rss);
  }
  for (auto& t : clients) t.join();
  ASSERT_FALSE(agentGone) << "the agent is gone:\n" << agent.log().substr(0, 4000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  long total = 0;
  std::printf("%-30s %9s %9s %12s\n", "request", "count", "errors", "slowest ms");
  for (size_t k = 0; k < mix.size(); ++k) {
    total += tallies[k].Requests;
    std::printf("%-30s %9ld %9ld %12.1f\n", mix[k].Name, tallies[k].Requests, tallies[k].Unexpected,
                tallies[k].Slowest.count() / 1000.0);
  }
  std::printf("requests: %ld (%.0f/s); log lines streamed: %ld (%.0f/s)\n", total, total / seconds,
              logs_.sent(), logs_.sent() / seconds);
  std::printf("VmRSS MiB every 2 s:%s\n", samples.c_str());

  std::string failureText;
  for (const auto& f : failures) failureText += "\n  " + f;
  for (size_t k = 0; k < mix.size(); ++k) {
    EXPECT_GT(tallies[k].Requests, 0) << mix[k].Name;
    EXPECT_EQ(tallies[k].Unexpected, 0) << mix[k].Name << failureText;
  }
  // A leak grows steadily; allocator noise and per-request buffers stay inside this bound.
  ASSERT_GT(warmKiB, 0);
  EXPECT_LE(peakKiB, warmKiB + std::max(kGrowthFloorKiB, warmKiB / 2)) << "VmRSS MiB:" << samples;
  // The over-limit router was caught while all this went on.
  EXPECT_TRUE(agent.waitForLog("[ENFORCER] BLOCKING hog", 1s)) << agent.log().substr(0, 4000);

  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace kerv::e2e
