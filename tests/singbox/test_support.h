// Small fixtures shared by the sing-box area's tests: a temporary directory, captured log lines,
// fake executables and a hook set that does no network work.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/database.h"
#include "store/test_support.h"
#include "support/log.h"
#include "support/temp_dir.h"

namespace kerv::testing_support {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The process's umask for a scope. The service runs with UMask=0077; files that others must read
// still have to come out with their own mode.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Writes an executable shell script.
inline std::string writeScript(const TempDir& dir, const std::string& name,
                               const std::string& body) {
  std::string p = dir.file(name);
  writeAll(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Captures every log line written while it lives; lines() returns them without the timestamp.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/kerv-sb-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    setLogFd(fd_);
  }
  ~LogCapture() {
    setLogFd(-1);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(readAll(path_));
    std::string line;
    // "YYYY/MM/DD HH:MM:SS " prefix.
    while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }
  bool contains(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l == text) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::string path_;
};

// Hooks that return fixed data and touch no network.
struct FixedLists {
  std::string Strategy = "prefer_ipv4";
  std::vector<std::string> Blacklist;
  DomainsAndRanges Max;
  std::vector<std::string> AI;
  DomainsAndRanges Transparent;
};

inline SingBoxHooks fixedHooks(const FixedLists& f, const std::string& systemctl = "") {
  SingBoxHooks h;
  h.DetectStrategy = [f] { return f.Strategy; };
  h.LoadBlacklist = [f] { return f.Blacklist; };
  h.LoadMaxBlockLists = [f] { return f.Max; };
  h.LoadAILists = [f] { return f.AI; };
  h.LoadTransparentLists = [f] { return f.Transparent; };
  h.Systemctl = systemctl;
  return h;
}

// A fake sing-box whose check exits with the status in <dir>/check-status (0 when absent) and
// prints <dir>/check-output, and a fake systemctl that appends its arguments to <dir>/systemctl.log
// and exits with the status in <dir>/<verb>-status.
struct FakeTools {
  TempDir dir;
  std::string singBox, systemctl;
  FakeTools() {
    singBox = writeScript(dir, "sing-box",
                          "d=" + dir.path.string() +
                              "\n"
                              "[ -f \"$d/busy\" ] && echo overlap >> \"$d/overlap\"\n"
                              "touch \"$d/busy\"\n"
                              "echo \"$@\" >> \"$d/check.log\"\n"
                              "[ -f \"$d/check-sleep\" ] && sleep \"$(cat \"$d/check-sleep\")\"\n"
                              "rm -f \"$d/busy\"\n"
                              "[ -f \"$d/check-output\" ] && cat \"$d/check-output\"\n"
                              "exit \"$(cat \"$d/check-status\" 2>/dev/null || echo 0)\"");
    systemctl = writeScript(dir, "systemctl",
                            "d=" + dir.path.string() +
                                "\n"
                                "echo \"$@\" >> \"$d/systemctl.log\"\n"
                                "exit \"$(cat \"$d/$1-status\" 2>/dev/null || echo 0)\"");
  }
  std::string log(const std::string& name) const { return readAll(dir.file(name)); }
  void set(const std::string& name, const std::string& value) const {
    writeAll(dir.file(name), value);
  }
};

// Regeneration end to end over a real database file, fake tools and fixed lists.
struct RegenFixture {
  FakeTools tools;
  TempDir work;
  std::string configPath = work.file("config.json");
  std::unique_ptr<Db> db = openTestDatabase(work.file("kerv.db"));
  BlockedKeys blocks{*db};
  ConfigStore config;
  RealRuntime runtime;  // the fake tools run as real programs
  Regenerator regen{*db, config, runtime, fixedHooks({}, tools.systemctl)};
  RegenFixture() {
    Config c;
    c.SingBox.ServerPort = 443;
    c.SingBox.ConfigPath = configPath;
    c.SingBox.BinaryPath = tools.singBox;
    config.replace(c);
  }
  ~RegenFixture() { db->close(); }
  void addKey(const std::string& uuid, const std::string& name) {
    ASSERT_TRUE(db->exec("INSERT INTO users (uuid, router_name) VALUES (?, ?)", {uuid, name}));
  }
};

}  // namespace kerv::testing_support
