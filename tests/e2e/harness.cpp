// The end-to-end harness (see harness.h): fake programs, the agent child process with captured
// output, and fake HTTP peers.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Lets a test drive the agent as a real child process while its surroundings are faked. Shell
// scripts stand in for outside programs and meet the test in files: control files steer them and
// log files record their calls. AgentProcess prepares arguments and environment, forks, and lets
// two reader threads copy the child's output into buffers; these and the count of open pipes share
// one mutex and condition variable, which wake the waits for log text. Fake HTTP servers record
// requests in the same way. A server on port 0 must be started before its URL goes into the
// agent's configuration.
extern char** environ;

namespace kerv::e2e {

std::string agentBinaryPath = KERV_AGENT_BINARY;

// ---- Files ----

std::string makeTempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and then
  // holds the real path.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
  }
  return tmpl;
}

void writeTextFile(const std::string& path, const std::string& text) {
  // Written aside and renamed, so a fake program reading it concurrently never sees half a file.
  std::string tmp = path + ".tmp-harness";
  {
    // The inner block destroys the stream before the rename, so buffered text is flushed and the
    // file closed by the time it appears under its final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) ADD_FAILURE() << "cannot write " << tmp;
  }
  chmod(tmp.c_str(), 0644);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "rename to " << path << ": " << std::strerror(errno);
  }
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string writeFakeExecutable(const std::string& dir, const std::string& name,
                                const std::string& body) {
  std::string path = dir + "/" + name;
  writeTextFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// ---- Fake programs ----

namespace {

// Must build the same names the fake script looks up: ("systemctl", "is-active", "out") gives
// "systemctl.is-active.out", and an empty firstArg gives "systemctl.out".
std::string controlName(const std::string& program, const std::string& firstArg,
                        const std::string& kind) {
  return firstArg.empty() ? program + "." + kind : program + "." + firstArg + "." + kind;
}

// Only S and N are filled in here; the raw string reaches the shell untouched, so $1 and $* expand
// on each run. Both values sit in single quotes and so must not contain one. The call is logged
// before the control files are read, and these are read afresh each time, so a test can change the
// behaviour while the agent runs.
std::string fakeProgramBody(const std::string& stateDir, const std::string& name) {
  return "S='" + stateDir + "'\nN='" + name + "'\n" +
         R"SH(echo "$*" >> "$S/$N.log"
if [ -f "$S/$N.$1.out" ]; then cat "$S/$N.$1.out"; elif [ -f "$S/$N.out" ]; then cat "$S/$N.out"; fi
if [ -f "$S/$N.$1.exit" ]; then exit "$(cat "$S/$N.$1.exit")"; fi
if [ -f "$S/$N.exit" ]; then exit "$(cat "$S/$N.exit")"; fi
exit 0
)SH";
}

}  // namespace

void FakeBin::setExit(const std::string& program, int status, const std::string& firstArg) const {
  writeTextFile(StateDir + "/" + controlName(program, firstArg, "exit"), std::to_string(status));
}

void FakeBin::setOutput(const std::string& program, const std::string& text,
                        const std::string& firstArg) const {
  writeTextFile(StateDir + "/" + controlName(program, firstArg, "out"), text);
}

