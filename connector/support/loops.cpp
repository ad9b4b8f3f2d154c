/*
 * Ends background loops through one shared counter: a loop keeps the generation it started with,
 * and each sleep or check compares it with the current one, which StopBackgroundLoops raises.
 */
#include "connector/support/loops.hpp"

#include <condition_variable>
#include <mutex>

namespace connector {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 1;  // guarded by mu
};

State& state() {
  // Never destroyed, so loops still sleeping during process exit keep a valid mutex.
  static State* s = new State();
  return *s;
}

}  // namespace

std::uint64_t LoopGeneration() {
  std::lock_guard lock(state().mu);
  return state().generation;
}

bool SleepUntilInLoop(std::chrono::steady_clock::time_point t, std::uint64_t generation) {
  State& s = state();
  std::unique_lock lock(s.mu);
  // The predicate is tested before the first wait, so a stop raised between two sleeps is not
  // missed.
  s.cv.wait_until(lock, t, [&] { return s.generation != generation; });
  return s.generation == generation;
}

bool SleepInLoop(std::chrono::milliseconds d, std::uint64_t generation) {
  return SleepUntilInLoop(std::chrono::steady_clock::now() + d, generation);
}

bool LoopAlive(std::uint64_t generation) { return LoopGeneration() == generation; }

void StopBackgroundLoops() {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    ++s.generation;
  }
  s.cv.notify_all();
}

bool SingleLoop::Claim(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation_ == generation) return false;
  generation_ = generation;
  return true;
}

void SingleLoop::Release(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // A newer generation's claim is left alone; 0 means unclaimed, as generations start at 1.
  if (generation_ == generation) generation_ = 0;
}

}  // namespace connector
