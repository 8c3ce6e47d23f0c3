// The table of open connections without sockets: the caps and the eviction order, a flood of fresh
// refused addresses against a full table, and admissions, evictions and connections ending at the
// same moment on many threads.
#include "api/open_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"

namespace kerv {
namespace {

// A connection that records its close. When given an owner slot, close() empties it, as a real
// session's last handler lets go of it once its socket is closed.
class FakeConnection : public Connection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeConnection>* owner = nullptr) : owner_(owner) {}
  void close() override {
    Closed = true;
    if (owner_ != nullptr) owner_->reset();
  }
  std::atomic<bool> Closed{false};

 private:
  std::shared_ptr<FakeConnection>* owner_;
};

HttpLimits smallLimits() {
  HttpLimits l;
  l.MaxConnections = 6;
  l.ReservedForWhitelisted = 2;
  l.MaxPerRefusedAddress = 2;
  return l;
}

std::shared_ptr<FakeConnection> idleSince(int64_t since) {
  auto c = std::make_shared<FakeConnection>();
  c->IdleSince = since;
  c->Idle = true;
  return c;
}

TEST(OpenConnections, CapsAndEvictionOrder) {
  HttpLimits limits = smallLimits();
  OpenConnections table(limits);
  std::vector<std::shared_ptr<FakeConnection>> held;
  uint64_t id = 0;
  auto admit = [&](std::shared_ptr<FakeConnection> c, bool whitelisted, const std::string& key) {
    held.push_back(c);
    return table.admit(++id, c, whitelisted, key);
  };
  // Four places for refused peers, two of them per address; idle since 40, 10, 30, 20.
  EXPECT_TRUE(admit(idleSince(40), false, "a"));
  EXPECT_TRUE(admit(idleSince(10), false, "a"));
  EXPECT_FALSE(admit(idleSince(1), false, "a"));  // the address's cap, even with room left
  EXPECT_TRUE(admit(idleSince(30), false, "b"));
  EXPECT_TRUE(admit(idleSince(20), false, "c"));
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.refusedAddresses(), 3u);

  // Refused peers are full: each newcomer evicts the one idle longest, oldest first.
  struct Step {
    std::string Key;
    size_t Evicted;  // index in held
  };
  const Step steps[] = {{"d", 1}, {"e", 4}, {"f", 3}};
  for (const Step& s : steps) {
    ASSERT_TRUE(admit(idleSince(100), false, s.Key)) << s.Key;
    EXPECT_TRUE(held[s.Evicted]->Closed) << s.Key;
    EXPECT_EQ(table.size(), 4u);
  }
  // The evicted addresses are forgotten: "c" lost its only connection, "a" kept one.
  EXPECT_EQ(table.refusedAddresses(), 4u);  // a, d, e, f

  // A busy connection is never evicted, however long it has waited before.
  held[0]->markIdle(false);
  for (size_t i : {5u, 6u, 7u}) held[i]->markIdle(false);
  EXPECT_FALSE(admit(idleSince(0), false, "g"));
  EXPECT_EQ(table.refusedAddresses(), 4u);

  // The reserved places take whitelisted peers, which are never evicted; past them, a whitelisted
  // newcomer evicts a refused idle connection too.
  EXPECT_TRUE(admit(idleSince(0), true, "w"));
  EXPECT_TRUE(admit(idleSince(0), true, "w"));
  EXPECT_FALSE(admit(idleSince(0), true, "w"));  // all busy
  held[6]->markIdle(true);
  EXPECT_TRUE(admit(idleSince(0), true, "w"));
  EXPECT_TRUE(held[6]->Closed);
  EXPECT_EQ(table.size(), 6u);

  // Leaving (the connection's destructor) frees the place and the address's count.
  held[0].reset();
  EXPECT_EQ(table.size(), 5u);
  EXPECT_EQ(table.refusedAddresses(), 2u);  // d, f
  EXPECT_EQ(table.closeAll(), 5u);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.refusedAddresses(), 0u);
}

