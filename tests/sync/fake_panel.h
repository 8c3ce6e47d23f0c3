// Test helpers for the panel synchronisation tests: an in-process fake panel on 127.0.0.1 with a
// random port that records every request, a capture of the agent's log lines, a temporary
// directory, and a configuration that points at the fake panel.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/config.h"
#include "support/files.h"
#include "support/log.h"
#include "support/temp_dir.h"

namespace kerv::testing {

struct PanelRequest {
  std::string Method;
  std::string Path;  // decoded
  std::string Body;
  bool HasContentType = false;
  std::string ContentType;
  std::string Target = {};  // the request target as sent, escapes and query included
};

struct PanelAnswer {
  int Status = 200;
  std::string Body;
  std::chrono::milliseconds Delay{0};
  // When longer than Body: the answer announces this Content-Length, sends Body and then breaks
  // off (the connection closes with the rest missing).
  size_t DeclaredLength = 0;
};

// Answers every method and path from a table keyed by "METHOD PATH" (404 "not found" otherwise) or
// from a function of the request.
class FakePanel {
 public:
  using Responder = std::function<PanelAnswer(const PanelRequest&)>;

  FakePanel() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      PanelRequest r{req.method,
                     req.path,
                     req.body,
                     req.has_header("Content-Type"),
                     req.get_header_value("Content-Type"),
                     req.target};
      PanelAnswer a{404, "not found"};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        auto it = responders_.find(r.Method + " " + r.Path);
        if (it != responders_.end()) a = it->second(r);
      }
      if (a.Delay.count() > 0) std::this_thread::sleep_for(a.Delay);
      res.status = a.Status;
      if (a.DeclaredLength > a.Body.size()) {
        res.set_content_provider(a.DeclaredLength, "text/plain",
                                 [body = a.Body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;  // cancels: the connection closes here
                                 });
      } else {
        res.set_content(a.Body, "text/plain");
      }
    };
    // One request per connection: the agent's client keeps connections for reuse, and a kept one
    // would hold up stop() for the server's keep-alive time.
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not started its loop yet.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePanel() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(const std::string& method, const std::string& path, int status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    PanelAnswer a{status, std::move(body), delay};
    respond(method, path, [a](const PanelRequest&) { return a; });
  }
  void respond(const std::string& method, const std::string& path, Responder fn) {
    std::lock_guard lock(mu_);
    responders_[method + " " + path] = std::move(fn);
  }

  // Answers with status, announcing declaredLength bytes but sending only body.
  void answerCutShort(const std::string& method, const std::string& path, int status,
                      std::string body, size_t declaredLength) {
    PanelAnswer a{status, std::move(body), std::chrono::milliseconds(0), declaredLength};
    respond(method, path, [a](const PanelRequest&) { return a; });
  }

  std::vector<PanelRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<PanelRequest> requestsTo(const std::string& path) const {
    std::vector<PanelRequest> out;
    for (auto& r : requests()) {
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Responder> responders_;
  std::vector<PanelRequest> requests_;
};

using TempDir = testing_support::TempDir;

// Sends the agent's log lines to a temporary file while alive.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/kerv-sync-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    setLogFd(fd_);
  }
  ~LogCapture() {
    setLogFd(-1);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() const {
    auto t = readFile(path_);
    return t ? *t : std::string();
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // The log without the timestamp of each line ("YYYY/MM/DD HH:MM:SS ").
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string all = text();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      out.push_back(line.size() > 20 ? line.substr(20) : line);
      pos = end + 1;
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Polls pred every 10 ms until it holds or the timeout passes.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A configuration that addresses the fake panel as server "srv-1".
inline Config panelConfig(const std::string& url) {
  Config c;
  c.Server.Port = "8080";
  c.Server.WhitelistIPs = {"127.0.0.1"};
  c.SingBox.ServerIP = "203.0.113.10";
  c.SingBox.ServerPort = 443;
  c.SingBox.RealityPrivateKey = "priv<&>";
  c.SingBox.RealityPublicKey = "pub";
  c.SingBox.RealityShortID = "0123abcd";
  c.Vantor.URL = url;
  c.Vantor.ServerID = "srv-1";
  c.Database.Path = "/var/lib/kerv.db";
  return c;
}

}  // namespace kerv::testing
