#pragma once
// The Dremio driver: queries run as jobs through Dremio's REST API (no connection pool). A query
// logs in for a token when the one held is due, writes its arguments into the SQL text, submits the
// text as a job, polls the job until it ends and reads the result page by page.
//
//  - Address: http://host:port, https://host:port when the data source asks for SSL (the login
//    sends the password). Port 0 stays 0. An IPv6 host is put in brackets.
//  - Login: POST /apiv2/login {"userName","password"} -> "token"; every other request carries
//    "Authorization: _dremio<token>". The token is taken to last Timings::dremio_token_lifetime
//    (24 hours) and renewed by the first call within Timings::dremio_token_renew_before (one hour)
//    of its end; there is no timer. A ping contacts the server only when the token is due.
//  - Jobs: POST /api/v3/sql {"sql"} -> "id"; GET /api/v3/job/<id> until "jobState" is COMPLETED
//    (FAILED and CANCELED end the query with the server's "errorMessage"), at most 60 requests
//    with Timings::dremio_poll_interval (500 ms) between them; then GET
//    /api/v3/job/<id>/results?offset=..&limit=500 until a page has fewer than 500 rows or 10,000
//    rows were read. Rows come as objects, or as lists named by the page's "schema" (a value
//    beyond the schema is "col<i>", i from 0).
//  - Values into the text, one per "?" from left to right (a "?" inside an inserted value is never
//    taken for the next marker): texts in single quotes with quotes doubled; integers and floats
//    as numbers (floats in Go's %v form); null as NULL; anything else (a truth value, a list, an
//    object) as its text form in single quotes. Values beyond the last "?" are dropped; a "?"
//    without a value stays. The log shows the text before the values are written in, never the
//    values.
// Every request has Timings::dremio_request_timeout (60 s); a query with a time limit of its own
// (read-only runs) also stops at that limit.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

/// The SQL text of one argument (see the top of this file).
std::string dremioLiteral(const boost::json::value& v);
/// The query with the arguments written in place of its question marks, in order.
std::string replacePlaceholders(std::string_view query, const Args& args);
/// "http://host:port" (https with SSL).
std::string dremioBaseURL(const DataSource& ds);

class DremioDriver final : public DataSourceDriver {
 public:
  explicit DremioDriver(DataSource ds);

  /// Logs in; the token and its expiry change only on success. Errors: the transport's,
  /// "autenticação falhou (status %d): %s", "token não encontrado na resposta".
  Result<void> authenticate();
  /// authenticate() when the token is due; nothing otherwise.
  Result<void> ensureAuthenticated();

  Result<void> Close() override { return Ok(); }
  /// Refused on a read-only data source; else Query, and 1 once the job completed.
  Result<std::int64_t> Exec(std::string_view statement, const Args& args) override;
  Result<void> Ping() override { return ensureAuthenticated(); }
  using DataSourceDriver::Query;
  Result<Rows> Query(std::string_view query, const Args& args, const QueryOptions& opts) override;
  std::string Type() const override { return "dremio"; }
  std::string Describe() const override;
  const DataSource& Source() const override { return ds_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Call;  // the limits of one query

  Result<std::string> submitSQL(const std::string& sql, const Call& call);
  Result<void> waitForJob(const std::string& job_id, const Call& call);
  Result<Rows> getJobResults(const std::string& job_id, const Call& call, std::size_t max_rows);
  std::string authorization() const;

  DataSource ds_;
  std::string base_url_;
  mutable std::mutex mu_;
  std::string token_;           // guarded by mu_
  Clock::time_point token_exp_;  // guarded by mu_
};

/// Logs in once (no driver without a working login): "erro ao autenticar no Dremio: %w".
Result<DriverPtr> NewDremioDriver(const DataSource& ds);

/// Tables from INFORMATION_SCHEMA."TABLES" (system schemas left out), their columns, and sample
/// rows (names quoted), all through the driver's Query. No indexes, row count 0.
class DremioSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

}  // namespace connector::datasources
