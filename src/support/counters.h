// The agent's operational counters and gauges, grouped by area, for the Prometheus page
// (api/prometheus.h). The modules that do the work bump them as they go; the page copies them at
// scrape time. Every field is a relaxed atomic: a count costs one uncontended atomic add, no lock,
// and a reader may see one area a count ahead of another, which a scrape tolerates.
//
// Counters only grow; gauges hold the latest value. No field is per key: thousands of keys stay in
// the panel's statistics.
//
// One instance lives for the whole process and is reached through counters(), as the logger is:
// the modules only add to it and nothing the agent decides reads it back, so no test depends on
// another's counts (a test that checks a count compares it before and after), and threading it
// through every call that counts would add a parameter to most of the agent for no behaviour.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kerv {

using Counter = std::atomic<uint64_t>;

// Adds n to a counter.
inline void bump(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// Requests to the panel and its list server, by what they ask for.
enum class PanelRequestKind : size_t { Register, Users, Heartbeat, Event, Config, Violation, List };
inline constexpr size_t kPanelRequestKinds = 7;
// How a request ended: answered 200, answered with another status, or no answer (the exchange
// failed, or the request could not be built).
enum class RequestOutcome : size_t { Ok, Status, Error };
inline constexpr size_t kRequestOutcomes = 3;
// The result of one run of the sing-box configuration regeneration.
enum class RegenerationResult : size_t { Unchanged, Applied, CheckFailed, Error };
inline constexpr size_t kRegenerationResults = 4;
// One traffic poll: recorded, no answer from the Clash API, or an answer that did not decode.
enum class PollOutcome : size_t { Ok, Error, Invalid };
inline constexpr size_t kPollOutcomes = 3;

// Counts of durations per bucket, for a histogram built at scrape time.
struct DurationHistogram {
  // Upper bounds in seconds; a last, unbounded bucket follows.
  static constexpr std::array<double, 10> kBounds = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
  std::array<Counter, kBounds.size() + 1> Buckets{};  // per bucket, not cumulative
  Counter SumMicros{0};                               // sum of all observed durations

  void observe(std::chrono::steady_clock::duration d) {
    double seconds = std::chrono::duration<double>(d).count();
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    bump(Buckets[i]);
    bump(SumMicros,
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
  }
};

// Request counts of the management API by route and status class (1xx..5xx).
inline constexpr size_t kMaxCountedRoutes = 64;  // routes beyond this count as unmatched
inline constexpr size_t kUnmatchedRoute = kMaxCountedRoutes;
inline constexpr size_t kStatusClasses = 5;

struct Counters {
  // Wall-clock second the agent started (0 until start-up records it).
  std::atomic<int64_t> StartTimeSeconds{0};

  // The latest load sample of the node; the page leaves the values out until Sampled.
  struct {
    std::atomic<bool> Sampled{false};  // a sample has been taken since the start
    std::atomic<double> CPUPercent{0};
    std::atomic<double> MemoryPercent{0};
    std::atomic<double> ReceiveMbps{0};
    std::atomic<double> TransmitMbps{0};
  } Load;

  // sing-box's log stream.
  struct {
    Counter LinesRead{0};     // lines received from the stream
    Counter LinesApplied{0};  // lines that added, changed or removed a connection-table entry
    Counter LinesInvalid{0};  // lines that were not a JSON log entry
    Counter Reconnects{0};    // times the stream ended or failed and was opened again
    std::atomic<bool> Connected{false};  // the stream is open now
  } Stream;

  // sing-box's configuration.
  struct {
    std::array<Counter, kRegenerationResults> Results{};  // by RegenerationResult
    DurationHistogram Duration;                           // of every run
    Counter ReloadsFailed{0};   // "systemctl reload" failed (a restart is tried next)
    Counter RestartsFailed{0};  // the restart after a failed reload failed too
  } Regen;

  // The IP enforcer.
  struct {
    Counter Blocks{0};  // keys blocked for too many client addresses
  } Enforcer;

  // The panel and its list server.
  struct {
    std::array<std::array<Counter, kRequestOutcomes>, kPanelRequestKinds> Requests{};
    std::atomic<int64_t> LastFullSyncSeconds{0};   // wall-clock second of the last full sync
    std::atomic<int64_t> LastHeartbeatSeconds{0};  // ... and of the last heartbeat answered 200
    // Wall-clock second the panel stopped answering, once enough sync cycles in a row failed to
    // call it unreachable (sync/sync.h PanelOutage); 0 while it answers.
    std::atomic<int64_t> UnreachableSinceSeconds{0};
  } Panel;

  // The streamed connections feed of the Clash API (traffic mode "stream").
  struct {
    std::atomic<bool> Connected{false};  // a session is open now
    Counter Reconnects{0};               // sessions opened again after one ended
    Counter FramesDropped{0};            // frames that did not decode
  } TrafficStream;

  // The traffic poller.
  struct {
    Counter BytesRecorded{0};  // bytes written as traffic rows
    std::array<Counter, kPollOutcomes> Polls{};
  } Traffic;

  // The management API.
  struct {
    // [route index in the route table, or kUnmatchedRoute][status class - 1]
    std::array<std::array<Counter, kStatusClasses>, kMaxCountedRoutes + 1> Requests{};
    Counter Refused{0};  // requests the whitelist refused with 403
  } Api;

  // Background tasks (support/task_group.h).
  struct {
    Counter Dropped{0};  // tasks that never ran: queue full, no thread, cut short at stop
  } BackgroundTasks;
};

// The process's counters.
Counters& counters();

// Shorthands for the call sites.
inline void countPanelRequest(PanelRequestKind kind, RequestOutcome outcome) {
  bump(counters().Panel.Requests[static_cast<size_t>(kind)][static_cast<size_t>(outcome)]);
}
inline void countRegeneration(RegenerationResult result) {
  bump(counters().Regen.Results[static_cast<size_t>(result)]);
}
inline void countPoll(PollOutcome outcome) {
  bump(counters().Traffic.Polls[static_cast<size_t>(outcome)]);
}
// Counts a request by how its answer came back: anything holding a Result<HttpResponse>.
template <class Answer>
void countPanelAnswer(PanelRequestKind kind, const Answer& answer) {
  countPanelRequest(kind, !answer                 ? RequestOutcome::Error
                          : answer->Status == 200 ? RequestOutcome::Ok
                                                  : RequestOutcome::Status);
}
// The current wall-clock second, for the time gauges.
inline int64_t wallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline void setGauge(std::atomic<int64_t>& g, int64_t v) { g.store(v, std::memory_order_relaxed); }
inline void setGauge(std::atomic<double>& g, double v) { g.store(v, std::memory_order_relaxed); }

}  // namespace kerv
