#pragma once
// A small connection pool shared by the SQL drivers. It knows no database library: connections
// come from a connect function and are used through the PooledConnection interface.
//
// Limits: at most `max_open` connections (idle, in use or being opened), at most `max_idle` kept
// idle once the pool has been quiet for `idle_grace` (connections given back beyond that limit
// stay idle that long, so a pool whose load swings between a few and many callers does not close
// connections only to open them again; a background task closes them when their time is up),
// each reused for at most `max_lifetime`. Opening one is bounded by `connect_timeout`; waiting
// for a free one by `acquire_timeout`. A connection is used by one thread at a time, through a
// Lease, which gives it back on scope exit; a broken connection is closed, not kept.
//
// Waiting callers are served in arrival order: a connection given back while callers wait is
// handed to the first of them directly (no race with callers that come later), and only that
// caller's thread is woken.
//
// Session reset: a connection that goes back to the pool has its session reset (settings,
// temporary objects, locks, open transaction), so one caller cannot change what the next one
// sees. The reset starts when the lease ends and may finish when the connection is next handed
// out (PostgreSQL sends its reset without waiting for the answer); a connection whose reset fails
// is closed instead of kept.
//
// Peer-closed check: a connection that sat idle for at least `idle_check_after` is checked
// without a round trip (poll) for a server that closed it meanwhile. One given back more recently
// is handed out without the check: a server seldom drops a connection within a second of its last
// use, and such a drop shows as a transport failure of that one statement. This keeps a syscall
// off every call of a busy data source.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  /// Starts resetting the session when the connection goes back to its pool (returning thread).
  /// It may finish the reset at once or leave its answer to FinishReset. A failure closes the
  /// connection.
  virtual Result<void> StartReset() { return Ok(); }
  /// Completes a reset StartReset left pending, before the connection is used again (possibly on
  /// another thread), waiting for the server at most until `deadline`. A failure closes the
  /// connection.
  virtual Result<void> FinishReset(Clock::time_point deadline) {
    (void)deadline;
    return Ok();
  }

  Clock::time_point created_at = Clock::now();
  Clock::time_point returned_at = Clock::now();  // set by the pool when the connection comes back
  /// Set by a caller whose next statement is the last of its lease: the connection may send its
  /// session reset along with that statement. Cleared by the statement. Callers that run several
  /// statements on one lease (whose session settings must hold across them) leave it unset.
  bool last_statement_of_lease = false;
};

using ConnectFn = std::function<Result<std::unique_ptr<PooledConnection>>(Clock::time_point deadline)>;

struct PoolLimits {
  int max_open = 10;
  int max_idle = 5;
  std::chrono::milliseconds max_lifetime{3'600'000};
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds acquire_timeout{60'000};
  /// An idle connection is checked for a peer close only after sitting idle this long.
  std::chrono::milliseconds idle_check_after{1'000};
  /// Idle connections beyond `max_idle` are closed once idle this long; 0 closes them at once.
  std::chrono::milliseconds idle_grace{0};
};

/// Counts for tests and status.
struct PoolStats {
  int open = 0;     // idle + in use + being opened
  int idle = 0;
  int waiting = 0;  // Acquire calls waiting for a connection
  std::uint64_t opened_total = 0;
  std::uint64_t handed_over = 0;  // connections given back straight to a waiting caller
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

  enum class Wait { kUpToLimit, kNever };

  static std::shared_ptr<Pool> Make(std::string description, ConnectFn connect, PoolLimits limits);
  ~Pool();

  /// An idle connection (the most recently used one that still looks alive) or a new one.
  /// When `max_open` connections are in use it waits at most `acquire_timeout` (kUpToLimit; for
  /// the first such Acquire of a call queued in a lane, counted from when it was queued), or
  /// fails at once with an error for which IsSaturated holds (kNever).
  Result<Lease> Acquire(Wait wait = Wait::kUpToLimit);
  /// True for the error of Acquire(kNever) on a pool whose connections are all in use.
  static bool IsSaturated(const Error& e);
  /// True when a connection of this pool finished a statement without a transport failure within
  /// `window`, and none failed with one since: the database was reachable that recently.
  bool UsedSuccessfullyWithin(std::chrono::nanoseconds window) const;
  /// Closes the idle connections; connections in use are closed when given back. Later
  /// Acquire calls fail.
  void Close();
  PoolStats Stats() const;
  const PoolLimits& limits() const { return limits_; }

 private:
  // A caller waiting in Acquire; lives on its stack, listed in waiters_ while it waits.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<PooledConnection> conn;  // handed over by Return
    bool woken = false;                      // a slot came free or the pool closed: look again
  };
  // Wakes the background trim when the pool closes; shared with the trim task, which holds no
  // reference to the pool while it sleeps.
  struct TrimSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // guarded by mu
  };

  Pool(std::string description, ConnectFn connect, PoolLimits limits);
  void Return(std::unique_ptr<PooledConnection> conn);
  bool ExpiredLocked(const PooledConnection& c, Clock::time_point now) const;  // caller holds mu_
  // Whether a connection given back may stay idle (counting the one given back).
  bool HasIdleRoomLocked() const;  // caller holds mu_
  // Moves the idle connections due to be closed into `drop` (beyond max_idle and idle past the
  // grace), and returns when the next one is due (Clock::time_point::max() when none is).
  Clock::time_point TrimLocked(Clock::time_point now, std::vector<std::unique_ptr<PooledConnection>>& drop);
  // Caller holds mu_: true when a background trim is due and none runs (the caller then calls
  // StartTrimTask without the lock).
  bool StartTrimLocked();
  void StartTrimTask();
  // The background trim's step: closes what is due and says when to look again.
  Clock::time_point TrimDue();
  // Wakes the first waiter to look again (a slot came free). Caller holds mu_.
  void WakeFirstWaiterLocked();
  // A connection taken from the idle list or handed over is made ready for the next caller:
  // false when it must be closed instead.
  bool ReadyForUse(PooledConnection& c, Clock::time_point now) const;
  // A connection taken from the idle list or handed over (still counted in open_), checked
  // without the lock and leased; nothing when it had to be closed. Releases `lock` and closes
  // `stale` while it checks, and holds the lock again when it returns nothing.
  std::optional<Lease> TakeChecked(std::unique_ptr<PooledConnection> c, Clock::time_point now,
                                   std::unique_lock<std::mutex>& lock,
                                   std::vector<std::unique_ptr<PooledConnection>>& stale);
  // Closes a connection taken out of the pool's books (outside mu_) and frees its slot.
  void Discard(std::unique_ptr<PooledConnection> conn);

  const std::string description_;  // safe to log
  const ConnectFn connect_;
  const PoolLimits limits_;

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<PooledConnection>> idle_;   // guarded by mu_; newest at the back
  std::deque<Waiter*> waiters_;                          // guarded by mu_; first come first
  int open_ = 0;                                         // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
  bool trimming_ = false;                                // guarded by mu_: the background trim runs
  std::uint64_t opened_total_ = 0;                       // guarded by mu_
  std::uint64_t handed_over_ = 0;                        // guarded by mu_
  const std::shared_ptr<TrimSignal> trim_signal_ = std::make_shared<TrimSignal>();
  // Clock ticks of the last statement finished without a transport failure; 0 after a failure.
  std::atomic<Clock::rep> last_ok_{0};
};

}  // namespace connector::datasources::detail
