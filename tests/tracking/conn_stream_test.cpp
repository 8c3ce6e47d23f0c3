/*
 * Exercises the traffic stream at two levels against a scripted local WebSocket server. The
 * session tests make one connection through runOnce and check how it ended and which frame texts
 * arrived; the stream tests call runConnectionsStream, which opens sessions again and again and
 * hands over parsed connections. In both, the server's scripts are listed in the order the
 * client's connections use them. A stream test with an open-ended script has to request a stop
 * from its frame callback, since that is what makes the call return. Counters are compared as
 * differences.
 */
#include "tracking/conn_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "singbox/test_support.h"
#include "support/counters.h"
#include "support/manual_runtime.h"
#include "support/runtime.h"
#include "tracking/fake_clash_ws.h"

namespace kerv {
namespace {

using testing_support::FakeClashWebSocket;

// A frame with a single connection. The tests give each frame its own upload value and use it to
// tell which frames arrived and in what order. The id goes in unescaped, so it must need no JSON
// escaping.
std::string doc(const std::string& id, int64_t upload) {
  return R"({"connections":[{"id":")" + id + R"(","metadata":{"host":"a.com"},"upload":)" +
         std::to_string(upload) + R"(,"download":0}]})";
}

// What one session left behind: its end and a copy of each frame's text, in order of arrival.
struct Session {
  StreamSessionEnd end;
  std::vector<std::string> frames;
};

// Runs a session to its end on the calling thread, so the result is complete on return. The
// default idle limit of 30 s is far above what the scripts need; a test of silence passes a
// shorter one.
Session runOnce(FakeClashWebSocket& server, size_t maxFrame = kMaxStreamFrameBytes,
                std::stop_token stop = {},
                std::chrono::milliseconds idleLimit = std::chrono::seconds(30)) {
  Session s;
  s.end = runStreamSession("127.0.0.1", server.port(), 250, maxFrame, idleLimit, stop,
                           [&](const StreamFrameText& f) {
                             // The buffer must stay readable past the text by the padding: "one"
                             // needs at least 3 + kStreamFramePadding readable bytes.
                             EXPECT_GE(f.Readable, f.Text.size() + kStreamFramePadding);
                             s.frames.emplace_back(f.Text);
                           });
  return s;
}

TEST(ConnectionsStreamSession, AsksForTheIntervalAndDeliversEachFrame) {
  FakeClashWebSocket server({FakeClashWebSocket::frames({"one", "two"})});
  Session s = runOnce(server);
  EXPECT_EQ(s.frames, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s.end.How, StreamSessionEnd::Kind::Ended);
  EXPECT_EQ(s.end.Frames, 2);
  EXPECT_NE(s.end.Reason.find("closed by the Clash API"), std::string::npos) << s.end.Reason;
  // Comparing with a one-element list also checks that the session made a single request.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/connections?interval=250"});
}

// How a session ends, by what the server does.
TEST(ConnectionsStreamSession, Endings) {
  struct Case {
    std::string name;
    FakeClashWebSocket::Script script;
    StreamSessionEnd::Kind how;
    // The HTTP status when the upgrade is declined, and 0 for a session that was upgraded.
    int status;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"plain document instead of the upgrade",
       FakeClashWebSocket::plain(200, R"({"connections":[]})"),
       StreamSessionEnd::Kind::NotUpgraded,
       200,
       {}},
      {"not found",
       FakeClashWebSocket::plain(404, "404 page not found"),
       StreamSessionEnd::Kind::NotUpgraded,
       404,
       {}},
      {"frame over the bound closes the stream",
       FakeClashWebSocket::frames({"small", std::string(2000, 'x'), "after"}),
       StreamSessionEnd::Kind::Ended,
       0,
       {"small"}},
      {"connection dropped without a close",
       FakeClashWebSocket::frames({"only"}, /*closeNormally=*/false),
       StreamSessionEnd::Kind::Ended,
       0,
       {"only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClashWebSocket server({c.script});
    // With a bound of 1024 bytes "small" passes and the frame of 2000 ends the session, so "after"
    // is never delivered.
    Session s = runOnce(server, 1024);
    EXPECT_EQ(s.end.How, c.how);
    EXPECT_EQ(s.end.Status, c.status);
    EXPECT_EQ(s.frames, c.frames);
  }
  // Nothing listening.
  StreamSessionEnd refused = runStreamSession("127.0.0.1", 1, 250, 1024, std::chrono::seconds(30),
                                              {}, [](const StreamFrameText&) {});
  // A failed connect counts as Ended, not NotUpgraded: only a server that answers without
  // upgrading is reported as declining the stream.
  EXPECT_EQ(refused.How, StreamSessionEnd::Kind::Ended);
  EXPECT_NE(refused.Reason.find("connect"), std::string::npos) << refused.Reason;
}

// A server that goes silent, before or after the upgrade, ends the session at the idle limit.
TEST(ConnectionsStreamSession, SilenceEndsTheSessionAtTheIdleLimit) {
  struct Case {
    std::string name;
    FakeClashWebSocket::Script script;
    // The word the end's reason must open with, which tells a silent handshake from a silent read.
    std::string step;
  };
  const std::vector<Case> cases = {
      {"upgraded, then no frame", FakeClashWebSocket::hold(), "read"},
      {"the upgrade never answered", FakeClashWebSocket::silent(), "handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClashWebSocket server({c.script});
    Session s = runOnce(server, kMaxStreamFrameBytes, {}, std::chrono::milliseconds(200));
    EXPECT_EQ(s.end.How, StreamSessionEnd::Kind::Ended);
    EXPECT_TRUE(s.end.Reason.starts_with(c.step)) << s.end.Reason;
    EXPECT_NE(s.end.Reason.find("timeout"), std::string::npos) << s.end.Reason;
  }
  // Both values fit five intervals with a floor of 30 s: 5 x 1 s lies under the floor, 5 x 10 s
  // gives 50 s.
  EXPECT_EQ(streamIdleLimit(1000), std::chrono::seconds(30));
  EXPECT_EQ(streamIdleLimit(10000), std::chrono::seconds(50));
}

TEST(ConnectionsStreamSession, StopEndsABlockedRead) {
  FakeClashWebSocket server({FakeClashWebSocket::hold()});
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  // The idle limit stays at 30 s here, so the stop after 200 ms is what ends the read, and the end
  // is Stopped rather than the Ended of a timeout.
  Session s = runOnce(server, kMaxStreamFrameBytes, stop.get_token());
  stopper.join();
  EXPECT_EQ(s.end.How, StreamSessionEnd::Kind::Stopped);
}

// Undecodable frames are dropped and the stream goes on; a stream the server closes is opened
// again; the upgrade declined ends the stream for the poll.
TEST(ConnectionsStream, DropsBadFramesAndReconnects) {
  // The second frame is not JSON and the third is JSON of the wrong shape; both count as dropped
  // without ending the session, so 20 still arrives on the first connection and 30 needs a second
  // one.
  FakeClashWebSocket server(
      {FakeClashWebSocket::frames({doc("c1", 10), "{bad", R"({"connections":5})", doc("c1", 20)}),
       FakeClashWebSocket::frames({doc("c1", 30)}), FakeClashWebSocket::hold()});
  auto& state = counters().TrafficStream;
  const uint64_t droppedBefore = state.FramesDropped.load();
  const uint64_t reconnectsBefore = state.Reconnects.load();
  ConnectionsStreamSettings settings;
  settings.Port = server.port();
  settings.FirstBackoff = std::chrono::milliseconds(10);
  settings.MaxBackoff = std::chrono::milliseconds(20);
  std::stop_source stop;
  std::vector<int64_t> uploads;
  std::atomic<bool> sawConnected{false};
  RealRuntime runtime;
  bool streamed = runConnectionsStream(settings, stop.get_token(), runtime,
                                       [&](std::span<const StreamConnection> connections) {
                                         ASSERT_EQ(connections.size(), 1u);
                                         uploads.push_back(connections[0].Upload);
                                         // Sampled during a frame because the flag is false again
                                         // once the stream has returned.
                                         if (state.Connected.load()) sawConnected = true;
                                         if (uploads.size() == 3) stop.request_stop();
                                       });
  EXPECT_TRUE(streamed);
  EXPECT_EQ(uploads, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(state.FramesDropped.load() - droppedBefore, 2u);
  EXPECT_GE(state.Reconnects.load() - reconnectsBefore, 1u);
  EXPECT_TRUE(sawConnected.load());
  EXPECT_FALSE(state.Connected.load());
}

// Frames listing more connections than the cap are dropped, with one log line for the session
// however many come, and the stream goes on with the next frame.
TEST(ConnectionsStream, FramesOverTheConnectionCapAreDroppedWithOneLine) {
  std::string over = R"({"connections":[{})";
  // The list already holds one element, so the loop brings it to the cap plus one, the smallest
  // count that is refused. The text must also stay within the frame byte bound, or the session
  // would end instead of dropping the frame.
  for (size_t i = 0; i < kMaxStreamConnections; ++i) over += ",{}";
  over += "]}";
  FakeClashWebSocket server({FakeClashWebSocket::frames({over, doc("c1", 10), over, doc("c1", 20)}),
                             FakeClashWebSocket::hold()});
  auto& state = counters().TrafficStream;
  const uint64_t droppedBefore = state.FramesDropped.load();
  ConnectionsStreamSettings settings;
  settings.Port = server.port();
  RealRuntime runtime;
  testing_support::LogCapture log;
  std::stop_source stop;
  std::vector<int64_t> uploads;
  runConnectionsStream(settings, stop.get_token(), runtime,
                       [&](std::span<const StreamConnection> connections) {
                         ASSERT_EQ(connections.size(), 1u);
                         uploads.push_back(connections[0].Upload);
                         if (uploads.size() == 2) stop.request_stop();
                       });
  EXPECT_EQ(uploads, (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(state.FramesDropped.load() - droppedBefore, 2u);
  // The whole log is compared, so a second line for the second oversized frame would fail here.
  // The number in the text follows kMaxStreamConnections and has to change with it.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Connections stream: dropped a frame of more than 250000 connections "
                             "(further ones are dropped without a line until the stream is opened "
                             "again)"}));
}

// A server that sends one frame and closes, again and again: the back-off keeps doubling, so it
// costs one reconnect and one log line per back-off rather than one a second; a session that has
// lasted ten intervals starts the back-off over. Time is the manual clock's, moved by each wait
// and, inside the long session, by the test.
TEST(ConnectionsStream, BackOffGrowsUntilASessionLasts) {
  using FW = FakeClashWebSocket;
  FakeClashWebSocket server({FW::frames({doc("c", 1)}), FW::frames({doc("c", 2)}),
                             FW::frames({doc("c", 3)}), FW::frames({doc("c", 4)}),
                             FW::frames({doc("c", 5), doc("c", 6)}), FW::frames({doc("c", 7)}),
                             FW::frames({doc("c", 8)}), FW::hold()});
  ConnectionsStreamSettings settings;
  settings.Port = server.port();
  // Ten intervals make 10 s, the amount the callback advances the clock in the long session.
  settings.IntervalMs = 1000;
  settings.FirstBackoff = std::chrono::milliseconds(1000);
  settings.MaxBackoff = std::chrono::milliseconds(8000);
  ManualRuntime runtime;
  runtime.setAutoAdvance(true);
  std::stop_source stop;
  std::vector<int64_t> at;  // the manual clock at each frame, in ms from the first
  const auto first = runtime.steadyNow();
  testing_support::LogCapture log;
  runConnectionsStream(
      settings, stop.get_token(), runtime, [&](std::span<const StreamConnection> connections) {
        ASSERT_EQ(connections.size(), 1u);
        at.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(runtime.steadyNow() - first)
                .count());
        // Moves the clock between frames 5 and 6 of the same connection, so that session lasts 10
        // s and the next wait is 1000 ms again instead of staying at the 8000 ms maximum.
        if (connections[0].Upload == 5) runtime.advance(std::chrono::seconds(10));
        if (connections[0].Upload == 8) stop.request_stop();
      });
  // Waits of 1, 2, 4 and 8 s put frames 2 to 5 at 1000, 3000, 7000 and 15000. Frame 6 follows the
  // 10 s advance at 25000, then waits of 1 and 2 s give 26000 and 28000.
  EXPECT_EQ(at, (std::vector<int64_t>{0, 1000, 3000, 7000, 15000, 25000, 26000, 28000}));
  std::vector<std::string> waits;
  for (const std::string& line : log.lines()) {
    auto from = line.find("opening it again in ");
    // 20 is the length of the searched phrase, so what remains is the wait itself, such as "1000
    // ms".
    if (from != std::string::npos) waits.push_back(line.substr(from + 20));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1000 ms", "2000 ms", "4000 ms", "8000 ms", "1000 ms",
                                             "2000 ms"}));
}

TEST(ConnectionsStream, DeclinedUpgradeGivesWayToThePoll) {
  FakeClashWebSocket server({FakeClashWebSocket::plain(200, R"({"connections":[]})")});
  ConnectionsStreamSettings settings;
  settings.Port = server.port();
  RealRuntime runtime;
  // The empty stop token can never request a stop, so the call returns only because the upgrade
  // was declined.
  bool streamed =
      runConnectionsStream(settings, {}, runtime, [](std::span<const StreamConnection>) {});
  EXPECT_FALSE(streamed);
  EXPECT_EQ(server.targets().size(), 1u);  // asked once, not again
}

}  // namespace
}  // namespace kerv
