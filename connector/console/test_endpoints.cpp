/*
 * Runs one stored item on request and reports the outcome as JSON. Each handler looks up the item
 * by the path's id, works on its own copy, gathers arguments where the item takes them, and hands
 * both to the module that executes it. A failed run goes through failed() and a result through
 * succeeded(), except that a working connection gets a message instead of data. The two handlers
 * that read a body treat it differently: the script test falls back to default values, the
 * connector test refuses what it cannot decode.
 */
#include "connector/console/test_endpoints.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "connector/apiconnectors/api_connector_executor.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/datasources/database.hpp"
#include "connector/scripting/script_executor.hpp"
#include "connector/support/error.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::console {
namespace {

namespace bj = boost::json;

// A copy of the first item of `list` with that id, taken under the configuration's read lock.
template <class Item>
std::optional<Item> copyById(std::vector<Item> core::ConfigLists::*list, const std::string& id) {
  // The lock ends with this function, so a slow query or script never runs while it is held, and
  // later edits of the list cannot touch the copy.
  std::shared_lock lock(core::inMemoryConfig.mu);
  for (const Item& item : core::inMemoryConfig.*list) {
    if (item.ID == id) return item;
  }
  return std::nullopt;
}

HttpResponse succeeded(bj::value data) {
  bj::object o;
  o["success"] = true;
  o["data"] = std::move(data);
  return JsonReply(200, o);
}

HttpResponse failed(const Error& e) { return JsonError(200, e.Text()); }

// The arguments of an API connector test, read the way the backend's calls are: a JSON object
// (numbers as 64-bit floats), null meaning none. The error texts are those the page shows.
Result<bj::object> decodeArguments(std::string_view body) {
  // A blank body is caught before parsing so that it gets its own text, "EOF", distinct from a
  // body that breaks off midway, such as an object without its closing brace.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::Make(Errc::kInvalidInput, "EOF");
  Result<bj::value> parsed = json::Parse(body);
  if (!parsed.ok()) {
    // Matches the parser's message word for word; if that wording changes, the text shown for a
    // cut-off body changes with it.
    if (parsed.error().Text() == "unexpected end of JSON input") return Error::Make(Errc::kInvalidInput, "unexpected EOF");
    return parsed.error();
  }
  if (parsed->is_null()) return bj::object();
  bj::object* o = parsed->if_object();
  if (o == nullptr) {
    return Error::Make(Errc::kInvalidInput, std::string("json: cannot unmarshal ") + json::GoKindName(*parsed) +
                                                " into Go value of type map[string]interface {}");
  }
  // Converts whole numbers as well, so 5 arrives as the floating-point value 5.0.
  for (auto& member : *o) json::NumbersToDouble(member.value());
  return std::move(*o);
}

// The arguments as they may be logged: group-variable values stay out of the log.
std::string loggableArguments(const bj::object& args) {
  // Masks a copy, because the caller still needs the real values for the call. Only a top-level
  // "__vars" member is replaced.
  bj::object shown = args;
  if (auto it = shown.find("__vars"); it != shown.end()) it->value() = "[hidden]";
  return gofmt::V(shown);
}

}  // namespace

HttpResponse testDataSourceHandler(const HttpRequest& req) {
  const std::string id = req.Var("id");
  LOGF("🔍 [DEBUG] testDataSource - requested ID: {}", id);
  {
    // The block limits the read lock to this listing; it is released before the lookup and the
    // connection attempt below.
    std::shared_lock lock(core::inMemoryConfig.mu);
    const auto& all = core::inMemoryConfig.DataSources;
    LOGF("🔍 [DEBUG] Total DataSources in memory: {}", all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      LOGF("🔍 [DEBUG] DataSource[{}]: ID={}, Name={}, Host={}, Port={}, Type={}", i, all[i].ID, all[i].Name,
           all[i].Host, all[i].Port, all[i].Type);
    }
  }
  std::optional<core::DataSource> ds = core::getDataSource(id);
  if (!ds) {
    LOGF("❌ [DEBUG] DataSource not found for ID: {}", id);
    return HttpResponse::Text(404, "DataSource não encontrado");
  }
  LOGF("✅ [DEBUG] DataSource encontrado: ID={}, Name={}, Host={}, Port={}, Type={}, User={}", ds->ID, ds->Name,
       ds->Host, ds->Port, ds->Type, ds->Username);
  Result<void> ok = datasources::testConnection(*ds);
  if (!ok.ok()) {
    LOGF("❌ [DEBUG] Connection error: {}", ok.error().Text());
    return failed(ok.error());
  }
  bj::object o;
  o["success"] = true;
  o["message"] = "Conexão bem-sucedida!";
  return JsonReply(200, o);
}

// A function is run without arguments from the request: the body is not read.
HttpResponse testQueryFunctionHandler(const HttpRequest& req) {
  std::optional<core::QueryFunction> fn = copyById(&core::ConfigLists::QueryFunctions, req.Var("id"));
  if (!fn) return HttpResponse::Text(404, "Function não encontrada");
  Result<bj::object> result = datasources::testQuery(*fn);
  if (!result.ok()) return failed(result.error());
  return succeeded(std::move(*result));
}

HttpResponse testGoScriptHandler(const HttpRequest& req) {
  std::optional<core::GoScript> script = copyById(&core::ConfigLists::Scripts, req.Var("id"));
  if (!script) return HttpResponse::Text(404, "Script não encontrado");

  // Anything but a JSON object (no body, malformed, null, a list) means no arguments.
  bj::object args;
  if (Result<bj::value> parsed = json::Parse(req.body); parsed.ok() && parsed->is_object()) {
    args = std::move(parsed->as_object());
    for (auto& member : args) json::NumbersToDouble(member.value());
  }
  // Defaults apply only when no argument at all was given, which includes an empty object. If the
  // body sets one of two parameters, the other's default is not added here. Parameters with an
  // empty default are left out, not passed as empty.
  if (args.empty()) {
    for (const core::QueryParameter& p : script->Parameters) {
      if (!p.DefaultValue.empty()) args[p.Name] = p.DefaultValue;
    }
  }
  Result<scripting::ScriptResult> result = scripting::executeGoScript(*script, args);
  if (!result.ok()) return failed(result.error());
  // There are two layers: the outer result tells whether the script ran, the inner one whether it
  // returned anything. A script that returns nothing is a success with null data.
  if (!*result) return succeeded(nullptr);
  return succeeded(std::move(**result));
}

HttpResponse testAPIConnectorHandler(const HttpRequest& req) {
  std::optional<core::APIConnector> connector = core::getAPIConnector(req.Var("id"));
  if (!connector) return HttpResponse::Text(404, "Connector não encontrado");
  // Decoded after the lookup, so an unknown id gives 404 whatever the body holds. A body that
  // cannot be decoded ends here with 400, and the connector is not called.
  Result<bj::object> args = decodeArguments(req.body);
  if (!args.ok()) return HttpResponse::Text(400, args.error().Text());
  LOGF("🧪 Testing connector '{}' with params: {}", connector->Name, loggableArguments(*args));
  // "__vars" (group variables) is taken out and applied by the call itself, as for the backend.
  Result<bj::object> response = apiconnectors::executeAPIConnector(*connector, *args);
  if (!response.ok()) {
    LOGF("❌ Erro ao executar connector: {}", response.error().Text());
    return failed(response.error());
  }
  return succeeded(std::move(*response));
}

}  // namespace connector::console
