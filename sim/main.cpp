// kerv-sim: the real agent (its workers, its HTTP server on loopback, its SQLite file) run on a
// manual runtime for simulated days, beside in-process stand-ins for the panel, sing-box's Clash
// API and the programs the agent runs, with a seeded scenario and invariants checked against a
// small model kept here. See docs/development.md, "The simulator".
//
// Determinism: time moves only when the scenario moves it, in steps. After each step the
// simulator waits until the agent is quiescent: every ticking worker sleeps again on the runtime
// with a deadline still ahead (ManualRuntime::waitForSleepers), and no background full sync runs
// (PanelSync::waitForBackgroundSyncs). The stand-ins answer at once and the scenario's own API
// requests are synchronous, so when the agent is quiescent nothing more happens until the next
// step, and the same seed gives the same trace.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "app/agent.h"
#include "app/workers.h"
#include "clock_vfs.h"
#include "store/database.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/manual_runtime.h"
#include "support/mutex.h"
#include "support/timefmt.h"

namespace kerv::sim {
namespace {

using namespace std::chrono_literals;

struct Options {
  uint64_t Seed = 1;
  int Days = 3;
  std::string Mode = "poll";
  std::string Faults = "none";
  std::string Crashes = "off";
  bool Verbose = false;
};

const char* kUsage =
    "usage: kerv-sim --seed N --days D [--mode poll|stream] [--faults none|storage|all] "
    "[--crashes on|off] [--verbose]\n";

// Parses the command line; an error text for anything unknown or not built yet.
std::optional<std::string> parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--verbose") {
      o.Verbose = true;
      continue;
    }
    if (a != "--seed" && a != "--days" && a != "--mode" && a != "--faults" && a != "--crashes") {
      return "unknown argument " + a;
    }
    v = value();
    if (!v) return a + " needs a value";
    try {
      if (a == "--seed") o.Seed = std::stoull(*v);
      if (a == "--days") o.Days = std::stoi(*v);
    } catch (const std::exception&) {
      return a + " needs a number";
    }
    if (a == "--mode") o.Mode = *v;
    if (a == "--faults") o.Faults = *v;
    if (a == "--crashes") o.Crashes = *v;
  }
  if (o.Days < 1 || o.Days > 366) return "--days must be 1 to 366";
  if (o.Mode != "poll" && o.Mode != "stream") return "--mode must be poll or stream";
  if (o.Faults != "none" && o.Faults != "storage" && o.Faults != "all") {
    return "--faults must be none, storage or all";
  }
  if (o.Crashes != "on" && o.Crashes != "off") return "--crashes must be on or off";
  // Not built yet: refused rather than run as if they were.
  if (o.Mode == "stream") return "--mode stream is not simulated yet (poll only)";
  if (o.Faults != "none") return "--faults " + o.Faults + " is not simulated yet (none only)";
  if (o.Crashes == "on") return "--crashes on is not simulated yet (clean restarts only)";
  return std::nullopt;
}

// The trace: every scenario step and every observation, in order. Its hash identifies a run.
class Trace {
 public:
  void add(const Time& at, std::string what) {
    std::string line = formatRFC3339Seconds(at) + " " + what;
    for (unsigned char c : line) {
      hash_ ^= c;
      hash_ *= 1099511628211ULL;
    }
    hash_ ^= '\n';
    hash_ *= 1099511628211ULL;
    last_.push_back(std::move(line));
    if (last_.size() > 50) last_.pop_front();
    ++events_;
  }
  uint64_t hash() const { return hash_; }
  size_t events() const { return events_; }
  const std::deque<std::string>& last() const { return last_; }

 private:
  uint64_t hash_ = 14695981039346656037ULL;
  std::deque<std::string> last_;
  size_t events_ = 0;
};

// What the simulator believes, written from the scenario alone.
struct Model {
  struct PanelKey {
    Time ExpiresAt;
  };
  std::map<std::string, PanelKey> Panel;  // the panel's list
  // The agent's active keys and their expiry: set to the panel's list by each full sync, changed
  // by the API's creates and deactivations.
  std::map<std::string, Time> Local;

  std::set<std::string> served(const Time& now) const {
    std::set<std::string> out;
    for (const auto& [uuid, expires] : Local) {
      if (expires.UnixSeconds > now.UnixSeconds) out.insert(uuid);
    }
    return out;
  }
};

