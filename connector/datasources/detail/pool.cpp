#include "connector/datasources/detail/pool.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/chrono.h>

#include "connector/support/tasks.hpp"

namespace connector::datasources::detail {

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    fresh_ = o.fresh_;
  }
  return *this;
}

Pool::Lease::~Lease() { Release(); }

void Pool::Lease::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Make(std::string description, ConnectFn connect, PoolLimits limits) {
  return std::shared_ptr<Pool>(new Pool(std::move(description), std::move(connect), limits));
}

Pool::Pool(std::string description, ConnectFn connect, PoolLimits limits)
    : description_(std::move(description)), connect_(std::move(connect)), limits_(limits) {}

Pool::~Pool() { Close(); }

bool Pool::ExpiredLocked(const PooledConnection& c, Clock::time_point now) const {
  return limits_.max_lifetime.count() > 0 && now - c.created_at >= limits_.max_lifetime;
}

namespace {

// The error of Acquire(kNever) on a saturated pool; callers test it by identity.
const Error& saturatedError() {
  static const Error e = Error::Make(Errc::kUnavailable, "sql: every connection of the pool is in use");
  return e;
}

}  // namespace

bool Pool::IsSaturated(const Error& e) { return e.Is(saturatedError()); }

bool Pool::UsedSuccessfullyWithin(std::chrono::nanoseconds window) const {
  const Clock::rep last = last_ok_.load(std::memory_order_relaxed);
  if (last == 0) return false;
  return Clock::now() - Clock::time_point(Clock::duration(last)) < window;
}

bool Pool::HasIdleRoomLocked() const {
  if (!waiters_.empty()) return true;               // handed over at once
  if (limits_.idle_grace.count() > 0) return true;  // kept; the trim closes it after the grace
  return static_cast<int>(idle_.size()) < limits_.max_idle;
}

Clock::time_point Pool::TrimLocked(Clock::time_point now, std::vector<std::unique_ptr<PooledConnection>>& drop) {
  // The oldest idle connections are at the front: Acquire takes the newest, so the surplus of a
  // busy spell is what ages out.
  while (static_cast<int>(idle_.size()) > limits_.max_idle) {
    const Clock::time_point due = idle_.front()->returned_at + limits_.idle_grace;
    if (due > now) return due;
    --open_;
    drop.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
  return Clock::time_point::max();
}

bool Pool::StartTrimLocked() {
  if (trimming_ || closed_ || static_cast<int>(idle_.size()) <= limits_.max_idle) return false;
  trimming_ = true;
  return true;
}

void Pool::StartTrimTask() {
  // The task holds no reference to the pool while it sleeps: a pool dropped meanwhile ends it,
  // and Close wakes it.
  std::weak_ptr<Pool> weak = weak_from_this();
  std::shared_ptr<TrimSignal> signal = trim_signal_;
  try {
    StartTask(
        [weak, signal] {
          for (;;) {
            Clock::time_point due;
            {
              std::shared_ptr<Pool> pool = weak.lock();
              if (!pool) return;
              due = pool->TrimDue();
            }
            if (due == Clock::time_point::max()) return;
            std::unique_lock lock(signal->mu);
            if (signal->cv.wait_until(lock, due, [&] { return signal->closed; })) return;
          }
        },
        "pool-trim");
  } catch (const std::exception&) {
    // No thread to be had: the next connection given back trims the surplus instead.
    std::lock_guard lock(mu_);
    trimming_ = false;
  }
}

Clock::time_point Pool::TrimDue() {
  std::vector<std::unique_ptr<PooledConnection>> drop;  // closed after the lock is released
  std::lock_guard lock(mu_);
  const Clock::time_point next = closed_ ? Clock::time_point::max() : TrimLocked(Clock::now(), drop);
  if (next == Clock::time_point::max()) trimming_ = false;
  return next;
}

void Pool::WakeFirstWaiterLocked() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->woken = true;
  w->cv.notify_one();
}

bool Pool::ReadyForUse(PooledConnection& c, Clock::time_point now) const {
  const bool check = now - c.returned_at >= limits_.idle_check_after;
  return c.FinishReset(Clock::now() + limits_.connect_timeout).ok() && !c.Broken() && !(check && c.PeerClosed());
}

