// The connection pool's limits, with in-memory connections (the pool knows no database).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "connector/datasources/detail/pool.hpp"
#include "connector/support/tasks.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources::detail {
namespace {

using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  mutable std::atomic<int> peer_checks{0};
  std::atomic<int> resets_started{0};
  std::atomic<int> resets_finished{0};
};

class MemConnection : public PooledConnection {
 public:
  explicit MemConnection(Counters& c) : c_(c) { ++c_.opened; }
  ~MemConnection() override { ++c_.closed; }
  Result<void> Ping() override { return Ok(); }
  Result<Rows> Query(const std::string&, const Args&, const QueryOptions&) override { return Rows{}; }
  Result<std::int64_t> Exec(const std::string&, const Args&) override { return std::int64_t{0}; }
  bool Broken() const override { return broken; }
  bool PeerClosed() const override {
    ++c_.peer_checks;
    return peer_closed;
  }
  Result<void> StartReset() override {
    ++c_.resets_started;
    if (fail_start_reset) return Error::Make(Errc::kUnavailable, "reset refused");
    return Ok();
  }
  Result<void> FinishReset(Clock::time_point) override {
    ++c_.resets_finished;
    if (fail_finish_reset) return Error::Make(Errc::kUnavailable, "reset answer lost");
    return Ok();
  }
  bool broken = false;
  bool peer_closed = false;
  bool fail_start_reset = false;
  bool fail_finish_reset = false;

 private:
  Counters& c_;
};

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> MakePool(PoolLimits limits) {
    return Pool::Make("test", [this](Clock::time_point) -> Result<std::unique_ptr<PooledConnection>> {
      if (fail_connect) return Error::Make(Errc::kUnavailable, "connection refused");
      return std::unique_ptr<PooledConnection>(new MemConnection(counters));
    }, limits);
  }
  static PoolLimits Small() {
    PoolLimits l;
    l.max_open = 2;
    l.max_idle = 1;
    l.max_lifetime = 1h;
    l.acquire_timeout = 100ms;
    l.idle_check_after = 0ms;
    return l;
  }
  // A pool of one connection whose callers wait for it up to `wait`.
  std::shared_ptr<Pool> MakePoolOfOne(std::chrono::milliseconds wait, int max_idle = 1) {
    PoolLimits limits = Small();
    limits.max_open = 1;
    limits.max_idle = max_idle;
    limits.acquire_timeout = wait;
    return MakePool(limits);
  }
  // A caller of Acquire on a thread of its own, started once it waits.
  static std::thread WaitInBackground(const std::shared_ptr<Pool>& pool, Result<Pool::Lease>& out) {
    const int before = pool->Stats().waiting;
    std::thread waiter([&out, pool] { out = pool->Acquire(); });
    EXPECT_TRUE(testing::WaitFor([&] { return pool->Stats().waiting == before + 1; }, 5s));
    return waiter;
  }
  Counters counters;
  std::atomic<bool> fail_connect{false};
};

TEST_F(PoolTest, ReusesAnIdleConnection) {
  auto pool = MakePool(Small());
  PooledConnection* first = nullptr;
  {
    auto a = pool->Acquire();
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->fresh());
    first = &**a;
  }
  auto b = pool->Acquire();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->fresh());
  EXPECT_EQ(&**b, first);
  EXPECT_EQ(counters.opened, 1);
}

TEST_F(PoolTest, WaitsForAFreeConnectionThenTimesOut) {
  auto pool = MakePool(Small());
  auto a = pool->Acquire();
  auto b = pool->Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  auto start = Clock::now();
  auto c = pool->Acquire();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(Errc::kTimeout));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(pool->Stats().open, 2);
}

