#include "connector/core/config_refresh.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "connector/core/backend_client.hpp"
#include "connector/core/backend_config_loader.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/record_json.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/support/log.hpp"
#include "connector/support/loops.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"

namespace connector::core {

std::atomic<std::int32_t> configRefreshRunning{0};
bool aiAnalysisRunning = false;
std::shared_mutex aiAnalysisMu;

namespace {

// The version reported by the check that started the refresh in progress (one runs at a time).
struct PendingVersion {
  std::mutex mu;
  std::optional<std::int64_t> version;  // guarded by mu
};

PendingVersion& pendingVersion() {
  static PendingVersion* p = new PendingVersion();
  return *p;
}

enum class PassKind { kFull, kReload };

// Caller holds inMemoryConfig.mu for reading (the whole pass). A success line is logged only for
// an item whose registration operation is installed: an empty hook registers nothing.
void registerConfiguredItemsLocked(PassKind kind) {
  const bool full = kind == PassKind::kFull;
  for (const GoScript& s : inMemoryConfig.Scripts) {
    if (!s.Active) continue;
    if (registerGoScriptLocal(s) && full) LOGF("✅ Script carregado: {} (params: {})", s.Name, s.Parameters.size());
  }
  for (const APIConnector& c : inMemoryConfig.APIConnectors) {
    if (!c.Active) continue;
    if (registerAPIConnectorLocal(c) && full) {
      LOGF("✅ API Connector registrado: {} (query_params: {}, path_params: {}, body_params: {})", c.Name,
           c.QueryParams.size(), c.PathParams.size(), c.BodyParams.size());
    }
  }
  for (const QueryFunction& f : inMemoryConfig.QueryFunctions) {
    if (!f.Active) continue;
    if (registerDynamicFunctionLocal(f) && full) LOGF("✅ Query function carregada: {} (params: {})", f.Name, f.Parameters.size());
  }
  for (const auto& [id, dict] : dictionaryStore) {
    if (!dict || dict->Status != core::kStatusCompleted) continue;
    std::optional<DataSource> ds = getDataSourceLocked(dict->DataSourceID);
    if (!ds) continue;  // no data source: no tools, no log
    const bool schema = registerSchemaDiscoveryHandler(*ds);
    if (schema && full) LOGF("✅ Schema discovery registrado: get_database_schema_{}", ds->Name);
    const bool generic = registerGenericQueryHandler(*ds);
    if (generic && full) LOGF("✅ Generic query registrado: query_{}", ds->Name);
    const bool sql = registerExecuteSQLHandler(*ds);
    if (sql && full) LOGF("✅ Execute SQL registrado: execute_sql_{}", ds->Name);
    if (!full && (schema || generic || sql)) LOGF("✅ Generic Query re-registrado: {}", ds->Name);
  }
}

// Runs `fn`, logging anything it throws: a failing hook must not end a pass's caller.
template <class F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOGF("❌ {}: {}", what, e.what());
  } catch (...) {
    LOGF("❌ {}: unknown failure", what);
  }
}

void resetRunningFlag() { configRefreshRunning.store(0); }

}  // namespace

bool isAIAnalysisRunning() {
  std::shared_lock lock(aiAnalysisMu);
  return aiAnalysisRunning;
}

void setAIAnalysisRunning(bool running) {
  std::unique_lock lock(aiAnalysisMu);
  aiAnalysisRunning = running;
}

void registerAllFunctions() {
  guarded("registerAllFunctions", [] {
    LOGF("🔧 Registering all functions from backend...");
    registerFunctions();
    std::shared_lock lock(inMemoryConfig.mu);
    registerConfiguredItemsLocked(PassKind::kFull);
    LOGF("✅ Todas as functions foram registradas com sucesso");
  });
}

