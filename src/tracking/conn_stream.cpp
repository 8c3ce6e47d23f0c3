// The connections feed over Boost.Beast's WebSocket client, its asynchronous operations run one at
// a time on the worker's own thread and its own io_context: that is what gives the connect, the
// upgrade and every read a time limit, and lets a stop close the stream on the thread that uses it.
#include "tracking/conn_stream.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/counters.h"
#include "support/log.h"

namespace kerv {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::chrono::milliseconds streamIdleLimit(int64_t intervalMs) {
  return std::max(std::chrono::milliseconds(30000), std::chrono::milliseconds(intervalMs) * 5);
}

std::chrono::milliseconds streamSteadySession(int64_t intervalMs) {
  return std::max(kStreamSteadySessionFloor,
                  std::chrono::milliseconds(intervalMs) * kStreamSteadySessionIntervals);
}

namespace {

// The settings' own limit, for tests; else the one for their interval.
std::chrono::milliseconds idleLimitOf(const ConnectionsStreamSettings& settings) {
  return settings.IdleLimit.count() > 0 ? settings.IdleLimit : streamIdleLimit(settings.IntervalMs);
}

}  // namespace

std::chrono::steady_clock::duration streamAllowedSilence(
    const ConnectionsStreamSettings& settings) {
  return idleLimitOf(settings) + settings.MaxBackoff + kWorkerStallMargin;
}

StreamSessionEnd runStreamSession(const std::string& host, uint16_t port, int64_t intervalMs,
                                  size_t maxFrameBytes, std::chrono::milliseconds idleLimit,
                                  std::stop_token stop,
                                  const std::function<void(const StreamFrameText&)>& onFrame,
                                  const std::function<void()>& onOpen) {
  StreamSessionEnd end;
  // Declared before the stream: pending timer handlers are destroyed with it, after the stream.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::tcp_stream& tcp = beast::get_lowest_layer(ws);

  // A stop closes the stream from this thread: the callback only posts the close, which runs
  // inside the next run_one below and aborts whatever is pending; every step checks the flag.
  std::atomic<bool> stopped{false};
  std::stop_callback onStop(stop, [&] {
    stopped.store(true);
    asio::post(io, [&tcp] { tcp.close(); });
  });
  auto ended = [&](std::string_view what, const beast::error_code& e) {
    if (stopped.load()) {
      end.How = StreamSessionEnd::Kind::Stopped;
    } else {
      end.How = StreamSessionEnd::Kind::Ended;
      end.Reason = std::string(what) + ": " + e.message();
    }
    return end;
  };
  // Runs one asynchronous step on this thread until its own handler has run; the stream's timers
  // may stay armed after it, so the loop waits for that handler, not for the context to empty.
  auto complete = [&](auto begin) {
    beast::error_code result;
    bool done = false;
    begin([&](beast::error_code e, auto&&...) {
      result = e;
      done = true;
    });
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
    return result;
  };

  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
  if (ec) return ended("address", ec);
  if (stopped.load()) return ended("connect", ec);
  tcp.expires_after(idleLimit);
  ec = complete([&](auto handler) { tcp.async_connect(endpoint, std::move(handler)); });
  if (ec) return ended("connect", ec);
  // From here the WebSocket's own limits apply: the upgrade and every silence are bounded by the
  // idle limit. No pings: sing-box's frames are the heartbeat.
  tcp.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = idleLimit;
  limits.idle_timeout = idleLimit;
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(maxFrameBytes);

  websocket::response_type answer;
  const std::string target = "/connections?interval=" + std::to_string(intervalMs);
  const std::string hostField = host + ":" + std::to_string(port);
  ec = complete(
      [&](auto handler) { ws.async_handshake(answer, hostField, target, std::move(handler)); });
  if (ec) {
    // Only an answer that was read and is not 101 means there is no feed; the answer's status
    // reads 200 before anything is read, so a failure or a time-out must not count as one.
    const int status = answer.result_int();
    if (ec == websocket::error::upgrade_declined && status != 101 && !stopped.load()) {
      end.How = StreamSessionEnd::Kind::NotUpgraded;
      end.Status = status;
      return end;
    }
    return ended("handshake", ec);
  }
  if (onOpen) onOpen();

  // One buffer for the whole session: after the first frames it holds the largest frame seen, so
  // reading a frame allocates nothing. What an outsized frame grew it to is given back once a
  // frame needs less than half of it, as the decoder does (stream_frame.h).
  beast::flat_buffer buffer;
  size_t lastFrame = 0;
  for (;;) {
    buffer.clear();
    if (buffer.capacity() > std::max(kStreamKeptFrameBytes, 2 * (lastFrame + kStreamFramePadding)))
      buffer.shrink_to_fit();
    if (stopped.load()) return ended("read", ec);
    ec = complete([&](auto handler) { ws.async_read(buffer, std::move(handler)); });
    if (ec == websocket::error::closed) return ended("closed by the Clash API", ec);
    if (ec) return ended("read", ec);
    ++end.Frames;
    // Room for the parser's padding past the frame, so that it reads the frame where it lies.
    buffer.prepare(kStreamFramePadding);
    auto data = buffer.cdata();
    lastFrame = data.size();
    onFrame({std::string_view(static_cast<const char*>(data.data()), data.size()),
             data.size() + kStreamFramePadding});
  }
}

bool runConnectionsStream(const ConnectionsStreamSettings& settings, std::stop_token stop,
                          Runtime& runtime,
                          const std::function<void(std::span<const StreamConnection>)>& onSnapshot,
                          LivenessBeacon beacon) {
  auto& state = counters().TrafficStream;
  const auto idleLimit = idleLimitOf(settings);
  const auto steady = streamSteadySession(settings.IntervalMs);
  StreamFrameDecoder decoder;
  std::chrono::milliseconds backoff = settings.FirstBackoff;
  bool first = true;
  while (!stop.stop_requested()) {
    if (!first) bump(state.Reconnects);
    first = false;
    bool capLogged = false;  // one line per session, however many frames pass the cap
    const auto began = runtime.steadyNow();
    StreamSessionEnd end = runStreamSession(
        settings.Host, settings.Port, settings.IntervalMs, settings.MaxFrameBytes, idleLimit, stop,
        [&](const StreamFrameText& frame) {
          beacon.alive();
          auto connections = decoder.decode(frame.Text, frame.Readable);
          if (!connections) {
            bump(state.FramesDropped);
            if (decoder.overCap() && !capLogged) {
              capLogged = true;
              logf(
                  "Connections stream: dropped a frame of more than {} connections (further "
                  "ones are dropped without a line until the stream is opened again)",
                  kMaxStreamConnections);
            }
            return;
          }
          onSnapshot(*connections);
        },
        [&] { state.Connected.store(true, std::memory_order_relaxed); });
    state.Connected.store(false, std::memory_order_relaxed);
    // Between sessions the decoder holds nothing: the next session may be long in coming.
    decoder.release();
    beacon.alive();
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
    // Only a session that lasted starts the back-off over: a server that sends a frame and closes
    // at once must not get a reconnect (and a log line) a second.
    if (end.Frames > 0 && runtime.steadyNow() - began >= steady) backoff = settings.FirstBackoff;
    logf("Connections stream ended ({}); opening it again in {} ms", end.Reason, backoff.count());
    if (!runtime.sleepUntil(runtime.steadyNow() + backoff, stop)) return true;
    backoff = std::min(backoff * 2, settings.MaxBackoff);
  }
  return true;
}

}  // namespace kerv
