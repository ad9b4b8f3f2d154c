#include "connector/datasources/databricks_driver.hpp"

#include <charconv>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connector/datasources/detail/databricks_client.hpp"
#include "connector/datasources/detail/pool.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources {

namespace {

constexpr std::int64_t kDefaultPort = 443;

using Millis = std::chrono::milliseconds;

Millis left(detail::Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<Millis>(deadline - detail::Clock::now());
  return d.count() > 0 ? d : Millis(1);
}

// An http_path for the connection string: "/" in front, each segment percent-encoded.
std::string pathText(std::string_view path) {
  std::string out;
  std::size_t at = path.starts_with("/") ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    out += "/" + PercentEncode(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

Error wrapQuery(const Error& e) { return Wrapf(e, "erro ao executar query Databricks: {}", e.Text()); }
Error wrapCommand(const Error& e) { return Wrapf(e, "erro ao executar comando Databricks: {}", e.Text()); }

detail::DatabricksSession& sessionOf(detail::Pool::Lease& lease) { return static_cast<detail::DatabricksSession&>(*lease); }

}  // namespace

std::string buildDatabricksConnectionString(const DataSource& ds) {
  const std::string host = ds.Host.find(':') != std::string::npos ? "[" + ds.Host + "]" : ds.Host;
  std::string out = fmt::format("token:{}@{}:{}", PercentEncode(ds.Password), host, ds.Port == 0 ? kDefaultPort : ds.Port);
  if (auto it = ds.Extra.find("http_path"); it != ds.Extra.end() && !it->second.empty()) out += pathText(it->second);
  std::vector<std::string> params;
  const std::size_t dot = ds.Database.find('.');
  const std::string catalog = ds.Database.substr(0, dot);
  const std::string schema = dot == std::string::npos ? "" : ds.Database.substr(dot + 1);
  if (!catalog.empty()) params.push_back("catalog=" + PercentEncode(catalog));
  if (!schema.empty()) params.push_back("schema=" + PercentEncode(schema));
  params.push_back("timeout=30");
  return out + "?" + fmt::format("{}", fmt::join(params, "&"));
}

Result<DatabricksDsn> parseDatabricksConnectionString(std::string_view text) {
  auto bad = [](const char* why) {
    return Error::Make(Errc::kInvalidInput, fmt::format("databricks: invalid connection string: {}", why));
  };
  if (!text.starts_with("token:")) return bad("it must begin with token:");
  text.remove_prefix(6);
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return bad("no host");
  DatabricksDsn d;
  d.token = PercentDecode(text.substr(0, at));
  text.remove_prefix(at + 1);
  const std::size_t query = text.find('?');
  std::string_view params = query == std::string_view::npos ? std::string_view{} : text.substr(query + 1);
  std::string_view hostport = text.substr(0, std::min(text.find('/'), query));
  const std::size_t path_at = text.find('/');
  if (path_at != std::string_view::npos && path_at < query) d.http_path = PercentDecode(text.substr(path_at, query - path_at));
  std::size_t colon = hostport.rfind(':');
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    d.host = std::string(hostport.substr(1, close - 1));
    colon = hostport.find(':', close);
  } else {
    d.host = std::string(hostport.substr(0, colon));
  }
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), d.port);
    if (ec != std::errc() || p != port.data() + port.size() || d.port <= 0 || d.port > 65535) return bad("bad port");
  }
  if (d.host.empty()) return bad("no host");
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    const std::size_t eq = kv.find('=');
    const std::string key = PercentDecode(kv.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1));
    if (key == "catalog") d.catalog = value;
    else if (key == "schema") d.schema = value;
    else if (key == "timeout") std::from_chars(value.data(), value.data() + value.size(), d.timeout_seconds);
  }
  return d;
}

Result<std::string> warehouseFromHttpPath(std::string_view path) {
  while (path.ends_with("/")) path.remove_suffix(1);
  for (std::string_view marker : {"/warehouses/", "/endpoints/"}) {
    const std::size_t at = path.rfind(marker);
    if (at == std::string_view::npos) continue;
    std::string_view id = path.substr(at + marker.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) return std::string(id);
  }
  return Error::Make(Errc::kInvalidInput,
                     fmt::format("databricks: http_path \"{}\" names no SQL warehouse (expected /sql/1.0/warehouses/<id>)",
                                 path));
}

std::pair<std::string, Args> convertToNamedParameters(std::string_view query, const Args& args) {
  if (args.empty()) return {std::string(query), args};
  std::string out;
  out.reserve(query.size() + 4 * args.size());
  int n = 0;
  for (char c : query) {
    if (c == '?') out += ":p" + std::to_string(++n);
    else out.push_back(c);
  }
  return {std::move(out), args};
}

