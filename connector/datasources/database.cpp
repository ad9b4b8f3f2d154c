#include "connector/datasources/database.hpp"

#include <ctime>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "connector/datasources/rows.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {

namespace json = boost::json;

std::optional<core::DataSource> functionDataSource(const QueryFunction& fn) {
  std::optional<core::DataSource> ds = core::getDataSource(fn.DataSourceID);
  if (!ds) ds = core::getDataSourceByName(fn.DataSourceID);
  return ds;
}

namespace {

// Local time as RFC 3339 to the second ("Z" when the offset is zero).
std::string nowRFC3339Local() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FormatRFC3339(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(tm.tm_gmtoff));
}

std::string todayLocal() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A query function's driver and its statement with the arguments bound (defaults of parameters
// missing from `args` are added to it), logged as it is run.
struct PreparedCall {
  DriverPtr driver;
  BoundQuery bound;
};

Result<PreparedCall> prepareCall(const QueryFunction& fn, json::object& args) {
  std::optional<core::DataSource> ds = functionDataSource(fn);
  if (!ds) return Error::Make(Errc::kNotFound, fmt::format("datasource não encontrado: {}", fn.DataSourceID));

  auto driver = GetDriver(*ds);
  if (!driver.ok()) return Wrapf(driver.error(), "erro ao obter driver: {}", driver.error().Text());

  for (const QueryParameter& p : fn.Parameters) {
    if (!args.contains(p.Name) && !p.DefaultValue.empty()) args[p.Name] = json::string(p.DefaultValue);
  }

  const std::string kind = (*driver)->Type();
  auto bound = replaceQueryParameters(fn.Query, args, kind);
  if (!bound.ok()) return Wrapf(bound.error(), "erro ao preparar query: {}", bound.error().Text());

  LOGF("📝 Executando query no {}: {}", kind, bound->query);
  return PreparedCall{std::move(*driver), std::move(*bound)};
}

Result<json::object> executeQueryImpl(const QueryFunction& fn, json::object& args) {
  auto call = prepareCall(fn, args);
  if (!call.ok()) return call.error();
  auto rows = call->driver->Query(call->bound.query, call->bound.values);
  if (!rows.ok()) return Wrapf(rows.error(), "erro ao executar query: {}", rows.error().Text());
  const std::size_t total = rows->size();
  LOGF("✅ Query executada com sucesso ({} resultados)", total);

  json::object result(rows->storage());  // the rows' own arena: moving them in copies nothing
  result.reserve(3);
  result.emplace("data", std::move(rows.value()));
  result.emplace("timestamp", nowRFC3339Local());
  result.emplace("total", static_cast<std::int64_t>(total));
  return result;
}

// The same object as text, keys in order: {"data":[...],"timestamp":"...","total":n}.
Result<void> executeQueryJsonImpl(const QueryFunction& fn, json::object& args, std::string& out) {
  auto call = prepareCall(fn, args);
  if (!call.ok()) return call.error();
  out += "{\"data\":";
  auto rows = QueryRowsJson(*call->driver, call->bound.query, call->bound.values, QueryOptions{}, out);
  if (!rows.ok()) return Wrapf(rows.error(), "erro ao executar query: {}", rows.error().Text());
  LOGF("✅ Query executada com sucesso ({} resultados)", rows->count);
  if (rows->unwritable) return *rows->unwritable;
  out += ",\"timestamp\":";
  connector::json::AppendString(out, nowRFC3339Local());
  out += ",\"total\":";
  connector::json::AppendInteger(out, static_cast<std::int64_t>(rows->count));
  out.push_back('}');
  return Ok();
}

}  // namespace

Result<json::object> executeQuery(const QueryFunction& fn, json::object& args) {
  try {
    return executeQueryImpl(fn, args);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar query: {}", e.what()));
  }
}

Result<void> executeQueryJson(const QueryFunction& fn, json::object& args, std::string& out) {
  try {
    return executeQueryJsonImpl(fn, args, out);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar query: {}", e.what()));
  }
}

Result<json::object> executeQuery(const QueryFunction& fn, const json::object& args) {
  json::object copy = args;
  return executeQuery(fn, copy);
}

Result<void> testConnection(const core::DataSource& ds) {
  try {
    auto driver = GetDriver(ds);
    if (!driver.ok()) return driver.error();
    return (*driver)->Ping();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, e.what());
  }
}

Result<json::object> testQuery(const QueryFunction& fn) {
  json::object args;
  for (const QueryParameter& p : fn.Parameters) {
    if (!p.DefaultValue.empty()) {
      args[p.Name] = json::string(p.DefaultValue);
    } else if (p.Type == "date") {
      args[p.Name] = json::string(todayLocal());
    } else if (p.Type == "number") {
      args[p.Name] = std::int64_t{10};
    } else if (p.Type == "string") {
      args[p.Name] = json::string("teste");
    }
  }
  return executeQuery(fn, args);
}

}  // namespace connector::datasources