void reloadFunctions() {
  guarded("reloadFunctions", [] {
    std::shared_lock lock(inMemoryConfig.mu);
    LOGF("🔄 Re-registering functions after update...");
    registerConfiguredItemsLocked(PassKind::kReload);
    LOGF("✅ Functions re-registradas com sucesso");
  });
}

void startConfigRefreshLoop() {
  static SingleLoop* const slot = new SingleLoop();
  const std::uint64_t generation = LoopGeneration();
  if (!slot->Claim(generation)) return;  // one loop serves every sign-in and activation
  try {
    StartTask(
        [generation] {
          const auto period = timings().config_refresh_interval;
          auto next = std::chrono::steady_clock::now() + period;
          while (SleepUntilInLoop(next, generation)) {
            next += period;
            if (isAIAnalysisRunning()) {
              LOGF("⏸️  Config reload deferred — AI analysis in progress");
              continue;
            }
            agendarRefreshDeConfig();
          }
        },
        "config refresh loop");
  } catch (const std::exception& e) {
    // No loop runs: the next sign-in, activation or start-up starts it.
    slot->Release(generation);
    LOGF("❌ Could not start the configuration refresh loop: {}", e.what());
  }
}

void agendarRefreshDeConfig() {
  std::int32_t expected = 0;
  if (!configRefreshRunning.compare_exchange_strong(expected, 1)) return;
  try {
    StartTask(
        [] {
          struct ClearOnExit {
            ~ClearOnExit() { resetRunningFlag(); }
          } clear;
          guarded("refreshConfigIfNeeded", [] { refreshConfigIfNeeded(); });
        },
        "config refresh");
  } catch (const std::exception& e) {
    // No task runs, so nothing else would clear the flag: the next call tries again.
    resetRunningFlag();
    LOGF("❌ Could not start the configuration refresh: {}", e.what());
  }
}

void refreshConfigIfNeeded() {
  if (!checkConfigVersion()) return;
  LOGF("🔄 Updating configuration from backend...");
  std::optional<std::int64_t> reported;
  {
    std::lock_guard lock(pendingVersion().mu);
    reported = pendingVersion().version;
  }
  Result<void> loaded = loadConfigFromBackendAt(reported);
  if (!loaded.ok()) {
    LOGF("❌ Erro ao atualizar config: {}", loaded.error().Text());
    return;
  }
  LOGF("✅ Configuration updated successfully");
  reloadFunctions();
}

bool checkConfigVersion() {
  try {
    if (getEffectiveToken().empty()) return false;
    Result<std::int64_t> reported = fetchConfigVersion();
    if (!reported.ok()) {
      // A status, a reply that does not decode or a call that cannot be built is a quiet "no"; a
      // failure on the way (transport, time-out) is logged.
      const Error& e = reported.error();
      if (e.HttpStatus() == 0 && !e.Is(Errc::kInvalidInput)) LOGF("⚠️  Error checking config version: {}", e.Text());
      return false;
    }
    // Nothing remembered (no load yet, or its version could not be asked) counts as changed.
    const std::optional<std::int64_t> loaded = versionOfLoadedConfig();
    if (loaded && *loaded == *reported) return false;
    LOGF("🔄 Config version changed: {} -> {}", loaded.value_or(0), *reported);
    std::lock_guard lock(pendingVersion().mu);
    pendingVersion().version = *reported;
    return true;
  } catch (const std::exception& e) {
    LOGF("⚠️  Error checking config version: {}", e.what());
    return false;
  }
}

Result<void> forceConfigReload() {
  LOGF("🔄 Forced reload of backend configuration...");
  Result<void> loaded = loadConfigFromBackend();
  if (!loaded.ok()) return loaded;
  reloadFunctions();
  LOGF("✅ Configuration reloaded successfully");
  return Ok();
}

void stopConfigRefreshLoopsForTests() { StopBackgroundLoops(); }

void resetConfigVersionCheckForTests() {
  std::lock_guard lock(pendingVersion().mu);
  pendingVersion().version.reset();
}

}  // namespace connector::core
