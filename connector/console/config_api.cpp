#include "connector/console/config_api.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/apiconnectors/api_connector_registration.hpp"
#include "connector/console/i18n.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/new_uuid.hpp"
#include "connector/core/notify_backend.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/datasources/datasource_sync.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::console {
namespace {

namespace bj = boost::json;
using core::APIConnector;
using core::DataSource;
using core::GoScript;
using core::QueryFunction;

constexpr std::array<std::string_view, 3> kSecretAuthKeys = {"password", "token", "api_key"};

// A JSON reply from text the record writers made.
HttpResponse jsonText(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.body += '\n';
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

template <class T>
std::string recordJson(const T& record) {
  std::string out;
  core::AppendJson(out, record);
  return out;
}

template <class T>
std::string listJson(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    core::AppendJson(out, items[i]);
  }
  out += ']';
  return out;
}

// A copy of one list of the configuration, taken under the read lock.
template <class T>
std::vector<T> copyList(std::vector<T> core::ConfigLists::*list) {
  std::shared_lock lock(core::inMemoryConfig.mu);
  return core::inMemoryConfig.*list;
}

template <class T>
bool isTemplateItem(std::vector<T> core::ConfigLists::*list, const std::string& id) {
  std::shared_lock lock(core::inMemoryConfig.mu);
  for (const T& item : core::inMemoryConfig.*list) {
    if (item.ID == id) return item.IsFromTemplate;
  }
  return false;
}

using Kind = ItemKind;

// A new ID for a created item, or the reply that no ID could be made (nothing is stored then).
template <class T>
std::optional<HttpResponse> assignNewID(T& record) {
  auto id = core::NewUUID();
  if (!id.ok()) {
    LOGF("❌ {}", id.error());
    return HttpResponse::Text(500, id.error().Text());
  }
  record.ID = std::move(*id);
  return std::nullopt;
}

// The answer of a delete whose backend notice failed: the item is gone here only.
HttpResponse deletedLocally(const Error& warning) {
  std::string body = R"({"status":"deleted_locally","backend_warning":)";
  json::AppendString(body, warning.Text());
  body += '}';
  return jsonText(207, std::move(body));
}

// Tells the backend that a query function, script or API connector was deleted: 204, or 207 with
// the backend's failure (logged with `what`, the kind's name in the log line).
HttpResponse answerDeleteNotice(std::string_view what, const std::string& id) {
  auto notice = core::notifyConnectorItemDeleted(id);
  if (notice.ok()) return HttpResponse::Empty(204);
  LOGF("⚠️  {} {} deleted locally, but backend was not notified: {}", what, id, notice.error());
  return deletedLocally(notice.error());
}

// What deleting differs in between the three function kinds.
struct FunctionDelete {
  Kind kind;
  bool (*is_template)(const std::string& id);
  std::string_view refusal;                        // 403 text for a template item
  void (*unregister)(const std::string& id);       // finds the name in the stored record
  Result<void> (*erase)(const std::string& id);
  std::string_view log_name;                       // the kind in the failed-notice log line
};

// Deletes a query function, script or API connector: the registry entry first (its name is looked
// up in the stored record), then the record, then the backend's notice.
HttpResponse deleteFunctionItem(const HttpRequest& req, const FunctionDelete& d) {
  const std::string id = req.Var("id");
  if (d.is_template(id)) return HttpResponse::Text(403, d.refusal);
  {
    auto edit = lockItem(d.kind, id);
    d.unregister(id);
    if (auto r = d.erase(id); !r.ok()) return HttpResponse::Text(500, r.error().Text());
    if (d.kind == Kind::kConnector) LOGF("✅ API Connector deletado: {}", id);
  }
  return answerDeleteNotice(d.log_name, id);
}

// The answer of a script create or update: 201/200 with the record, or 207 with the registration's
// warning in the request's language (the script stays stored and registered locally).
HttpResponse answerScript(const HttpRequest& req, const GoScript& script, const Result<void>& registered, int ok) {
  if (registered.ok()) return jsonText(ok, recordJson(script));
  std::string body = "{\"script\":";
  core::AppendJson(body, script);
  body += ",\"warning\":";
  json::AppendString(body, core::avisoDoRegistro(GetLocaleFromRequest(req), registered.error()));
  body += '}';
  return jsonText(207, std::move(body));
}

HttpResponse badBody(const Error& e) { return HttpResponse::Text(400, e.Text()); }

void keepStoredPassword(DataSource& incoming, const DataSource& stored) {
  if (incoming.Password.empty()) incoming.Password = stored.Password;
}

// The console's pages neither show nor send an item's roles: a body without them keeps the
// stored ones, which a query function's registration then gives the backend again. A list in the
// body, [] too, replaces them.
template <class T>
void keepStoredRoles(T& incoming, const T& stored) {
  if (incoming.AllowedRoleIDs.IsNull()) incoming.AllowedRoleIDs = stored.AllowedRoleIDs;
}

void keepStoredAuthSecrets(APIConnector& incoming, const APIConnector& stored) {
  for (std::string_view key : kSecretAuthKeys) {
    auto have = stored.AuthConfig.find(std::string(key));
    if (have == stored.AuthConfig.end() || have->second.empty()) continue;
    std::string& mine = incoming.AuthConfig[std::string(key)];
    if (mine.empty()) mine = have->second;
  }
}

void keepStoredConnectorSettings(APIConnector& incoming, const APIConnector& stored) {
  keepStoredAuthSecrets(incoming, stored);
  keepStoredRoles(incoming, stored);
}

}  // namespace