// One proxied connection of the scenario: a fixed rate from its opening to its close, on a source
// address of its own, so the agent attributes it through the log stream's router name.
struct SimConn {
  std::string Id, Uuid, Router, SourceIP, Host;
  int64_t Open = 0, Close = 0, Rate = 0;  // Unix seconds, bytes per second
  int64_t Served = 0;                     // the total the last poll answered with
};

std::string monthOf(int64_t unixSeconds) {
  Time t = toUTC(Time{unixSeconds});
  return formatStoredTime(t).substr(0, 7);
}

// What the stand-ins saw, written from their threads.
struct World {
  Mutex Mu;
  std::string UsersBody GUARDED_BY(Mu) = "{\"users\":[]}";
  std::string LastChecked GUARDED_BY(Mu);            // content of the file the last check accepted
  std::optional<std::string> Served GUARDED_BY(Mu);  // content sing-box read at its last reload
  std::vector<std::string> Failures GUARDED_BY(Mu);
  std::vector<SimConn> Conns GUARDED_BY(Mu);
  // Per key and month: what the polls' answers added up to (each connection's growth since the
  // answer before), which the agent must record exactly; and what the connections moved.
  std::map<std::pair<std::string, std::string>, int64_t> Answered GUARDED_BY(Mu);
  std::map<std::pair<std::string, std::string>, int64_t> Moved GUARDED_BY(Mu);
  std::vector<std::string> LogLines GUARDED_BY(Mu);
  CondVar LogAdded;
  bool Closing GUARDED_BY(Mu) = false;
  std::atomic<uint64_t> PanelRequests{0}, Polls{0}, Checks{0}, Reloads{0}, Events{0};
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> uuidsIn(const std::string& document) {
  static const std::regex kUuid("\"uuid\"\\s*:\\s*\"([^\"]+)\"");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), kUuid);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

class Simulation {
 public:
  explicit Simulation(Options o) : opt_(std::move(o)), rng_(opt_.Seed), runtime_(start()) {}

  int run();

 private:
  static Time start() { return makeUTC(2026, 1, 1, 0, 0, 0); }
  bool setUp();
  bool startAgent();
  void stopAgent();
  bool settle();
  void step(SteadyDuration d);
  void publishPanel();
  bool checkServed(const char* when);
  bool checkTraffic(const char* when);
  bool refreshLogs();
  bool anyOpen(int64_t at);
  void openConnections();
  bool fail(const std::string& invariant);
  std::string newUuid();
  std::optional<int> apiRequest(const std::string& method, const std::string& path,
                                const std::string& body);

  Options opt_;
  std::mt19937_64 rng_;
  ManualRuntime runtime_;
  Trace trace_;
  Model model_;
  World world_;
  std::string dir_;
  httplib::Server panel_, clash_;
  std::thread panelThread_, clashThread_;
  int panelPort_ = 0, clashPort_ = 0;
  std::atomic<int> apiPort_{0};
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<AgentWorkers> workers_;
  size_t quietSleepers_ = 0;
  uint64_t requests_ = 0, restarts_ = 0, regenerations_ = 0;
  uint64_t keyCounter_ = 0, connCounter_ = 0, logIds_ = 0;
};

std::string Simulation::newUuid() {
  ++keyCounter_;
  char buf[40];
  uint64_t r = rng_();
  std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(keyCounter_),
                static_cast<unsigned long long>(r & 0xffffffffffffULL));
  return buf;
}

bool Simulation::fail(const std::string& invariant) {
  std::fprintf(stderr, "kerv-sim: seed %llu: invariant broken at %s: %s\n",
               static_cast<unsigned long long>(opt_.Seed),
               formatRFC3339Seconds(runtime_.now()).c_str(), invariant.c_str());
  std::fprintf(stderr, "last %zu trace events:\n", trace_.last().size());
  for (const std::string& line : trace_.last()) std::fprintf(stderr, "  %s\n", line.c_str());
  return false;
}

