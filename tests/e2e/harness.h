// End-to-end test harness: runs the real kerv-agent binary against fake outside programs and fake
// HTTP peers. e2e_main.cpp has already moved the whole test process into private mount and network
// namespaces (tmpfs over /opt and /tmp, its own loopback), so tests may use the fixed paths
// (/opt/kerv-agent/config.yaml) and fixed ports (127.0.0.1:9090) the agent uses, and nothing they
// do reaches the host.
//
// A typical test:
//   FakeBin bin = makeFakeBin(makeTempDir());
//   AgentProcess agent(AgentOptions{.ConfigYAML = basicConfigYAML(port, "/tmp/db/kerv.db"),
//                                   .FakeBinDir = bin.Dir});
//   ASSERT_TRUE(agent.waitForLog("Running in DIRECT mode"));
//   auto r = agentClient(port).Get("/check");
//   agent.sendSignal(SIGTERM);
//   EXPECT_EQ(agent.waitExit(), 0);
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/http_client.h"

namespace kerv::e2e {

// Where the agent binary under test is run from. main() copies the built binary into the test's
// private /opt before the tmpfs mounts would hide a build tree under /tmp or /opt.
extern std::string agentBinaryPath;

using namespace std::chrono_literals;

// ---- Files and directories ----

// Creates a fresh directory under /tmp (inside the test's own tmpfs) and returns its path.
std::string makeTempDir(const std::string& prefix = "kerv-e2e");

// Writes text to path (creating or truncating it, mode 0644). Aborts the test on failure.
void writeTextFile(const std::string& path, const std::string& text);
// The whole file, or "" when it cannot be read.
std::string readTextFile(const std::string& path);

// Writes an executable shell script "#!/bin/sh\n" + body at dir/name (mode 0755) and returns its
// path.
std::string writeFakeExecutable(const std::string& dir, const std::string& name,
                                const std::string& body);

// ---- Fake outside programs ----

// A directory with fake "sing-box", "systemctl", "ip" and "ping6" programs. Each fake:
//  - appends its arguments, joined by blanks, as one line to StateDir/<name>.log;
//  - prints StateDir/<name>.<arg1>.out if it exists, else StateDir/<name>.out if it exists;
//  - exits with the number in StateDir/<name>.<arg1>.exit if it exists, else in
//    StateDir/<name>.exit, else 0.
// arg1 is the program's first argument, so "sing-box check ...", "systemctl reload ..." and
// "systemctl is-active ..." can be steered separately. Put Dir first on the agent's PATH
// (AgentOptions::FakeBinDir); use Dir + "/sing-box" as the configuration's binary_path.
struct FakeBin {
  std::string Dir = {};       // the programs
  std::string StateDir = {};  // control and record files

  // Exit status of `program` (for every call, or only when its first argument is firstArg).
  void setExit(const std::string& program, int status, const std::string& firstArg = "") const;
  // Standard output of `program` (same selection as setExit).
  void setOutput(const std::string& program, const std::string& text,
                 const std::string& firstArg = "") const;
  // The recorded argument lines of `program`, oldest first.
  std::vector<std::string> calls(const std::string& program) const;
  // Waits until `program` has been called with an argument line containing `text`.
  bool waitForCall(const std::string& program, const std::string& text,
                   std::chrono::milliseconds timeout = 10s) const;
};

// Creates the fakes under root/bin with their state in root/state.
FakeBin makeFakeBin(const std::string& root);

// ---- The agent process ----

struct AgentOptions {
  // Written to /opt/kerv-agent/config.yaml before the start (unless WriteConfig is false, which
  // leaves whatever is there, e.g. to test a missing file after removeAgentConfig()).
  std::string ConfigYAML = {};
  bool WriteConfig = true;
  std::vector<std::string> Args = {};  // arguments after the program name
  std::string FakeBinDir = {};         // put first on PATH when not empty
  // Extra environment entries "NAME=value" (the rest is inherited, minus proxy variables and
  // systemd's NOTIFY_SOCKET/WATCHDOG_* unless set here).
  std::vector<std::string> ExtraEnv = {};
  // Names the captured standard error in JOURNAL_STREAM, as systemd's journal stream would be, so
  // every line starts with its priority ("<4>" ...).
  bool AsJournalStream = false;
};

// The running agent, its standard error and standard output captured into buffers. Killed (SIGKILL)
// and reaped in the destructor if still running.
class AgentProcess {
 public:
  explicit AgentProcess(const AgentOptions& options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the captured standard error contains text. False on timeout or when the process
  // ended without writing it.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Everything written to standard error / standard output so far.
  std::string log() const;
  std::string output() const;
  // The number of times text occurs in the log so far.
  int countInLog(const std::string& text) const;

  void sendSignal(int signal);
  // Waits for the process to end: its exit status, 128+N when killed by signal N, nullopt on
  // timeout. Once ended, later calls return the same value at once.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 15s);

 private:
  void readLoop(int fd, std::string* sink);
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;
  std::string stdout_;
  int openPipes_ = 0;
  std::thread errReader_;
  std::thread outReader_;
};

// Removes /opt/kerv-agent/config.yaml (to start without one).
void removeAgentConfig();

// A minimal valid configuration: the API on port, whitelisting 127.0.0.1 and ::1, the database at
// dbPath, binary_path at singBoxPath, config_path at singBoxConfigPath, no panel URL.
std::string basicConfigYAML(int port, const std::string& dbPath,
                            const std::string& singBoxPath = "/bin/true",
                            const std::string& singBoxConfigPath = "/tmp/sing-box.json");

// ---- Networking ----

// A TCP port that is free on every local address now and stays free for the agent: one below the
// ephemeral range, never handed out twice.
int freePort();

// A client for the agent's API on 127.0.0.1:port (redirects are not followed, 5 s time-outs).
httplib::Client agentClient(int port, const std::string& host = "127.0.0.1");

// Plain requests through the project's HTTP client (follows redirects).
Result<HttpResponse> httpGet(const std::string& url);
Result<HttpResponse> httpPost(const std::string& url, const std::string& jsonBody);

// A request seen by a FakeHttpServer.
struct RecordedRequest {
  std::string Method = {};
  std::string Path = {};    // decoded path
  std::string Target = {};  // raw target with query
  std::string Body = {};
  httplib::Headers Headers = {};
};

// An HTTP server on a loopback address for the agent to talk to (the panel, sing-box's Clash API).
// Register handlers on server() before start(); every handled request is recorded after its
// answer was written.
class FakeHttpServer {
 public:
  // port 0 picks a free port.
  explicit FakeHttpServer(std::string host = "127.0.0.1", int port = 0);
  ~FakeHttpServer();  // stops and joins
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds and starts serving on a thread; fails the test when the bind fails.
  void start();
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "http://host:port" (IPv6 hosts in brackets)

  std::vector<RecordedRequest> requests() const;
  // Waits until at least count requests with this path were recorded.
  bool waitForRequests(const std::string& path, size_t count = 1,
                       std::chrono::milliseconds timeout = 10s) const;

 private:
  httplib::Server server_;
  std::string host_;
  int port_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

// The resident set size (VmRSS of /proc/<pid>/status) of a running process in KiB; -1 when it
// cannot be read (the process is gone).
long residentKiB(pid_t pid);
// AddressSanitizer keeps freed memory in its quarantine, so whether memory goes back after a burst
// can only be judged in the other builds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFreedMemoryReturns = false;
#else
inline constexpr bool kFreedMemoryReturns = true;
#endif

// Polls pred every 20 ms until it is true or the timeout passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

}  // namespace kerv::e2e