// Edits of one item (kind and ID) run one at a time: the store and the function registry then end
// on the same version of the item. Striped: two items rarely share a lock, and nothing grows.
std::unique_lock<std::mutex> lockItem(ItemKind kind, const std::string& id) {
  static std::array<std::mutex, 64> stripes;
  const std::size_t h = std::hash<std::string>{}(id) ^ static_cast<std::size_t>(kind);
  return std::unique_lock(stripes[h % stripes.size()]);
}

bool isSecretAuthKey(std::string_view key) {
  for (std::string_view k : kSecretAuthKeys) {
    if (k == key) return true;
  }
  return false;
}

DataSource withoutSecrets(DataSource ds) {
  ds.Password.clear();
  return ds;
}

APIConnector withoutSecrets(APIConnector connector) {
  for (auto& [key, value] : connector.AuthConfig) {
    if (isSecretAuthKey(key)) value.clear();
  }
  return connector;
}

bool isTemplateFunction(const std::string& id) { return isTemplateItem(&core::ConfigLists::QueryFunctions, id); }
bool isTemplateScript(const std::string& id) { return isTemplateItem(&core::ConfigLists::Scripts, id); }
bool isTemplateAPIConnector(const std::string& id) { return isTemplateItem(&core::ConfigLists::APIConnectors, id); }

// ---- data sources ----------------------------------------------------------------------------

HttpResponse listDataSourcesHandler(const HttpRequest&) {
  std::vector<DataSource> list = copyList(&core::ConfigLists::DataSources);
  for (DataSource& ds : list) ds = withoutSecrets(std::move(ds));
  return jsonText(200, listJson(list));
}

HttpResponse createDataSourceHandler(const HttpRequest& req) {
  auto ds = core::FromJson<DataSource>(req.body);
  if (!ds.ok()) return badBody(ds.error());
  if (auto refused = assignNewID(*ds)) return *refused;
  // Held until the backend has the new data source: a delete made meanwhile is told after it.
  auto edit = lockItem(Kind::kDataSource, ds->ID);
  if (auto stored = core::addDataSource(*ds); !stored.ok()) return HttpResponse::Text(500, stored.error().Text());
  if (auto sync = datasources::syncDataSourceToBackend(*ds); !sync.ok()) {
    LOGF("⚠️  Error syncing datasource with backend: {}", sync.error());
  }
  return jsonText(201, recordJson(withoutSecrets(std::move(*ds))));
}

HttpResponse updateDataSourceHandler(const HttpRequest& req) {
  const std::string id = req.Var("id");
  auto ds = core::FromJson<DataSource>(req.body);
  if (!ds.ok()) return badBody(ds.error());
  ds->ID = id;
  std::optional<DataSource> stored;
  {
    auto edit = lockItem(Kind::kDataSource, id);
    stored = core::replaceDataSource(*ds, keepStoredPassword);
    if (!stored) return HttpResponse::Text(404, "DataSource não encontrado");
    // Connections opened with the former settings must not serve the edited data source.
    datasources::DropCachedDriver(id);
    // Sent while the edit still holds the item: a delete or a later edit of the same data source
    // reaches the backend after this copy, never before it.
    if (auto sync = datasources::syncDataSourceToBackend(*stored); !sync.ok()) {
      LOGF("⚠️  Error syncing datasource with backend: {}", sync.error());
    }
  }
  return jsonText(200, recordJson(withoutSecrets(std::move(*ds))));
}

