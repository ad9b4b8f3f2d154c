#pragma once
// Host services for scripts, the same for every language: SQL on the configured data sources, HTTP
// GET and POST, a log line with the engine's prefix, and calls to the agent's other functions.
//
// The helpers hold no state: any number of runs call them at once. Database drivers come from the
// driver cache and are shared by all runs of a data source. Everything here blocks: call it from a
// run task, never from an io thread.
//
// CallFunction reaches registered functions through the function registry. API connectors that
// are configured but not registered under the name asked for (found by ID, or registered under
// another name) are run through the caller that the composition root installs
// (SetAPIConnectorCaller), so this folder does not depend on the API connector folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_value.hpp"
#include "connector/support/error.hpp"

namespace connector::scripting {

/// SQL on a data source named by its name, or else by its ID. The arguments fill the "?"
/// placeholders in order.
class ScriptDBHelper {
 public:
  /// The rows (a row list). Logs "📝 [Script] Query no %s: %s" (driver type, SQL).
  Result<Value> Query(const std::string& datasource, const std::string& sql, const ValueList& args) const;
  /// The first row of Query, or "nenhum resultado encontrado".
  Result<Value> QueryOne(const std::string& datasource, const std::string& sql, const ValueList& args) const;
  /// Rows affected. Logs "📝 [Script] Exec no %s: %s".
  Result<std::int64_t> Exec(const std::string& datasource, const std::string& sql, const ValueList& args) const;
};

/// HTTP for scripts: the whole reply body as text for any status. Each request is bounded by
/// Timings::script_http_timeout (30 seconds) and, when one is given, by the run's deadline (the
/// caller no longer waits after it).
class ScriptHTTPHelper {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  /// GET with the given headers (names in canonical form, replacing one of the same name).
  Result<std::string> GetWithHeaders(const std::string& url, const Headers* headers,
                                     std::optional<Clock::time_point> deadline = std::nullopt) const;
  /// POST: a text body is sent as it is, any other value as its JSON; Content-Type and Accept
  /// "application/json" unless the given headers replace them.
  Result<std::string> PostWithHeaders(const std::string& url, const Headers* headers, const Value& body,
                                      std::optional<Clock::time_point> deadline = std::nullopt) const;
  Result<std::string> Get(const std::string& url) const { return GetWithHeaders(url, nullptr); }
  Result<std::string> Post(const std::string& url, const Value& body) const {
    return PostWithHeaders(url, nullptr, body);
  }
};

/// The one HTTP helper every run shares.
const ScriptHTTPHelper& SharedHTTPHelper();

/// Go's canonical header name ("content-type" -> "Content-Type"); names with characters outside
/// the token set are kept as they are.
std::string CanonicalHeaderKey(std::string_view name);

/// Writes a script's log line: "[Go Script] %s", "[JavaScript] %s" or "[Python] %s".
void ScriptLog(std::string_view engine_prefix, std::string_view message);

/// Deepest chain of function calls made by scripts (a script calling a function that runs a
/// script that calls a function ...).
inline constexpr int kMaxCallDepth = 16;

/// Calls another function of the agent on the calling thread: a registered function first (logs
/// "📡 [CallFunction] Executing function '%s'"), else an active API connector of that name or ID
/// (logs "📡 [CallFunction] Executando API Connector '%s'"). An inactive API connector gives
/// "função '%s' está inativa", an unknown name "função '%s' não encontrada (verifique scripts,
/// queries e API connectors)". `caller_depth` is the calling run's nesting level; a call that would
/// go deeper than kMaxCallDepth fails.
Result<ScriptResult> CallFunction(const std::string& name, const boost::json::object& args, int caller_depth);

/// How CallFunction runs an API connector that it found in the configuration.
using APIConnectorCaller =
    std::function<Result<boost::json::object>(const core::APIConnector&, const boost::json::object& args)>;
void SetAPIConnectorCaller(APIConnectorCaller caller);

/// The arguments of a database call as the drivers take them: bytes as text, rows and lists as
/// JSON objects and arrays.
std::vector<boost::json::value> DatabaseArgs(const ValueList& args);

}  // namespace connector::scripting