DatabricksDriver::DatabricksDriver(DataSource ds, DatabricksDsn dsn, std::shared_ptr<detail::Pool> db)
    : ds_(std::move(ds)), dsn_(std::move(dsn)), db_(std::move(db)) {}

DatabricksDriver::~DatabricksDriver() {
  if (db_) db_->Close();
}

std::string DatabricksDriver::Describe() const {
  return fmt::format("{}:{}{} {}.{}", dsn_.host, dsn_.port, dsn_.http_path, dsn_.catalog, dsn_.schema);
}

Result<void> DatabricksDriver::Close() {
  db_->Close();
  return Ok();
}

Result<void> DatabricksDriver::PingWithin(Millis timeout) {
  try {
    auto lease = db_->Acquire();
    if (!lease.ok()) return lease.error();
    return sessionOf(*lease).PingWithin(timeout);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, e.what());
  }
}

Result<void> DatabricksDriver::Ping() { return PingWithin(timings().databricks_ping_timeout); }

Result<Rows> DatabricksDriver::Query(std::string_view query, const Args& args, const QueryOptions& opts) {
  try {
    if (auto g = guardReadOnly(&ds_, query, false); !g.ok()) return g.error();
    const auto deadline =
        detail::Clock::now() + (opts.timeout.count() > 0 ? opts.timeout : timings().databricks_query_timeout);
    auto [text, named] = convertToNamedParameters(query, args);
    if (opts.log_rows) {
      LOGF("Databricks Query: {}", text);
      LOGF("Databricks Args: {} parameters", named.size());
    }
    auto lease = db_->Acquire();
    if (!lease.ok()) return wrapQuery(lease.error());
    QueryOptions eff = opts;
    eff.timeout = left(deadline);
    auto rows = (*lease)->Query(text, named, eff);
    if (!rows.ok()) return wrapQuery(rows.error());
    return rows;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar query Databricks: {}", e.what()));
  }
}

Result<std::int64_t> DatabricksDriver::Exec(std::string_view statement, const Args& args) {
  try {
    if (auto g = guardReadOnly(&ds_, statement, true); !g.ok()) return g.error();
    auto [text, named] = convertToNamedParameters(statement, args);
    auto lease = db_->Acquire();
    if (!lease.ok()) return wrapCommand(lease.error());
    auto n = (*lease)->Exec(text, named);
    if (!n.ok()) return wrapCommand(n.error());
    return n;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao executar comando Databricks: {}", e.what()));
  }
}

Result<DriverPtr> NewDatabricksDriver(const DataSource& ds) {
  try {
    LOGF("Databricks: Connecting to {}:{}", ds.Host, ds.Port);
    auto dsn = parseDatabricksConnectionString(buildDatabricksConnectionString(ds));
    if (!dsn.ok()) return Wrapf(dsn.error(), "erro ao abrir conexão Databricks: {}", dsn.error().Text());
    auto warehouse = warehouseFromHttpPath(dsn->http_path);
    if (!warehouse.ok()) return Wrapf(warehouse.error(), "erro ao abrir conexão Databricks: {}", warehouse.error().Text());
    detail::DatabricksTarget target;
    const std::string host = dsn->host.find(':') != std::string::npos ? "[" + dsn->host + "]" : dsn->host;
    target.base_url = fmt::format("https://{}:{}", host, dsn->port);
    target.token = dsn->token;
    target.warehouse_id = *warehouse;
    target.catalog = dsn->catalog;
    target.schema = dsn->schema;
    if (auto it = ds.Extra.find("disposition"); it != ds.Extra.end() && EqualFold(it->second, "EXTERNAL_LINKS"))
      target.disposition = "EXTERNAL_LINKS";
    const Timings& t = timings();
    detail::PoolLimits limits;
    limits.max_open = 5;
    limits.max_idle = 2;
    limits.max_lifetime = t.databricks_conn_max_lifetime;
    limits.connect_timeout = t.db_connect_timeout;
    limits.acquire_timeout = t.db_pool_wait_timeout;
    auto pool = detail::Pool::Make(
        fmt::format("{}:{}{}", dsn->host, dsn->port, dsn->http_path),
        [target](detail::Clock::time_point) -> Result<std::unique_ptr<detail::PooledConnection>> {
          return std::unique_ptr<detail::PooledConnection>(std::make_unique<detail::DatabricksSession>(target));
        },
        limits);
    auto driver = std::make_shared<DatabricksDriver>(ds, *dsn, pool);
    if (auto r = driver->PingWithin(t.databricks_connect_ping_timeout); !r.ok()) {
      pool->Close();
      return Wrapf(r.error(), "erro ao conectar ao Databricks: {}", r.error().Text());
    }
    LOGF("Databricks: Connection established with {}", ds.Host);
    return DriverPtr(std::move(driver));
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao abrir conexão Databricks: {}", e.what()));
  }
}

}  // namespace connector::datasources