std::optional<Pool::Lease> Pool::TakeChecked(std::unique_ptr<PooledConnection> c, Clock::time_point now,
                                             std::unique_lock<std::mutex>& lock,
                                             std::vector<std::unique_ptr<PooledConnection>>& stale) {
  // Still counted in open_: the checks run without the lock.
  lock.unlock();
  stale.clear();
  if (ReadyForUse(*c, now)) return Lease(shared_from_this(), std::move(c), false);
  Discard(std::move(c));
  lock.lock();
  return std::nullopt;
}

void Pool::Discard(std::unique_ptr<PooledConnection> conn) {
  conn.reset();
  std::lock_guard lock(mu_);
  --open_;
  WakeFirstWaiterLocked();
}

Result<Pool::Lease> Pool::Acquire(Wait wait) {
  // A call that waited in its lane's queue has had that share of the wait already. An Acquire that
  // never waits (the driver cache's liveness check, which comes first) leaves that time to the
  // call's own Acquire.
  const auto now = Clock::now();
  const auto wait_deadline = (wait == Wait::kNever ? now : std::min(now, TakeTaskQueuedAt())) + limits_.acquire_timeout;
  std::vector<std::unique_ptr<PooledConnection>> stale;  // closed after the lock is released
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error::Make(Errc::kUnavailable, "sql: database is closed");
    const auto now = Clock::now();
    if (!idle_.empty()) {
      std::unique_ptr<PooledConnection> c = std::move(idle_.back());
      idle_.pop_back();
      if (ExpiredLocked(*c, now) || c->Broken()) {
        --open_;
        stale.push_back(std::move(c));
        continue;
      }
      if (auto lease = TakeChecked(std::move(c), now, lock, stale)) return std::move(*lease);
      continue;
    }
    if (open_ < limits_.max_open) {
      ++open_;
      lock.unlock();
      stale.clear();
      auto opened = connect_(Clock::now() + limits_.connect_timeout);
      lock.lock();
      if (!opened.ok()) {
        --open_;
        WakeFirstWaiterLocked();
        last_ok_.store(0, std::memory_order_relaxed);
        return opened.error();
      }
      ++opened_total_;
      return Lease(shared_from_this(), std::move(opened.value()), true);
    }
    if (wait == Wait::kNever) return saturatedError();
    Waiter self;
    waiters_.push_back(&self);
    const bool served = self.cv.wait_until(lock, wait_deadline, [&] { return self.conn || self.woken; });
    if (!served) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    if (self.conn) {
      if (auto lease = TakeChecked(std::move(self.conn), Clock::now(), lock, stale)) return std::move(*lease);
      continue;
    }
    if (!served && !closed_ && idle_.empty() && open_ >= limits_.max_open) {
      return Error::Make(Errc::kTimeout,
                         fmt::format("timed out after {} waiting for a free connection ({} in use)",
                                     limits_.acquire_timeout, open_));
    }
  }
}

void Pool::Return(std::unique_ptr<PooledConnection> conn) {
  const auto now = Clock::now();
  bool keep = !conn->Broken();
  last_ok_.store(keep ? now.time_since_epoch().count() : 0, std::memory_order_relaxed);
  if (keep) {
    std::lock_guard lock(mu_);
    keep = !closed_ && !ExpiredLocked(*conn, now) && HasIdleRoomLocked();
  }
  // The reset runs without the lock; a connection that will be closed anyway skips it.
  if (keep && !conn->StartReset().ok()) {
    keep = false;
    if (conn->Broken()) last_ok_.store(0, std::memory_order_relaxed);
  }
  std::vector<std::unique_ptr<PooledConnection>> drop;  // closed after the lock is released
  bool start_trim = false;
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_ && HasIdleRoomLocked()) {
      conn->returned_at = Clock::now();
      if (!waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->conn = std::move(conn);
        ++handed_over_;
        w->cv.notify_one();
      } else {
        idle_.push_back(std::move(conn));
      }
    } else {
      --open_;
      drop.push_back(std::move(conn));
      WakeFirstWaiterLocked();
    }
    TrimLocked(Clock::now(), drop);
    start_trim = StartTrimLocked();
  }
  if (start_trim) StartTrimTask();
}

void Pool::Close() {
  std::deque<std::unique_ptr<PooledConnection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    while (!waiters_.empty()) WakeFirstWaiterLocked();
  }
  {
    std::lock_guard lock(trim_signal_->mu);
    trim_signal_->closed = true;
  }
  trim_signal_->cv.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), static_cast<int>(waiters_.size()), opened_total_, handed_over_};
}

}  // namespace connector::datasources::detail
