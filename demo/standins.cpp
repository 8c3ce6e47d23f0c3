// Stand-ins for the programs the agent talks to over HTTP, for the quick-start demo: a panel that
// hands out three keys and the server's settings and accepts everything the agent reports, and
// sing-box's Clash API with a log stream and a connection list. Both listen on loopback only; the
// demo runs this program inside its own network namespace, so nothing it serves is seen outside.
//
// The log stream repeats one set of connections every second, as a busy sing-box would keep
// logging them: "alpha" (limit 1) connects from two addresses and is blocked by the agent within
// about ten seconds, "bravo" and "charlie" stay within their limits.
//
//   kerv-demo-standins --panel-port 8081 --server-id demo-node [--clash-port 9090]
//
// Every request is written to standard output as one line. SIGINT or SIGTERM ends the program.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A log line as sing-box's Clash API streams it.
std::string logLine(const std::string& payload) {
  return R"({"type":"info","payload":")" + payload + "\"}\n";
}

// One connection opened through the VLESS inbound: where it came from, then which key it used.
std::string connection(const std::string& id, const std::string& source, const std::string& router,
                       const std::string& destination) {
  return logLine("[" + id + " 0ms] inbound/vless[vless-main]: inbound connection from " + source) +
         logLine("[" + id + " 2ms] inbound/vless[vless-main]: [" + router +
                 "] inbound connection to " + destination) +
         logLine("[" + id + " 3ms] outbound/direct[direct]: outbound connection to " + destination);
}

const std::string kLogBurst =
    connection("3193049213", "203.0.113.5:51234", "alpha", "example.com:443") +
    connection("3193049214", "203.0.113.6:40000", "alpha", "example.org:443") +
    connection("3193049215", "198.51.100.7:52000", "bravo", "example.net:443") +
    connection("3193049216", "192.0.2.44:33000", "charlie", "example.com:443") +
    connection("3193049217", "192.0.2.45:33001", "charlie", "example.edu:443");

// The Clash API's connection list for the same connections; the byte counts grow with every poll.
std::string connectionsJSON(unsigned n) {
  struct Conn {
    const char *Id, *Source, *Port, *Destination, *Host;
  };
  static const Conn kConns[] = {
      {"c-1", "203.0.113.5", "51234", "93.184.216.34", "example.com"},
      {"c-2", "203.0.113.6", "40000", "93.184.216.35", "example.org"},
      {"c-3", "198.51.100.7", "52000", "93.184.216.36", "example.net"},
      {"c-4", "192.0.2.44", "33000", "93.184.216.34", "example.com"},
      {"c-5", "192.0.2.45", "33001", "93.184.216.37", "example.edu"},
  };
  std::string out = R"({"downloadTotal":0,"uploadTotal":0,"connections":[)";
  for (const Conn& c : kConns) {
    if (c.Id != kConns[0].Id) out += ",";
    out += std::string(R"({"id":")") + c.Id + R"(","metadata":{"network":"tcp","sourceIP":")" +
           c.Source + R"(","destinationIP":")" + c.Destination + R"(","sourcePort":")" + c.Port +
           R"(","destinationPort":"443","host":")" + c.Host + R"("},"upload":)" +
           std::to_string(n * 12000) + R"(,"download":)" + std::to_string(n * 480000) +
           R"(,"start":"2025-03-01T10:00:00Z","chains":["direct"]})";
  }
  return out + "]}";
}

std::string usersJSON() {
  auto user = [](const char* uuid, const char* router, int maxIPs) {
    return std::string(R"({"uuid":")") + uuid + R"(","router_name":")" + router +
           R"(","created_at":"2025-01-01T00:00:00Z","expires_at":"2099-01-01T00:00:00Z",)" +
           R"("is_active":true,"max_ips":)" + std::to_string(maxIPs) + "}";
  };
  return R"({"users":[)" + user("11111111-1111-4111-8111-111111111111", "alpha", 1) + "," +
         user("22222222-2222-4222-8222-222222222222", "bravo", 2) + "," +
         user("33333333-3333-4333-8333-333333333333", "charlie", 4) + "]}";
}

