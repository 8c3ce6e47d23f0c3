// The management API's HTTP front door: asynchronous HTTP/1.x (optionally over TLS) on a small
// fixed set of I/O threads, handlers on two bounded lanes, and the limits that keep any peer from
// starving the API. Every request goes through serveApiRequest (api.h); this layer decides only
// what a request's head allows before its body is read. Boost.Beast stays inside http_server.cpp.
//
// What a connection may cost:
//  - Peers the whitelist refuses are judged from the request head: they get the empty 403, the
//    router's redirect, a 400 for a malformed path or GET /check, never have their body read, and
//    their connection is closed after that one answer.
//  - Idle, slow and oversized input is cut off by the deadlines and limits of HttpLimits.
//  - The number of connections is bounded overall, per refused address (an IPv6 /64 counts as one
//    address) and with room kept for whitelisted peers.
//
// Logging: one line when accepting pauses because descriptors ran out; an error line for an
// exception that escapes a handler ("HTTP handler <METHOD> <path> failed: <what>", answered 500)
// or an I/O loop (io_loop.h, which then serves on); and at stop, what was cut short.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "support/error.h"
#include "support/liveness.h"
#include "support/mutex.h"

namespace kerv {

struct ApiContext;

struct HttpLimits {
  // A connection that sends no byte of its next request for this long is closed; whitelisted peers
  // get the longer wait between requests of a kept-alive connection.
  std::chrono::milliseconds IdleTimeout{10'000};
  std::chrono::milliseconds WhitelistedKeepAliveTimeout{60'000};
  std::chrono::milliseconds TLSHandshakeTimeout{10'000};
  // From a request's first byte to the end of its head (line and headers).
  std::chrono::milliseconds HeadTimeout{10'000};
  // A body that makes no progress for this long is cut off.
  std::chrono::milliseconds BodyStallTimeout{10'000};
  size_t MaxHeadBytes = 64 * 1024;      // larger: 431
  size_t MaxHeaderLines = 100;          // more: 431
  size_t MaxBodyBytes = 64u << 20;      // larger, by Content-Length or chunked: 413
  size_t MaxConnections = 4096;         // open at once
  size_t ReservedForWhitelisted = 256;  // of MaxConnections, never taken by refused peers
  size_t MaxPerRefusedAddress = 32;     // open at once from one refused address (IPv6: one /64)
  // Threads: socket I/O, and the two handler lanes (FIFO queues, no refusal when busy).
  size_t IOThreads = 2;
  size_t SlowLaneThreads = 8;
  size_t FastLaneThreads = 0;  // 0: max(8, 2 x cores)
  // How long accepting pauses when descriptors run out.
  std::chrono::milliseconds AcceptRetryDelay{100};
  // Liveness (HttpServerSettings::Watch): each I/O thread reports every LivenessPeriod and may stay
  // silent for StallAllowance beyond it; a lane stops being reported alive once one of its handlers
  // has run longer than StallAllowance (so a stuck handler is noticed after about twice that). The
  // longest real handlers (a sing-box check and a reload at their 3-minute limits, panel requests)
  // stay well inside it.
  std::chrono::milliseconds LivenessPeriod{1000};
  std::chrono::milliseconds StallAllowance{kWorkerStallMargin};
};

struct HttpServerSettings {
  std::string Port;  // "" picks any free port; text that is not a port number is an error
  // PEM files. Cert and key together: HTTPS only (TLS 1.2 or later). With a client CA as well,
  // clients are asked for a certificate: one that does not verify fails the handshake, a client
  // without one is served GET /check only.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSClientCAFile;
  HttpLimits Limits;
  // Bound to the handlers' threads (support/stop.h): once set, their panel requests and child
  // programs are abandoned, so stopping the server never waits for them.
  std::stop_token Stop;
  // Where the server's threads report liveness ("HTTP I/O thread <n>", "HTTP slow lane", "HTTP
  // fast lane"); null: nowhere.
  Liveness* Watch = nullptr;
};

// The port number of a Port setting: 0 for "" (any free port), the error that listening would
// report for text that is not a port number.
Result<int> parsePort(const std::string& port);

// Checks that the TLS settings are complete (cert and key both or neither, a client CA only with
// them) and, when set, that the files load and the key matches the certificate. The error names
// the file or setting at fault.
Result<> checkTLSSettings(const HttpServerSettings& settings);

// The way to stop one server from another thread: the owner of runHttpServer's call makes one and
// hands it in; stop() may come before, while or after the server runs.
class HttpServerHandle {
 public:
  HttpServerHandle() = default;
  HttpServerHandle(const HttpServerHandle&) = delete;
  HttpServerHandle& operator=(const HttpServerHandle&) = delete;

  // Stops the running server (or one about to run): runHttpServer then returns success. Safe from
  // any thread; open connections are closed, requests still queued are dropped.
  void stop() EXCLUDES(mu_);

 private:
  friend Result<> runHttpServer(const ApiContext&, const HttpServerSettings&, HttpServerHandle&,
                                const std::function<void(int)>&);
  Mutex mu_;
  std::function<void()> stopRunning_ GUARDED_BY(mu_);  // stops the server inside runHttpServer
  bool stopRequested_ GUARDED_BY(mu_) = false;         // consumed when runHttpServer returns
};

// Serves the router to api's handlers on all local addresses (dual-stack "::", or "0.0.0.0" where
// IPv6 is unavailable). Blocks while serving. onListening, when given, is called once with the
// bound port as soon as connections are accepted. Returns an error when the TLS files cannot be
// used, binding or listening fails, a thread is refused (api.System's error "failed to start thread
// <name>: <reason>", before onListening is called), or serving ends on its own; returns success
// after handle.stop(). Every thread it starts (through api.System) is joined before it returns.
Result<> runHttpServer(const ApiContext& api, const HttpServerSettings& settings,
                       HttpServerHandle& handle,
                       const std::function<void(int boundPort)>& onListening = {});
// Plain HTTP on port with the default limits.
Result<> runHttpServer(const ApiContext& api, const std::string& port, HttpServerHandle& handle,
                       const std::function<void(int boundPort)>& onListening = {});

// Raises the soft limit on open descriptors to the hard limit, so the connection limits, not the
// descriptor limit, bound what peers can hold open.
void raiseDescriptorLimit();

}  // namespace kerv
