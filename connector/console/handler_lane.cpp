#include "connector/console/handler_lane.hpp"

#include <exception>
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

bool HandlerLane::Submit(std::function<void()> run, std::function<void()> refuse) {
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
        queue_.push_back(Job{std::move(run), std::move(refuse), now_()});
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
  Job job{std::move(run), std::move(refuse), now_()};
  try {
    StartTask([self = shared_from_this(), job = std::move(job)]() mutable { self->Work(std::move(job)); },
              "http request");
    return true;
  } catch (const std::exception& e) {
    // No thread to be had (a process limit): this request is refused, the lane goes on.
    log::Logf("❌ local HTTP server: cannot start a worker: {}", e.what());
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    job.refuse();
    return false;
  }
}

void HandlerLane::Work(Job job) {
  for (;;) {
    try {
      job.run();
    } catch (...) {
      // Handlers answer their own failures; nothing may stop the lane's accounting.
    }
    job = Job{};
    std::deque<Job> expired;
    {
      std::lock_guard lock(mu_);
      TakeExpired(expired);
      if (queue_.empty()) {
        --running_;
      } else {
        job = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    for (auto& j : expired) j.refuse();
    if (!job.run) return;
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
