#pragma once
// Script worker processes: Go and Starlark scripts run in a separate program (brevandor-scripthost,
// built from connector/scripthost/), one run at a time per worker, so that a script that crashes
// its interpreter, recurses without end or eats memory takes only its own run down.
//
// The agent keeps a pool of workers: started on demand, reused run after run, one kept ready
// (warm) so a run does not wait for a process start, idle ones beyond it ended after
// Timings::script_worker_idle_exit. A run sends the worker its language, code, parameters and
// time left, then answers the worker's host calls (database, HTTP, log, function calls, the script
// library) on the run task until the worker reports the outcome. At the deadline, when the
// worker's resident memory passes its limit, or when it dies, the worker is killed and dropped;
// the next run gets another.
//
// Thread-safety: everything here may be called from any thread.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "connector/scripting/script_engine.hpp"
#include "connector/support/error.hpp"
#include "connector/support/timings.hpp"

namespace connector::scripting {

struct ScriptHostSettings {
  /// The worker program; empty: "brevandor-scripthost" beside the agent's executable (or the
  /// CONNECTOR_SCRIPTHOST environment variable, or the build's own copy).
  std::string executable;
  /// Most workers at once; runs beyond them wait for a free one (their time limit runs meanwhile).
  std::size_t max_workers = 64;
  /// Workers kept started and idle, ready for the next run.
  std::size_t warm_workers = 1;
  /// Resident memory one worker may reach; a worker above it is killed and its run fails.
  std::size_t memory_limit_mib = 512;
  /// How often a running worker's memory is looked at.
  Millis watch_tick{10};
  /// Longest wait for a new worker to say it is ready.
  Millis start_timeout{10'000};
};

/// Replaces the settings (before the first run; tests shrink them).
void SetScriptHostSettings(const ScriptHostSettings& s);
ScriptHostSettings GetScriptHostSettings();

struct ScriptHostStats {
  std::size_t workers = 0;   // processes alive (idle, busy or starting)
  std::size_t idle = 0;      // ready for a run
  std::size_t busy = 0;      // running a script
  std::uint64_t started = 0; // processes started so far
  std::uint64_t killed = 0;  // processes killed (deadline, memory) or found dead
  std::uint64_t runs = 0;    // runs handed to a worker
};
ScriptHostStats GetScriptHostStats();

/// Process IDs of the live workers (tests and benchmarks measure them).
std::vector<pid_t> ScriptHostWorkerPids();

/// Starts the warm workers in the background; returns at once.
void WarmUpScriptHost();

/// What one run of a worker-hosted language needs.
struct WorkerRun {
  std::string language;     // "go" or "python"
  std::string engine_name;  // "Go" or "Python": the word of the time-out and fault texts
  std::string log_prefix;   // "[Go Script]" or "[Python]"
  bool allow_call_function = false;
};

/// Runs a script in a worker inside the run frame (time limit, fault capture, time-out text).
Result<ScriptResult> RunInScriptHost(const WorkerRun& kind, const std::string& code,
                                     const boost::json::object& params, std::int64_t timeout);

}  // namespace connector::scripting
