// The one owner of a file descriptor: closes it on every path. A plain record, so code that does
// the system calls reads `f.fd` directly; it moves but does not copy.
#pragma once

#include <unistd.h>

namespace kerv {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  bool valid() const { return fd >= 0; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes now and reports close(2)'s result: a delayed write error can surface there.
  int closeNow() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

}  // namespace kerv