void Simulation::publishPanel() {
  JsonWriter w;
  w.beginObject();
  w.key("users");
  w.beginArray();
  for (const auto& [uuid, key] : model_.Panel) {
    w.beginObject();
    w.member("uuid", uuid);
    w.member("router_name", "r" + uuid.substr(0, 8));
    w.member("created_at", formatRFC3339Seconds(start()));
    w.member("expires_at", formatRFC3339Seconds(key.ExpiresAt));
    w.member("is_active", true);
    w.member("max_ips", int64_t{4});
    w.endObject();
  }
  w.endArray();
  w.endObject();
  MutexLock lock(world_.Mu);
  world_.UsersBody = w.take();
}

bool Simulation::setUp() {
  char tmpl[] = "/tmp/kerv-sim-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;

  // The panel: registration, heartbeats and events are taken; the key list is the model's.
  panel_.Post("/api/vps/register", [this](const httplib::Request&, httplib::Response& res) {
    ++world_.PanelRequests;
    res.set_content("{}", "application/json");
  });
  panel_.Post("/api/vps/sim/heartbeat", [this](const httplib::Request&, httplib::Response& res) {
    ++world_.PanelRequests;
    res.set_content("{}", "application/json");
  });
  panel_.Post("/api/vps/sim/events", [this](const httplib::Request&, httplib::Response& res) {
    ++world_.PanelRequests;
    ++world_.Events;
    res.set_content("{}", "application/json");
  });
  panel_.Get("/api/vps/sim/users", [this](const httplib::Request&, httplib::Response& res) {
    ++world_.PanelRequests;
    MutexLock lock(world_.Mu);
    res.set_content(world_.UsersBody, "application/json");
  });
  // Settings are not served: the configuration on file stays in force.
  panel_.Get("/api/vps/sim/config", [this](const httplib::Request&, httplib::Response& res) {
    ++world_.PanelRequests;
    res.status = 404;
  });
  // sing-box's Clash API: the open connections with their totals at the simulated instant, and
  // the log stream, which a reader follows from the moment it connects.
  clash_.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
    ++world_.Polls;
    const int64_t now = runtime_.now().UnixSeconds;
    JsonWriter w;
    w.beginObject();
    w.member("downloadTotal", int64_t{0});
    w.member("uploadTotal", int64_t{0});
    w.key("connections");
    w.beginArray();
    MutexLock lock(world_.Mu);
    for (SimConn& c : world_.Conns) {
      if (c.Open > now || now >= c.Close) continue;
      const int64_t total = c.Rate * (now - c.Open);
      world_.Answered[{c.Uuid, monthOf(now)}] += total - c.Served;
      c.Served = total;
      w.beginObject();
      w.member("id", c.Id);
      w.key("metadata");
      w.beginObject();
      w.member("network", "tcp");
      w.member("type", "VLESS");
      w.member("sourceIP", c.SourceIP);
      w.member("destinationIP", "198.51.100.7");
      w.member("sourcePort", "40000");
      w.member("destinationPort", "443");
      w.member("host", c.Host);
      w.endObject();
      w.member("upload", total / 4);
      w.member("download", total - total / 4);
      w.member("start", "");
      w.endObject();
    }
    w.endArray();
    w.endObject();
    res.set_content(w.take(), "application/json");
  });
  clash_.Get("/logs", [this](const httplib::Request&, httplib::Response& res) {
    size_t next = 0;
    {
      MutexLock lock(world_.Mu);
      next = world_.LogLines.size();
    }
    res.set_chunked_content_provider("application/json",
                                     [this, next](size_t, httplib::DataSink& sink) mutable {
                                       std::string chunk;
                                       {
                                         MutexLock lock(world_.Mu);
                                         while (next >= world_.LogLines.size()) {
                                           if (world_.Closing || !sink.is_writable()) return false;
                                           // The wall clock: how often a reader the agent has
                                           // dropped is noticed.
                                           world_.LogAdded.waitFor(lock, 20ms);
                                         }
                                         while (next < world_.LogLines.size())
                                           chunk += world_.LogLines[next++];
                                       }
                                       return sink.write(chunk.data(), chunk.size());
                                     });
  });
  // The stand-ins send an answer's head and body in two writes; without TCP_NODELAY (which the
  // accepted sockets take from the listening one) the body waits 40 ms for a delayed ACK.
  auto noDelay = [](socket_t sock) {
    int on = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as httplib's default
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // only a slower answer
  };
  panel_.set_socket_options(noDelay);
  clash_.set_socket_options(noDelay);
  panelPort_ = panel_.bind_to_any_port("127.0.0.1");
  clashPort_ = clash_.bind_to_any_port("127.0.0.1");
  if (panelPort_ <= 0 || clashPort_ <= 0) return false;
  panelThread_ = std::thread([this] { panel_.listen_after_bind(); });
  clashThread_ = std::thread([this] { clash_.listen_after_bind(); });

  // sing-box check and systemctl, answered through the runtime: the check accepts every file
  // and remembers it; a reload is sing-box reading the file, which must be the one checked.
  runtime_.answerProcesses([this](const std::vector<std::string>& argv, ProcessOutput,
                                  std::chrono::milliseconds) -> Result<ProcessResult> {
    ProcessResult r;
    if (argv.size() >= 4 && argv[1] == "check") {
      ++world_.Checks;
      MutexLock lock(world_.Mu);
      world_.LastChecked = readWhole(argv[3]);
      return r;
    }
    if (argv.size() >= 3 && argv[0] == "systemctl") {
      ++world_.Reloads;
      std::string now = readWhole(dir_ + "/sing-box.json");
      MutexLock lock(world_.Mu);
      if (now != world_.LastChecked) {
        world_.Failures.push_back("sing-box read a file no check accepted");
      }
      world_.Served = std::move(now);
      return r;
    }
    r.ExitStatus = 127;
    return r;
  });
  return true;
}

