#pragma once
// Packets of ClickHouse's native protocol, both directions, for the protocol revision both sides
// speak (the lower of the client's and the server's). No sockets here: requests are built as
// bytes, replies are read from a Reader, so the decoder can be fed any bytes (tests, fuzzing).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/datasources/detail/clickhouse_columns.hpp"
#include "connector/datasources/detail/clickhouse_wire.hpp"

namespace connector::datasources::detail::ch {

/// The revision this client announces.
inline constexpr std::uint64_t kClientRevision = 54459;

// Revisions from which a field or packet exists.
namespace rev {
inline constexpr std::uint64_t kTemporaryTables = 50264;
inline constexpr std::uint64_t kClientInfo = 54032;
inline constexpr std::uint64_t kServerTimezone = 54058;
inline constexpr std::uint64_t kQuotaKeyInClientInfo = 54060;
inline constexpr std::uint64_t kServerDisplayName = 54372;
inline constexpr std::uint64_t kVersionPatch = 54401;
inline constexpr std::uint64_t kClientWriteInfo = 54420;
inline constexpr std::uint64_t kSettingsAsStrings = 54429;
inline constexpr std::uint64_t kInterserverSecret = 54441;
inline constexpr std::uint64_t kOpenTelemetry = 54442;
inline constexpr std::uint64_t kDistributedDepth = 54448;
inline constexpr std::uint64_t kInitialQueryStartTime = 54449;
inline constexpr std::uint64_t kParallelReplicas = 54453;
inline constexpr std::uint64_t kAddendum = 54458;
inline constexpr std::uint64_t kParameters = 54459;
}  // namespace rev

enum class ServerCode : std::uint64_t {
  kHello = 0,
  kData = 1,
  kException = 2,
  kProgress = 3,
  kPong = 4,
  kEndOfStream = 5,
  kProfileInfo = 6,
  kTotals = 7,
  kExtremes = 8,
  kTablesStatus = 9,
  kLog = 10,
  kTableColumns = 11,
  kPartUuids = 12,
  kReadTaskRequest = 13,
  kProfileEvents = 14,
};

enum class ClientCode : std::uint64_t { kHello = 0, kQuery = 1, kData = 2, kCancel = 3, kPing = 4 };

struct ClientHello {
  std::string client_name;
  std::uint64_t version_major = 0, version_minor = 0, version_patch = 0;
  std::string database, user, password;
};

struct ServerInfo {
  std::string name;
  std::uint64_t version_major = 0, version_minor = 0, version_patch = 0;
  std::uint64_t revision = 0;   // the server's own
  std::uint64_t effective = 0;  // the lower of both: what the connection speaks
  std::string timezone;
  std::string display_name;
};

/// An exception the server reported (the outermost one of a nested chain).
struct ServerException {
  std::int32_t code = 0;
  std::string name;
  std::string message;
  /// "code: 60, message: Table default.x does not exist"
  std::string Text() const;
};

/// A query setting. `important`: the server refuses the query when it does not know the name.
struct Setting {
  std::string name;
  std::string value;
  bool important = true;
};

struct QueryRequest {
  std::string query_id;
  std::string text;
  std::vector<Setting> settings;
  bool compress = false;
  ClientHello client;  // name and version go into the client info
  std::string os_user;
  std::string hostname;
};

std::string EncodeHello(const ClientHello& h);
/// What follows the server's Hello from kAddendum on (the quota key).
std::string EncodeAddendum(std::uint64_t revision);
/// The Query packet followed by the empty Data block that ends the client's data.
std::string EncodeQuery(const QueryRequest& q, std::uint64_t revision);
/// An empty Data block (end of the client's data).
std::string EncodeEmptyData(std::uint64_t revision, bool compress);
std::string EncodePing();
std::string EncodeCancel();

/// The reply to Hello: the server's details, or the exception it refused the login with.
struct HelloReply {
  std::optional<ServerInfo> info;
  ServerException exception;
};
HelloReply ReadHelloReply(Reader& r, const WireLimits& limits);

struct Progress {
  std::uint64_t rows = 0, bytes = 0, total_rows = 0, written_rows = 0, written_bytes = 0;
};

/// One packet of a query's reply.
struct Packet {
  ServerCode code = ServerCode::kEndOfStream;
  const Block* block = nullptr;  // kData, kTotals, kExtremes, kLog, kProfileEvents
  ServerException exception;     // kException
  Progress progress;             // kProgress
};

/// Reads the packets of query replies on one connection.
class ReplyReader {
 public:
  ReplyReader(std::uint64_t revision, bool compressed, TypeEnv env);
  void SetCompressed(bool on) { compressed_ = on; }
  void SetExactValues(bool on) { env_.exact_values = on; }
  /// Reads the next packet. Throws WireError for anything malformed or unexpected.
  void Next(Reader& raw, Packet& out);

 private:
  void ReadBlock(Reader& raw, Block& into, bool compressed);

  std::uint64_t revision_;
  bool compressed_;
  TypeEnv env_;
  CompressedSource frames_;
  Block data_;   // result blocks
  Block other_;  // totals, extremes, logs, profile events
};

}  // namespace connector::datasources::detail::ch
