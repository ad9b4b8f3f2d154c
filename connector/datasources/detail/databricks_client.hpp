#pragma once
// Databricks SQL through the Statement Execution REST API (over our libcurl client): a statement is
// submitted to a SQL warehouse with a wait time, polled while it runs, cancelled when the time
// limit passes, and its result read chunk by chunk, inline or through external links (fetched
// without the workspace token), each value converted by the column type the manifest names.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector/datasources/detail/pool.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources::detail {

/// Where statements go: the workspace, its token, the warehouse, the default catalog and schema.
struct DatabricksTarget {
  std::string base_url;  // "https://host:port"
  std::string token;
  std::string warehouse_id;
  std::string catalog;  // empty: the warehouse's default
  std::string schema;
  /// "INLINE" (results in the replies, up to 25 MiB) or "EXTERNAL_LINKS" (results fetched from
  /// cloud storage, for larger ones).
  std::string disposition = "INLINE";
};

/// A named parameter of a statement: its value as text (absent for NULL) and its SQL type.
struct DatabricksParam {
  std::string name;
  std::optional<std::string> value;
  std::string type;
};

struct DatabricksStatement {
  std::string text;
  std::vector<DatabricksParam> params;
  std::size_t max_rows = 0;   // 0: no cap
  bool exact_values = false;  // decimals as text, date-times as written
  bool log_rows = true;
  RowsJson* rows_json = nullptr;  // rows written as JSON text (QueryOptions::rows_json)
};

struct DatabricksResult {
  Rows rows;
  std::int64_t affected = 0;  // num_affected_rows of a data-changing statement, else 0
};

/// Runs one statement, within `deadline` (submission, polling, chunks and external links).
/// Errors: the server's refusal ("databricks: HTTP 403: PERMISSION_DENIED: ..."), a failed
/// statement ("databricks: statement failed: [CODE] message"), a cancelled or closed one, and
/// "context deadline exceeded" (Errc::kTimeout) after the statement was cancelled.
Result<DatabricksResult> RunDatabricksStatement(const DatabricksTarget& target, const DatabricksStatement& st,
                                                Clock::time_point deadline);

/// A "connection" of the Databricks pool: REST needs none, so the pool only bounds how many
/// statements run at once and how long a session is reused.
class DatabricksSession final : public PooledConnection {
 public:
  explicit DatabricksSession(DatabricksTarget target) : target_(std::move(target)) {}
  Result<void> Ping() override;
  Result<void> PingWithin(std::chrono::milliseconds timeout);
  Result<Rows> Query(const std::string& sql, const Args& args, const QueryOptions& opts) override;
  Result<std::int64_t> Exec(const std::string& sql, const Args& args) override;
  bool Broken() const override { return false; }
  const DatabricksTarget& target() const { return target_; }

 private:
  DatabricksTarget target_;
};

}  // namespace connector::datasources::detail
