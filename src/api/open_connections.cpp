/*
 * Keeps the entries, the number held by refused peers and a count per refused address in step
 * under one mutex. admit checks the address's cap and then the room, and may evict an idle entry
 * before recording the new one. That eviction and release, which a connection's destructor calls,
 * both undo the accounting through forget; closeAll resets it as a whole.
 */
#include "api/open_connections.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/http_server.h"

namespace kerv {

Connection::~Connection() {
  // table_ is still null when admit was never called or returned false, so there is nothing to
  // release.
  if (table_ != nullptr) table_->release(id_);
}

bool OpenConnections::admit(uint64_t id, const std::shared_ptr<Connection>& conn, bool whitelisted,
                            const std::string& addressKey) {
  // Dropped after unlocking: when it is the last owner, the connection's destructor releases it
  // from this table, which takes the lock again.
  std::shared_ptr<Connection> victim;
  {
    MutexLock lock(mu_);
    if (!whitelisted) {
      auto count = perAddress_.find(addressKey);
      if (count != perAddress_.end() && count->second >= limits_.MaxPerRefusedAddress) {
        return false;
      }
    }
    // The std::min keeps the unsigned subtraction from wrapping: of 100 connections with 20
    // reserved, refused peers get 80; with 150 reserved they get 0.
    size_t refusedRoom =
        limits_.MaxConnections - std::min(limits_.MaxConnections, limits_.ReservedForWhitelisted);
    bool full =
        entries_.size() >= limits_.MaxConnections || (!whitelisted && refused_ >= refusedRoom);
    if (full) {
      auto oldest = entries_.end();
      int64_t oldestSince = 0;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.Whitelisted || !e.Raw->Idle.load()) continue;
        int64_t since = e.Raw->IdleSince.load();
        if (oldest == entries_.end() || since < oldestSince) {
          oldest = it;
          oldestSince = since;
        }
      }
      if (oldest == entries_.end()) return false;
      // Empty when that connection is being destroyed right now: its place is free all the same.
      victim = oldest->second.Conn.lock();
      // The victim leaves the accounts now, so the release from its destructor later finds no
      // entry and changes nothing.
      forget(oldest);
    }
    conn->table_ = this;
    conn->id_ = id;
    entries_.emplace(id, Entry{conn, conn.get(), whitelisted, whitelisted ? "" : addressKey});
    if (!whitelisted) {
      ++refused_;
      ++perAddress_[addressKey];
    }
  }
  if (victim) victim->close();
  return true;
}

void OpenConnections::release(uint64_t id) {
  MutexLock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
}

size_t OpenConnections::closeAll() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lock(mu_);
    open.reserve(entries_.size());
    for (auto& [id, entry] : entries_) {
      if (auto c = entry.Conn.lock()) open.push_back(std::move(c));
    }
    entries_.clear();
    perAddress_.clear();
    refused_ = 0;
  }
  for (auto& c : open) c->close();
  size_t closed = open.size();
  open.clear();  // may run destructors, which find nothing left to release
  return closed;
}

size_t OpenConnections::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

size_t OpenConnections::refusedAddresses() const {
  MutexLock lock(mu_);
  return perAddress_.size();
}

void OpenConnections::forget(Entries::iterator it) {
  // Whitelisted entries were never counted in admit. The key is read here, before the entry that
  // holds it is erased.
  if (!it->second.Whitelisted) {
    --refused_;
    auto count = perAddress_.find(it->second.Key);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
  }
  entries_.erase(it);
}

}  // namespace kerv
