/*
 * Gives scripts their database access, HTTP requests, log lines and calls to other functions. A
 * database call resolves the data source to a driver, turns the arguments into JSON values and
 * wraps the returned rows as a row list. An HTTP call builds a request with canonical header names
 * and ends in Send, which sets the time limit. CallFunction tries the function registry first,
 * then the configured API connectors, which it runs through an installed caller. That caller is
 * shared by all threads under a mutex and has to be installed before a connector call can succeed.
 */
#include "connector/scripting/script_host.hpp"

#include <exception>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/core/function_registry.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::scripting {

namespace bj = boost::json;

namespace {

// A data source given by name, or else by ID.
Result<datasources::DriverPtr> driverFor(const std::string& datasource) {
  // The name is tried first, so a data source whose name equals another one's ID wins over it.
  std::optional<core::DataSource> ds = core::getDataSourceByName(datasource);
  if (!ds) ds = core::getDataSource(datasource);
  if (!ds) return Error::Make(Errc::kNotFound, fmt::format("datasource não encontrado: {}", datasource));
  return datasources::GetDriver(*ds);
}

// Picks the JSON value a driver receives for one argument. It cannot fail: a value without a
// usable JSON form falls back to text, so the driver still gets one entry per placeholder.
bj::value DatabaseArg(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent: return nullptr;
    case Kind::kBool: return v.AsBool();
    case Kind::kInt: return v.IsSigned() ? bj::value(v.AsInt()) : bj::value(v.AsUint());
    case Kind::kFloat: return v.AsFloat();
    case Kind::kText:
    case Kind::kBytes: return bj::string_view(v.AsText());
    case Kind::kOther: {
      // A time (Go's time.Time, a JavaScript Date) is bound in its JSON form, RFC 3339, which
      // databases read; its text form carries the zone's name (and Go's monotonic clock reading).
      // A named number (Go's time.Duration, time.Month) is bound as its number.
      const auto& js = v.OtherJson();
      if (js && !js->empty()) {
        auto parsed = json::Parse(*js);
        // Strings and integers alone are accepted from the JSON form. A fraction, object, array or
        // unparsable text falls through to the plain text form below.
        if (parsed.ok() && (parsed->is_string() || parsed->is_int64() || parsed->is_uint64()))
          return std::move(*parsed);
      }
      return bj::string_view(v.AsText());
    }
    case Kind::kList:
    case Kind::kRow: {
      auto j = ToJson(v);
      if (j.ok()) return std::move(*j);
      // Reached when an element has no JSON form, such as a NaN inside a list; the whole list or
      // row is then bound as its default text.
      return bj::string_view(DefaultText(v));
    }
  }
  return nullptr;
}

