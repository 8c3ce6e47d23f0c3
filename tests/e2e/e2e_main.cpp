// Entry point of the end-to-end tests. As root it moves the test process into private mount and
// network namespaces before any test runs: tmpfs over /opt and /tmp (so /opt/kerv-agent and the
// month markers are the test's own) and a private loopback (so fixed ports such as 9090 are free
// and nothing reaches the network). Without root every test is reported as skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "support/files.h"

namespace {

class SkipEverything : public testing::Environment {
 public:
  explicit SkipEverything(std::string why) : why_(std::move(why)) {}
  void SetUp() override { GTEST_SKIP() << why_; }

 private:
  std::string why_;
};

bool step(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "e2e setup: %s: %s\n", what, std::strerror(errno));
  return ok;
}

bool bringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!step(fd >= 0, "socket")) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = step(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS lo");
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = step(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS lo");
  }
  close(fd);
  return ok;
}

bool isolate() {
  if (!step(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare")) return false;
  // Private propagation first, so the mounts below never show up on the host.
  if (!step(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private")) {
    return false;
  }
  mkdir("/opt", 0755);
  if (!step(mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0, "tmpfs /opt")) return false;
  if (!step(mkdir("/opt/kerv-agent", 0755) == 0, "mkdir /opt/kerv-agent")) return false;
  if (!step(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0, "tmpfs /tmp")) return false;
  return bringUpLoopback();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "e2e: not running as root; the end-to-end tests need private namespaces and are "
                 "skipped\n");
    testing::AddGlobalTestEnvironment(new SkipEverything("needs root"));
    return RUN_ALL_TESTS() == 0 ? 0 : 1;
  }
  // The build tree may live under /tmp or /opt, which the mounts below cover: keep the binary's
  // bytes and put them back inside the private /opt.
  auto binary = kerv::readFile(KERV_AGENT_BINARY);
  if (!binary) {
    std::fprintf(stderr, "e2e: %s\n", binary.error().message.c_str());
    return 1;
  }
  if (!isolate()) return 1;
  kerv::e2e::agentBinaryPath = "/opt/kerv-e2e-bin/kerv-agent";
  mkdir("/opt/kerv-e2e-bin", 0755);
  if (auto w = kerv::writeFileAtomic(kerv::e2e::agentBinaryPath, *binary, 0755); !w) {
    std::fprintf(stderr, "e2e: %s\n", w.error().message.c_str());
    return 1;
  }
  // Proxy variables would send the tests' own HTTP requests away from the private loopback.
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
  return RUN_ALL_TESTS();
}
