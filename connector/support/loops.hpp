#pragma once
// Background loops (configuration refresh, token renewal, connect retries) live for the life of
// the process. They sleep through SleepInLoop, so tests can end them all at once with
// StopBackgroundLoops(): every loop started before the call wakes and returns.
#include <chrono>
#include <cstdint>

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

}  // namespace connector
