// The agent's worker threads, owned in one place. Each worker is a std::jthread started in a fixed
// order; all of them share one stop source, so a stop request reaches every worker at once (their
// waits end, their panel requests and child programs are abandoned through the stop token bound to
// each thread), and they are then joined one by one in the reverse of their start order. Tasks that
// workers and handlers start on the side (violation reports, background full syncs) are joined
// right after the worker that owns them.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/agent.h"
#include "support/task_group.h"
#include "tracking/stats.h"

namespace kerv {

class AgentWorkers {
 public:
  explicit AgentWorkers(Agent& agent) : agent_(agent) {}
  ~AgentWorkers();  // stop()
  AgentWorkers(const AgentWorkers&) = delete;
  AgentWorkers& operator=(const AgentWorkers&) = delete;

  // The stream reader and its connection clean-up (before the API routes are set up).
  void startLogStream();
  // The sync worker, the traffic poller (with the connections stream after it in stream mode),
  // the metrics worker and the IP enforcer, in this order. The traffic cache is restored from the
  // database first.
  void startTickingWorkers();
  // Runs body on a worker thread of its own under the shared stop token; afterJoin, when given,
  // runs once the thread has been joined at stop.
  void start(std::string name, std::function<void(std::stop_token)> body,
             std::function<void()> afterJoin = {});
  // Requests stop of every worker, then joins them in reverse start order. Idempotent.
  void stop();

 private:
  struct Worker {
    std::string Name;
    std::jthread Thread;
    std::function<void()> AfterJoin;
  };
  Agent& agent_;
  std::stop_source stop_;
  TaskGroup violationReports_;
  // Stream mode: what the connections stream counted, written by the traffic poller's ticks and,
  // at stop, once the stream has ended.
  std::unique_ptr<StreamCounter> streamCounter_;
  std::vector<Worker> workers_;
};

}  // namespace kerv
