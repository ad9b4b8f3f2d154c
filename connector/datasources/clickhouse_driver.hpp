#pragma once
// The ClickHouse driver: a pool of native-protocol connections (our own client, port 9000 by
// default, TLS when the data source asks for SSL), at most 10 open and 5 idle, each reused for at
// most an hour. Statements run with a 30-second limit that covers reading their rows; a ping has
// 5 seconds (10 for the first one of a new driver).
//
// The connection string is "clickhouse://user:password@host:port/database?options" with every
// part percent-encoded, so a password, database or extra setting holding "&", "=", "@" or "/"
// stays what it is. Options: "secure=true" (from SSL), then each Extra entry: "skip_verify"
// (TLS without certificate checks), "compress" (false turns LZ4 block compression off) and
// "dial_timeout" are the client's own; every other key is a ClickHouse setting sent with each
// query. A read-only data source also sends readonly=1 (ours wins over an Extra "readonly").
//
// "?" placeholders are bound in the client, outside quoted texts, quoted names and comments:
// text as a quoted literal with "\" and "'" escaped, numbers as they are, null as NULL, booleans
// as 1/0, lists as arrays, objects as quoted JSON text.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace connector::datasources {

namespace detail {
class Pool;
namespace ch {
class Block;
}  // namespace ch
}  // namespace detail

/// What a connection string says.
struct ClickHouseDsn {
  std::string user;
  std::string password;
  std::string host;
  std::int64_t port = 9000;
  std::string database;
  bool secure = false;
  bool skip_verify = false;
  bool compress = true;
  std::int64_t dial_timeout_ms = 0;  // 0: the agent's default
  std::vector<std::pair<std::string, std::string>> settings;  // in the string's order
};

/// The data source's connection string (port 0 becomes 9000).
std::string buildClickHouseConnectionString(const DataSource& ds);
/// Reads a connection string built by buildClickHouseConnectionString.
Result<ClickHouseDsn> parseClickHouseConnectionString(std::string_view text);
/// The query with each "?" outside literals, quoted names and comments replaced by its argument.
/// Without arguments the text comes back unchanged. A count that does not match is an error.
Result<std::string> bindClickHouseArgs(std::string_view query, const Args& args);

class ClickHouseDriver final : public DataSourceDriver {
 public:
  ClickHouseDriver(DataSource ds, ClickHouseDsn dsn, std::shared_ptr<detail::Pool> db, std::shared_ptr<SSL_CTX> tls);
  ~ClickHouseDriver() override;

  Result<void> Close() override;
  Result<std::int64_t> Exec(std::string_view statement, const Args& args) override;
  Result<void> Ping() override;
  using DataSourceDriver::Query;
  Result<Rows> Query(std::string_view query, const Args& args, const QueryOptions& opts) override;
  std::string Type() const override { return "clickhouse"; }
  std::string Describe() const override;
  const DataSource& Source() const override { return ds_; }

  /// Runs a query and hands its rows over block by block (each call gets the rows of one block of
  /// the server's reply), so memory is bounded by a block, not the whole result. Return false from
  /// `on_rows` to stop early. Same guard, binding and limits as Query.
  Result<void> QueryBlocks(std::string_view query, const Args& args, const std::function<bool(Rows&&)>& on_rows,
                           const QueryOptions& opts = {});

  /// A catalogue query of the schema reader: no read-only guard (the options' limits hold).
  Result<Rows> CatalogQuery(std::string_view query, const Args& args, const QueryOptions& opts);
  /// Pings with a given time limit (the first ping of a new driver has longer).
  Result<void> PingWithin(std::chrono::milliseconds timeout);

  detail::Pool& DB() const { return *db_; }

 private:
  Result<Rows> Collect(std::string_view query, const Args& args, const QueryOptions& opts, bool guard);
  // The read-only guard (unless `guard` is false), the binding, a connection and the statement,
  // within the options' time limit (else the statement limit); errors are wrapped as a query's or
  // a command's.
  Result<std::uint64_t> Statement(std::string_view text, const Args& args, bool is_exec, bool guard,
                                  const QueryOptions& opts, const std::function<bool(const detail::ch::Block&)>& on_block);

  DataSource ds_;  // own copy: name and read-only flag are read at every statement
  ClickHouseDsn dsn_;
  std::shared_ptr<detail::Pool> db_;
  std::shared_ptr<SSL_CTX> tls_;
};

/// Builds the connection string, opens the pool and pings it (10 seconds). Errors:
/// "erro ao abrir conexão ClickHouse: %w", "erro ao conectar ao ClickHouse: %w".
Result<DriverPtr> NewClickHouseDriver(const DataSource& ds);

/// The tables of the data source's database from system.tables (views and dictionaries left out),
/// with their columns (system.columns), skipping indexes (system.data_skipping_indices), row
/// counts and sample rows. Catalogue queries run read-only, outside the keyword guard, each under
/// Timings::schema_query_timeout.
class ClickHouseSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

}  // namespace connector::datasources
