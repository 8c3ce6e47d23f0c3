// The Clash API's connections feed as a WebSocket: GET /connections?interval=<ms> upgraded to
// RFC 6455, after which sing-box sends one text frame per interval, each a whole connections
// document (the poll's shape). Boost.Beast stays inside conn_stream.cpp; callers see frames as
// text.
//
// runConnectionsStream keeps the feed open: a frame that does not decode, or lists more than
// kMaxStreamConnections, is dropped and the stream goes on; a frame over kMaxStreamFrameBytes, a
// close by the server, a failure or a silence longer than the idle limit ends the session, and it
// is opened again after a back-off that doubles from 1 s up to 30 s (back to 1 s after a session
// that delivered frames for streamSteadySession). An answer to the upgrade other than 101 means
// this Clash API has no such feed: it is logged once and the call returns so that the caller
// polls instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/liveness.h"
#include "support/periodic.h"
#include "support/runtime.h"
#include "tracking/stats.h"
#include "tracking/stream_frame.h"

namespace kerv {

// The largest frame read; a larger one closes the stream (200,000 to 250,000 connections).
inline constexpr size_t kMaxStreamFrameBytes = size_t{64} << 20;
// The back-off between sessions: first wait and ceiling.
inline constexpr std::chrono::milliseconds kStreamFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kStreamMaxBackoff{30000};
// A session that lasted this long, at least this many intervals and at least the floor, was a
// working stream: the back-off starts over after it. A shorter one (a server that sends a frame
// and closes) lets the back-off keep growing.
inline constexpr int64_t kStreamSteadySessionIntervals = 10;
inline constexpr std::chrono::milliseconds kStreamSteadySessionFloor{10000};
std::chrono::milliseconds streamSteadySession(int64_t intervalMs);
// sing-box sends a frame every interval; a stream silent for this long (connecting and the
// upgrade included) is dead and opened again. Never below 30 s.
std::chrono::milliseconds streamIdleLimit(int64_t intervalMs);

// How one session ended.
struct StreamSessionEnd {
  enum class Kind {
    Stopped,      // stop was requested
    Ended,        // closed by the server, failed, or a frame over the bound; Reason says which
    NotUpgraded,  // the upgrade was answered with Status instead of 101
  } How = Kind::Ended;
  std::string Reason;
  int Status = 0;
  int64_t Frames = 0;  // frames received in the session
};

// One frame as read: its text, and how many bytes from Text.data() may be read (at least
// Text.size() + kStreamFramePadding, so that the parser reads it in place). Valid during the call
// it is handed to only.
struct StreamFrameText {
  std::string_view Text;
  size_t Readable = 0;
};

// One session: connects to host:port, upgrades GET /connections?interval=<intervalMs> and hands
// each frame to onFrame until the stream ends, stays silent for idleLimit, or stop is requested (a
// stop shuts the socket down under the waiting read). onOpen, when given, is called once the
// upgrade succeeded.
StreamSessionEnd runStreamSession(const std::string& host, uint16_t port, int64_t intervalMs,
                                  size_t maxFrameBytes, std::chrono::milliseconds idleLimit,
                                  std::stop_token stop,
                                  const std::function<void(const StreamFrameText&)>& onFrame,
                                  const std::function<void()>& onOpen = {});

// Where and how often; tests point it at their own server and shorten the back-off.
struct ConnectionsStreamSettings {
  std::string Host = "127.0.0.1";
  uint16_t Port = 9090;
  int64_t IntervalMs = 1000;
  size_t MaxFrameBytes = kMaxStreamFrameBytes;
  std::chrono::milliseconds FirstBackoff = kStreamFirstBackoff;
  std::chrono::milliseconds MaxBackoff = kStreamMaxBackoff;
  // streamIdleLimit(IntervalMs) when zero.
  std::chrono::milliseconds IdleLimit{0};
};

// The silence the stream's thread may keep before the watchdog counts it stuck: a session's idle
// limit, the longest back-off and the usual margin.
std::chrono::steady_clock::duration streamAllowedSilence(const ConnectionsStreamSettings& settings);

// Decodes each frame (StreamFrameDecoder) and hands its connections to onSnapshot (valid during
// the call); a frame that does not decode is dropped (counted), and one over the connection cap
// is also logged, once a session: "Connections stream: dropped a frame of more than 250000
// connections (further ones are dropped without a line until the stream is opened again)". Sessions
// follow one another as described above until stop is requested (returns true) or the upgrade is
// declined (logged once; returns false: poll instead). The stream's state is published in
// counters().TrafficStream. The back-off waits on runtime. beacon reports after every frame and
// every session.
bool runConnectionsStream(const ConnectionsStreamSettings& settings, std::stop_token stop,
                          Runtime& runtime,
                          const std::function<void(std::span<const StreamConnection>)>& onSnapshot,
                          LivenessBeacon beacon = {});

}  // namespace kerv
