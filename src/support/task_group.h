// Short-lived background tasks that must not outlive their owner (violation reports, background
// full syncs), run on a small fixed pool with a bounded queue: a burst of tasks never costs a
// thread each, and a kernel that refuses a thread (TasksMax, memory) costs the task, never the
// process.
//
// - Threads: at most Threads, started one at a time when a task finds none idle, and kept until
//   stop(). A thread that cannot be started is an error value; while the pool has at least one
//   thread the task waits in the queue for it instead.
// - Queue: at most QueueLimit tasks wait; spawn() drops the newest one (the one asked for) when it
//   is full. Every task that never runs (queue full, no thread, cut short at stop, refused after
//   stop) is counted in counters().BackgroundTasks.Dropped.
// - Stop: a task's stop token (also bound to its thread, so network reads and child programs under
//   support/ end at once) is set by the group's stop() and by a stop of the token bound to the
//   thread that queued it: a task queued by a worker gives up when that worker is told to stop.
//   stop() drops the queued tasks that have not started (one "Warning: " line names them) and joins
//   the threads; a task spawned after stop() is not run.
// - Liveness: once watchThreads() was called, each thread reports on a beacon of its own while idle
//   and after each task, so a task stuck past the allowed silence shows as stalled.
// - A task that throws is logged and ends; the thread goes on with the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/liveness.h"
#include "support/mutex.h"

namespace kerv {

// Starts a thread running body. An error (never an exception) when the system refuses the thread.
using ThreadStart = std::function<Result<std::jthread>(std::function<void()> body)>;
// The real one: a std::jthread, with its std::system_error turned into an error value.
Result<std::jthread> startSystemThread(std::function<void()> body);

struct TaskGroupOptions {
  size_t Threads = 2;
  size_t QueueLimit = 256;
  ThreadStart StartThread = startSystemThread;
  // How often an idle thread reports that it is alive.
  std::chrono::steady_clock::duration IdleReport = std::chrono::seconds(10);
};

class Runtime;
// The default options, with the threads started through runtime (which must outlive the group)
// under the name threadName.
TaskGroupOptions runtimeThreads(Runtime& runtime, std::string threadName);

class TaskGroup {
 public:
  explicit TaskGroup(TaskGroupOptions options = {});
  ~TaskGroup();  // stop()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues task and returns at once. name says what the task does, for the log lines and errors
  // ("violation report for router-1"). An error, with the task dropped and counted, when the queue
  // is full ("background task queue full (256 waiting), dropped: <name>"), when the pool has no
  // thread and none can be started ("cannot start a thread for <name>: <cause>"), or after stop().
  // The caller logs it.
  Result<> spawn(std::string_view name, std::function<void(std::stop_token)> task) EXCLUDES(mu_);
  // Waits until every task queued so far has ended.
  void wait() EXCLUDES(mu_);
  // Sets every running task's stop token, drops the queued ones, refuses new tasks and joins the
  // threads. Idempotent.
  void stop() EXCLUDES(mu_);
  std::stop_token token() const { return source_.get_token(); }

  // Registers each thread on list when it starts, as "<name> <n>" (n from 1) with allowedSilence:
  // it reports while idle (every IdleReport) and after each task. Call before the first spawn; list
  // must outlive the threads (stop() joins them).
  void watchThreads(Liveness& list, std::string_view name,
                    std::chrono::steady_clock::duration allowedSilence) EXCLUDES(mu_);

 private:
  struct Queued {
    std::string Name;
    std::function<void(std::stop_token)> Task;
    std::stop_token Starter;  // the token bound to the thread that queued it
  };
  // Starts one more thread when none is idle and the pool is not full; false when the pool has
  // none at all afterwards (startError then says why).
  bool ensureThread(std::string& startError) REQUIRES(mu_);
  void serve(size_t index) EXCLUDES(mu_);
  void runOne(Queued& queued) EXCLUDES(mu_);

  const TaskGroupOptions options_;
  std::stop_source source_;
  Mutex mu_;
  CondVar changed_;  // a task queued or ended, or stop
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;     // threads waiting for a task
  size_t running_ GUARDED_BY(mu_) = 0;  // tasks in progress
  bool stopped_ GUARDED_BY(mu_) = false;
  Liveness* liveness_ GUARDED_BY(mu_) = nullptr;
  std::string livenessName_ GUARDED_BY(mu_);
  std::chrono::steady_clock::duration allowedSilence_ GUARDED_BY(mu_){};
};

}  // namespace kerv
