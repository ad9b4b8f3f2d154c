#pragma once
// The script engine of the language key "javascript", on SpiderMonkey: each run gets a fresh
// global scope with the 64 globals of the script API, runs on a worker thread of the engine's
// pool, is stopped at its deadline and when its memory passes the limit; the value of the last
// expression statement becomes the result ({"result": value} unless it is an object).
#include <cstddef>
#include <cstdint>

#include "connector/scripting/script_engine.hpp"
#include "connector/support/timings.hpp"

namespace connector::scripting {

/// Limits and sizes of the JavaScript engine. Set before the first run (tests shrink them).
struct JavaScriptSettings {
  /// Most worker threads (each with its own JavaScript context) at once; runs beyond them wait
  /// for a free worker (their time limit runs meanwhile).
  std::size_t max_workers = 64;
  /// Workers kept ready (context and next global prepared) however long they stay idle.
  std::size_t warm_workers = 2;
  /// Memory one run may hold: the garbage-collected heap and the malloc'd memory of its realm.
  std::size_t run_memory_limit = std::size_t{256} << 20;
  /// Garbage-collected heap limit of a worker's context (all realms it holds, live or dead).
  std::uint32_t context_heap_limit = std::uint32_t{768} << 20;
  /// The realms of a worker's finished runs are collected after this many runs (and at once after
  /// a run that grew the process by rss_growth_for_gc). A due collection waits until another
  /// worker is ready, for collection_delay at most while none is, and at most as many runs again.
  int gc_every_runs = 16;
  Millis collection_delay{2};
  /// Stack of a worker thread and the part of it scripts may use. What lies beyond the scripts'
  /// part is for the host calls a script makes at its recursion limit: they convert values of up
  /// to 10,000 levels natively (parsing, copying into JavaScript and freeing them), which takes
  /// several MiB in a build without optimisation.
  std::size_t thread_stack_bytes = std::size_t{24} << 20;
  std::size_t script_stack_bytes = std::size_t{10} << 20;
  /// How often a busy worker is interrupted to check its deadline and memory.
  Millis watchdog_tick{10};
  /// Process growth (resident memory) since a run's last check that makes the check collect the
  /// run's zone first, so memory still held by young objects is counted.
  std::size_t rss_growth_for_gc = std::size_t{32} << 20;
};

void SetJavaScriptSettings(const JavaScriptSettings& s);

/// Pool figures (tests and benchmarks).
struct JavaScriptPoolStats {
  std::size_t workers = 0;     // running workers
  std::size_t idle = 0;        // waiting for a run with their global prepared
  std::size_t busy = 0;        // running a script
  std::size_t collecting = 0;  // collecting the realms of their finished runs
  std::uint64_t runs = 0;      // runs started so far
  std::uint64_t waited = 0;    // runs that found no worker waiting with its global prepared
  std::uint64_t collections = 0;  // collections of finished runs' realms so far
};
JavaScriptPoolStats GetJavaScriptPoolStats();

class JavaScriptEngine final : public ScriptEngine {
 public:
  Result<ScriptResult> Execute(const std::string& code, const boost::json::object& params,
                               std::int64_t timeout) override;
  std::string Language() const override { return "javascript"; }
  void WarmUp() override;
};

}  // namespace connector::scripting
