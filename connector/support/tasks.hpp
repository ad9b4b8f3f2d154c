#pragma once
// Tasks: independent units of work that may block (database calls, HTTP, sleeps).
//  - StartTask runs each task on a thread of an elastic pool: an idle thread takes it, else a new
//    thread starts, so tasks never wait for one another.
//  - A TaskPool runs its tasks on at most a fixed number of threads of its own, first come first
//    served; the tasks beyond that wait in its queue. Bursts of work (the backend's requests) use
//    one, so they cost a bounded number of threads.
// A TaskPool may also bound how long a task waits in its queue: a task still waiting when its
// limit has passed moves to an overflow pool. Such a pool is a lane for one kind of work (the calls
// of one data source, as many threads as its connections) whose tasks still start within the
// limit when every thread of the lane is held up.
// Threads idle for Timings::task_idle_exit end. An exception that escapes a task is logged and
// swallowed: it never ends the process. When no thread can be started (a process or thread limit),
// a task goes to a thread of the pool that is already running, and fails to start only when the
// pool has none.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "connector/support/error.hpp"

namespace connector {

/// Runs `fn` in a task of its own. `name` appears in the log if the task throws. Throws
/// std::system_error when no thread can be started and the pool has none to run it.
void StartTask(std::function<void()> fn, const char* name = "task");

/// Threads currently owned by the elastic pool (busy or idle). For tests and benchmarks.
std::size_t TaskThreadCount();

class TaskPool {
 public:
  /// `name` appears in the log if a task throws. `max_threads` is at least 1.
  TaskPool(std::size_t max_threads, const char* name);
  /// A lane: a task that has waited `max_wait()` in the queue moves to `overflow` (which must
  /// outlive this pool and have no limit of its own), and its task's first TakeTaskQueuedAt()
  /// gives the time it was queued, so the waits that follow count the queue's share.
  TaskPool(std::size_t max_threads, const char* name, TaskPool& overflow,
           std::function<std::chrono::milliseconds()> max_wait);
  ~TaskPool();  // waits for nothing: keep a pool alive as long as its tasks may run
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// Queues `fn`; it runs when a thread of the pool is free. Fails (and drops `fn`) only when the
  /// pool has no thread and none can be started.
  Result<void> Start(std::function<void()> fn);

  /// Threads of the pool (busy or idle), and tasks waiting for one.
  std::size_t Threads() const;
  std::size_t Queued() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// Inside a task of a lane (see TaskPool): when the task was queued, the first time it is asked;
/// time_point::max() afterwards and in every other task or thread. A wait for a resource on the
/// call's behalf (a free database connection) counts from it.
std::chrono::steady_clock::time_point TakeTaskQueuedAt();

/// Tests: the next `n` thread starts of every pool fail as they do under a process limit.
void FailThreadStartsForTests(int n);

}  // namespace connector