// A call that waited in its lane's queue has spent that share of its wait for a connection: its
// first Acquire that may wait waits only for what is left (here nothing), a later one the whole
// limit again. An Acquire that never waits (the driver cache's liveness check) changes nothing.
TEST_F(PoolTest, ACallQueuedInALaneWaitsOnlyWhatIsLeftOfTheLimit) {
  auto pool = MakePoolOfOne(1s);
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  TaskPool overflow(1, "overflow");
  TaskPool lane(1, "lane", overflow, [] { return std::chrono::milliseconds(60'000); });
  std::atomic<bool> go{false}, done{false};
  ASSERT_TRUE(lane.Start([&] { testing::WaitFor([&] { return go.load(); }, 10s); }).ok());
  Clock::time_point queued = Clock::now();
  std::chrono::nanoseconds first_wait{}, second_wait{};
  Result<Pool::Lease> check = Error::Make("not run"), first = Error::Make("not run"), second = Error::Make("not run");
  ASSERT_TRUE(lane.Start([&] {
    check = pool->Acquire(Pool::Wait::kNever);
    auto t0 = Clock::now();
    first = pool->Acquire();
    first_wait = Clock::now() - t0;
    t0 = Clock::now();
    second = pool->Acquire();
    second_wait = Clock::now() - t0;
    done = true;
  }).ok());
  // The queued call waits behind the busy lane for longer than the pool's limit.
  ASSERT_TRUE(testing::WaitFor([&] { return Clock::now() >= queued + 1100ms; }, 5s));
  go = true;
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }, 10s));
  ASSERT_FALSE(check.ok());
  EXPECT_TRUE(Pool::IsSaturated(check.error())) << check.error().Text();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(Errc::kTimeout)) << first.error().Text();
  EXPECT_LT(first_wait, 1s);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(Errc::kTimeout)) << second.error().Text();
  EXPECT_GE(second_wait, 1s);
}

TEST_F(PoolTest, AWaiterGetsTheConnectionGivenBack) {
  PoolLimits limits = Small();
  limits.acquire_timeout = 5s;
  auto pool = MakePool(limits);
  auto a = pool->Acquire();
  auto b = pool->Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  std::thread releaser([&] { a = Error::Make("released"); });  // the lease returns its connection
  auto c = pool->Acquire();
  releaser.join();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(counters.opened, 2);
}

TEST_F(PoolTest, KeepsAtMostMaxIdle) {
  auto pool = MakePool(Small());
  {
    auto a = pool->Acquire();
    auto b = pool->Acquire();
  }
  EXPECT_EQ(pool->Stats().idle, 1);
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(counters.closed, 1);
}

// A connection given back while a caller waits goes to that caller even when the pool keeps no
// idle connections: a busy pool never closes a connection only to open another.
TEST_F(PoolTest, AConnectionGivenBackToAWaiterIsKeptBeyondMaxIdle) {
  auto pool = MakePoolOfOne(5s, /*max_idle=*/0);
  auto a = pool->Acquire();
  ASSERT_TRUE(a.ok());
  Result<Pool::Lease> waited = Error::Make("not yet");
  std::thread waiter = WaitInBackground(pool, waited);
  a = Error::Make("released");
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error().Text();
  EXPECT_FALSE(waited->fresh());
  EXPECT_EQ(counters.opened, 1);
  EXPECT_EQ(counters.closed, 0);
  waited = Error::Make("released");  // nobody waits now: max_idle holds again
  EXPECT_EQ(pool->Stats().idle, 0);
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(counters.closed, 1);
}

// Connections given back beyond max_idle stay idle for the grace period, so a load that swings
// between few and many callers reuses them; once the pool is quiet for that long, the background
// trim brings it back to max_idle.
TEST_F(PoolTest, KeepsASurplusOfIdleConnectionsForTheGraceThenTrimsIt) {
  PoolLimits limits = Small();
  limits.max_open = 3;
  limits.idle_grace = 2s;  // long enough that a loaded machine does not trim between the bursts
  auto pool = MakePool(limits);
  auto burst = [&] {
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 3; ++i) {
      auto l = pool->Acquire();
      ASSERT_TRUE(l.ok()) << l.error().Text();
      held.push_back(std::move(l.value()));
    }
  };
  burst();
  EXPECT_EQ(pool->Stats().idle, 3);
  EXPECT_EQ(counters.closed, 0);
  burst();  // within the grace: the same connections
  EXPECT_EQ(counters.opened, 3);
  // The trim closes what it dropped after releasing the pool's lock: wait for both.
  ASSERT_TRUE(testing::WaitFor([&] { return pool->Stats().idle == 1 && counters.closed == 2; }, 30s));
  EXPECT_EQ(pool->Stats().open, 1);
  burst();  // the trim is done; a later burst opens what it needs again
  EXPECT_EQ(counters.opened, 5);
  pool->Close();
  EXPECT_EQ(counters.closed, 5);
}

