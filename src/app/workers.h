// The agent's worker threads, owned in one place. Each worker is a std::jthread started through
// the agent's runtime in a fixed order; all of them share one stop source, so a stop request
// reaches every worker at once (their waits end, their panel requests and child programs are
// abandoned through the stop token bound to each thread), and they are then joined one by one in
// the reverse of their start order. Tasks that workers and handlers start on the side (violation
// reports, background full syncs) are joined right after the worker that owns them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/agent.h"
#include "support/constants.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/task_group.h"
#include "tracking/stats.h"

namespace kerv {

// Stopping is bounded: a worker still not ended at the deadline (held by a wait that no stop
// request reaches) is cut off with the process, with this exit status, after a line that names it.
inline constexpr std::chrono::seconds kStopDeadline{10};
inline constexpr int kStopCutShortStatus = 2;

class AgentWorkers;

// Where the workers find the outside world: the agent's fixed places unless a simulation points
// them elsewhere.
struct WorkerPaths {
  std::string ConfigPath{kConfigPath};                // the file the settings pull rewrites
  std::string ClashAPIBaseURL{kClashAPIBaseURL};      // sing-box's Clash API
  std::string MonthMarkerPrefix{kMonthMarkerPrefix};  // the traffic poller's month markers
};

// Starts the watch over a stop: unless the returned thread is asked to stop within kStopDeadline
// on runtime's clock, it logs "Shutdown did not finish within 10 s, still waiting for the <worker>;
// exiting" and calls exitNow(kStopCutShortStatus), which must not return. A thread the system
// refuses is the runtime's error.
Result<std::jthread> startStopDeadline(const AgentWorkers& workers, Runtime& runtime,
                                       std::function<void(int status)> exitNow);

class AgentWorkers {
 public:
  // Threads start through the agent's runtime.
  explicit AgentWorkers(Agent& agent, WorkerPaths paths = {});
  ~AgentWorkers();  // stop()
  AgentWorkers(const AgentWorkers&) = delete;
  AgentWorkers& operator=(const AgentWorkers&) = delete;

  // The stream reader and its connection clean-up (before the API routes are set up). The first
  // thread that cannot be started ends the call with its error; those started before keep running
  // until stop().
  Result<> startLogStream();
  // The sync worker, the traffic poller (with the connections stream after it in stream mode),
  // the metrics worker and the IP enforcer, in this order; errors as above. The traffic cache is
  // restored from the database first.
  Result<> startTickingWorkers();
  // Runs body on a worker thread of its own under the shared stop token; afterJoin, when given,
  // runs once the thread has been joined at stop. A thread the system refuses is the runtime's
  // error, and neither body nor afterJoin ever runs.
  Result<> start(std::string name, std::function<void(std::stop_token)> body,
                 std::function<void()> afterJoin = {});
  // Requests stop of every worker, then joins them in reverse start order. Idempotent.
  void stop() EXCLUDES(mu_);
  // The worker stop() is waiting for ("" when none): what a stop cut short names. Any thread.
  std::string stopping() const EXCLUDES(mu_);

 private:
  struct Worker {
    std::string Name;
    std::jthread Thread;
    std::function<void()> AfterJoin;
  };
  Agent& agent_;
  Runtime& runtime_;
  const WorkerPaths paths_;
  std::stop_source stop_;
  TaskGroup violationReports_;
  // Stream mode: what the connections stream counted, written by the traffic poller's ticks and,
  // at stop, once the stream has ended.
  std::unique_ptr<StreamCounter> streamCounter_;
  std::vector<Worker> workers_;
  void setStopping(std::string name) EXCLUDES(mu_);
  mutable Mutex mu_;
  std::string stopping_ GUARDED_BY(mu_);
};

}  // namespace kerv
