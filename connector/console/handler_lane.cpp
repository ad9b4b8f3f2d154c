#include "connector/console/handler_lane.hpp"

#include <exception>
#include <string>
#include <utility>

#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"

namespace connector::console {

std::shared_ptr<HandlerLane> HandlerLane::Make(Limits limits, std::function<Clock::time_point()> now) {
  if (limits.workers == 0) limits.workers = 1;
  return std::shared_ptr<HandlerLane>(new HandlerLane(limits, std::move(now)));
}

HandlerLane::HandlerLane(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

void HandlerLane::TakeExpired(std::deque<Job>& out) {
  const auto now = now_();
  while (!queue_.empty() && now - queue_.front().queued_at > limits_.max_wait) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

bool HandlerLane::Submit(std::function<void()> run, std::function<void()> refuse, TaskPool* pool) {
  std::deque<Job> expired;
  bool start = false;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    TakeExpired(expired);
    if (!closed_) {
      if (running_ < limits_.workers) {
        ++running_;
        start = true;
      } else if (queue_.size() < limits_.queue) {
        queue_.push_back(Job{std::move(run), std::move(refuse), now_(), pool});
        queued = true;
      }
    }
  }
  for (auto& j : expired) j.refuse();
  if (queued) return true;
  if (!start) {
    refuse();
    return false;
  }
  return Launch(Job{std::move(run), std::move(refuse), now_(), pool});
}

bool HandlerLane::Launch(Job job) {
  // The running job needs only its function and its pool; the refusal stays here for the case
  // that no thread takes it.
  std::string failure;
  TaskPool* pool = job.pool;
  auto work = [self = shared_from_this(), run = std::move(job.run), pool]() mutable {
    self->Work(std::move(run), pool);
  };
  if (pool) {
    auto started = pool->Start(std::move(work));
    if (started.ok()) return true;
    failure = started.error().Text();
  } else {
    try {
      StartTask(std::move(work), "http request");
      return true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // No thread to be had (a process limit): this request is refused, the lane goes on.
  log::Logf("❌ local HTTP server: cannot start a worker: {}", failure);
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  job.refuse();
  return false;
}

void HandlerLane::Work(std::function<void()> run, TaskPool* pool) {
  for (;;) {
    try {
      run();
    } catch (...) {
      // Handlers answer their own failures; nothing may stop the lane's accounting.
    }
    run = nullptr;
    Job next;
    std::deque<Job> expired;
    {
      std::lock_guard lock(mu_);
      TakeExpired(expired);
      if (queue_.empty()) {
        --running_;
      } else {
        next = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    for (auto& j : expired) j.refuse();
    if (!next.run) return;
    // A job bound for another pool goes there, still counted as running.
    if (next.pool != pool) {
      Launch(std::move(next));
      return;
    }
    run = std::move(next.run);
  }
}

void HandlerLane::Close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (auto& j : dropped) j.refuse();
}

std::size_t HandlerLane::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t HandlerLane::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace connector::console