// Marks the list as rows, so that IsRowList holds for query results even when there are none.
Value RowsToValue(const datasources::Rows& rows) {
  ValueList out;
  out.reserve(rows.size());
  for (const bj::value& r : rows) out.push_back(FromJson(r));
  return Value::List(std::move(out), ListOf::kRows);
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61, 'a'. Bytes from
  // 0x80 up stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Replaces or appends, so the last value set for a name wins. Comparing exactly is enough because
// stored names have been through CanonicalHeaderKey too.
void SetHeader(http::Headers& headers, const std::string& name, const std::string& value) {
  const std::string key = CanonicalHeaderKey(name);
  for (auto& h : headers) {
    if (h.first == key) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(key, value);
}

Result<std::string> Send(http::Request req, std::optional<Clock::time_point> deadline) {
  req.timeout = timings().script_http_timeout;
  if (deadline) {
    const auto left = std::chrono::duration_cast<Millis>(*deadline - Clock::now());
    // The shorter limit applies: with 4 seconds left of a run, a 30 second timeout becomes 4
    // seconds. A deadline already passed leaves a negative remainder, which is raised to 1 ms to
    // keep the timeout positive.
    if (left < req.timeout) req.timeout = std::max(left, Millis(1));
  }
  auto reply = http::Do(req);
  if (!reply.ok()) return reply.error();
  return std::move(reply->body);
}

std::mutex& callerMu() {
  static std::mutex mu;
  return mu;
}

APIConnectorCaller& apiConnectorCaller() {  // guarded by callerMu()
  // Allocated once and never destroyed, so it stays usable while other statics are torn down at
  // exit.
  static APIConnectorCaller* c = new APIConnectorCaller();
  return *c;
}

}  // namespace

std::vector<bj::value> DatabaseArgs(const ValueList& args) {
  std::vector<bj::value> out;
  out.reserve(args.size());
  for (const Value& a : args) out.push_back(DatabaseArg(a));
  return out;
}

// The log line shows the SQL with its placeholders; the argument values are not logged.
Result<Value> ScriptDBHelper::Query(const std::string& datasource, const std::string& sql,
                                    const ValueList& args) const {
  auto driver = driverFor(datasource);
  if (!driver.ok()) return driver.error();
  LOGF("📝 [Script] Query no {}: {}", (*driver)->Type(), sql);
  auto rows = (*driver)->Query(sql, DatabaseArgs(args));
  if (!rows.ok()) return rows.error();
  return RowsToValue(*rows);
}

Result<Value> ScriptDBHelper::QueryOne(const std::string& datasource, const std::string& sql,
                                       const ValueList& args) const {
  // The full query runs and its rows are all converted before the first is taken, so a large
  // result costs as much as in Query. Limit the rows in the SQL where that matters.
  auto rows = Query(datasource, sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->Items().empty()) return Error::Make(Errc::kNotFound, "nenhum resultado encontrado");
  return rows->Items().front();
}

Result<std::int64_t> ScriptDBHelper::Exec(const std::string& datasource, const std::string& sql,
                                          const ValueList& args) const {
  auto driver = driverFor(datasource);
  if (!driver.ok()) return driver.error();
  LOGF("📝 [Script] Exec no {}: {}", (*driver)->Type(), sql);
  return (*driver)->Exec(sql, DatabaseArgs(args));
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before a letter changes, so a name with a space comes back untouched
  // rather than half converted.
  for (char c : out)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after each hyphen, and lowered elsewhere: "x-API-key"
    // becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

Result<std::string> ScriptHTTPHelper::GetWithHeaders(const std::string& url, const Headers* headers,
                                                     std::optional<Clock::time_point> deadline) const {
  http::Request req;
  req.method = "GET";
  req.url = url;
  if (headers)
    for (const auto& [k, v] : *headers) SetHeader(req.headers, k, v);
  return Send(std::move(req), deadline);
}

Result<std::string> ScriptHTTPHelper::PostWithHeaders(const std::string& url, const Headers* headers,
                                                      const Value& body,
                                                      std::optional<Clock::time_point> deadline) const {
  http::Request req;
  req.method = "POST";
  req.url = url;
  // Text is not encoded again, so a script can pass JSON it has already written. Bytes take the
  // other branch and go out as a quoted Base64 string.
  if (body.kind() == Kind::kText) {
    req.body = body.AsText();
  } else {
    auto j = ToJson(body);
    if (!j.ok()) return j.error();
    auto text = json::Write(*j);
    if (!text.ok()) return text.error();
    req.body = std::move(*text);
  }
  // The defaults go in before the caller's headers, because SetHeader lets the later value win;
  // the other order would override the caller.
  SetHeader(req.headers, "Content-Type", "application/json");
  SetHeader(req.headers, "Accept", "application/json");
  if (headers)
    for (const auto& [k, v] : *headers) SetHeader(req.headers, k, v);
  return Send(std::move(req), deadline);
}

const ScriptHTTPHelper& SharedHTTPHelper() {
  static const ScriptHTTPHelper* h = new ScriptHTTPHelper();
  return *h;
}

void ScriptLog(std::string_view engine_prefix, std::string_view message) {
  LOGF("{} {}", engine_prefix, message);
}

// Replaces the earlier caller for later calls. A call already under way keeps the copy it took.
void SetAPIConnectorCaller(APIConnectorCaller caller) {
  std::lock_guard lock(callerMu());
  apiConnectorCaller() = std::move(caller);
}

Result<ScriptResult> CallFunction(const std::string& name, const bj::object& args, int caller_depth) {
  // A run at level 15 may still make a call, which runs at level 16; a run at level 16 is refused.
  // This ends endless recursion between functions with an error.
  if (caller_depth >= kMaxCallDepth) {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("CallFunction: limite de {} chamadas aninhadas excedido ao chamar '{}'",
                                   kMaxCallDepth, name));
  }
  // Whatever the called function runs (a script, or another call) is one level deeper.
  ScopedRunDepth depth(caller_depth + 1);
  if (core::HandlerPtr handler = core::buscarFuncao(name)) {
    LOGF("📡 [CallFunction] Executing function '{}'", name);
    // Turns a handler's standard exceptions into an error result, so that they do not unwind into
    // the script engine that made the call.
    try {
      auto r = (*handler)(args);
      if (!r.ok()) return r.error();
      return ScriptResult(std::move(*r));
    } catch (const std::exception& e) {
      return Error::Make(Errc::kInternal, fmt::format("função '{}' falhou: {}", name, e.what()));
    }
  }
  std::optional<core::APIConnector> connector = core::getAPIConnectorByName(name);
  if (!connector)
    return Error::Make(Errc::kNotFound,
                       fmt::format("função '{}' não encontrada (verifique scripts, queries e API connectors)", name));
  if (!connector->Active) return Error::Make(Errc::kInvalidInput, fmt::format("função '{}' está inativa", name));
  LOGF("📡 [CallFunction] Executando API Connector '{}'", name);
  APIConnectorCaller caller;
  {
    // The caller is copied under the lock and run after its release. A connector may take long or
    // lead to another CallFunction, which would lock this non-recursive mutex again on the same
    // thread.
    std::lock_guard lock(callerMu());
    caller = apiConnectorCaller();
  }
  if (!caller)
    return Error::Make(Errc::kUnavailable,
                       fmt::format("função '{}': API connectors não estão disponíveis neste agente", name));
  auto r = caller(*connector, args);
  if (!r.ok()) return r.error();
  return ScriptResult(std::move(*r));
}

}  // namespace connector::scripting
