#pragma once
// Tasks: independent units of work that may block (database calls, HTTP, sleeps). Each task runs
// on a thread of an elastic pool: an idle thread takes it, else a new thread starts, so tasks never
// wait for one another; threads idle for Timings::task_idle_exit end. An exception that escapes a
// task is logged and swallowed: it never ends the process.
#include <cstddef>
#include <functional>
#include <string>

namespace connector {

/// Runs `fn` in a task of its own. `name` appears in the log if the task throws.
void StartTask(std::function<void()> fn, const char* name = "task");

/// Threads currently owned by the pool (busy or idle). For tests and benchmarks.
std::size_t TaskThreadCount();

}  // namespace connector
