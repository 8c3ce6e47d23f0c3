// DNS strategy detection: every decision of the table, with recorded commands, a fake reverse
// lookup and an in-process web probe target.
#include "singbox/dns.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "singbox/test_support.h"

namespace kerv {
namespace {

using namespace testing_support;
using Argv = std::vector<std::string>;

// Answers HEAD / with a redirect, counting the requests.
class ProbeTarget {
 public:
  ProbeTarget() {
    // One request per connection, so no idle keep-alive connection is left for the server to wait
    // on when it stops.
    server_.set_keep_alive_max_count(1);
    // httplib also routes HEAD requests to handlers registered with Get.
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 301;
      // The redirect leads to a port where nothing is expected to listen. A probe that followed it
      // would fail, so the redirect itself has to count as an answer.
      res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    });
    // The port is known once the bind returns, before the thread starts. The constructor then
    // waits until the server is running, so a probe cannot arrive too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ProbeTarget() {
    // Stopping makes the listening call return, which lets the join finish; destroying a thread
    // that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One row of the decision table: what the probes report, and the strategy, commands and last log
// line expected from it. An empty wantLastLog means that the last line is not checked.
struct Case {
  std::string name;
  std::string serverIP;
  std::string serverName;
  std::optional<std::string> reverseName;
  std::string ipOutput;     // output of "ip -6 addr show scope global"
  int pingProbeStatus = 0;  // ping6 of the IPv6 probe host
  bool webProbeAnswers = true;
  int pingTargetStatus = 0;  // ping6 of the server name
  std::string want;
  std::vector<Argv> wantCommands;
  std::string wantLastLog;
};

// Commands are compared word for word and in order, so a changed flag or timeout in the detection
// code has to be changed here too.
const Argv kIpCmd{"ip", "-6", "addr", "show", "scope", "global"};
const Argv kPingProbe{"ping6", "-c", "1", "-W", "2", "google.com"};
const Argv kPingTarget{"ping6", "-c", "1", "-W", "2", "cdn.example.net"};
const std::string kAddr = "inet6 2001:db8::1/64 scope global\n";

TEST(DetectDNSStrategy, DecisionTable) {
  ProbeTarget probe;
  // The expected commands show where a decision was made. A matching address prefix or reverse
  // name decides before any command; then come the address listing, the ping of the probe host,
  // the web probe and, if a server name is set, the ping of that name. When the web probe fails,
  // for example, the target is not pinged.
  const std::vector<Case> cases = {
      {"no ip, no ipv6",
       "",
       "cdn.example.net",
       std::nullopt,
       "",
       0,
       true,
       0,
       "ipv4_only",
       {kIpCmd},
       "No IPv6 address found, using ipv4_only"},
      {"prefix without reverse name",
       "31.31.196.1",
       "",
       std::nullopt,
       kAddr,
       0,
       true,
       0,
       "prefer_ipv6",
       {},
       ""},
      {"prefix only at the start",
       "131.31.31.1",
       "cdn.example.net",
       std::nullopt,
       "",
       0,
       true,
       0,
       "ipv4_only",
       {kIpCmd},
       "No IPv6 address found, using ipv4_only"},
      {"upper-case marker",
       "1.2.3.4",
       "",
       "VPS-1.REGRU.CLOUD",
       kAddr,
       0,
       true,
       0,
       "prefer_ipv6",
       {},
       ""},
      {"ruhr marker", "1.2.3.4", "", "x.hoster.ruhr", kAddr, 0, true, 0, "prefer_ipv6", {}, ""},
      {"ipv6 unreachable",
       "",
       "cdn.example.net",
       std::nullopt,
       kAddr,
       1,
       true,
       0,
       "ipv4_only",
       {kIpCmd, kPingProbe},
       "IPv6 connectivity test failed, using ipv4_only"},
      {"web probe fails",
       "",
       "cdn.example.net",
       std::nullopt,
       kAddr,
       0,
       false,
       0,
       "prefer_ipv6",
       {kIpCmd, kPingProbe},
       "Instagram blocked via IPv4, using prefer_ipv6"},
      {"portal by default",
       "",
       "",
       std::nullopt,
       kAddr,
       0,
       true,
       0,
       "prefer_ipv4",
       {kIpCmd, kPingProbe},
       ""},
      {"target unreachable",
       "",
       "cdn.example.net",
       std::nullopt,
       kAddr,
       0,
       true,
       2,
       "ipv4_only",
       {kIpCmd, kPingProbe, kPingTarget},
       "Reality target cdn.example.net unavailable via IPv6, using ipv4_only"},
      {"everything works",
       "5.6.7.8",
       "cdn.example.net",
       "host.example.org",
       kAddr,
       0,
       true,
       0,
       "prefer_ipv4",
       {kIpCmd, kPingProbe, kPingTarget},
       "Both IPv4 and IPv6 work, using prefer_ipv4 as default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Argv> commands;
    int lookups = 0;
    DnsProbeSetup setup;
    setup.ServerIP = c.serverIP;
    setup.ServerName = c.serverName;
    // The failing case uses port 1 on the local host, where nothing is expected to listen, so it
    // needs no outside network.
    setup.WebProbeURL = c.webProbeAnswers ? probe.url() : "http://127.0.0.1:1";
    setup.ReverseLookup = [&](const std::string&) {
      ++lookups;
      return c.reverseName;
    };
    // Records each command before answering, and fakes only the output or status that the row
    // sets. The list is created anew for each row, so commands do not carry over.
    setup.RunCommand = [&](const Argv& argv, ProcessOutput) -> Result<ProcessResult> {
      commands.push_back(argv);
      ProcessResult r;
      if (argv[0] == "ip") r.Output = c.ipOutput;
      if (argv == kPingProbe) r.ExitStatus = c.pingProbeStatus;
      if (argv == kPingTarget) r.ExitStatus = c.pingTargetStatus;
      return r;
    };
    LogCapture log;
    EXPECT_EQ(detectDNSStrategyWith(setup), c.want);
    EXPECT_EQ(commands, c.wantCommands);
    // The lookup runs once whenever an address is set, even if its prefix alone would decide, and
    // not at all without one.
    EXPECT_EQ(lookups, c.serverIP.empty() ? 0 : 1);
    auto lines = log.lines();
    // Fatal, because front() and back() below are undefined on an empty list.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Detecting optimal DNS strategy...");
    if (!c.wantLastLog.empty()) {
      EXPECT_EQ(lines.back(), c.wantLastLog);
    }
    if (c.reverseName) {
      std::string lowered = *c.reverseName;
      // tolower is undefined for negative values, which a plain char can hold, hence the cast to
      // unsigned char.
      for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The name is logged straight after the opening line and already in lower case:
      // "VPS-1.REGRU.CLOUD" appears as "vps-1.regru.cloud".
      EXPECT_EQ(lines.at(1), "Reverse DNS for " + c.serverIP + ": " + lowered);
    }
  }
}

TEST(DetectDNSStrategy, FailingIpCountsAsNoIPv6WhateverItPrinted) {
  std::vector<Argv> commands;
  DnsProbeSetup setup;
  setup.ServerName = "cdn.example.net";
  setup.WebProbeURL = "http://127.0.0.1:1";  // never the real site, should the test reach it
  setup.RunCommand = [&](const Argv& argv, ProcessOutput) -> Result<ProcessResult> {
    commands.push_back(argv);
    ProcessResult r;
    if (argv[0] == "ip") {
      r.Output = kAddr;
      // The output is the same address line that the decision table accepts, so the exit status
      // alone must make the difference. Detection ends there and no ping follows.
      r.ExitStatus = 1;
    }
    return r;
  };
  LogCapture log;
  EXPECT_EQ(detectDNSStrategyWith(setup), "ipv4_only");
  EXPECT_EQ(commands, std::vector<Argv>{kIpCmd});
  EXPECT_EQ(log.lines().back(), "No IPv6 address found, using ipv4_only");
}

TEST(DetectDNSStrategy, CommandThatCannotStartCountsAsFailed) {
  DnsProbeSetup setup;
  setup.RunCommand = [](const Argv&, ProcessOutput) -> Result<ProcessResult> {
    // Here the runner returns an error and no process result at all, unlike a command that ran and
    // exited with a failure. Detection still has to give a usable strategy.
    return fail("exec: \"ip\": executable file not found in $PATH");
  };
  EXPECT_EQ(detectDNSStrategyWith(setup), "ipv4_only");
}

}  // namespace
}  // namespace kerv
