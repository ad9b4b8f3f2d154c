#pragma once
// The lane on which the local server runs its blocking handlers: at most `workers` handlers run
// at once (each on a task of the task pool), up to `queue` more wait their turn in arrival order,
// and a request beyond that is refused at once. A request that waited longer than `max_wait` is
// refused instead of run once its turn comes, since its client has most likely given up.
//
// So a flood of requests, or a backend that never answers, pins at most `workers` threads and
// the descriptors they hold; the handlers that never wait (the health report) do not use the
// lane and keep answering.
//
// A job may name a task pool of its own (the lane of one data source, as wide as its connection
// pool): it then runs there instead of on a task of its own, so the jobs beyond that pool's
// threads wait in its queue without holding a thread, and a thread that finishes one takes the
// next (and the connection just given back) without a hand-off. Such a job counts as running here
// from the moment it is handed to its pool.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace connector {
class TaskPool;
}

namespace connector::console {

class HandlerLane : public std::enable_shared_from_this<HandlerLane> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t workers = 64;
    std::size_t queue = 256;
    std::chrono::milliseconds max_wait{10'000};
  };

  /// `now` is the clock queued jobs are timed with (tests pass their own).
  static std::shared_ptr<HandlerLane> Make(Limits limits, std::function<Clock::time_point()> now = Clock::now);

  /// Runs `run` on a worker task when one is free, else queues it. `refuse` is called instead of
  /// `run` when the queue is full (at once, and false is returned), when the job's turn comes
  /// after more than max_wait, when no worker task can be started, or when the lane is closed.
  /// Neither function may throw. With `pool`, `run` runs on a thread of that pool (which must
  /// outlive the lane's jobs) instead; it is refused when the pool cannot take it.
  bool Submit(std::function<void()> run, std::function<void()> refuse, TaskPool* pool = nullptr);

  /// Refuses every queued job and every later one. Running jobs finish on their own.
  void Close();

  std::size_t Running() const;
  std::size_t Queued() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> refuse;
    Clock::time_point queued_at;
    TaskPool* pool = nullptr;  // where it runs; null: a task of its own
  };

  HandlerLane(Limits limits, std::function<Clock::time_point()> now);
  // Starts a job counted in running_ on its pool or on a task of its own; a job that cannot start
  // is refused and uncounted. False then.
  bool Launch(Job job);
  // On a thread of `pool` (null: a task of its own): runs `run`, then the queued jobs while there
  // are any (a job bound for another pool is launched there instead).
  void Work(std::function<void()> run, TaskPool* pool);
  // Under mu_: moves the jobs that waited too long from the front of the queue to `out`.
  void TakeExpired(std::deque<Job>& out);

  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;   // guarded by mu_
  std::deque<Job> queue_;     // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace connector::console
