#include "support/task_group.h"

#include <exception>
#include <system_error>
#include <utility>

#include "support/counters.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/stop.h"

namespace kerv {

Result<std::jthread> startSystemThread(std::function<void()> body) {
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

TaskGroupOptions runtimeThreads(Runtime& runtime, std::string threadName) {
  TaskGroupOptions options;
  options.StartThread = [&runtime, threadName = std::move(threadName)](
                            std::function<void()> body) -> Result<std::jthread> {
    return runtime.startThread(threadName, [body = std::move(body)](std::stop_token) { body(); });
  };
  return options;
}

TaskGroup::TaskGroup(TaskGroupOptions options) : options_(std::move(options)) {}

TaskGroup::~TaskGroup() { stop(); }

void TaskGroup::watchThreads(Liveness& list, std::string_view name,
                             std::chrono::steady_clock::duration allowedSilence) {
  MutexLock lock(mu_);
  liveness_ = &list;
  livenessName_ = name;
  allowedSilence_ = allowedSilence;
}

bool TaskGroup::ensureThread(std::string& startError) {
  if (queue_.size() <= idle_ || threads_.size() >= options_.Threads) return true;
  const size_t index = threads_.size();
  auto started = options_.StartThread([this, index] { serve(index); });
  if (started) {
    threads_.push_back(std::move(*started));
    return true;
  }
  startError = started.error().message;
  return !threads_.empty();
}

Result<> TaskGroup::spawn(std::string_view name, std::function<void(std::stop_token)> task) {
  // A refused task is released after the lock: its captures may take locks of their own.
  std::function<void(std::stop_token)> refused;
  MutexLock lock(mu_);
  if (stopped_) {
    bump(counters().BackgroundTasks.Dropped);
    return fail("background tasks have stopped, dropped: " + std::string(name));
  }
  if (queue_.size() >= options_.QueueLimit) {
    bump(counters().BackgroundTasks.Dropped);
    return fail(fmt::format("background task queue full ({} waiting), dropped: {}",
                            options_.QueueLimit, name));
  }
  queue_.push_back({std::string(name), std::move(task), boundStopToken()});
  std::string startError;
  if (!ensureThread(startError)) {
    refused = std::move(queue_.back().Task);
    queue_.pop_back();
    bump(counters().BackgroundTasks.Dropped);
    return fail(fmt::format("cannot start a thread for {}: {}", name, startError));
  }
  if (!startError.empty()) {
    // The threads already running will take the task; only the pool's growth failed.
    logLine(LogPriority::Warning,
            fmt::format("Warning: cannot start another thread for background tasks ({} waits "
                        "for a running one): {}",
                        name, startError));
  }
  changed_.notifyAll();
  return {};
}

void TaskGroup::runOne(Queued& queued) {
  std::stop_source own;
  auto forward = [&own] { own.request_stop(); };
  std::stop_callback fromGroup(source_.get_token(), forward);
  std::stop_callback fromStarter(queued.Starter, forward);
  StopBinding bound(own.get_token());
  // A task's exception must not end the thread (and with it the process): it ends the task only.
  try {
    queued.Task(own.get_token());
  } catch (const std::exception& e) {
    logf("Background task {} failed: {}", queued.Name, e.what());
  } catch (...) {
    logf("Background task {} failed: unknown exception", queued.Name);
  }
}

void TaskGroup::serve(size_t index) {
  LivenessBeacon beacon;
  {
    MutexLock lock(mu_);
    if (liveness_ != nullptr) {
      beacon = liveness_->watch(livenessName_ + " " + std::to_string(index + 1), allowedSilence_);
    }
  }
  // A task's panel requests and programs each count as the thread being alive.
  ProgressBinding progress(beacon);
  for (;;) {
    Queued next;
    {
      MutexLock lock(mu_);
      ++idle_;
      while (queue_.empty() && !stopped_) {
        // On the system's clock: a condition variable's wait cannot sleep on a runtime, and the
        // report itself is stamped with the runtime's time by the liveness list.
        changed_.waitFor(lock, options_.IdleReport);
        beacon.alive();
      }
      --idle_;
      if (stopped_) return;  // stop() has taken what was queued
      next = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    runOne(next);
    // The task's captures go before wait() can return: they may refer to what its caller frees.
    next = {};
    beacon.alive();
    MutexLock lock(mu_);
    --running_;
    changed_.notifyAll();
  }
}

void TaskGroup::wait() {
  MutexLock lock(mu_);
  while (!queue_.empty() || running_ > 0) changed_.wait(lock);
}

void TaskGroup::stop() {
  std::deque<Queued> dropped;
  std::vector<std::jthread> threads;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    source_.request_stop();
    dropped.swap(queue_);
    threads.swap(threads_);
    changed_.notifyAll();
  }
  if (!dropped.empty()) {
    std::vector<std::string> names;
    names.reserve(dropped.size());
    for (const Queued& q : dropped) names.push_back(q.Name);
    bump(counters().BackgroundTasks.Dropped, dropped.size());
    logLine(LogPriority::Warning, fmt::format("Warning: {} background tasks cut short at stop: {}",
                                              dropped.size(), formatList(names)));
    // Released outside the lock: a task's captures may take locks of their own when they go.
    dropped.clear();
  }
  for (std::jthread& t : threads) t.join();
}

}  // namespace kerv