std::optional<int> Simulation::apiRequest(const std::string& method, const std::string& path,
                                          const std::string& body) {
  ++requests_;
  httplib::Client client("127.0.0.1", apiPort_.load());
  client.set_read_timeout(30, 0);
  httplib::Result r = method == "POST"     ? client.Post(path, body, "application/json")
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Get(path);
  if (!r) return std::nullopt;
  return r->status;
}

bool Simulation::startAgent() {
  Config c;
  c.Server.Port = "";
  c.Server.WhitelistIPs = {"127.0.0.1", "::ffff:127.0.0.1", "::1"};
  c.SingBox.ConfigPath = dir_ + "/sing-box.json";
  c.SingBox.BinaryPath = "sing-box";
  c.SingBox.ServerIP = "192.0.2.10";
  c.SingBox.ServerPort = 443;
  c.SingBox.ServerName = "example.com";
  c.SingBox.RealityPrivateKey = "SIM-private";
  c.SingBox.RealityPublicKey = "SIM-public";
  c.SingBox.RealityShortID = "0123abcd";
  c.Vantor.URL = "http://127.0.0.1:" + std::to_string(panelPort_);
  c.Vantor.ServerID = "sim";
  c.Database.Path = dir_ + "/kerv.db";
  auto db = openDatabase(c.Database.Path);
  if (!db) return fail("the database opens: " + db.error().message);
  agent_ = std::make_unique<Agent>(std::move(c), std::move(*db), runtime_);
  // The log table's stamps on the simulated clock, which its clean-up and readers use.
  agent_->Connections.useClock(runtime_);
  // No network probes and no list files: the simulated node is plain.
  SingBoxHooks hooks;
  hooks.DetectStrategy = [] { return std::string("ipv4_only"); };
  hooks.LoadBlacklist = [] { return std::vector<std::string>{}; };
  hooks.LoadMaxBlockLists = [] { return DomainsAndRanges{}; };
  hooks.LoadAILists = [] { return std::vector<std::string>{}; };
  hooks.LoadTransparentLists = [] { return DomainsAndRanges{}; };
  hooks.Systemctl = "systemctl";
  agent_->Regen.setHooks(hooks);

  WorkerPaths paths;
  paths.ConfigPath = dir_ + "/config.yaml";
  paths.ClashAPIBaseURL = "http://127.0.0.1:" + std::to_string(clashPort_);
  paths.MonthMarkerPrefix = dir_ + "/reset_";
  workers_ = std::make_unique<AgentWorkers>(*agent_, paths);
  Agent& agent = *agent_;
  agent.Regen.holdForSettle();
  auto ok = workers_->start("sing-box settle", [&agent](std::stop_token) {
    (void)agent.Regen.settleFiles();  // logged by the agent; the first regeneration checks anyway
  });
  if (ok) ok = workers_->startLogStream();
  if (ok) ok = workers_->startTickingWorkers();
  apiPort_ = 0;
  if (ok) {
    ok = workers_->start(
        "HTTP server",
        [this, &agent](std::stop_token stop) {
          HttpServerSettings settings;
          settings.Port = "";
          settings.Stop = stop;
          settings.Watch = &agent.WorkerLiveness;
          HttpServerHandle server;
          std::stop_callback stopServer(stop, [&server] { server.stop(); });
          auto served =
              runHttpServer(agent.Api, settings, server, [this](int port) { apiPort_ = port; });
          if (!served) {
            MutexLock lock(world_.Mu);
            world_.Failures.push_back("the HTTP server runs: " + served.error().message);
          }
        },
        [&agent] { agent.Sync.stopBackgroundSyncs(); });
  }
  if (!ok) return fail("the agent starts: " + ok.error().message);
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (apiPort_.load() == 0) {
    if (std::chrono::steady_clock::now() > bound) return fail("the API listens within 10 s");
    std::this_thread::sleep_for(1ms);  // the wall clock, only while the server binds its port
  }
  trace_.add(runtime_.now(), "agent started");
  return true;
}

