#include "connector/datasources/detail/pool.hpp"

#include <utility>
#include <vector>

#include <fmt/chrono.h>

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
  // Callers waiting for a connection take the idle ones first: those are not kept beyond the limit.
  return static_cast<int>(idle_.size()) < limits_.max_idle + waiting_;
}

void Pool::Discard(std::unique_ptr<PooledConnection> conn) {
  conn.reset();
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  freed_.notify_one();
}

Result<Pool::Lease> Pool::Acquire(Wait wait) {
  const auto wait_deadline = Clock::now() + limits_.acquire_timeout;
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
      // Still counted in open_: the checks below run without the lock.
      lock.unlock();
      stale.clear();
      const bool checked = now - c->returned_at >= limits_.idle_check_after;
      if (!c->FinishReset(Clock::now() + limits_.connect_timeout).ok() || c->Broken() || (checked && c->PeerClosed())) {
        Discard(std::move(c));
        lock.lock();
        continue;
      }
      return Lease(shared_from_this(), std::move(c), false);
    }
    if (open_ < limits_.max_open) {
      ++open_;
      lock.unlock();
      stale.clear();
      auto opened = connect_(Clock::now() + limits_.connect_timeout);
      lock.lock();
      if (!opened.ok()) {
        --open_;
        freed_.notify_one();
        last_ok_.store(0, std::memory_order_relaxed);
        return opened.error();
      }
      ++opened_total_;
      return Lease(shared_from_this(), std::move(opened.value()), true);
    }
    if (wait == Wait::kNever) return saturatedError();
    ++waiting_;
    const bool timed_out = freed_.wait_until(lock, wait_deadline) == std::cv_status::timeout;
    --waiting_;
    if (timed_out && Clock::now() >= wait_deadline && idle_.empty() && open_ >= limits_.max_open) {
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
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_ && HasIdleRoomLocked()) {
      conn->returned_at = Clock::now();
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      drop.push_back(std::move(conn));
    }
    // Kept for callers that have stopped waiting meanwhile: back to the limit, oldest first.
    while (static_cast<int>(idle_.size()) > limits_.max_idle + waiting_) {
      --open_;
      drop.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
  freed_.notify_one();
}

void Pool::Close() {
  std::deque<std::unique_ptr<PooledConnection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  freed_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), waiting_, opened_total_};
}

}  // namespace connector::datasources::detail