// Waiting callers are served first come first served, each by the connection handed to it, and a
// connection closed instead of given back (broken) lets the first waiter open a new one.
TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = MakePoolOfOne(5s);
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.emplace_back([&, i] {
      auto l = pool->Acquire();
      ASSERT_TRUE(l.ok()) << l.error().Text();
      std::lock_guard lock(mu);
      order.push_back(i);
      if (i == 2) static_cast<MemConnection*>(&**l)->broken = true;  // closed when given back
    });
    ASSERT_TRUE(testing::WaitFor([&] { return pool->Stats().waiting == i; }, 5s));
  }
  held = Error::Make("released");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pool->Stats().handed_over, 2u);  // to the first and the second; the third opened one
  EXPECT_EQ(counters.opened, 2);
  EXPECT_EQ(counters.closed, 1);
}

TEST_F(PoolTest, CloseEndsTheWaits) {
  auto pool = MakePoolOfOne(1h);  // only Close can end the wait
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  Result<Pool::Lease> waited = Error::Make("not yet");
  std::thread waiter = WaitInBackground(pool, waited);
  pool->Close();
  waiter.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Text(), "sql: database is closed");
}

TEST_F(PoolTest, DropsBrokenStaleAndExpiredConnections) {
  struct Case {
    std::string name;
    std::chrono::milliseconds lifetime;
    bool broken_in_use;      // marked broken while leased
    bool peer_closed_idle;   // the server closed it while it sat idle
  };
  const Case cases[] = {
      {"Broken", 1h, true, false},
      {"PeerClosedWhileIdle", 1h, false, true},
      {"PastItsLifetime", 1ms, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters local;
    PoolLimits limits = Small();
    limits.max_lifetime = c.lifetime;
    auto pool = Pool::Make("t", [&](Clock::time_point) -> Result<std::unique_ptr<PooledConnection>> {
      return std::unique_ptr<PooledConnection>(new MemConnection(local));
    }, limits);
    MemConnection* first = nullptr;
    {
      auto a = pool->Acquire();
      ASSERT_TRUE(a.ok());
      first = static_cast<MemConnection*>(&**a);
      first->broken = c.broken_in_use;
    }
    if (c.peer_closed_idle) {
      ASSERT_EQ(pool->Stats().idle, 1);
      first->peer_closed = true;  // still owned by the pool's idle list
    }
    const auto since = Clock::now();
    ASSERT_TRUE(testing::WaitFor([&] { return Clock::now() - since > c.lifetime || c.lifetime >= 1h; }, 1s));
    auto b = pool->Acquire();
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->fresh());
    EXPECT_EQ(local.opened, 2);
    EXPECT_EQ(local.closed, 1);
  }
}

TEST_F(PoolTest, AFailedConnectFreesItsSlot) {
  auto pool = MakePool(Small());
  fail_connect = true;
  for (int i = 0; i < 3; ++i) {
    auto r = pool->Acquire();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "connection refused");
  }
  fail_connect = false;
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_TRUE(pool->Acquire().ok());
}

