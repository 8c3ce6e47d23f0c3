#include "support/liveness.h"

#include <mutex>
#include <vector>

namespace kerv {

namespace {

struct Watched {
  std::string Name;
  std::chrono::steady_clock::duration AllowedSilence;
  std::chrono::steady_clock::time_point LastReport;
};

// A handful of workers reporting every few seconds at most: a plain locked list is enough.
std::mutex watchedLock;
std::vector<Watched> watched;

}  // namespace

void registerWorker(std::string_view name, std::chrono::steady_clock::duration allowedSilence) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(watchedLock);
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
  std::lock_guard lock(watchedLock);
  for (auto& w : watched) {
    if (w.Name == name) {
      w.LastReport = now;
      return;
    }
  }
}

std::string stalledWorker(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(watchedLock);
  for (const auto& w : watched) {
    if (now - w.LastReport > w.AllowedSilence) return w.Name;
  }
  return "";
}

void resetWorkers() {
  std::lock_guard lock(watchedLock);
  watched.clear();
}

}  // namespace kerv
