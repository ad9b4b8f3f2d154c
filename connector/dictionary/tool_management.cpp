/*
 * Handles the requests that register, inspect and unregister a data source's three tools at the
 * backend. The table kTools ties together the key used in routes and replies, the enum that
 * selects the functions to call, and the prefix of the backend name. Registration goes through
 * registerTool to the tool's own module; status and removal first fetch the backend's function
 * list and look for names built by backendName. No state is kept here, so each status or removal
 * request reflects the list as the backend returns it at that moment.
 */
#include "connector/dictionary/tool_management.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/reply_decode.hpp"
#include "connector/core/runtime.hpp"
#include "connector/dictionary/database_tools.hpp"
#include "connector/dictionary/execute_sql_tool.hpp"
#include "connector/dictionary/generic_query_tool.hpp"
#include "connector/dictionary/schema_discovery_tool.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"


namespace connector::dictionary {
namespace {

namespace bj = boost::json;

constexpr const char* kDataSourceNotFound = "DataSource não encontrado";
constexpr const char* kNoToken = "Token de autenticação não disponível";
constexpr const char* kInvalidToolKey = "Tipo de função inválido";

enum class Tool { kSchemaDiscovery, kQuery, kExecuteSQL };

// One row per tool. The prefix has to equal the one used when the tool is announced, because
// status and removal recognise a backend function by its full name alone.
struct ToolInfo {
  Tool tool;
  const char* key;          // tool key: status reply and {function_type}
  const char* name_prefix;  // + safe name: the name at the backend and in the registry
};

// The status reply keeps an array parallel to this one and matches the two by index, so its size
// and order follow from here. A new tool also needs a case in each switch over Tool.
constexpr std::array<ToolInfo, 3> kTools = {{
    {Tool::kSchemaDiscovery, "schema_discovery", "get_database_schema_"},
    {Tool::kQuery, "query", "query_"},
    {Tool::kExecuteSQL, "execute_sql", "execute_sql_"},
}};

// Exact match, null for an unknown key. The pointer leads into the constant table, so it stays
// valid for the whole run.
const ToolInfo* toolByKey(std::string_view key) {
  for (const ToolInfo& t : kTools) {
    if (key == t.key) return &t;
  }
  return nullptr;
}

// Built from the data source's name as it is at the time of the call: with a safe name of "sales",
// the query tool is sought as "query_sales".
std::string backendName(const ToolInfo& t, const core::DataSource& ds) { return t.name_prefix + safeToolName(ds.Name); }

Result<void> registerTool(Tool tool, const std::string& datasource_id, bool is_public, const std::string& description) {
  switch (tool) {
    case Tool::kSchemaDiscovery: return registerSchemaDiscoveryFunction(datasource_id, is_public, description);
    case Tool::kQuery: return registerGenericQueryFunction(datasource_id, is_public, description);
    case Tool::kExecuteSQL: return registerExecuteSQLFunction(datasource_id, is_public, description);
  }
  // Reached only by a value outside the enum, since each case above returns.
  return Errorf("tool not available");
}

// Used for the status reply alone. Registration passes an empty text instead and leaves the
// default to the tool's module.
std::string generatedDescription(Tool tool, const core::DataSource& ds, const core::DataDictionary& dict) {
  switch (tool) {
    case Tool::kSchemaDiscovery: return generateSchemaDiscoveryDescription(ds, dict);
    case Tool::kQuery: return generateQueryDescription(ds, dict);
    case Tool::kExecuteSQL: return generateExecuteSQLDescription(ds, dict);
  }
  return {};
}

ApiReply messageReply(const std::string& message) {
  return ApiReply::Json(200, json::Write(bj::object{{"message", message}}).value());
}

// Where the backend's function list failed: the request, its sending, or its body.
enum class ListStage { kBuild, kTransport, kDecode };
struct ListFailure {
  ListStage stage;
  Error error;
};

// GET /api/functions?group_id=... with the effective token. The reply's status is not examined:
// whatever the status, its body must be a JSON array of objects (null reads as an empty list).
std::variant<std::vector<bj::object>, ListFailure> backendFunctionList() {
  core::BackendCall call;
  call.path = "/api/functions?group_id=" + core::currentGroupID();
  Result<http::Response> reply = core::callBackend(call);
  if (!reply.ok()) {
    // Separates a request that could not be put together from one that failed on its way, as the
    // replies name these cases differently.
    return ListFailure{core::requestNotBuilt(reply.error()) ? ListStage::kBuild : ListStage::kTransport, reply.error()};
  }
  Result<bj::value> parsed = json::Parse(reply->body);
  if (!parsed.ok()) return ListFailure{ListStage::kDecode, parsed.error()};
  std::vector<bj::object> out;
  if (parsed->is_null()) return out;
  const Error not_a_list =
      Errorf("json: cannot unmarshal {} into Go value of type []map[string]interface {{}}", json::GoKindName(*parsed));
  if (!parsed->is_array()) return ListFailure{ListStage::kDecode, not_a_list};
  for (const bj::value& e : parsed->get_array()) {
    if (e.is_null()) {
      // A null element becomes an empty object. It has no "name", so both callers pass over it.
      out.emplace_back();
      continue;
    }
    // One element of another type rejects the whole list, including the objects already collected.
    if (!e.is_object()) {
      return ListFailure{ListStage::kDecode,
                         Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", json::GoKindName(e))};
    }
    out.push_back(e.get_object());
  }
  return out;
}

}  // namespace

// Registers the tools in table order, all public and with their default descriptions. It stops at
// the first failure and undoes nothing: if the query tool fails, schema discovery is already
// announced and execute SQL is not attempted.
ApiReply registerAllToolsReply(const std::string& datasource_id) {
  for (const ToolInfo& t : kTools) {
    Result<void> r = registerTool(t.tool, datasource_id, true, "");
    if (r.ok()) continue;
    switch (t.tool) {
      case Tool::kSchemaDiscovery: LOGF("⚠️  Error registering schema discovery: {}", r.error().Text()); break;
      case Tool::kQuery: LOGF("⚠️  Error registering query function: {}", r.error().Text()); break;
      case Tool::kExecuteSQL: LOGF("⚠️  Error registering execute SQL function: {}", r.error().Text()); break;
    }
    return ApiReply::Text(500, r.error().Text());
  }
  return messageReply("Funções de schema discovery, query e execute SQL registradas com sucesso");
}

ApiReply registerSingleFunctionReply(const std::string& datasource_id, const std::string& function_type,
                                     std::string_view body) {
  // A body that is empty or only blanks is turned away here with the error "EOF" and does not
  // reach the decoder. An empty object is not blank and does go through it.
  Result<core::ReplyRecord> decoded =
      body.find_first_not_of(" \t\r\n") == std::string_view::npos
          ? Result<core::ReplyRecord>(Error::Make("EOF", Errc::kInvalidInput))
          : core::decodeReply(body, "RegisterFunctionRequest",
                              {{"is_public", core::FieldKind::kBool}, {"custom_description", core::FieldKind::kString}});
  // The body is judged before the key, so a request wrong in both gets the message about its body.
  if (!decoded.ok()) return ApiReply::Text(400, "Request inválido: " + decoded.error().Text());
  const bool is_public = decoded->Bool("is_public");
  const std::string custom_description = decoded->String("custom_description");

  // Logs the length of the custom description, not its text.
  LOGF("📋 Registering function {} for datasource {} (public: {}, custom desc: {} chars)", function_type, datasource_id,
       is_public, custom_description.size());
  LOGF("🔍 DEBUG - Calling function registration type: {}, datasource: {}", function_type, datasource_id);
  const ToolInfo* tool = toolByKey(function_type);
  if (!tool) return ApiReply::Text(400, kInvalidToolKey);
  Result<void> r = registerTool(tool->tool, datasource_id, is_public, custom_description);
  if (!r.ok()) {
    LOGF("⚠️  Error registering function {}: {}", function_type, r.error().Text());
    return ApiReply::Text(500, r.error().Text());
  }
  return messageReply(fmt::format("Função {} registrada com sucesso", function_type));
}

ApiReply functionsStatusReply(const std::string& datasource_id) {
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return ApiReply::Text(404, kDataSourceNotFound);
  // Checked before the list is fetched, so a missing token answers 401 without a call to the
  // backend.
  if (core::getEffectiveToken().empty()) return ApiReply::Text(401, kNoToken);

  auto list = backendFunctionList();
  if (auto* failure = std::get_if<ListFailure>(&list)) {
    // Each stage returns, so past this block the variant is known to hold the list and std::get
    // cannot throw.
    switch (failure->stage) {
      case ListStage::kBuild: return ApiReply::Text(500, "Erro ao criar requisição");
      case ListStage::kTransport: return ApiReply::Text(500, "Erro ao buscar funções");
      case ListStage::kDecode: return ApiReply::Text(500, "Erro ao decodificar resposta");
    }
  }

  // What is reported for one tool. The initial values stand when the backend has no function of
  // that name: not registered, yet shown as public.
  struct Entry {
    bool registered = false;
    bool is_public = true;
    std::string description;
  };
  std::array<Entry, kTools.size()> entries{};
  for (const bj::object& fn : std::get<std::vector<bj::object>>(list)) {
    const bj::value* name = fn.if_contains("name");
    if (!name || !name->is_string()) continue;
    for (std::size_t i = 0; i < kTools.size(); ++i) {
      if (name->get_string() != backendName(kTools[i], *ds)) continue;
      entries[i].registered = true;
      // Taken only when it is a boolean; a missing or odd value leaves the default of true and
      // does not fail the reply. If the list holds the same name twice, the later entry's values
      // win.
      if (const bj::value* p = fn.if_contains("is_public"); p && p->is_bool()) entries[i].is_public = p->get_bool();
      if (const bj::value* d = fn.if_contains("description"); d && d->is_string()) entries[i].description = d->get_string();
    }
  }
  // With a dictionary present, generated texts replace all three descriptions, whatever the
  // backend reported and whether or not the tool is registered. Without one, the backend's text
  // remains, or an empty one for an unregistered tool.
  if (std::optional<core::DataDictionary> dict = dictionaryCopyOf(ds->ID)) {
    for (std::size_t i = 0; i < kTools.size(); ++i) entries[i].description = generatedDescription(kTools[i].tool, *ds, *dict);
  }

  bj::object reply;
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    reply[kTools[i].key] = bj::object{{"description", entries[i].description},
                                      {"is_public", entries[i].is_public},
                                      {"registered", entries[i].registered}};
  }
  return ApiReply::Json(200, json::Write(reply).value());
}

// Removes the function at the backend only; the local function registry is not touched. Checks run
// from the data source (404) to the key (400) to the token (401), all before the first call to the
// backend.
ApiReply unregisterFunctionReply(const std::string& datasource_id, const std::string& function_type) {
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return ApiReply::Text(404, kDataSourceNotFound);
  const ToolInfo* tool = toolByKey(function_type);
  if (!tool) return ApiReply::Text(400, kInvalidToolKey);
  const std::string name = backendName(*tool, *ds);
  LOGF("🗑️  Unregistering function {} from backend", name);
  if (core::getEffectiveToken().empty()) return ApiReply::Text(401, kNoToken);

  auto list = backendFunctionList();
  if (auto* failure = std::get_if<ListFailure>(&list)) {
    const std::string& cause = failure->error.Text();
    switch (failure->stage) {
      case ListStage::kBuild: return ApiReply::Text(500, "Erro ao criar requisição: " + cause);
      case ListStage::kTransport: return ApiReply::Text(500, "Erro ao buscar funções: " + cause);
      case ListStage::kDecode: return ApiReply::Text(500, "Erro ao decodificar resposta: " + cause);
    }
  }
  // The DELETE route needs the backend's ID, while only the name can be derived here, hence the
  // search through the list.
  std::string id;
  for (const bj::object& fn : std::get<std::vector<bj::object>>(list)) {
    const bj::value* n = fn.if_contains("name");
    const bj::value* i = fn.if_contains("id");
    // An entry with the right name but without a text ID is passed over, and the search goes on to
    // later ones; the first usable match is taken.
    if (!n || !n->is_string() || n->get_string() != name || !i || !i->is_string()) continue;
    id = i->get_string();
    break;
  }
  // Answered with 200, so asking twice for the same removal succeeds both times. It also covers an
  // entry whose ID is an empty text, which would otherwise leave the DELETE path without its last
  // segment.
  if (id.empty()) {
    LOGF("⚠️  Function {} not found in backend (may already be unregistered)", name);
    return messageReply(fmt::format("Função {} não encontrada (pode já estar desregistrada)", function_type));
  }

  // The ID comes from the backend's reply: written as one path segment, it cannot reach another route.
  core::BackendCall del;
  del.method = "DELETE";
  del.path = "/api/functions/" + PathSegmentEscape(id);
  Result<http::Response> reply = core::callBackend(del);
  if (!reply.ok()) {
    if (core::requestNotBuilt(reply.error())) return ApiReply::Text(500, "Erro ao criar requisição DELETE: " + reply.error().Text());
    return ApiReply::Text(500, "Erro ao desregistrar: " + reply.error().Text());
  }
  const int status = static_cast<int>(reply->status);
  // Unlike the list call, this one does depend on the status: 200 and 204 count as removed, while
  // others, 404 included, are reported as an error.
  if (status != 200 && status != 204) return ApiReply::Text(500, fmt::format("Backend retornou status {}", status));
  LOGF("✅ Function {} unregistered successfully (ID: {})", name, id);
  return messageReply(fmt::format("Função {} desregistrada com sucesso", function_type));
}

}  // namespace connector::dictionary