HttpResponse deleteDataSourceHandler(const HttpRequest& req) {
  const std::string id = req.Var("id");
  {
    auto edit = lockItem(Kind::kDataSource, id);
    if (auto r = core::deleteDataSource(id); !r.ok()) return HttpResponse::Text(500, r.error().Text());
    datasources::DropCachedDriver(id);
  }
  if (auto notice = datasources::notifyDataSourceDeleted(id); !notice.ok()) {
    LOGF("⚠️  Error notifying backend of deletion: {}", notice.error());
  }
  return HttpResponse::Empty(204);
}

// ---- query functions -------------------------------------------------------------------------

HttpResponse listQueryFunctionsHandler(const HttpRequest&) {
  return jsonText(200, listJson(copyList(&core::ConfigLists::QueryFunctions)));
}

HttpResponse createQueryFunctionHandler(const HttpRequest& req) {
  auto fn = core::FromJson<QueryFunction>(req.body);
  if (!fn.ok()) return badBody(fn.error());
  if (auto refused = assignNewID(*fn)) return *refused;
  // Held until registered: a delete made meanwhile reaches the backend after the announcement.
  auto edit = lockItem(Kind::kFunction, fn->ID);
  if (auto stored = core::addQueryFunction(*fn); !stored.ok()) return HttpResponse::Text(500, stored.error().Text());
  datasources::registerDynamicFunction(*fn);
  return jsonText(201, recordJson(*fn));
}

HttpResponse updateQueryFunctionHandler(const HttpRequest& req) {
  const std::string id = req.Var("id");
  if (isTemplateFunction(id)) {
    return HttpResponse::Text(403, "Template functions cannot be edited locally. Edit the original function in the admin panel.");
  }
  LOGF("🔴 updateQueryFunctionHandler CALLED - id={}", id);
  auto fn = core::FromJson<QueryFunction>(req.body);
  if (!fn.ok()) return badBody(fn.error());
  LOGF("🔴 Decoded QF - name={}, datasource_id={}", fn->Name, fn->DataSourceID);
  fn->ID = id;
  auto edit = lockItem(Kind::kFunction, id);
  // The stored record keeps its name, data source and template reference where the body left
  // them empty, and its roles where the body has none; that merged record is the one registered.
  std::optional<QueryFunction> stored = core::replaceQueryFunction(*fn, keepStoredRoles<QueryFunction>);
  if (!stored) return HttpResponse::Text(404, "Função não encontrada");
  LOGF("🔄 Updating function registration - name={}, id={}", stored->Name, stored->ID);
  datasources::registerDynamicFunction(*stored);
  return jsonText(200, recordJson(*fn));
}

HttpResponse deleteQueryFunctionHandler(const HttpRequest& req) {
  static const FunctionDelete kQueryFunction{
      Kind::kFunction, isTemplateFunction,
      "Template functions cannot be deleted locally. Remove the template association in the admin panel.",
      datasources::unregisterDynamicFunction, core::deleteQueryFunction, "Query function"};
  return deleteFunctionItem(req, kQueryFunction);
}

// ---- scripts ---------------------------------------------------------------------------------

HttpResponse listGoScriptsHandler(const HttpRequest&) { return jsonText(200, listJson(copyList(&core::ConfigLists::Scripts))); }

HttpResponse createGoScriptHandler(const HttpRequest& req) {
  auto script = core::FromJson<GoScript>(req.body);
  if (!script.ok()) return badBody(script.error());
  if (auto refused = assignNewID(*script)) return *refused;
  // Held until registered: a delete made meanwhile reaches the backend after the announcement.
  auto edit = lockItem(Kind::kScript, script->ID);
  if (script->Timeout == 0) script->Timeout = 30;
  if (auto stored = core::addGoScript(*script); !stored.ok()) return HttpResponse::Text(500, stored.error().Text());
  Result<void> registered = core::registerGoScript(*script);
  return answerScript(req, *script, registered, 201);
}

HttpResponse updateGoScriptHandler(const HttpRequest& req) {
  const std::string id = req.Var("id");
  if (isTemplateScript(id)) {
    return HttpResponse::Text(403, "Template scripts cannot be edited locally. Edit the original script in the admin panel.");
  }
  auto script = core::FromJson<GoScript>(req.body);
  if (!script.ok()) return badBody(script.error());
  script->ID = id;
  auto edit = lockItem(Kind::kScript, id);
  if (!core::replaceGoScript(*script, keepStoredRoles<GoScript>)) {
    return HttpResponse::Text(404, "Script não encontrado");
  }
  Result<void> registered = core::registerGoScript(*script);
  return answerScript(req, *script, registered, 200);
}

