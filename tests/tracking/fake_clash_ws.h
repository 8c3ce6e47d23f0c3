// A small Clash API stand-in that speaks WebSocket on /connections (Boost.Beast, synchronous, one
// thread per session): each accepted connection is handed to the test's script, which either
// upgrades and sends frames or answers with a plain document. Loopback only, random port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kerv::testing_support {

class FakeClashWebSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using WebSocket = boost::beast::websocket::stream<Socket>;
  // One session's script: given the accepted socket and the request read from it.
  using Script = std::function<void(
      Socket&, const boost::beast::http::request<boost::beast::http::string_body>&)>;

  // Serves one script per accepted connection, the last one again for every later connection.
  explicit FakeClashWebSocket(std::vector<Script> scripts, uint16_t port = 0)
      : scripts_(std::move(scripts)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeClashWebSocket() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    boost::beast::error_code ec;
    // Wakes the accept with a connection of our own.
    Socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  uint16_t port() const { return port_; }
  // The /connections request targets seen, in order.
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  // Scripts: upgrade, send each frame as text, then close normally (or just drop the TCP
  // connection when closeNormally is false).
  // gap: the pause before each frame after the first.
  static Script frames(std::vector<std::string> frames, bool closeNormally = true,
                       std::chrono::milliseconds gap = {}) {
    return [frames = std::move(frames), closeNormally, gap](Socket& socket, const auto& req) {
      WebSocket ws(std::move(socket));
      boost::beast::error_code ec;
      ws.accept(req, ec);
      if (ec) return;
      ws.text(true);
      for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
        ws.write(boost::asio::buffer(frames[i]), ec);
        if (ec) return;
      }
      if (closeNormally) ws.close(boost::beast::websocket::close_code::normal, ec);
    };
  }
  // Upgrades, sends nothing and waits until the client goes away.
  static Script hold() {
    return [](Socket& socket, const auto& req) {
      WebSocket ws(std::move(socket));
      boost::beast::error_code ec;
      ws.accept(req, ec);
      if (ec) return;
      boost::beast::flat_buffer buffer;
      ws.read(buffer, ec);
    };
  }
  // Answers nothing to the upgrade request and waits until the client goes away.
  static Script silent() {
    return [](Socket& socket, const auto&) {
      char byte = 0;
      boost::beast::error_code ec;
      socket.read_some(boost::asio::buffer(&byte, 1), ec);
    };
  }
  // A plain HTTP answer instead of the upgrade.
  static Script plain(unsigned status, std::string body) {
    return [status, body = std::move(body)](Socket& socket, const auto& req) {
      namespace http = boost::beast::http;
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = body;
      res.prepare_payload();
      boost::beast::error_code ec;
      http::write(socket, res, ec);
    };
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    size_t next = 0;
    for (;;) {
      Socket socket(io_);
      boost::beast::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      // Other paths (the agent's log stream) are not this server's business.
      if (!req.target().starts_with("/connections")) {
        plain(404, "404 page not found")(socket, req);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        targets_.emplace_back(req.target());
      }
      const Script& script = scripts_[std::min(next, scripts_.size() - 1)];
      ++next;
      // Each session on a thread of its own, so a held stream does not keep others waiting; a
      // session ends when its client goes away.
      sessions_.emplace_back(
          [&script, socket = std::move(socket), req]() mutable { script(socket, req); });
    }
  }

  std::vector<Script> scripts_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> sessions_;  // touched by the accepting thread only, then joined
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::string> targets_;
};

}  // namespace kerv::testing_support