// Rereads the whole log on each call. A program that has not run yet has no log, which reads as ""
// and gives an empty list.
std::vector<std::string> FakeBin::calls(const std::string& program) const {
  std::vector<std::string> out;
  std::istringstream in(readTextFile(StateDir + "/" + program + ".log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each poll searches the full history, so a matching call made before the wait began also counts.
bool FakeBin::waitForCall(const std::string& program, const std::string& text,
                          std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&] {
        for (const std::string& c : calls(program)) {
          if (c.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

FakeBin makeFakeBin(const std::string& root) {
  FakeBin b;
  b.Dir = root + "/bin";
  b.StateDir = root + "/state";
  mkdir(root.c_str(), 0755);
  mkdir(b.Dir.c_str(), 0755);
  mkdir(b.StateDir.c_str(), 0755);
  for (const char* name : {"sing-box", "systemctl", "ip", "ping6"}) {
    writeFakeExecutable(b.Dir, name, fakeProgramBody(b.StateDir, name));
  }
  // The exit status stays at the default 0, so "systemctl is-active" reports an active unit both
  // in text and in status until a test overrides it.
  b.setOutput("systemctl", "active\n", "is-active");
  return b;
}

// ---- Agent process ----

namespace {

bool dropFromChildEnv(const std::string& entry) {
  static const char* kDropped[] = {"http_proxy",   "https_proxy", "HTTP_PROXY",    "HTTPS_PROXY",
                                   "all_proxy",    "ALL_PROXY",   "NOTIFY_SOCKET", "WATCHDOG_USEC",
                                   "WATCHDOG_PID", "LISTEN_FDS",  "LISTEN_PID",    "PATH"};
  for (const char* name : kDropped) {
    size_t n = std::strlen(name);
    // The '=' test keeps longer names that merely start alike: "PATHEXT=x" matches the first four
    // characters of PATH but has 'E' next, so it stays.
    if (entry.compare(0, n, name) == 0 && entry.size() > n && entry[n] == '=') return true;
  }
  return false;
}

}  // namespace

// If a pipe or the fork fails, the test is marked failed and pid_ stays at or below 0. The other
// methods then do nothing or return at once, because no pipe counts as open.
AgentProcess::AgentProcess(const AgentOptions& options) {
  if (options.WriteConfig) {
    mkdir("/opt/kerv-agent", 0755);
    writeTextFile("/opt/kerv-agent/config.yaml", options.ConfigYAML);
  }

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> args = {agentBinaryPath};
  args.insert(args.end(), options.Args.begin(), options.Args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!dropFromChildEnv(*e)) env.emplace_back(*e);
  }
  const char* hostPath = std::getenv("PATH");
  std::string path =
      hostPath ? hostPath : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  if (!options.FakeBinDir.empty()) path = options.FakeBinDir + ":" + path;
  env.push_back("PATH=" + path);
  for (const std::string& extra : options.ExtraEnv) {
    std::string name = extra.substr(0, extra.find('='));
    // Removing the old entry first leaves one value per name. As this runs after the filtering and
    // after PATH was assembled, an extra entry can bring back a dropped variable or replace PATH
    // altogether.
    std::erase_if(
        env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    env.push_back(extra);
  }
  int errPipe[2], outPipe[2];
  // Close-on-exec keeps the original descriptors out of the agent; the copies dup2 makes in the
  // child lack the flag, so only 1 and 2 survive execve.
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (options.AsJournalStream) {
    // Both ends of a pipe are one inode, so the parent can name the child's standard error.
    struct stat st {};
    if (fstat(errPipe[1], &st) != 0) ADD_FAILURE() << "fstat: " << std::strerror(errno);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("JOURNAL_STREAM="); });
    env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of args and env, so neither vector may change from here
  // until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. waitExit()
    // then reports 127 for a binary that could not be run.
    _exit(127);
  }
  // The parent must give up its write ends, or the readers would never see end of file and
  // openPipes_ would never reach 0.
  close(errPipe[1]);
  close(outPipe[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(errPipe[0]);
    close(outPipe[0]);
    return;
  }
  // Set before the threads start, since each reader counts it down when its pipe ends.
  openPipes_ = 2;
  errReader_ = std::thread([this, fd = errPipe[0]] { readLoop(fd, &stderr_); });
  outReader_ = std::thread([this, fd = outPipe[0]] { readLoop(fd, &stdout_); });
}

// The kill comes before the joins because the readers return only at end of file, which a running
// agent would hold off.
AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !exitStatus_) {
    kill(pid_, SIGKILL);
    waitExit(10s);
  }
  if (errReader_.joinable()) errReader_.join();
  if (outReader_.joinable()) outReader_.join();
}

void AgentProcess::readLoop(int fd, std::string* sink) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that all write ends are closed; an error other than EINTR ends the loop in the
    // same way.
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  --openPipes_;
  // Wakes the waiters although no text arrived, so waitForLog() can give up early once both pipes
  // have ended.
  cv_.notify_all();
}

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout,
               [&] { return stderr_.find(text) != std::string::npos || openPipes_ == 0; });
  return stderr_.find(text) != std::string::npos;
}

std::string AgentProcess::log() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::string AgentProcess::output() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