void Simulation::stopAgent() {
  if (!workers_) return;
  workers_->stop();
  agent_->Store->close();
  workers_.reset();
  agent_.reset();
  trace_.add(runtime_.now(), "agent stopped");
}

// Waits until the agent is quiescent (see the top of this file). The first call learns how many
// ticking workers sleep when nothing happens; a later shortfall means a worker is stuck.
bool Simulation::settle() {
  if (agent_) agent_->Sync.waitForBackgroundSyncs();
  if (quietSleepers_ == 0) {
    // Start-up: every worker reaches its first sleep within this bound on the real clock.
    size_t seen = 0;
    for (int stable = 0; stable < 50;) {
      size_t n = runtime_.sleepers();
      stable = n == seen && n > 0 ? stable + 1 : 0;
      seen = n;
      std::this_thread::sleep_for(2ms);  // the wall clock, only to learn the count at start
    }
    quietSleepers_ = seen;
    return true;
  }
  if (!runtime_.waitForSleepers(quietSleepers_, 30s)) {
    return fail("the agent settles: " + std::to_string(runtime_.sleepers()) + " of " +
                std::to_string(quietSleepers_) + " workers asleep after 30 s");
  }
  if (agent_) agent_->Sync.waitForBackgroundSyncs();
  return true;
}

void Simulation::step(SteadyDuration d) { runtime_.advance(d); }

bool Simulation::checkServed(const char* when) {
  std::optional<std::string> served;
  {
    MutexLock lock(world_.Mu);
    if (!world_.Failures.empty()) return fail(world_.Failures.front());
    served = world_.Served;
  }
  if (!served) return fail(std::string("sing-box serves a file ") + when);
  std::set<std::string> have = uuidsIn(*served);
  std::set<std::string> want = model_.served(runtime_.now());
  std::string text = std::string("check ") + when + ": " + std::to_string(have.size()) + " keys";
  trace_.add(runtime_.now(), text);
  if (have != want) {
    std::string diff;
    for (const auto& u : want) {
      if (!have.contains(u)) diff += " missing " + u;
    }
    for (const auto& u : have) {
      if (!want.contains(u)) diff += " extra " + u;
    }
    return fail(std::string("sing-box serves exactly the model's active, unexpired keys ") + when +
                ":" + diff);
  }
  return true;
}

// Whether a scenario connection is open at the instant at.
bool Simulation::anyOpen(int64_t at) {
  MutexLock lock(world_.Mu);
  for (const SimConn& c : world_.Conns) {
    if (c.Open <= at && at < c.Close) return true;
  }
  return false;
}