std::string settingsJSON(const std::string& serverID) {
  return R"({"server_id":")" + serverID +
         R"(","server_ip":"127.0.0.1","server_port":443,)"
         R"("reality_private_key":"demo-private-key-not-for-use","reality_public_key":)"
         R"("demo-public-key-not-for-use","reality_short_id":"0123abcd",)"
         R"("server_name":"example.com","max_users":1000,"agent_port":0,"is_donor":false,)"
         R"("donor_target":null,"max_blocked":false,"transparent_mode":false,)"
         R"("is_warp_enabled":false,"full_vpn_port":null})";
}

void say(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::fflush(stdout);
}

void logRequests(httplib::Server& server, const std::string& who) {
  server.set_logger([who](const httplib::Request& req, const httplib::Response& res) {
    std::string line =
        who + ": " + req.method + " " + req.path + " -> " + std::to_string(res.status);
    if (!req.body.empty()) line += " " + req.body;
    say(line);
  });
}

void servePanel(httplib::Server& panel, const std::string& serverID) {
  const std::string base = "/api/vps/" + serverID;
  auto json = [](std::string body) {
    return [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    };
  };
  panel.Post("/api/vps/register", json("{}"));
  panel.Post(base + "/heartbeat", json("{}"));
  panel.Post(base + "/events", json("{}"));
  panel.Post(base + "/ip-violation", json("{}"));
  panel.Get(base + "/users", json(usersJSON()));
  panel.Get(base + "/config", json(settingsJSON(serverID)));
  logRequests(panel, "panel");
}

// What the Clash API stand-in shares between its request threads.
struct ClashState {
  std::atomic<bool> Stopping{false};  // set once at the end: open log streams finish
  std::atomic<unsigned> Polls{0};     // connection lists served so far
};

void serveClash(httplib::Server& clash, ClashState& state) {
  clash.Get("/logs", [&state](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&state](size_t, httplib::DataSink& sink) {
      if (!sink.write(kLogBurst.data(), kLogBurst.size())) return false;
      for (int i = 0; i < 10 && !state.Stopping; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return !state.Stopping.load();
    });
  });
  clash.Get("/connections", [&state](const httplib::Request&, httplib::Response& res) {
    res.set_content(connectionsJSON(++state.Polls), "application/json");
  });
  logRequests(clash, "clash-api");
}

int usage() {
  std::fprintf(stderr,
               "usage: kerv-demo-standins --panel-port PORT --server-id ID [--clash-port PORT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int panelPort = 0;
  int clashPort = 9090;
  std::string serverID;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--panel-port") == 0) {
      panelPort = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--clash-port") == 0) {
      clashPort = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--server-id") == 0) {
      serverID = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || panelPort <= 0 || clashPort <= 0 || serverID.empty()) return usage();

  // The signals are taken by sigwait below, never by a server thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server panel;
  httplib::Server clash;
  servePanel(panel, serverID);
  ClashState state;
  serveClash(clash, state);
  for (auto [server, port, name] :
       {std::tuple{&panel, panelPort, "panel"}, std::tuple{&clash, clashPort, "clash-api"}}) {
    if (!server->bind_to_port("127.0.0.1", port)) {
      std::fprintf(stderr, "kerv-demo-standins: cannot listen on 127.0.0.1:%d for the %s\n", port,
                   name);
      return 1;
    }
  }
  std::thread panelThread([&] { panel.listen_after_bind(); });
  std::thread clashThread([&] { clash.listen_after_bind(); });
  say("standins: panel on 127.0.0.1:" + std::to_string(panelPort) +
      ", Clash API on 127.0.0.1:" + std::to_string(clashPort));

  int sig = 0;
  sigwait(&signals, &sig);
  state.Stopping = true;
  panel.stop();
  clash.stop();
  panelThread.join();
  clashThread.join();
  return 0;
}
