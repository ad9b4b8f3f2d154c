#include "connector/support/tasks.hpp"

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
    if (idle_ > queue_.size() - 1) {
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
  void Worker() {
    std::unique_lock lock(mu_);
    for (;;) {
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
  std::deque<Job> queue_;   // guarded by mu_
  std::size_t idle_ = 0;    // guarded by mu_
  std::size_t threads_ = 0; // guarded by mu_
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers outlive static destruction
  return *p;
}

}  // namespace

void StartTask(std::function<void()> fn, const char* name) { pool().Start(Job{std::move(fn), name}); }

std::size_t TaskThreadCount() { return pool().Threads(); }

}  // namespace connector
