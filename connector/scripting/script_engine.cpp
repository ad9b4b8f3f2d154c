/*
 * Maps language keys to engines for the whole process and runs each script call against a
 * deadline. RunFrame creates a shared slot, lets the engine's start function launch the work, then
 * blocks until the slot holds an outcome or the deadline passes; on a time-out the slot is marked
 * abandoned before on_timeout runs. StartRunTask is the task side: it carries the nesting level to
 * the new thread and turns escaping exceptions into outcomes. Both sides share ownership of the
 * slot, so a task that outlives its caller can still deliver.
 */
#include "connector/scripting/script_engine.hpp"

#include <exception>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "connector/scripting/script_engine_go.hpp"
#include "connector/scripting/script_engine_javascript.hpp"
#include "connector/scripting/script_engine_python.hpp"
#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"

namespace connector::scripting {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, EnginePtr> engines;  // guarded by mu
};

Registry& registry() {
  // Allocated once and never freed, so threads still running at process exit cannot meet a
  // destroyed map.
  static Registry* r = new Registry();
  return *r;
}

thread_local int t_run_depth = 0;

}  // namespace

void RegisterScriptEngine(EnginePtr engine) {
  // Read before the lock and the move: the pointer is empty afterwards, and the log line still
  // needs the key.
  const std::string key = engine->Language();
  {
    std::unique_lock lock(registry().mu);
    registry().engines[key] = std::move(engine);
  }
  LOGF("✅ Script engine registrado: {}", key);
}

Result<EnginePtr> GetScriptEngine(const std::string& language) {
  std::shared_lock lock(registry().mu);
  auto it = registry().engines.find(language);
  if (it == registry().engines.end())
    return Error::Make(Errc::kNotFound,
                       fmt::format("linguagem não suportada: {} (disponíveis: go, javascript, python)", language));
  return it->second;
}

void InitScriptEngines() {
  LOGF("🔧 Inicializando Script Engines...");
  RegisterScriptEngine(std::make_shared<GoScriptEngine>());
  RegisterScriptEngine(std::make_shared<JavaScriptEngine>());
  RegisterScriptEngine(std::make_shared<PythonEngine>());
  LOGF("✅ {} Script Engines inicializados", ScriptEngineCount());
}

std::size_t ScriptEngineCount() {
  std::shared_lock lock(registry().mu);
  return registry().engines.size();
}

void ClearScriptEnginesForTests() {
  std::unique_lock lock(registry().mu);
  registry().engines.clear();
}

// ---- run frame

void RunSlot::Deliver(Result<ScriptResult> outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
  }
  cv_.notify_all();
}

void RunSlot::DeliverFault(std::string_view what) {
  Deliver(Error::Make(Errc::kInternal, fmt::format("panic no script {}: {}", engine_name_, what)));
}

std::optional<Result<ScriptResult>> RunSlot::WaitUntilDeadline() {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so an outcome delivered before the wait began is
  // found at once, and spurious wake-ups are ignored.
  cv_.wait_until(lock, deadline_, [this] { return outcome_.has_value(); });
  if (outcome_) return std::move(*outcome_);
  // Set under mu_, so a delivery either came before this point and was returned, or comes later
  // and is read by nobody.
  abandoned_.store(true, std::memory_order_release);
  return std::nullopt;
}

std::int64_t EffectiveTimeoutSeconds(std::int64_t timeout) {
  return timeout > 0 ? timeout : kDefaultScriptTimeoutSeconds;
}

Result<ScriptResult> RunFrame(const RunFrameOptions& opts) {
  const std::int64_t seconds = EffectiveTimeoutSeconds(opts.timeout);
  const auto unit = timings().script_second;
  // A limit so long that the clock cannot hold it means no practical limit.
  const auto max_units = std::chrono::duration_cast<Millis>(std::chrono::hours(24 * 365 * 100)).count() / unit.count();
  // Capping before multiplying keeps the product in range. With a unit of 1000 ms the cap is
  // 3,153,600,000 seconds.
  const auto span = unit * std::min<std::int64_t>(seconds, max_units);
  auto slot = std::make_shared<RunSlot>(opts.engine_name, Clock::now() + span, CurrentRunDepth());
  try {
    opts.start(slot);
  } catch (const std::exception& e) {
    slot->DeliverFault(e.what());
  } catch (...) {
    slot->DeliverFault("unknown failure");
  }
  if (auto outcome = slot->WaitUntilDeadline()) return std::move(*outcome);
  if (opts.on_timeout) opts.on_timeout(slot);
  return Error::Make(Errc::kTimeout,
                     fmt::format("timeout: script {} excedeu {} segundos", opts.engine_name, seconds));
}

void StartRunTask(const RunSlotPtr& slot, std::function<Result<ScriptResult>(const RunSlot&)> body) {
  StartTask(
      [slot, body = std::move(body)] {
        // The level is thread-local, so it must be set again on the task's thread for calls made
        // inside body to see it.
        ScopedRunDepth depth(slot->depth());
        try {
          slot->Deliver(body(*slot));
        } catch (const std::exception& e) {
          slot->DeliverFault(e.what());
        } catch (...) {
          slot->DeliverFault("unknown failure");
        }
      },
      "script run");
}

int CurrentRunDepth() { return t_run_depth; }

ScopedRunDepth::ScopedRunDepth(int depth) : saved_(t_run_depth) { t_run_depth = depth; }
ScopedRunDepth::~ScopedRunDepth() { t_run_depth = saved_; }

}  // namespace connector::scripting
