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

Result<Pool::Lease> Pool::Acquire() {
  const auto wait_deadline = Clock::now() + limits_.acquire_timeout;
  std::vector<std::unique_ptr<PooledConnection>> stale;  // closed after the lock is released
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error::Make(Errc::kUnavailable, "sql: database is closed");
    const auto now = Clock::now();
    while (!idle_.empty()) {
      std::unique_ptr<PooledConnection> c = std::move(idle_.back());
      idle_.pop_back();
      if (ExpiredLocked(*c, now) || c->Broken() || c->PeerClosed()) {
        --open_;
        stale.push_back(std::move(c));
        continue;
      }
      lock.unlock();
      stale.clear();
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
        return opened.error();
      }
      ++opened_total_;
      return Lease(shared_from_this(), std::move(opened.value()), true);
    }
    if (freed_.wait_until(lock, wait_deadline) == std::cv_status::timeout && Clock::now() >= wait_deadline &&
        idle_.empty() && open_ >= limits_.max_open) {
      return Error::Make(Errc::kTimeout,
                         fmt::format("timed out after {} waiting for a free connection ({} in use)",
                                     limits_.acquire_timeout, open_));
    }
  }
}

void Pool::Return(std::unique_ptr<PooledConnection> conn) {
  std::unique_ptr<PooledConnection> drop;  // closed after the lock is released
  {
    std::lock_guard lock(mu_);
    if (closed_ || conn->Broken() || ExpiredLocked(*conn, Clock::now()) ||
        static_cast<int>(idle_.size()) >= limits_.max_idle) {
      --open_;
      drop = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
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
  return PoolStats{open_, static_cast<int>(idle_.size()), opened_total_};
}

}  // namespace connector::datasources::detail
