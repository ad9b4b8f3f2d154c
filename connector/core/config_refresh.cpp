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
namespace {

// The reply of GET /api/connector/config-version.
struct VersionReply {
  std::int64_t Version = 0;
};

}  // namespace
}  // namespace connector::core

namespace connector::core::recjson {
template <>
struct RecordTraits<VersionReply> {
  static constexpr std::string_view kName = "VersionReply";
  static std::span<const FieldDef<VersionReply>> Fields() {
    static const FieldDef<VersionReply> f[] = {Field<&VersionReply::Version>("version")};
    return f;
  }
};
}  // namespace connector::core::recjson

namespace connector::core {

std::atomic<std::int32_t> configRefreshRunning{0};
bool aiAnalysisRunning = false;
std::shared_mutex aiAnalysisMu;

namespace {

// The backend's version as reported before the last successful refresh load, and the one reported
// by the check that started the refresh in progress.
struct VersionMemory {
  std::mutex mu;
  std::optional<std::int64_t> at_last_load;  // guarded by mu
  std::optional<std::int64_t> pending;       // guarded by mu
};

VersionMemory& versionMemory() {
  static VersionMemory* m = new VersionMemory();
  return *m;
}

enum class PassKind { kFull, kReload };

// Caller holds inMemoryConfig.mu for reading (the whole pass).
void registerConfiguredItemsLocked(PassKind kind) {
  const bool full = kind == PassKind::kFull;
  for (const GoScript& s : inMemoryConfig.Scripts) {
    if (!s.Active) continue;
    registerGoScriptLocal(s);
    if (full) LOGF("✅ Script carregado: {} (params: {})", s.Name, s.Parameters.size());
  }
  for (const APIConnector& c : inMemoryConfig.APIConnectors) {
    if (!c.Active) continue;
    registerAPIConnectorLocal(c);
    if (full) {
      LOGF("✅ API Connector registrado: {} (query_params: {}, path_params: {}, body_params: {})", c.Name,
           c.QueryParams.size(), c.PathParams.size(), c.BodyParams.size());
    }
  }
  for (const QueryFunction& f : inMemoryConfig.QueryFunctions) {
    if (!f.Active) continue;
    registerDynamicFunctionLocal(f);
    if (full) LOGF("✅ Query function carregada: {} (params: {})", f.Name, f.Parameters.size());
  }
  for (const auto& [id, dict] : dictionaryStore) {
    if (!dict || dict->Status != core::kStatusCompleted) continue;
    std::optional<DataSource> ds = getDataSourceLocked(dict->DataSourceID);
    if (!ds) continue;  // no data source: no tools, no log
    registerSchemaDiscoveryHandler(*ds);
    if (full) LOGF("✅ Schema discovery registrado: get_database_schema_{}", ds->Name);
    registerGenericQueryHandler(*ds);
    if (full) LOGF("✅ Generic query registrado: query_{}", ds->Name);
    registerExecuteSQLHandler(*ds);
    if (full) {
      LOGF("✅ Execute SQL registrado: execute_sql_{}", ds->Name);
    } else {
      LOGF("✅ Generic Query re-registrado: {}", ds->Name);
    }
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
  const std::uint64_t generation = LoopGeneration();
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
}

void agendarRefreshDeConfig() {
  std::int32_t expected = 0;
  if (!configRefreshRunning.compare_exchange_strong(expected, 1)) return;
  StartTask(
      [] {
        struct ClearOnExit {
          ~ClearOnExit() { resetRunningFlag(); }
        } clear;
        guarded("refreshConfigIfNeeded", [] { refreshConfigIfNeeded(); });
      },
      "config refresh");
}

void refreshConfigIfNeeded() {
  if (!checkConfigVersion()) return;
  LOGF("🔄 Updating configuration from backend...");
  Result<void> loaded = loadConfigFromBackend();
  if (!loaded.ok()) {
    LOGF("❌ Erro ao atualizar config: {}", loaded.error().Text());
    return;
  }
  {
    VersionMemory& m = versionMemory();
    std::lock_guard lock(m.mu);
    if (m.pending) m.at_last_load = m.pending;
  }
  LOGF("✅ Configuration updated successfully");
  reloadFunctions();
}

bool checkConfigVersion() {
  try {
    const std::string token = getEffectiveToken();
    if (token.empty()) return false;
    BackendCall call;
    call.method = "GET";
    call.path = "/api/connector/config-version";
    call.timeout = timings().config_version_timeout;
    Result<http::Response> reply = callBackend(call);
    if (!reply.ok()) {
      if (reply.error().Kind() == Errc::kInvalidInput) return false;  // request not built
      LOGF("⚠️  Error checking config version: {}", reply.error().Text());
      return false;
    }
    if (reply->status != 200) return false;
    Result<VersionReply> decoded = recjson::DecodeText<VersionReply>(reply->body);
    if (!decoded.ok()) return false;
    const std::int64_t reported = decoded->Version;

    VersionMemory& m = versionMemory();
    std::lock_guard lock(m.mu);
    if (m.at_last_load && *m.at_last_load == reported) return false;
    // Nothing remembered yet (the loads so far were not started by a check) counts as changed.
    LOGF("🔄 Config version changed: {} -> {}", m.at_last_load.value_or(0), reported);
    m.pending = reported;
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
  VersionMemory& m = versionMemory();
  std::lock_guard lock(m.mu);
  m.at_last_load.reset();
  m.pending.reset();
}

}  // namespace connector::core