TEST_F(PoolTest, CloseClosesIdleNowAndBusyOnReturn) {
  auto pool = MakePool(Small());
  auto busy = pool->Acquire();
  {
    auto idle = pool->Acquire();
  }
  ASSERT_EQ(pool->Stats().idle, 1);
  pool->Close();
  EXPECT_EQ(counters.closed, 1);
  auto later = pool->Acquire();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Text(), "sql: database is closed");
  busy = Error::Make("done");
  EXPECT_EQ(counters.closed, 2);
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST_F(PoolTest, ASaturatedPoolAnswersAtOnceWhenAskedNotToWait) {
  PoolLimits limits = Small();
  limits.acquire_timeout = 1h;  // a wait would hang the test
  auto pool = MakePool(limits);
  auto a = pool->Acquire();
  auto b = pool->Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = pool->Acquire(Pool::Wait::kNever);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Pool::IsSaturated(c.error())) << c.error().Text();
  EXPECT_FALSE(Pool::IsSaturated(Error::Make(Errc::kUnavailable, "sql: every connection of the pool is in use")));
  a = Error::Make("released");
  EXPECT_TRUE(pool->Acquire(Pool::Wait::kNever).ok());
}

// The peer-closed check (a syscall) runs only for a connection that sat idle long enough.
TEST_F(PoolTest, OnlyAConnectionIdleLongEnoughIsCheckedForAPeerClose) {
  for (std::chrono::milliseconds idle_check_after : {std::chrono::milliseconds(0), std::chrono::milliseconds(1000h)}) {
    SCOPED_TRACE(idle_check_after.count());
    Counters local;
    PoolLimits limits = Small();
    limits.idle_check_after = idle_check_after;
    auto pool = Pool::Make("t", [&](Clock::time_point) -> Result<std::unique_ptr<PooledConnection>> {
      return std::unique_ptr<PooledConnection>(new MemConnection(local));
    }, limits);
    { auto a = pool->Acquire(); }
    auto b = pool->Acquire();
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->fresh());
    EXPECT_EQ(local.peer_checks, idle_check_after == 0ms ? 1 : 0);
  }
}

// A connection's session is reset when it comes back; a failed reset closes it instead of
// handing it to the next caller.
TEST_F(PoolTest, ResetsTheSessionOfAReturnedConnection) {
  struct Case {
    std::string name;
    bool fail_start;
    bool fail_finish;
    bool reused;
  };
  const Case cases[] = {
      {"ResetWorks", false, false, true},
      {"StartFails", true, false, false},
      {"FinishFails", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters local;
    auto pool = Pool::Make("t", [&](Clock::time_point) -> Result<std::unique_ptr<PooledConnection>> {
      return std::unique_ptr<PooledConnection>(new MemConnection(local));
    }, Small());
    {
      auto a = pool->Acquire();
      ASSERT_TRUE(a.ok());
      auto* conn = static_cast<MemConnection*>(&**a);
      conn->fail_start_reset = c.fail_start;
      conn->fail_finish_reset = c.fail_finish;
      EXPECT_EQ(local.resets_started, 0);
    }
    EXPECT_EQ(local.resets_started, 1);
    auto b = pool->Acquire();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(!b->fresh(), c.reused);
    EXPECT_EQ(local.resets_finished, c.fail_start ? 0 : 1);
    EXPECT_EQ(local.closed, c.reused ? 0 : 1);
    EXPECT_EQ(pool->Stats().open, 1);
  }
}

// The pool remembers whether a statement finished lately, and forgets it after a transport failure.
TEST_F(PoolTest, RemembersItsLastSuccessUntilAFailure) {
  auto pool = MakePool(Small());
  EXPECT_FALSE(pool->UsedSuccessfullyWithin(1h));
  { auto a = pool->Acquire(); }
  EXPECT_TRUE(pool->UsedSuccessfullyWithin(1h));
  EXPECT_FALSE(pool->UsedSuccessfullyWithin(0ms));
  {
    auto a = pool->Acquire();
    static_cast<MemConnection*>(&**a)->broken = true;
  }
  EXPECT_FALSE(pool->UsedSuccessfullyWithin(1h));
  { auto a = pool->Acquire(); }
  EXPECT_TRUE(pool->UsedSuccessfullyWithin(1h));
  fail_connect = true;
  auto none = MakePool(Small());
  EXPECT_FALSE(none->Acquire().ok());
  EXPECT_FALSE(none->UsedSuccessfullyWithin(1h));
}

}  // namespace
}  // namespace connector::datasources::detail