// Tells the log stream what sing-box would: every open connection's user and source address, and
// then a marker line; returns once the agent's table holds the marker, so every line before it
// was applied. A reader that connected late missed the lines, so they go again.
bool Simulation::refreshLogs() {
  const int64_t now = runtime_.now().UnixSeconds;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string marker = std::to_string(900000000 + ++logIds_);
    {
      MutexLock lock(world_.Mu);
      for (const SimConn& c : world_.Conns) {
        if (c.Open > now || now >= c.Close) continue;
        world_.LogLines.push_back("{\"type\":\"info\",\"payload\":\"[" + c.Id.substr(1) +
                                  " 0ms] inbound/vless[vless-in]: [" + c.Router +
                                  "] inbound connection from " + c.SourceIP + ":40000\"}\n");
      }
      world_.LogLines.push_back("{\"type\":\"info\",\"payload\":\"[" + marker +
                                " 0ms] inbound/vless[vless-in]: [mark" + marker + "] marker\"}\n");
      world_.LogAdded.notifyAll();
    }
    const auto bound = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < bound) {
      if (agent_->Connections.find(marker)) return true;
      std::this_thread::sleep_for(200us);  // the wall clock: the reader's thread is real
    }
  }
  return fail("the log stream reader applies the stream's lines");
}

// In the day's busy hours, now and then a panel key with a router name opens a connection that
// closes before the evening (so none crosses a midnight, a restart or a key's expiry).
void Simulation::openConnections() {
  const int64_t now = runtime_.now().UnixSeconds;
  std::vector<std::string> candidates;
  for (const auto& [uuid, expires] : model_.Local) {
    if (model_.Panel.contains(uuid) && expires.UnixSeconds > now + 4 * 3600) {
      candidates.push_back(uuid);
    }
  }
  if (candidates.size() < 2) return;  // one active key takes every connection: not modelled
  SimConn c;
  c.Uuid = candidates[rng_() % candidates.size()];
  c.Router = "r" + c.Uuid.substr(0, 8);
  ++connCounter_;
  char id[64];
  std::snprintf(id, sizeof id, "c%llu", static_cast<unsigned long long>(connCounter_));
  c.Id = id;
  c.SourceIP = "10." + std::to_string(1 + connCounter_ / 65536 % 200) + "." +
               std::to_string(connCounter_ / 256 % 256) + "." + std::to_string(connCounter_ % 256);
  static const char* kHosts[] = {"example.org", "video.example", "mail.example", ""};
  c.Host = kHosts[rng_() % 4];
  c.Open = now;
  c.Close = now + 60 * static_cast<int64_t>(1 + rng_() % 90);
  c.Rate = static_cast<int64_t>(1000 + rng_() % 200000);
  trace_.add(runtime_.now(), "connection " + c.Id + " of " + c.Uuid + " until " +
                                 formatRFC3339Seconds(Time{c.Close}) + " at " +
                                 std::to_string(c.Rate) + " B/s");
  MutexLock lock(world_.Mu);
  world_.Moved[{c.Uuid, monthOf(now)}] += c.Rate * (c.Close - c.Open);
  world_.Conns.push_back(std::move(c));
}

// The month's bytes per key in the database (the raw rows of this month and its rolled-up row)
// equal what the polls answered, and never exceed what the connections moved.
bool Simulation::checkTraffic(const char* when) {
  const std::string month = monthOf(runtime_.now().UnixSeconds);
  std::map<std::string, int64_t> answered, moved;
  {
    MutexLock lock(world_.Mu);
    for (const auto& [k, v] : world_.Answered) {
      if (k.second == month) answered[k.first] += v;
    }
    for (const auto& [k, v] : world_.Moved) {
      if (k.second == month) moved[k.first] += v;
    }
  }
  sqlite3* db = nullptr;
  const std::string path = dir_ + "/kerv.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return fail("the database can be read");
  }
  std::map<std::string, int64_t> recorded;
  auto sum = [&](const char* sql, bool withMonth) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    if (withMonth) sqlite3_bind_text(st, 1, month.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      recorded[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] +=
          sqlite3_column_int64(st, 1);
    }
    return sqlite3_finalize(st) == SQLITE_OK;
  };
  bool read = sum("SELECT uuid, SUM(bytes) FROM traffic WHERE uuid != '' GROUP BY uuid", false) &&
              sum("SELECT uuid, bytes FROM traffic_monthly WHERE year_month = ?", true);
  sqlite3_close(db);
  if (!read) return fail("the traffic tables can be read");
  int64_t total = 0;
  std::set<std::string> keys;
  for (const auto& [k, v] : answered) keys.insert(k);
  for (const auto& [k, v] : recorded) keys.insert(k);
  for (const std::string& uuid : keys) {
    const int64_t want = answered[uuid], have = recorded[uuid];
    total += have;
    if (have != want) {
      return fail(std::string("traffic of ") + uuid + " in " + month + " " + when + ": recorded " +
                  std::to_string(have) + " bytes, the polls answered " + std::to_string(want) +
                  (have > want ? " (counted twice)" : " (lost)"));
    }
    if (have > moved[uuid]) {
      return fail("traffic of " + uuid + " in " + month + ": recorded " + std::to_string(have) +
                  " bytes, more than the " + std::to_string(moved[uuid]) + " moved");
    }
  }
  trace_.add(runtime_.now(),
             std::string("traffic ") + when + ": " + std::to_string(total) + " bytes in " + month);
  return true;
}

