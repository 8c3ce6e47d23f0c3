// The connections feed over Boost.Beast's synchronous WebSocket client on a plain TCP stream. The
// reads block on the worker's own thread; a stop request shuts the socket down under them, which
// is the one thing another thread may safely do to a socket in use.
#include "tracking/conn_stream.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "support/counters.h"
#include "support/log.h"

namespace kerv {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

StreamSessionEnd runStreamSession(const std::string& host, uint16_t port, int64_t intervalMs,
                                  size_t maxFrameBytes, std::stop_token stop,
                                  const std::function<void(std::string_view frame)>& onFrame,
                                  const std::function<void()>& onOpen) {
  StreamSessionEnd end;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  tcp::socket& socket = ws.next_layer();
  beast::error_code ec;

  // The stop callback and this thread both reach the socket; the mutex orders the shutdown
  // against the socket's opening and closing, never against a blocked read.
  std::mutex socketMu;
  bool stopped = false;
  std::stop_callback onStop(stop, [&] {
    std::lock_guard lock(socketMu);
    stopped = true;
    if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
  });
  auto stoppedNow = [&] {
    std::lock_guard lock(socketMu);
    return stopped;
  };
  auto ended = [&](std::string_view what, const beast::error_code& e) {
    if (stoppedNow()) {
      end.How = StreamSessionEnd::Kind::Stopped;
    } else {
      end.How = StreamSessionEnd::Kind::Ended;
      end.Reason = std::string(what) + ": " + e.message();
    }
    return end;
  };

  tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
  if (ec) return ended("address", ec);
  {
    std::lock_guard lock(socketMu);
    if (stopped) return ended("connect", ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) return ended("connect", ec);
  }
  socket.connect(endpoint, ec);
  if (ec) return ended("connect", ec);

  ws.read_message_max(maxFrameBytes);
  websocket::response_type answer;
  const std::string target = "/connections?interval=" + std::to_string(intervalMs);
  ws.handshake(answer, host + ":" + std::to_string(port), target, ec);
  if (ec) {
    const int status = answer.result_int();
    if (status != 0 && status != 101 && !stoppedNow()) {
      end.How = StreamSessionEnd::Kind::NotUpgraded;
      end.Status = status;
      return end;
    }
    return ended("handshake", ec);
  }
  if (onOpen) onOpen();

  // One buffer for the whole session: after the first frames it holds the largest frame seen, so
  // reading a frame allocates nothing.
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) return ended("closed by the Clash API", ec);
    if (ec) return ended("read", ec);
    ++end.Frames;
    auto data = buffer.cdata();
    onFrame(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
}

bool runConnectionsStream(const ConnectionsStreamSettings& settings, std::stop_token stop,
                          Runtime& runtime,
                          const std::function<void(const ClashConnections&)>& onSnapshot) {
  auto& state = counters().TrafficStream;
  std::chrono::milliseconds backoff = settings.FirstBackoff;
  bool first = true;
  while (!stop.stop_requested()) {
    if (!first) bump(state.Reconnects);
    first = false;
    StreamSessionEnd end = runStreamSession(
        settings.Host, settings.Port, settings.IntervalMs, settings.MaxFrameBytes, stop,
        [&](std::string_view frame) {
          auto doc = decodeClashConnections(frame);
          if (!doc) {
            bump(state.FramesDropped);
            return;
          }
          onSnapshot(*doc);
        },
        [&] { state.Connected.store(true, std::memory_order_relaxed); });
    state.Connected.store(false, std::memory_order_relaxed);
    switch (end.How) {
      case StreamSessionEnd::Kind::Stopped:
        return true;
      case StreamSessionEnd::Kind::NotUpgraded:
        logf(
            "Connections stream: the Clash API answered the upgrade with status {}: polling "
            "every 120 s instead",
            end.Status);
        return false;
      case StreamSessionEnd::Kind::Ended:
        break;
    }
    if (end.Frames > 0) backoff = settings.FirstBackoff;
    logf("Connections stream ended ({}); opening it again in {} ms", end.Reason, backoff.count());
    if (!runtime.sleepUntil(runtime.steadyNow() + backoff, stop)) return true;
    backoff = std::min(backoff * 2, settings.MaxBackoff);
  }
  return true;
}

}  // namespace kerv
