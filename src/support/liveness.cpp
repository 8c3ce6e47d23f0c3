/*
 * Keeps a locked table of last report times, which beacons update by index and a check scans for
 * overdue workers, plus a per-thread chain of bindings that passes progress on.
 */
#include "support/liveness.h"

namespace kerv {

void LivenessBeacon::alive() const {
  if (list_ != nullptr) list_->report(index_);
}

void LivenessBeacon::retire() const {
  if (list_ != nullptr) list_->retire(index_);
}

LivenessBeacon Liveness::watch(std::string_view name,
                               std::chrono::steady_clock::duration allowedSilence) {
  auto now = clock_();
  MutexLock lock(mu_);
  for (size_t i = 0; i < watched_.size(); ++i) {
    if (watched_[i].Name == name) {
      watched_[i].AllowedSilence = allowedSilence;
      watched_[i].LastReport = now;
      watched_[i].Retired = false;
      return LivenessBeacon(this, i);
    }
  }
  // Entries are never erased, so a beacon's index stays good even when the vector reallocates.
  watched_.push_back({std::string(name), allowedSilence, now});
  return LivenessBeacon(this, watched_.size() - 1);
}

void Liveness::retire(size_t index) {
  MutexLock lock(mu_);
  watched_[index].Retired = true;
}

void Liveness::report(size_t index) {
  auto now = clock_();
  MutexLock lock(mu_);
  // Leaves Retired untouched: a late report does not revive a retired worker, only watch() does.
  watched_[index].LastReport = now;
}

std::string Liveness::stalledWorker(std::chrono::steady_clock::time_point now) const {
  MutexLock lock(mu_);
  for (const auto& w : watched_) {
    // Strictly greater: with a limit of 10 minutes, a silence of exactly 10 still passes.
    if (!w.Retired && now - w.LastReport > w.AllowedSilence) return w.Name;
  }
  return "";
}

namespace {
thread_local ProgressBinding* innermostBinding = nullptr;
}  // namespace

ProgressBinding::ProgressBinding(std::function<void()> onProgress)
    : onProgress_(std::move(onProgress)), outer_(innermostBinding) {
  innermostBinding = this;
}

ProgressBinding::ProgressBinding(LivenessBeacon beacon)
    : ProgressBinding([beacon] { beacon.alive(); }) {}

// Were the outer binding destroyed first, this would put a dangling pointer back at the head.
ProgressBinding::~ProgressBinding() { innermostBinding = outer_; }

void reportProgress() {
  for (ProgressBinding* b = innermostBinding; b != nullptr; b = b->outer_) b->onProgress_();
}

}  // namespace kerv
