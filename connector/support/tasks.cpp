#include "connector/support/tasks.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector {
namespace {
// Pool threads are detached and may still run, or be ending, while the process exits. OpenSSL's
// own clean-up at exit would free its shared state and drop its per-thread keys under them: a
// thread still using OpenSSL would touch freed memory, and one ending afterwards would leave its
// per-thread state (error queue, random generator) unreleased. So OpenSSL is set up, before any
// other use, to leave its state to the end of the process.
[[maybe_unused]] const int openssl_kept_until_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

using TaskClock = std::chrono::steady_clock;

struct Job {
  std::function<void()> fn;
  const char* name;  // for the log if it throws
  TaskClock::time_point queued_at = TaskClock::time_point::max();  // set by lanes only
};

thread_local TaskClock::time_point current_queued_at = TaskClock::time_point::max();

std::atomic<int> failing_thread_starts{0};

// std::thread, or the failure a process limit gives (tests can ask for it).
void startThread(std::function<void()> body) {
  for (int n = failing_thread_starts.load(); n > 0;) {
    if (failing_thread_starts.compare_exchange_weak(n, n - 1)) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread start refused (test)");
    }
  }
  std::thread(std::move(body)).detach();
}

}  // namespace

// One pool of worker threads: the elastic pool (no limit) and every TaskPool share this code.
class TaskPool::Impl : public std::enable_shared_from_this<TaskPool::Impl> {
 public:
  Impl(std::size_t max_threads, const char* name) : max_threads_(max_threads), name_(name) {}
  Impl(std::size_t max_threads, const char* name, std::shared_ptr<Impl> overflow,
       std::function<std::chrono::milliseconds()> max_wait)
      : max_threads_(max_threads), name_(name), overflow_(std::move(overflow)), max_wait_(std::move(max_wait)) {}

  // True when the job is queued or handed to a thread that will run it; false leaves `job` with
  // the caller.
  bool Start(Job&& job) {
    if (overflow_ && job.queued_at == TaskClock::time_point::max()) job.queued_at = TaskClock::now();
    std::unique_lock lock(mu_);
    // A spinning worker takes the job from the queue without a wake-up. Else the worker that went
    // idle last gets it in its own slot: it wakes without touching the pool's lock, and the
    // threads idle longest are the ones that reach their idle limit and end.
    if (spinning_ <= queue_.size() && !idle_.empty()) {
      Idle* w = idle_.back();
      idle_.pop_back();
      lock.unlock();
      w->Give(std::move(job));
      return true;
    }
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // Beyond the spinning workers: a new thread, up to the limit; beyond it the job waits for a
    // busy thread to finish (in a lane, at most its wait limit: the sweeper then moves it to the
    // overflow pool).
    if (spinning_ >= queue_.size()) return true;
    if (threads_ >= max_threads_) {
      const bool sweep = overflow_ && !sweeping_;
      if (sweep) sweeping_ = true;
      lock.unlock();
      if (sweep) StartSweeper();
      return true;
    }
    ++threads_;
    lock.unlock();
    try {
      startThread([self = shared_from_this()] { self->Worker(); });
      return true;
    } catch (const std::system_error& e) {
      lock.lock();
      --threads_;
      if (threads_ > 0) {  // a running thread takes it in its turn
        log::Logf("⚠️  {}: no new thread ({}); the task waits for a running one", name_, e.what());
        return true;
      }
      job = std::move(queue_.back());
      queue_.pop_back();
      queued_.store(queue_.size(), std::memory_order_release);
      return false;
    }
  }

  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  const char* name() const { return name_; }

 private:
  // An idle worker's slot: Start hands it a job there and wakes it alone, under the slot's own
  // lock, so neither side waits for the pool's lock on the hand-off.
  struct Idle {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Job> job;  // guarded by mu

    // The wake-up is sent under the slot's lock: once the worker can take the job it may run it,
    // reach its idle limit and end, and the slot (on its stack) is gone.
    void Give(Job&& j) {
      std::lock_guard lock(mu);
      job.emplace(std::move(j));
      cv.notify_one();
    }

    // The job handed over, or nothing when `until` passed first (no limit without one).
    std::optional<Job> Await(std::optional<std::chrono::steady_clock::time_point> until) {
      std::unique_lock lock(mu);
      const auto handed = [this] { return job.has_value(); };
      if (until) cv.wait_until(lock, *until, handed);
      else cv.wait(lock, handed);
      return std::exchange(job, std::nullopt);
    }
  };

  // Under load tasks come every few microseconds: a worker that has just finished one looks for
  // the next for a short while before it sleeps, which spares the producer a futex wake-up and
  // the task a thread wake-up. Few workers spin at once, so idle CPU use stays negligible. How
  // long follows what spinning has been worth in this pool: each look that finds nothing halves
  // the next one (down to kMinSpin), each that finds a task doubles it (up to kSpin), so tasks
  // that come more seldom than a look lasts (one client at a time) cost no spinning.
  static constexpr std::size_t kMaxSpinning = 2;
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr auto kMinSpin = std::chrono::microseconds(3);

