// Stop requests that reach blocking work without being threaded through every call: a worker binds
// its stop token to its thread for the duration of its run, and the two kinds of waits that can
// outlast a shutdown (a network exchange in http_client.h, a child program in process.h) read the
// binding of the thread they run on. A thread with nothing bound is never interrupted.
#pragma once

#include <stop_token>

namespace kerv {

// The stop token bound to the calling thread (an empty one when none is bound).
std::stop_token boundStopToken();

// Binds token to the calling thread for this object's lifetime; the previous binding comes back
// afterwards, so bindings nest.
class StopBinding {
 public:
  explicit StopBinding(std::stop_token token);
  ~StopBinding();
  StopBinding(const StopBinding&) = delete;
  StopBinding& operator=(const StopBinding&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace kerv
