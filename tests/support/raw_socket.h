// Plain TCP clients for tests that speak HTTP byte by byte to a server on the loopback: from any
// loopback source address (to play many peers), with nothing but the bytes given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kerv::rawsocket {

// A TCP connection to 127.0.0.1:port from the loopback address source; -1 on failure.
inline int connectFrom(int port, const std::string& source = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Thousands of these come and go: closed with a reset, they leave no TIME_WAIT entry behind
  // whose port a later listener would then find taken.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// False once the peer stops taking bytes.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything received until the peer closes or `quiet` passes without a byte.
inline std::string readAvailable(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[16384];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer closes (or resets) the connection within timeout; what it sends meanwhile is
// read and dropped. A zero timeout looks once.
inline bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 50))) > 0 &&
        recv(fd, buf, sizeof buf, 0) <= 0) {
      return true;
    }
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// One GET of path on a fresh connection from source: the answer's status line ("" when
// unanswered within 5 s).
inline std::string statusOfGet(int port, const std::string& source, const std::string& path) {
  int fd = connectFrom(port, source);
  if (fd < 0) return "";
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = readAvailable(fd, std::chrono::seconds(5));
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Floods need a few thousand descriptors on the test's side: the soft limit goes up to the hard.
inline void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kerv::rawsocket