TEST(OpenConnections, FloodFromFreshAddressesCreatesNothing) {
  HttpLimits limits = smallLimits();
  OpenConnections table(limits);
  std::vector<std::shared_ptr<FakeConnection>> busy;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_shared<FakeConnection>();
    c->markIdle(false);
    busy.push_back(c);
    ASSERT_TRUE(table.admit(i, c, i >= 4, "held" + std::to_string(i)));
  }
  ASSERT_EQ(table.refusedAddresses(), 4u);
  for (int i = 0; i < 100'000; ++i) {
    auto c = std::make_shared<FakeConnection>();
    ASSERT_FALSE(table.admit(1000 + i, c, false, "2001:db8:" + std::to_string(i) + "::/64"));
  }
  EXPECT_EQ(table.size(), 6u);
  EXPECT_EQ(table.refusedAddresses(), 4u);
  for (const auto& c : busy) EXPECT_FALSE(c->Closed);
}

TEST(OpenConnections, EvictedConnectionWhoseLastOwnerIsTheTable) {
  // The victim's close() lets go of its only other owner, so admit's own reference is the last
  // one: its destructor releases the victim from the table, which must not be under the lock.
  HttpLimits limits = smallLimits();
  limits.MaxConnections = 1;
  limits.ReservedForWhitelisted = 0;
  OpenConnections table(limits);
  std::shared_ptr<FakeConnection> first;
  first = std::make_shared<FakeConnection>(&first);
  ASSERT_TRUE(table.admit(1, first, false, "a"));
  auto second = std::make_shared<FakeConnection>();
  ASSERT_TRUE(table.admit(2, second, false, "b"));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.refusedAddresses(), 1u);
}

TEST(OpenConnections, ManyThreadsAdmitEvictAndEndTogether) {
  HttpLimits limits;
  limits.MaxConnections = 64;
  limits.ReservedForWhitelisted = 8;
  limits.MaxPerRefusedAddress = 4;
  OpenConnections table(limits);
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<uint64_t> nextID{0};
  std::atomic<int> start{0};
  // Each thread keeps a few connections in slots; an evicted one drops out of its slot in close(),
  // on the evicting thread, while its own thread may be dropping it too.
  struct Slot {
    std::mutex Mu;
    std::shared_ptr<Connection> Conn;
  };
  class SlotConnection : public Connection {
   public:
    explicit SlotConnection(Slot* slot) : slot_(slot) {}
    void close() override {
      std::shared_ptr<Connection> dropped;
      std::lock_guard lock(slot_->Mu);
      if (slot_->Conn.get() == this) dropped = std::move(slot_->Conn);
    }

   private:
    Slot* slot_;
  };
  std::vector<std::thread> threads;
  std::vector<std::vector<Slot>> slots(kThreads);
  for (auto& s : slots) s = std::vector<Slot>(8);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++start;
      while (start < kThreads) {
      }
      for (int r = 0; r < kRounds; ++r) {
        Slot& slot = slots[t][static_cast<size_t>(r) % 8];
        auto c = std::make_shared<SlotConnection>(&slot);
        if (r % 3 == 0) c->markIdle(false);
        bool whitelisted = r % 11 == 0;
        std::string key = "10.0." + std::to_string(t) + "." + std::to_string(r % 5);
        std::shared_ptr<Connection> previous;
        {
          std::lock_guard lock(slot.Mu);
          previous = std::move(slot.Conn);
          slot.Conn = c;
        }
        previous.reset();  // ends now, perhaps while another thread evicts it
        if (!table.admit(++nextID, c, whitelisted, key)) {
          std::lock_guard lock(slot.Mu);
          if (slot.Conn == c) slot.Conn.reset();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(table.size(), limits.MaxConnections);
  for (auto& perThread : slots) {
    for (auto& s : perThread) s.Conn.reset();
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.refusedAddresses(), 0u);
}

}  // namespace
}  // namespace kerv
