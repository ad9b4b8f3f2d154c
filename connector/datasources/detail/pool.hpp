#pragma once
// A small connection pool shared by the SQL drivers. It knows no database library: connections
// come from a connect function and are used through the PooledConnection interface.
//
// Limits: at most `max_open` connections (idle, in use or being opened), at most `max_idle` kept
// idle, each reused for at most `max_lifetime`. Opening one is bounded by `connect_timeout`;
// waiting for a free one by `acquire_timeout`. A connection is used by one thread at a time,
// through a Lease, which gives it back on scope exit; a broken connection is closed, not kept.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connector/datasources/driver.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources::detail {

using Clock = std::chrono::steady_clock;

/// One open database connection. Used by one thread at a time (the pool's lease ensures it).
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  virtual Result<void> Ping() = 0;
  virtual Result<Rows> Query(const std::string& sql, const Args& args, const QueryOptions& opts) = 0;
  virtual Result<std::int64_t> Exec(const std::string& sql, const Args& args) = 0;
  /// True once a transport or protocol failure has left the connection unusable.
  virtual bool Broken() const = 0;
  /// A check without a round trip: the server has closed the socket (or sent something while
  /// idle). False when it cannot be told.
  virtual bool PeerClosed() const { return false; }

  Clock::time_point created_at = Clock::now();
};

using ConnectFn = std::function<Result<std::unique_ptr<PooledConnection>>(Clock::time_point deadline)>;

struct PoolLimits {
  int max_open = 10;
  int max_idle = 5;
  std::chrono::milliseconds max_lifetime{3'600'000};
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds acquire_timeout{60'000};
};

/// Counts for tests and status.
struct PoolStats {
  int open = 0;     // idle + in use + being opened
  int idle = 0;
  std::uint64_t opened_total = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  /// Gives the connection back to its pool when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    PooledConnection* operator->() const { return conn_.get(); }
    PooledConnection& operator*() const { return *conn_; }
    /// True when the connection was opened for this lease (not taken from the idle list).
    bool fresh() const { return fresh_; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<PooledConnection> conn, bool fresh)
        : pool_(std::move(pool)), conn_(std::move(conn)), fresh_(fresh) {}
    void Release();
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<PooledConnection> conn_;
    bool fresh_ = false;
  };

  static std::shared_ptr<Pool> Make(std::string description, ConnectFn connect, PoolLimits limits);
  ~Pool();

  /// An idle connection (the most recently used one that still looks alive) or a new one.
  /// Waits at most `acquire_timeout` when `max_open` connections are in use.
  Result<Lease> Acquire();
  /// Closes the idle connections; connections in use are closed when given back. Later
  /// Acquire calls fail.
  void Close();
  PoolStats Stats() const;
  const PoolLimits& limits() const { return limits_; }

 private:
  Pool(std::string description, ConnectFn connect, PoolLimits limits);
  void Return(std::unique_ptr<PooledConnection> conn);
  bool ExpiredLocked(const PooledConnection& c, Clock::time_point now) const;  // caller holds mu_

  const std::string description_;  // safe to log
  const ConnectFn connect_;
  const PoolLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable freed_;                        // a slot or an idle connection came free
  std::deque<std::unique_ptr<PooledConnection>> idle_;   // guarded by mu_; newest at the back
  int open_ = 0;                                         // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
  std::uint64_t opened_total_ = 0;                       // guarded by mu_
};

}  // namespace connector::datasources::detail
