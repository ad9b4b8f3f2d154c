#pragma once
// One connection to a ClickHouse server over its native protocol (TCP, optionally TLS), as the
// pool of the ClickHouse driver holds them. Every call is bounded by a deadline; a transport or
// protocol failure (a malformed, truncated or unexpected packet included) marks the connection
// broken so the pool drops it. An exception the server reports leaves the connection usable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/datasources/detail/clickhouse_protocol.hpp"
#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/rows.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace connector::datasources::detail {

/// Keeps SIGPIPE from the calling thread while alive: OpenSSL writes to its socket with write(),
/// which raises SIGPIPE when the peer has gone. A SIGPIPE raised meanwhile is consumed.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  bool was_pending_ = false;
  bool blocked_ = false;
};

struct ClickHouseConnectOptions {
  std::string host;
  std::uint16_t port = 9000;
  std::string database;
  std::string user;
  std::string password;
  bool secure = false;
  SSL_CTX* tls = nullptr;  // required when secure; shared by the driver's connections
  bool compress = true;    // ask the server for LZ4-compressed blocks
  /// Settings sent with every query (the data source's extra settings).
  std::vector<std::pair<std::string, std::string>> settings;
  ch::WireLimits limits;
};

/// Per-statement limits.
struct ClickHouseRunOptions {
  bool read_only = false;           // readonly=1 for this statement
  bool exact_values = false;        // decimals as text, DateTime64 with its fraction
  std::chrono::milliseconds timeout{30'000};
  /// Asked after each block; false cancels the rest of the query (its remaining packets are read
  /// and dropped).
  std::function<bool(const ch::Block&)> on_block;
};

/// Appends the rows of a block to `rows` (made with the block's column names on the first call),
/// at most `max_rows` in all (0: no cap). False once the cap is reached.
bool AppendBlockRows(const ch::Block& block, std::optional<RowsBuilder>& rows, std::size_t max_rows,
                     bool log_rows = true, RowsJson* rows_json = nullptr);

struct ClickHouseRunResult {
  std::uint64_t written_rows = 0;  // as the server's progress packets reported them
};

class ClickHouseConnection final : public PooledConnection {
 public:
  ~ClickHouseConnection() override;

  /// Connects, logs in and reads the session's own read-only setting.
  static Result<std::unique_ptr<ClickHouseConnection>> Open(const ClickHouseConnectOptions& o,
                                                            Clock::time_point deadline);

  /// Runs one statement. A server exception comes back as an error of kind kDriver whose text
  /// is "code: N, message: ..."; a time-out as kTimeout.
  Result<ClickHouseRunResult> Run(const std::string& sql, const ClickHouseRunOptions& opts);
  /// Ping with its own time limit.
  Result<void> PingWithin(std::chrono::milliseconds timeout);

  // PooledConnection
  Result<void> Ping() override;
  Result<Rows> Query(const std::string& sql, const Args& args, const QueryOptions& opts) override;
  Result<std::int64_t> Exec(const std::string& sql, const Args& args) override;
  bool Broken() const override { return broken_; }
  bool PeerClosed() const override;
  Result<void> StartReset() override;

  const ch::ServerInfo& Server() const { return server_; }
  /// The session's own readonly setting (the user's profile): 0, 1 or 2.
  int SessionReadOnly() const { return session_readonly_; }

 private:
  class Impl;
  explicit ClickHouseConnection(std::unique_ptr<Impl> impl);
  std::vector<ch::Setting> SettingsFor(const ClickHouseRunOptions& opts) const;

  std::unique_ptr<Impl> impl_;
  ch::ServerInfo server_;
  int session_readonly_ = 0;
  bool broken_ = false;
  bool session_changed_ = false;  // by SET, USE or a temporary table
};

}  // namespace connector::datasources::detail