  void Worker() {
    Idle self;
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && spinning_ < kMaxSpinning) {
        ++spinning_;
        lock.unlock();
        // The clock is read once every 32 pauses (about a microsecond), not on every pause.
        const auto spin = std::chrono::microseconds(spin_us_.load(std::memory_order_relaxed));
        const auto until = std::chrono::steady_clock::now() + spin;
        bool found = true;
        for (unsigned n = 1; queued_.load(std::memory_order_acquire) == 0; ++n) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
          if (n % 32 == 0 && std::chrono::steady_clock::now() >= until) {
            found = false;
            break;
          }
        }
        const auto next = found ? std::min(spin * 2, std::chrono::microseconds(kSpin))
                                : std::max(spin / 2, std::chrono::microseconds(kMinSpin));
        spin_us_.store(next.count(), std::memory_order_relaxed);
        lock.lock();
        --spinning_;
      }
      if (queue_.empty()) {
        idle_.push_back(&self);
        lock.unlock();
        std::optional<Job> handed = self.Await(std::chrono::steady_clock::now() + timings().task_idle_exit);
        if (!handed) {
          lock.lock();
          const auto at = std::find(idle_.begin(), idle_.end(), &self);
          if (at != idle_.end()) {  // still idle at the limit: the thread ends
            idle_.erase(at);
            --threads_;
            return;
          }
          // Start took this worker just now: its job is on the way.
          lock.unlock();
          handed = self.Await(std::nullopt);
        }
        Run(*handed);
        handed.reset();  // destroy captures outside the lock
        lock.lock();
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      Run(job);
      job.fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  static void Run(Job& job) {
    current_queued_at = job.queued_at;
    try {
      job.fn();
    } catch (const std::exception& e) {
      log::Logf("❌ unexpected failure in {}: {}", job.name, e.what());
    } catch (...) {
      log::Logf("❌ unexpected failure in {}", job.name);
    }
    current_queued_at = TaskClock::time_point::max();
  }

  // A lane's jobs beyond its threads are watched by one sweeper (a task of the elastic pool) while
  // any wait: it sleeps until the oldest is due and moves the jobs that are due to the overflow
  // pool. The queue is in arrival order, so the front is always the next one due.
  void StartSweeper() {
    try {
      StartTask([self = shared_from_this()] { self->Sweep(); }, "task-sweeper");
    } catch (const std::exception&) {
      // No thread to be had now: the next job queued behind busy threads tries again.
      std::lock_guard lock(mu_);
      sweeping_ = false;
    }
  }

  void Sweep() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        sweeping_ = false;
        return;
      }
      const TaskClock::time_point due = queue_.front().queued_at + max_wait_();
      if (TaskClock::now() < due) {
        sweep_cv_.wait_until(lock, due);
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      if (!overflow_->Start(std::move(job))) {
        // The overflow pool has no thread and none can start: this one runs it.
        Run(job);
        job.fn = nullptr;
      }
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  const char* const name_;
  const std::shared_ptr<Impl> overflow_;  // lanes only
  const std::function<std::chrono::milliseconds()> max_wait_;
  std::mutex mu_;
  std::condition_variable sweep_cv_;    // the sweeper's sleep (it wakes when the oldest job is due)
  bool sweeping_ = false;               // guarded by mu_
  std::deque<Job> queue_;               // guarded by mu_
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for spinning workers to watch
  std::atomic<std::int64_t> spin_us_{kSpin.count()};  // how long the next look for a task lasts
  std::vector<Idle*> idle_;             // guarded by mu_: waiting in their slots, in the order they went idle
  std::size_t spinning_ = 0;            // guarded by mu_: looking for work without sleeping
  std::size_t threads_ = 0;             // guarded by mu_
};

namespace {

TaskPool::Impl& elastic() {
  // Never destroyed: detached workers outlive static destruction.
  static auto* p = new std::shared_ptr<TaskPool::Impl>(
      std::make_shared<TaskPool::Impl>(std::numeric_limits<std::size_t>::max(), "task"));
  return **p;
}

}  // namespace

void StartTask(std::function<void()> fn, const char* name) {
  if (!elastic().Start(Job{std::move(fn), name})) {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread for the task");
  }
}

std::size_t TaskThreadCount() { return elastic().Threads(); }

TaskPool::TaskPool(std::size_t max_threads, const char* name)
    : impl_(std::make_shared<Impl>(std::max<std::size_t>(1, max_threads), name)) {}

TaskPool::TaskPool(std::size_t max_threads, const char* name, TaskPool& overflow,
                   std::function<std::chrono::milliseconds()> max_wait)
    : impl_(std::make_shared<Impl>(std::max<std::size_t>(1, max_threads), name, overflow.impl_, std::move(max_wait))) {}

TaskPool::~TaskPool() = default;

Result<void> TaskPool::Start(std::function<void()> fn) {
  try {
    if (impl_->Start(Job{std::move(fn), impl_->name()})) return Ok();
    return Error::Make(Errc::kUnavailable, fmt::format("{}: no thread to run the task", impl_->name()));
  } catch (const std::exception& e) {
    return Error::Make(Errc::kUnavailable, fmt::format("{}: {}", impl_->name(), e.what()));
  }
}

std::size_t TaskPool::Threads() const { return impl_->Threads(); }
std::size_t TaskPool::Queued() const { return impl_->Queued(); }

std::chrono::steady_clock::time_point TakeTaskQueuedAt() {
  return std::exchange(current_queued_at, TaskClock::time_point::max());
}

void FailThreadStartsForTests(int n) { failing_thread_starts.store(n); }

}  // namespace connector