int Simulation::run() {
  if (!installClockVfs([this] { return runtime_.now(); })) {
    std::fprintf(stderr, "kerv-sim: cannot install the clock VFS\n");
    return 1;
  }
  if (!setUp()) {
    std::fprintf(stderr, "kerv-sim: cannot start the stand-ins\n");
    return 1;
  }
  // The panel's first list.
  for (int i = 0; i < 5; ++i) {
    model_.Panel[newUuid()] = {addSeconds(start(), 86400 * static_cast<int64_t>(3 + rng_() % 40))};
  }
  publishPanel();
  model_.Local.clear();
  for (const auto& [uuid, key] : model_.Panel) model_.Local[uuid] = key.ExpiresAt;
  trace_.add(runtime_.now(), "panel lists " + std::to_string(model_.Panel.size()) + " keys");
  bool ok = startAgent() && settle();
  // The sync worker's first full sync comes after its start pause.
  if (ok) {
    step(2s);
    ok = settle() && checkServed("after the first full sync");
  }
  for (int day = 0; ok && day < opt_.Days; ++day) {
    // 00:30: the panel's daily changes and a full sync asked for through the API.
    if (day == 0) {
      step(30min);
      ok = settle();
      if (!ok) break;
    }
    int adds = static_cast<int>(rng_() % 3);
    for (int i = 0; i < adds; ++i) {
      std::string uuid = newUuid();
      // Expiries on a whole hour, so the check at half past sees them processed.
      Time expires = addSeconds(start(), 86400LL * (day + 1 + static_cast<int64_t>(rng_() % 10)) +
                                             3600LL * static_cast<int64_t>(rng_() % 24));
      model_.Panel[uuid] = {expires};
      trace_.add(runtime_.now(), "panel adds " + uuid);
    }
    if (!model_.Panel.empty() && rng_() % 2 == 0) {
      auto it = model_.Panel.begin();
      std::advance(it, static_cast<long>(rng_() % model_.Panel.size()));
      trace_.add(runtime_.now(), "panel removes " + it->first);
      model_.Panel.erase(it);
    }
    publishPanel();
    auto status = apiRequest("POST", "/api/sync", "");
    trace_.add(runtime_.now(), "POST /api/sync: " + std::to_string(status.value_or(0)));
    if (status != 200) {
      ok = fail("POST /api/sync answers 200");
      break;
    }
    ok = settle();
    if (!ok) break;
    model_.Local.clear();
    for (const auto& [uuid, key] : model_.Panel) model_.Local[uuid] = key.ExpiresAt;
    ++regenerations_;
    ok = checkServed("after the daily full sync");
    // The API's own changes: a create, sometimes a deactivation of a key the agent serves.
    if (ok) {
      std::string uuid = newUuid();
      Time expires = addSeconds(runtime_.now(), 86400LL * (1 + static_cast<int64_t>(rng_() % 5)));
      expires.Nanos = 0;
      expires.UnixSeconds -= expires.UnixSeconds % 3600;
      std::string body =
          "{\"uuid\":\"" + uuid + "\",\"expires_at\":\"" + formatRFC3339Seconds(expires) + "\"}";
      status = apiRequest("POST", "/api/users", body);
      trace_.add(runtime_.now(),
                 "POST /api/users " + uuid + ": " + std::to_string(status.value_or(0)));
      if (status == 200) model_.Local[uuid] = expires;
      ok = settle() && checkServed("after an API create");
      ++regenerations_;
    }
    if (ok && rng_() % 3 == 0 && !model_.Local.empty()) {
      auto it = model_.Local.begin();
      std::advance(it, static_cast<long>(rng_() % model_.Local.size()));
      std::string uuid = it->first;
      status = apiRequest("DELETE", "/api/users/" + uuid, "");
      trace_.add(runtime_.now(),
                 "DELETE /api/users/" + uuid + ": " + std::to_string(status.value_or(0)));
      if (status == 200) model_.Local.erase(uuid);
      ok = settle() && checkServed("after an API deactivation");
      ++regenerations_;
    }
    // The rest of the day in one-minute steps, checked at half past every hour (expiries fall
    // on whole hours; the sync cycle's expiry check runs every 5 minutes).
    for (int minute = 31; ok && minute <= 24 * 60 + 30; ++minute) {
      // Forty seconds on, the log stream refreshed, twenty more: the entries the polls attribute
      // by are never older than the log table keeps them.
      if (anyOpen(runtime_.now().UnixSeconds + 40)) {
        step(40s);
        ok = settle() && refreshLogs();
        if (!ok) break;
        step(20s);
      } else {
        step(1min);
      }
      ok = settle();
      if (ok && minute % 60 == 0 && minute >= 60 && minute <= 21 * 60 && rng_() % 2 == 0) {
        openConnections();
      }
      if (ok && minute % 60 == 30) ok = checkServed("at half past the hour");
      if (ok && minute == 23 * 60 + 30) ok = checkTraffic("at the day's end");
      // A clean restart through the stop path once in a while, at noon.
      if (ok && minute == 12 * 60 && rng_() % 3 == 0) {
        stopAgent();
        Time before = runtime_.now();
        step(std::chrono::minutes(1 + rng_() % 10));
        trace_.add(runtime_.now(),
                   "restart after " +
                       std::to_string(runtime_.now().UnixSeconds - before.UnixSeconds) + " s down");
        ++restarts_;
        ok = startAgent() && settle();
        if (ok) {
          step(2s);
          ok = settle();
          // The restart's full sync replaces the active keys with the panel's list.
          model_.Local.clear();
          for (const auto& [uuid, key] : model_.Panel) model_.Local[uuid] = key.ExpiresAt;
          minute += static_cast<int>((runtime_.now().UnixSeconds - before.UnixSeconds) / 60);
        }
      }
    }
  }
  stopAgent();
  {
    MutexLock lock(world_.Mu);
    world_.Closing = true;
    world_.LogAdded.notifyAll();
  }
  panel_.stop();
  clash_.stop();
  panelThread_.join();
  clashThread_.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);  // a leftover temporary directory only costs space
  std::printf("kerv-sim: seed %llu: trace %016llx\n", static_cast<unsigned long long>(opt_.Seed),
              static_cast<unsigned long long>(trace_.hash()));
  if (!ok) return 1;
  std::printf(
      "kerv-sim: %d days simulated (mode %s): %llu API requests, %llu panel requests, %llu polls, "
      "0 frames, %llu checks, %llu reloads, %llu restarts, 0 crashes, 0 faults, %zu trace "
      "events: all invariants held\n",
      opt_.Days, opt_.Mode.c_str(), static_cast<unsigned long long>(requests_),
      static_cast<unsigned long long>(world_.PanelRequests.load()),
      static_cast<unsigned long long>(world_.Polls.load()),
      static_cast<unsigned long long>(world_.Checks.load()),
      static_cast<unsigned long long>(world_.Reloads.load()),
      static_cast<unsigned long long>(restarts_), trace_.events());
  return 0;
}

}  // namespace
}  // namespace kerv::sim

int main(int argc, char** argv) {
  kerv::sim::Options options;
  if (auto err = kerv::sim::parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "kerv-sim: %s\n%s", err->c_str(), kerv::sim::kUsage);
    return 2;
  }
  // Local time is UTC, so the simulated clock's days are the agent's days.
  setenv("TZ", "UTC", 1);
  tzset();
  // The agent's own lines go to /dev/null unless asked for: the trace is the simulator's record.
  if (!options.Verbose) {
    kerv::LogOutput quiet;
    quiet.Fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet.Fd >= 0) kerv::setLogOutput(quiet);
  }
  kerv::sim::Simulation sim(options);
  return sim.run();
}
