#include "support/liveness.h"

#include <vector>

#include "support/mutex.h"

namespace kerv {

namespace {

struct Watched {
  std::string Name;
  std::chrono::steady_clock::duration AllowedSilence;
  std::chrono::steady_clock::time_point LastReport;
};

// A handful of workers reporting every few seconds at most: a plain locked list is enough.
Mutex watchedLock;
std::vector<Watched> watched GUARDED_BY(watchedLock);

}  // namespace

void registerWorker(std::string_view name, std::chrono::steady_clock::duration allowedSilence) {
  auto now = std::chrono::steady_clock::now();
  MutexLock lock(watchedLock);
  for (auto& w : watched) {
    if (w.Name == name) {
      w.AllowedSilence = allowedSilence;
      w.LastReport = now;
      return;
    }
  }
  watched.push_back({std::string(name), allowedSilence, now});
}

void reportAlive(std::string_view name) {
  auto now = std::chrono::steady_clock::now();
  MutexLock lock(watchedLock);
  for (auto& w : watched) {
    if (w.Name == name) {
      w.LastReport = now;
      return;
    }
  }
}

std::string stalledWorker(std::chrono::steady_clock::time_point now) {
  MutexLock lock(watchedLock);
  for (const auto& w : watched) {
    if (now - w.LastReport > w.AllowedSilence) return w.Name;
  }
  return "";
}

void resetWorkers() {
  MutexLock lock(watchedLock);
  watched.clear();
}

}  // namespace kerv
