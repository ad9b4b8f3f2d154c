#pragma once
// Background loops (configuration refresh, token renewal, connect retries) live for the life of
// the process. They sleep through SleepInLoop, so tests can end them all at once with
// StopBackgroundLoops(): every loop started before the call wakes and returns.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace connector {

/// The current generation; a loop remembers it when it starts.
std::uint64_t LoopGeneration();
/// Sleeps for `d`; returns false at once (or on waking) when StopBackgroundLoops was called since
/// `generation` was taken.
bool SleepInLoop(std::chrono::milliseconds d, std::uint64_t generation);
/// Sleeps until `t` (steady clock); same return rule.
bool SleepUntilInLoop(std::chrono::steady_clock::time_point t, std::uint64_t generation);
/// True while `generation` is current.
bool LoopAlive(std::uint64_t generation);
/// Ends every loop started so far (tests).
void StopBackgroundLoops();

/// The one running loop of a kind (the configuration refresh, the token renewal): however often
/// it is asked for, one loop runs per generation, that is, one for the life of the process.
class SingleLoop {
 public:
  /// True for the first claim since `generation` began: the caller runs the loop. False while a
  /// loop of this kind runs.
  bool Claim(std::uint64_t generation);
  /// Gives back a claim of `generation` whose loop could not be started, so a later claim succeeds.
  void Release(std::uint64_t generation);

 private:
  std::mutex mu_;
  std::uint64_t generation_ = 0;  // guarded by mu_: the generation whose loop runs
};

}  // namespace connector
