// The agent's worker threads, owned in one place. Each worker is a std::jthread started in a fixed
// order; all of them share one stop source, so a stop request reaches every worker at once (their
// waits end, their panel requests and child programs are abandoned through the stop token bound to
// each thread), and they are then joined one by one in the reverse of their start order. Tasks that
// workers and handlers start on the side (violation reports, background full syncs) are joined
// right after the worker that owns them.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/agent.h"
#include "support/mutex.h"
#include "support/task_group.h"

namespace kerv {

class AgentWorkers {
 public:
  explicit AgentWorkers(Agent& agent) : agent_(agent) {}
  ~AgentWorkers();  // stop()
  AgentWorkers(const AgentWorkers&) = delete;
  AgentWorkers& operator=(const AgentWorkers&) = delete;

  // The stream reader and its connection clean-up (before the API routes are set up).
  void startLogStream();
  // The sync worker, the traffic poller, the metrics worker and the IP enforcer, in this order.
  void startTickingWorkers();
  // Runs body on a worker thread of its own under the shared stop token; afterJoin, when given,
  // runs once the thread has been joined at stop.
  void start(std::string name, std::function<void(std::stop_token)> body,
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
  std::stop_source stop_;
  TaskGroup violationReports_;
  std::vector<Worker> workers_;
  void setStopping(std::string name) EXCLUDES(mu_);
  mutable Mutex mu_;
  std::string stopping_ GUARDED_BY(mu_);
};

}  // namespace kerv
