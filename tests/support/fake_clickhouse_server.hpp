#pragma once
// A ClickHouse stand-in for tests: speaks the server side of the native protocol on 127.0.0.1
// (random port), optionally over TLS, at a protocol revision of the test's choosing, and answers
// each query with blocks whose column bytes the test writes itself (helpers in ch_bytes), so types
// and catalogue columns that the old Debian server lacks can be served. It can also answer with an
// exception, raw bytes (malformed packets) or nothing at all.
//
//   FakeClickHouseServer ch([](const ChQuery& q) {
//     return ChReply::Rows({{"n", "UInt64", ch_bytes::U64(7)}}, 1);
//   });
//   ... connect to 127.0.0.1:ch.Port() ...
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace connector::testing {

/// One column of a block: its name, its type text and its bytes in the native layout for the
/// block's rows (LowCardinality's key version included).
struct ChColumn {
  std::string name;
  std::string type;
  std::string data;
};

struct ChBlock {
  std::vector<ChColumn> columns;
  std::uint64_t rows = 0;
};

struct ChReply {
  /// Data blocks; a header block (the first block's columns, no rows) goes first.
  std::vector<ChBlock> blocks;
  /// Sent after the blocks in place of the end of the stream: code and message.
  std::optional<std::pair<std::int32_t, std::string>> exception;
  std::uint64_t written_rows = 0;  // reported in a progress packet (revision 54420 and later)
  /// Progress, profile information, a server log block and profile events between the blocks.
  bool extras = true;
  /// These bytes instead of a reply; the connection is closed after them.
  std::optional<std::string> raw;
  /// Answer nothing (until the server stops).
  bool hang = false;
  /// Ask for the INSERT's rows as data blocks, as old servers do: a header block, then the end of
  /// the stream once the client's (empty) block arrives.
  bool ask_for_rows = false;

  static ChReply Rows(std::vector<ChColumn> columns, std::uint64_t rows) {
    ChReply r;
    r.blocks.push_back(ChBlock{std::move(columns), rows});
    return r;
  }
  static ChReply Exception(std::int32_t code, std::string message) {
    ChReply r;
    r.exception = std::make_pair(code, std::move(message));
    return r;
  }
};

struct ChQuery {
  std::string text;
  std::vector<std::pair<std::string, std::string>> settings;  // values as text
  bool compress = false;
  std::uint64_t revision = 0;  // the revision the connection speaks
  std::string Setting(const std::string& name) const;  // "" when absent
};

struct ChLogin {
  std::string client_name;
  std::uint64_t client_revision = 0;
  std::string database, user, password;
};

struct FakeClickHouseOptions {
  std::uint64_t revision = 54467;  // announced; the connection speaks the lower of both
  std::string timezone = "UTC";
  bool tls = false;
  std::string cert_file, key_file;  // PEM, for tls
  std::string password;             // when set, a login with another password is refused (516)
  std::string session_readonly = "0";  // the answer to the read-only probe of each connection
  std::size_t frame_bytes = 1u << 20;  // compressed blocks are cut into frames of this size
};

class FakeClickHouseServer {
 public:
  using Handler = std::function<ChReply(const ChQuery&)>;

  explicit FakeClickHouseServer(Handler handler = {}, FakeClickHouseOptions options = {});
  ~FakeClickHouseServer();
  FakeClickHouseServer(const FakeClickHouseServer&) = delete;
  FakeClickHouseServer& operator=(const FakeClickHouseServer&) = delete;

  std::uint16_t Port() const;
  void SetHandler(Handler handler);

  /// Every query received, in order (the driver's read-only probe of each connection too).
  std::vector<ChQuery> Queries() const;
  /// Queries other than the read-only probe.
  std::vector<ChQuery> UserQueries() const;
  std::vector<ChLogin> Logins() const;
  std::size_t Pings() const;
  std::size_t Connections() const;
  /// Cuts every open connection (the listener stays).
  void DropConnections();

  /// The answer without a handler: "SELECT 1" one UInt8 row, the rest the end of the stream. (The
  /// read-only probe of each connection is answered before any handler: session_readonly.)
  static ChReply DefaultReply(const ChQuery& q);
  /// The text of the probe each new connection sends.
  static const char* ReadOnlyProbe();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Column bytes in the native layout (little-endian numbers, length-prefixed texts).
namespace ch_bytes {
std::string VarUInt(std::uint64_t v);
std::string Str(std::string_view s);  // length-prefixed
std::string U8(std::uint8_t v);
std::string U16(std::uint16_t v);
std::string U32(std::uint32_t v);
std::string U64(std::uint64_t v);
std::string I8(std::int8_t v);
std::string I16(std::int16_t v);
std::string I32(std::int32_t v);
std::string I64(std::int64_t v);
std::string F32(float v);
std::string F64(double v);
/// The concatenation of the pieces.
template <class... P>
std::string Cat(const P&... pieces) {
  std::string out;
  (out.append(pieces), ...);
  return out;
}
}  // namespace ch_bytes

}  // namespace connector::testing
