// Captures the agent's log lines for a test: while a CapturedLog lives, the logger writes to a
// temporary file of its own, which text() reads back.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/log.h"

namespace kerv {

class CapturedLog {
 public:
  CapturedLog() {
    fd_ = mkstemp(path_);
    setLogFd(fd_);
  }
  ~CapturedLog() {
    setLogFd(-1);
    close(fd_);
    unlink(path_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line written since construction.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  char path_[32] = "/tmp/kerv_test_log_XXXXXX";
  int fd_ = -1;
};

}  // namespace kerv
