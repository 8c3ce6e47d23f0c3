#include "support/task_group.h"

#include <utility>
#include <vector>

#include "support/stop.h"

namespace kerv {

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::reapFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->Done) {
      it->Thread.join();  // the task has returned; this only collects the thread
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
  MutexLock lock(mu_);
  if (source_.stop_requested()) return false;
  reapFinished();
  Task& slot = tasks_.emplace_back();
  slot.Thread = std::thread([this, &slot, task = std::move(task), group = source_.get_token(),
                             starter = boundStopToken()] {
    {
      std::stop_source own;
      auto forward = [&own] { own.request_stop(); };
      std::stop_callback fromGroup(group, forward);
      std::stop_callback fromStarter(starter, forward);
      StopBinding bound(own.get_token());
      task(own.get_token());
    }
    MutexLock done(mu_);
    slot.Done = true;
    ended_.notifyAll();
  });
  return true;
}

void TaskGroup::wait() {
  MutexLock lock(mu_);
  for (;;) {
    bool running = false;
    for (const Task& t : tasks_) running = running || !t.Done;
    if (!running) break;
    ended_.wait(lock);
  }
  reapFinished();
}

void TaskGroup::stop() {
  std::list<Task> taken;
  {
    MutexLock lock(mu_);
    source_.request_stop();
    taken.swap(tasks_);
  }
  // Joined outside the lock: each task takes it once more to mark itself done. The list nodes stay
  // put while moved between lists, so the tasks' references to their slots stay valid.
  for (Task& t : taken) t.Thread.join();
}

}  // namespace kerv
