#include "connector/datasources/query_functions.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/database.hpp"
#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/sql_guard.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {

namespace json = boost::json;

namespace {

// Calls of a function on a pooled SQL data source share the data source's lane. Its data source
// as found with the configuration's lock held by the caller (the registration passes) or taken
// here.
core::FunctionLane laneOf(const std::optional<core::DataSource>& ds) {
  if (!ds) return {};
  return SqlDataSourceLane(*ds);
}

// functionDataSource for a caller that holds `mu` (read or write).
std::optional<core::DataSource> functionDataSourceLocked(const core::QueryFunction& fn) {
  std::optional<core::DataSource> ds = core::getDataSourceLocked(fn.DataSourceID);
  if (!ds) ds = core::getDataSourceByNameLocked(fn.DataSourceID);
  return ds;
}

void registerHandler(const core::QueryFunction& fn, core::FunctionLane lane) {
  auto own = std::make_shared<const core::QueryFunction>(fn);  // the handler's private copy
  core::registrarFuncao(
      fn.Name,
      [own](const json::object& args) -> Result<json::object> {
        json::object call_args = args;
        return executeQuery(*own, call_args);
      },
      std::move(lane),
      [own](const json::object& args, std::string& out) -> Result<void> {  // the link's: rows as they are read
        json::object call_args = args;
        return executeQueryJson(*own, call_args, out);
      },
      core::functionOwner("query_function", fn.ID));
}

}  // namespace

core::FunctionLane SqlDataSourceLane(const core::DataSource& ds) {
  // Calls beyond the pool's connections wait in the lane's queue instead of each holding a
  // thread parked in the pool.
  if (SqlDialectOf(ds.Type) == SqlDialect::kOther) return {};
  return {"datasource:" + ds.ID, static_cast<std::size_t>(detail::SqlPoolLimits().max_open)};
}

void registerDynamicFunctionLocal(const core::QueryFunction& fn) {
  LOGF("🔵 registerDynamicFunctionLocal - name={}, id={}", fn.Name, fn.ID);
  registerHandler(fn, laneOf(functionDataSourceLocked(fn)));  // the caller holds `mu`
}

void registerDynamicFunction(const core::QueryFunction& fn) {
  LOGF("🟢 registerDynamicFunction CALLED - name={}, id={}", fn.Name, fn.ID);
  registerHandler(fn, laneOf(functionDataSource(fn)));
  if (core::getEffectiveToken().empty() || core::currentConnectorID().empty() || core::currentGroupID().empty()) return;
  if (auto r = registerQueryFunctionToBackend(fn); !r.ok()) {
    LOGF("⚠️ Error registering Query Function in backend: {}", r.error().Text());
  }
}

void installQueryFunctionHooks() {
  core::updateRegistrationHooks([](core::RegistrationHooks& h) {
    h.registerDynamicFunctionLocal = [](core::QueryFunction fn) { datasources::registerDynamicFunctionLocal(fn); };
    h.registerDynamicFunction = [](core::QueryFunction fn) { datasources::registerDynamicFunction(fn); };
  });
}

void unregisterDynamicFunction(const std::string& id) {
  std::shared_lock lock(core::inMemoryConfig.mu);
  for (const core::QueryFunction& fn : core::inMemoryConfig.QueryFunctions) {
    if (fn.ID == id) {
      // Only its own entry: another item of the same name keeps its own. The registry's lock is
      // taken inside the configuration's.
      core::removerFuncao(fn.Name, core::functionOwner("query_function", fn.ID));
      return;
    }
  }
}

FunctionRegistration queryFunctionRegistration(const core::QueryFunction& fn) {
  std::optional<core::DataSource> ds = functionDataSource(fn);
  const std::string ds_name = ds ? ds->Name : std::string();
  const std::string ds_type = ds ? ds->Type : std::string();

  FunctionRegistration reg;
  reg.name = fn.Name;
  reg.description = fn.Description;
  reg.endpoint = callbackEndpoint("/execute-query/" + fn.ID);
  reg.connector_id = core::currentConnectorID();
  reg.connector_function_id = fn.ID;
  reg.group_id = core::currentGroupID();
  reg.parameters = buildParameterSchema(fn.Parameters);
  reg.active = fn.Active;
  reg.is_public = fn.IsPublic;
  json::object& cfg = reg.config_json;
  cfg["type"] = "query_function";
  cfg["datasource_id"] = ds_name;  // the name, as the backend expects
  cfg["datasource_name"] = ds_name;
  cfg["datasource_type"] = ds_type;
  cfg["query"] = fn.Query;
  cfg["description"] = fn.Description;
  cfg["category"] = fn.Category;
  cfg["cache_minutes"] = fn.CacheMinutes;
  cfg["parameters"] = reg.parameters;
  cfg["endpoint"] = reg.endpoint;
  reg.with_allowed_role_ids = true;
  reg.allowed_role_ids = fn.AllowedRoleIDs;
  return reg;
}

Result<void> registerQueryFunctionToBackend(const core::QueryFunction& fn) {
  try {
    LOGF("🔵 registerQueryFunctionToBackend CALLED - name={}, id={}", fn.Name, fn.ID);
    auto body = FunctionRegistrationJson(queryFunctionRegistration(fn));
    if (!body.ok()) return body.error();
    LOGF("📤 Enviando POST /api/functions - name={}, connector_function_id={}, json_body_len={}", fn.Name, fn.ID,
         body->size());
    LOGF("🔍 JSON Body Preview (first 500 chars): {}", std::string_view(*body).substr(0, 500));
    auto status = PostFunctionRegistration(*body);
    if (!status.ok()) return status.error();
    LOGF("✅ Query Function registrada no backend: {} (status: {})", fn.Name, *status);
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao registrar função: {}", e.what()));
  }
}

}  // namespace connector::datasources
