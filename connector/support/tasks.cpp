#include "connector/support/tasks.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector {
namespace {

struct Job {
  std::function<void()> fn;
  const char* name;
};

class Pool {
 public:
  void Start(Job job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // A spinning worker sees the job without a wake-up; an idle one is woken; else a new thread.
    if (spinning_ >= queue_.size()) return;
    if (idle_ + spinning_ >= queue_.size()) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { Worker(); }).detach();
  }

  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  // Under load tasks come every few microseconds: a worker that has just finished one looks for
  // the next for a short while before it sleeps, which spares the producer a futex wake-up and
  // the task a thread wake-up. Few workers spin at once, so idle CPU use stays negligible.
  static constexpr int kMaxSpinning = 2;
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void Worker() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && spinning_ < kMaxSpinning) {
        ++spinning_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        lock.lock();
        --spinning_;
      }
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, timings().task_idle_exit, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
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
    try {
      job.fn();
    } catch (const std::exception& e) {
      log::Logf("❌ unexpected failure in {}: {}", job.name, e.what());
    } catch (...) {
      log::Logf("❌ unexpected failure in {}", job.name);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;          // guarded by mu_
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for spinning workers to watch
  std::size_t idle_ = 0;           // guarded by mu_: waiting on cv_
  std::size_t spinning_ = 0;       // guarded by mu_: looking for work without sleeping
  std::size_t threads_ = 0;        // guarded by mu_
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers outlive static destruction
  return *p;
}

}  // namespace

void StartTask(std::function<void()> fn, const char* name) { pool().Start(Job{std::move(fn), name}); }

std::size_t TaskThreadCount() { return pool().Threads(); }

}  // namespace connector
