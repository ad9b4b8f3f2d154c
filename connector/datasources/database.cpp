#include "connector/datasources/database.hpp"

#include <ctime>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "connector/datasources/rows.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {

namespace json = boost::json;

namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

struct NameMatch {
  std::size_t start;  // position of the ':'
  std::size_t end;    // one past the name
};

// Every ":name" (colon, letter or underscore, then letters, digits, underscores), left to right,
// without overlaps: inside literals and comments too, and after another colon.
std::vector<NameMatch> findNames(std::string_view q) {
  std::vector<NameMatch> out;
  for (std::size_t i = 0; i + 1 < q.size();) {
    if (q[i] == ':' && isNameStart(q[i + 1])) {
      std::size_t end = i + 2;
      while (end < q.size() && isNameChar(q[end])) ++end;
      out.push_back({i, end});
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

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

Result<json::object> executeQueryImpl(const QueryFunction& fn, json::object& args) {
  std::optional<core::DataSource> ds = core::getDataSource(fn.DataSourceID);
  if (!ds) ds = core::getDataSourceByName(fn.DataSourceID);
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
  auto rows = (*driver)->Query(bound->query, bound->values);
  if (!rows.ok()) return Wrapf(rows.error(), "erro ao executar query: {}", rows.error().Text());
  const std::size_t total = rows->size();
  LOGF("✅ Query executada com sucesso ({} resultados)", total);

  json::object result;
  result.reserve(3);
  result.emplace("data", std::move(rows.value()));
  result.emplace("timestamp", nowRFC3339Local());
  result.emplace("total", static_cast<std::int64_t>(total));
  return result;
}

}  // namespace

Result<json::object> executeQuery(const QueryFunction& fn, json::object& args) {
  try {
    return executeQueryImpl(fn, args);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar query: {}", e.what()));
  }
}

Result<json::object> executeQuery(const QueryFunction& fn, const json::object& args) {
  json::object copy = args;
  return executeQuery(fn, copy);
}

Result<BoundQuery> replaceQueryParameters(std::string_view query, const json::object& args, std::string_view kind) {
  const std::vector<NameMatch> names = findNames(query);
  BoundQuery out;
  if (names.empty()) {
    out.query = std::string(query);
    return out;
  }
  out.values.reserve(names.size());
  for (const NameMatch& m : names) {
    const std::string_view name = query.substr(m.start + 1, m.end - m.start - 1);
    auto it = args.find(name);
    if (it == args.end())
      return Error::Make(Errc::kInvalidInput, fmt::format("parâmetro obrigatório não fornecido: {}", name));
    out.values.push_back(it->value());
  }
  // Each occurrence, in order, gets the next placeholder: the same text as replacing, name by
  // name, the first ":name" still left (placeholders never form a new ":name").
  out.query.reserve(query.size() + names.size() * 3);
  std::size_t from = 0;
  int n = 1;
  for (const NameMatch& m : names) {
    out.query.append(query.substr(from, m.start - from));
    out.query += getPlaceholder(kind, n++);
    from = m.end;
  }
  out.query.append(query.substr(from));
  return out;
}

std::string getPlaceholder(std::string_view kind, int n) {
  if (kind == "postgres" || kind == "postgresql") return fmt::format("${}", n);
  if (kind == "sqlserver" || kind == "mssql") return fmt::format("@p{}", n);
  if (kind == "oracle") return fmt::format(":{}", n);
  return "?";
}

std::string rebindQuery(std::string_view kind, std::string_view q) {
  if (getPlaceholder(kind, 1) == "?") return std::string(q);
  std::string out;
  out.reserve(q.size() + 8);
  int n = 1;
  const std::size_t len = q.size();
  std::size_t i = 0;
  // Copies q[i..] up to and including the first `close` found at or after `from`, or to the end.
  auto copyThrough = [&](std::size_t from, std::string_view close) {
    std::size_t end = q.find(close, from);
    end = end == std::string_view::npos ? len : end + close.size();
    out.append(q.substr(i, end - i));
    i = end;
  };
  while (i < len) {
    const char c = q[i];
    if (c == '\'') {
      // A literal ends at a quote not followed by another; a doubled quote is part of it.
      std::size_t j = i + 1;
      for (;;) {
        j = q.find('\'', j);
        if (j == std::string_view::npos) {
          j = len;
          break;
        }
        if (j + 1 < len && q[j + 1] == '\'') {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      out.append(q.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      copyThrough(i + 1, "\"");
    } else if (c == '[') {
      copyThrough(i + 1, "]");
    } else if (c == '-' && i + 1 < len && q[i + 1] == '-') {
      copyThrough(i + 2, "\n");
    } else if (c == '/' && i + 1 < len && q[i + 1] == '*') {
      copyThrough(i + 2, "*/");
    } else if (c == '?') {
      out += getPlaceholder(kind, n++);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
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