int AgentProcess::countInLog(const std::string& text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // Counts matches that do not overlap: "aa" occurs twice in "aaaa". The text must not be empty,
  // because the search would then never advance.
  for (size_t pos = stderr_.find(text); pos != std::string::npos;
       pos = stderr_.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

void AgentProcess::sendSignal(int signal) {
  // Once the process has been reaped its pid may belong to another one, so a recorded exit status
  // blocks the signal.
  if (pid_ > 0 && !exitStatus_) kill(pid_, signal);
}

// Polls waitpid every 10 ms and checks the deadline after it, so a zero timeout still looks once.
// exitStatus_ is not guarded by mu_, so this method and sendSignal() belong on one thread.
std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_ || pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Collect the last output before the caller looks at it.
      std::unique_lock lock(mu_);
      // The wait is bounded because a program started by the agent may have inherited the pipes
      // and outlive it, which delays end of file.
      cv_.wait_for(lock, 5s, [&] { return openPipes_ == 0; });
      return exitStatus_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void removeAgentConfig() { unlink("/opt/kerv-agent/config.yaml"); }

// Paths are pasted in without quotes, so they must be plain YAML scalars. The load test searches
// for the exact text of the empty url entry to put in its panel's address, so that spelling has to
// stay.
std::string basicConfigYAML(int port, const std::string& dbPath, const std::string& singBoxPath,
                            const std::string& singBoxConfigPath) {
  return "server:\n"
         "  port: \"" +
         std::to_string(port) +
         "\"\n"
         "  whitelist_ips:\n"
         "    - 127.0.0.1\n"
         "    - \"::1\"\n"
         "singbox:\n"
         "  config_path: " +
         singBoxConfigPath +
         "\n"
         "  binary_path: " +
         singBoxPath +
         "\n"
         "  server_ip: 127.0.0.1\n"
         "  server_port: 443\n"
         "  server_name: example.com\n"
         "vantor:\n"
         "  url: \"\"\n"
         "  server_id: e2e-node\n"
         "database:\n"
         "  path: " +
         dbPath + "\n";
}

// ---- Networking ----

// Ports below the kernel's ephemeral range (32768 and up), handed out in turn and never twice: the
// kernel gives none of them to an outgoing connection or a port-0 listener, so a port that is free
// now is still free when the agent binds it a moment later.
int freePort() {
  static std::atomic<int> next{20000};
  for (int port = next++; port < 32768; port = next++) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int no = 0;
    int yes = 1;
    // With IPV6_V6ONLY off, one bind to the IPv6 wildcard address tests the port for IPv4 as well.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // Keeps old connections in TIME_WAIT from making a port look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port";
  return -1;
}

httplib::Client agentClient(int port, const std::string& host) {
  httplib::Client c(host, port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  c.set_write_timeout(5, 0);
  c.set_follow_location(false);
  return c;
}

Result<HttpResponse> httpGet(const std::string& url) {
  HttpRequest r;
  r.Url = url;
  return httpRequest(r);
}

Result<HttpResponse> httpPost(const std::string& url, const std::string& jsonBody) {
  HttpRequest r;
  r.Method = "POST";
  r.Url = url;
  r.JsonBody = jsonBody;
  return httpRequest(r);
}

FakeHttpServer::FakeHttpServer(std::string host, int port) : host_(std::move(host)), port_(port) {
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    RecordedRequest r{req.method, req.path, req.target, req.body, req.headers};
    // The logger runs on the server's own threads, while requests() and waitForRequests() read the
    // list from the test's thread.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::start() {
  if (port_ == 0) {
    port_ = server_.bind_to_any_port(host_);
  } else if (!server_.bind_to_port(host_, port_)) {
    port_ = -1;
  }
  if (port_ < 0) {
    ADD_FAILURE() << "FakeHttpServer cannot bind " << host_;
    return;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waiting until the server runs means that a stop() right after start() has a running server to
  // end.
  waitUntil([this] { return server_.is_running(); }, 5s);
}

void FakeHttpServer::stop() {
  // The thread is joinable only between a successful start and the first stop, so repeated calls,
  // and the destructor after an explicit stop, do nothing.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string FakeHttpServer::url() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + h + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeHttpServer::waitForRequests(const std::string& path, size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts all requests recorded since construction, including those from before the call.
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : requests_) n += r.Path == path;
    return n >= count;
  });
}

long residentKiB(pid_t pid) {
  std::string status = readTextFile("/proc/" + std::to_string(pid) + "/status");
  // The leading newline ties the match to the start of a line, and 7 is the length of "\nVmRSS:".
  // strtol then skips the blanks and stops at the unit, so "VmRSS:   20480 kB" gives 20480.
  size_t at = status.find("\nVmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 7, nullptr, 10);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace kerv::e2e
