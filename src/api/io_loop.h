// One I/O thread of the HTTP server: runs an asio io_context on the calling thread until the
// context is stopped, and keeps doing so whatever a completion handler does.
//  - Liveness: a timer on the context reports to the thread's beacon every period (and calls
//    onBeat, when given, on the same thread), so a loop blocked in a handler goes silent and the
//    watchdog notices.
//  - An exception that escapes a completion handler is logged as an error ("HTTP I/O loop <name>
//    failed: <what>; serving on") and the loop is entered again: only the handler that threw is
//    lost (and with it the connection whose last reference it held).
// Used by http_server.cpp only; asio stays out of every other header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "support/liveness.h"

namespace kerv {

// Returns once context.stop() has been called (from any thread). The context must not be run by
// another thread at the same time.
void runIOLoop(boost::asio::io_context& context, std::string_view name, LivenessBeacon beacon,
               std::chrono::milliseconds period, const std::function<void()>& onBeat = {});

}  // namespace kerv
