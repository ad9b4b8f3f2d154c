#pragma once
// Script engines: the interface every language implements, the registry from language key to
// engine, and the run frame that wraps every run (time limit, one run task, result and error
// hand-over, fault capture, time-out text).
//
// Thread-safety: the registry is filled once at start-up and only read afterwards; engines keep
// no state between runs, so any number of runs of one or several engines may be in progress.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "connector/support/error.hpp"

namespace connector::scripting {

/// What a run produces: the script's result object, or none (the caller then answers null).
using ScriptResult = std::optional<boost::json::object>;

/// One script language.
class ScriptEngine {
 public:
  virtual ~ScriptEngine() = default;
  /// Runs `code` once with the call's arguments, bounded by `timeout` whole seconds (0 or less:
  /// the default of 30 seconds). Blocks the caller until the outcome or the time limit.
  virtual Result<ScriptResult> Execute(const std::string& code, const boost::json::object& params,
                                       std::int64_t timeout) = 0;
  /// The language key ("go", "javascript", "python").
  virtual std::string Language() const = 0;
  /// Gets the engine ready for a first run without delay (called when a script of the language is
  /// registered). Returns at once.
  virtual void WarmUp() {}
};

using EnginePtr = std::shared_ptr<ScriptEngine>;

/// Stores the engine under its Language() key (replacing one of the same key) and logs
/// "✅ Script engine registrado: %s".
void RegisterScriptEngine(EnginePtr engine);
/// The engine of exactly that key, or "linguagem não suportada: %s (disponíveis: go, javascript, python)".
Result<EnginePtr> GetScriptEngine(const std::string& language);
/// Logs "🔧 Inicializando Script Engines...", registers the Go, JavaScript and Python (Starlark)
/// engines in that order and logs "✅ %d Script Engines inicializados". Once, at start-up.
void InitScriptEngines();
/// Number of registered engines.
std::size_t ScriptEngineCount();
/// Empties the registry (tests).
void ClearScriptEnginesForTests();

// ---- The run frame ----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

/// Time limit applied when a script's time-out is 0 or less, in seconds.
inline constexpr std::int64_t kDefaultScriptTimeoutSeconds = 30;

/// The hand-over between one run task and the caller that waits for it. The run task delivers
/// exactly one outcome; the first delivery wins and later ones are dropped. After the time-out
/// the caller is gone and whatever the task delivers is discarded.
class RunSlot {
 public:
  RunSlot(std::string engine_name, Clock::time_point deadline, int depth)
      : engine_name_(std::move(engine_name)), deadline_(deadline), depth_(depth) {}

  /// Hands the outcome to the caller (never blocks).
  void Deliver(Result<ScriptResult> outcome);
  /// The engine's fault error: "panic no script <engine>: <what>".
  void DeliverFault(std::string_view what);
  /// True once the caller stopped waiting (time-out); the run may stop early.
  bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }
  Clock::time_point deadline() const { return deadline_; }
  /// Nesting level of the run: 0 for a call from the backend or the console, one more for each
  /// function call of a script that led to it.
  int depth() const { return depth_; }
  const std::string& engine_name() const { return engine_name_; }

  /// Used by the frame: waits for the outcome until the deadline; nullopt at the deadline.
  std::optional<Result<ScriptResult>> WaitUntilDeadline();

 private:
  std::string engine_name_;
  Clock::time_point deadline_;
  int depth_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<ScriptResult>> outcome_;  // guarded by mu_
  std::atomic<bool> abandoned_{false};
};

using RunSlotPtr = std::shared_ptr<RunSlot>;

struct RunFrameOptions {
  /// "Go", "JavaScript" or "Python": the word in the time-out and fault texts.
  std::string engine_name;
  /// Whole seconds as the script states it (0 or less: kDefaultScriptTimeoutSeconds).
  std::int64_t timeout = 0;
  /// Starts the run task and returns at once; the task delivers to the slot. An exception thrown
  /// here is delivered as the fault error.
  std::function<void(const RunSlotPtr&)> start;
  /// Called when the deadline passes before the outcome, after the slot is abandoned (an engine
  /// may interrupt the run here). Must not block.
  std::function<void(const RunSlotPtr&)> on_timeout;
};

/// Runs one script run in the frame: the deadline starts now; waits for the outcome or the
/// deadline; at the deadline returns "timeout: script <engine> excedeu %d segundos".
Result<ScriptResult> RunFrame(const RunFrameOptions& opts);

/// Runs `body` in a task of the agent's task pool, delivering its outcome to the slot; an
/// exception escaping `body` becomes the fault error. A start function for engines whose run is
/// an ordinary blocking call.
void StartRunTask(const RunSlotPtr& slot, std::function<Result<ScriptResult>(const RunSlot&)> body);

/// The time-out a run really gets, in seconds.
std::int64_t EffectiveTimeoutSeconds(std::int64_t timeout);

/// The nesting level of the script run (or function call made by a script) on this thread: 0 on
/// threads that do not run scripts. Engines set it on their run tasks (ScopedRunDepth); a script
/// started from a thread at level n runs at level n.
int CurrentRunDepth();
class ScopedRunDepth {
 public:
  explicit ScopedRunDepth(int depth);
  ~ScopedRunDepth();
  ScopedRunDepth(const ScopedRunDepth&) = delete;
  ScopedRunDepth& operator=(const ScopedRunDepth&) = delete;

 private:
  int saved_;
};

}  // namespace connector::scripting
