// Short-lived background tasks that must not outlive their owner: each task runs on a thread of its
// own, so tasks never wait for one another or for the code that started them, and the group knows
// every one of them. A task's stop token (also bound to its thread, so network reads and child
// programs under support/ end at once) is set by the group's stop() and by a stop of the token
// bound to the thread that started it: a task started by a worker gives up when that worker is told
// to stop. stop() also joins the tasks; a task started after stop() is not run. Finished threads
// are reaped when the next task starts.
#pragma once

#include <functional>
#include <list>
#include <stop_token>
#include <thread>

#include "support/mutex.h"

namespace kerv {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // stop()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on a new thread and returns at once; false (task dropped) after stop().
  bool spawn(std::function<void(std::stop_token)> task) EXCLUDES(mu_);
  // Waits until every task started so far has ended.
  void wait() EXCLUDES(mu_);
  // Sets every task's stop token, refuses new tasks and joins the running ones. Idempotent.
  void stop() EXCLUDES(mu_);
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Task {
    std::thread Thread;
    bool Done = false;
  };
  void reapFinished() REQUIRES(mu_);

  std::stop_source source_;
  Mutex mu_;
  CondVar ended_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace kerv
