// The management port's table of open connections: how many may be open at once and from where.
// The HTTP server admits every accepted connection here before serving it; the table decides
// whether it may stay, and makes room for it by closing a refused peer's idle connection.
//
// The rule (docs/security.md, "Limits of the management port"):
//  - at most MaxConnections open, of which ReservedForWhitelisted are never taken by refused peers;
//  - at most MaxPerRefusedAddress from one refused address (the caller passes the address's key,
//    an IPv6 /64 as one); whitelisted addresses have no cap of their own;
//  - when full, the refused peer's connection idle longest is closed to admit the new one; when
//    none is idle, the new one is refused.
//
// Guarantees:
//  - No connection's destructor and no close() runs while the table's lock is held: the table
//    keeps only weak references, and the strong ones it takes are dropped after unlocking. A
//    connection may therefore leave the table from its destructor on any thread at any moment.
//  - Memory is bounded by MaxConnections whatever the peers do: a per-address count exists only
//    while that address holds an admitted connection, and a refused admission creates nothing.
//
// Thread-safe. The table must outlive every connection admitted to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "support/mutex.h"

namespace kerv {

struct HttpLimits;
class OpenConnections;

// What the table needs of a connection. A connection admitted to a table leaves it when it is
// destroyed (this base's destructor does it), so no caller has to remember to.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  // Closes the connection; called from any thread, never under the table's lock.
  virtual void close() = 0;

  // Marks whether the connection waits for the first byte of a request (the only state in which
  // it may be evicted), since now.
  void markIdle(bool idle) {
    IdleSince.store(steadyTicks());
    Idle.store(idle);
  }
  // The system's clock, not the runtime's: the stamps only order idle connections against each
  // other, and the HTTP server's own time-outs are Asio timers on the same clock.
  static int64_t steadyTicks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  // Waiting for the first byte of a request, and since when (steady clock ticks).
  std::atomic<bool> Idle{true};
  std::atomic<int64_t> IdleSince{steadyTicks()};

 private:
  friend class OpenConnections;
  // Set once by admit, before the connection is shared with another thread.
  OpenConnections* table_ = nullptr;
  uint64_t id_ = 0;
};

class OpenConnections {
 public:
  // limits must outlive the table.
  explicit OpenConnections(const HttpLimits& limits) : limits_(limits) {}
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  // Registers a new connection under id (unique while it is open). False when the caller must
  // close it at once (it is then not in the table). To make room, the refused peer's connection
  // idle longest may be closed (its close() is called before admit returns, after unlocking).
  // addressKey is the peer's address as counted for the per-address cap.
  bool admit(uint64_t id, const std::shared_ptr<Connection>& conn, bool whitelisted,
             const std::string& addressKey) EXCLUDES(mu_);

  // Forgets id (nothing when it is not there). Connections call it from their destructor.
  void release(uint64_t id) EXCLUDES(mu_);

  // Closes every connection still in the table and forgets them all; the number closed.
  size_t closeAll() EXCLUDES(mu_);

  // Connections in the table, and refused addresses with a count (for tests and reports).
  size_t size() const EXCLUDES(mu_);
  size_t refusedAddresses() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::weak_ptr<Connection> Conn;
    // Read only under the lock, while the connection's destructor (which releases it) is
    // waiting for the same lock, so the Connection part is still alive.
    const Connection* Raw;
    bool Whitelisted;
    std::string Key;
  };
  using Entries = std::unordered_map<uint64_t, Entry>;

  void forget(Entries::iterator it) REQUIRES(mu_);

  const HttpLimits& limits_;
  mutable Mutex mu_;
  Entries entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> perAddress_ GUARDED_BY(mu_);  // refused peers, > 0
  size_t refused_ GUARDED_BY(mu_) = 0;                                  // refused peers' entries
};

}  // namespace kerv