HttpResponse deleteGoScriptHandler(const HttpRequest& req) {
  static const FunctionDelete kScript{
      Kind::kScript, isTemplateScript,
      "Template scripts cannot be deleted locally. Remove the template association in the admin panel.",
      core::unregisterGoScript, core::deleteGoScript, "Go script"};
  return deleteFunctionItem(req, kScript);
}

// ---- API connectors --------------------------------------------------------------------------

HttpResponse listAPIConnectorsHandler(const HttpRequest&) {
  std::vector<APIConnector> list = copyList(&core::ConfigLists::APIConnectors);
  for (APIConnector& c : list) c = withoutSecrets(std::move(c));
  return jsonText(200, listJson(list));
}

HttpResponse createAPIConnectorHandler(const HttpRequest& req) {
  auto connector = core::FromJson<APIConnector>(req.body);
  if (!connector.ok()) return badBody(connector.error());
  if (auto refused = assignNewID(*connector)) return *refused;
  // Held until registered: a delete made meanwhile reaches the backend after the announcement.
  auto edit = lockItem(Kind::kConnector, connector->ID);
  connector->CreatedAt = core::Timestamp::Now();
  connector->UpdatedAt = connector->CreatedAt;
  if (auto stored = core::addAPIConnector(*connector); !stored.ok()) {
    return HttpResponse::Text(500, stored.error().Text());
  }
  if (connector->Active) {
    apiconnectors::registerAPIConnector(*connector);
    LOGF("✅ API Connector '{}' registrado", connector->Name);
  }
  return jsonText(201, recordJson(withoutSecrets(std::move(*connector))));
}

HttpResponse getAPIConnectorHandler(const HttpRequest& req) {
  auto connector = core::getAPIConnector(req.Var("id"));
  if (!connector) return HttpResponse::Text(404, "Connector não encontrado");
  return jsonText(200, recordJson(withoutSecrets(std::move(*connector))));
}

HttpResponse updateAPIConnectorHandler(const HttpRequest& req) {
  const std::string id = req.Var("id");
  if (isTemplateAPIConnector(id)) {
    return HttpResponse::Text(403, "Template API connectors cannot be edited locally. Edit the original in the admin panel.");
  }
  auto connector = core::FromJson<APIConnector>(req.body);
  if (!connector.ok()) return badBody(connector.error());
  connector->ID = id;
  connector->UpdatedAt = core::Timestamp::Now();
  auto edit = lockItem(Kind::kConnector, id);
  // The stored record (secrets the body left empty, roles it did not send and the creation time
  // kept) is the one the registry's handler calls with; the answer shows the record as decoded.
  std::optional<APIConnector> stored = core::replaceAPIConnector(*connector, keepStoredConnectorSettings);
  if (!stored) return HttpResponse::Text(404, "Connector não encontrado");
  apiconnectors::unregisterAPIConnector(id);
  if (stored->Active) {
    apiconnectors::registerAPIConnector(*stored);
    LOGF("✅ API Connector '{}' atualizado", stored->Name);
  }
  return jsonText(200, recordJson(withoutSecrets(std::move(*connector))));
}

HttpResponse deleteAPIConnectorHandler(const HttpRequest& req) {
  static const FunctionDelete kConnector{
      Kind::kConnector, isTemplateAPIConnector,
      "Template API connectors cannot be deleted locally. Remove the template association in the admin panel.",
      apiconnectors::unregisterAPIConnector, core::deleteAPIConnector, "API connector"};
  return deleteFunctionItem(req, kConnector);
}

// ---- roles and reload ------------------------------------------------------------------------

HttpResponse listRolesHandler(const HttpRequest&) { return jsonText(200, listJson(copyList(&core::ConfigLists::Roles))); }

HttpResponse configReloadHandler(const HttpRequest&) {
  bj::object answer;
  if (auto loaded = core::forceConfigReload(); !loaded.ok()) {
    answer["success"] = false;
    answer["message"] = "Erro ao recarregar configuração: " + loaded.error().Text();
    return JsonReply(500, answer);
  }
  answer["success"] = true;
  answer["message"] = "Configuração recarregada com sucesso do backend";
  return JsonReply(200, answer);
}

}  // namespace connector::console
