#pragma once
// A small SQL Server stand-in for tests: speaks enough TDS 7.4 on 127.0.0.1 (random port) for
// FreeTDS over ODBC to log in, run SQL batches and sp_executesql calls (RPC) with parameters, and
// read result sets, row counts, errors and informational messages back, several in one reply.
// No encryption.
//
//   FakeTdsServer tds([](const TdsRequest& r) {
//     if (r.sql == "SELECT 1") return TdsReply::Table({{"n", TdsType::kInt}}, {{std::int64_t{1}}});
//     return TdsReply{};                                   // just "done"
//   });
//   ... connect to 127.0.0.1:tds.Port() ...
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace connector::testing {

enum class TdsType {
  kInt,             // int (4 bytes)
  kBigInt,          // bigint
  kBit,             // bit
  kFloat,           // float (8 bytes)
  kNVarChar,        // nvarchar(4000)
  kDecimal,         // decimal(precision, scale); cells are decimal texts ("-12.50")
  kDateTime2,       // datetime2(7); cells "YYYY-MM-DD hh:mm:ss[.fffffff]"
  kDateTimeOffset,  // datetimeoffset(7); cells "YYYY-MM-DD hh:mm:ss[.fffffff] +hh:mm"
  kDate,            // date; cells "YYYY-MM-DD"
  kVarBinary,       // varbinary(8000); cells are the bytes
  kTinyInt,         // tinyint (0..255)
  kSmallInt,        // smallint
  kReal,            // real (4-byte float)
  kMoney,           // money; cells are decimal texts with at most 4 decimals ("-12.3456")
  kTime,            // time(7); cells "hh:mm:ss[.fffffff]"
  kGuid,            // uniqueidentifier; cells "6F9619FF-8B86-D011-B42D-00C04FC964FF"
  kVarChar,         // varchar(8000), Latin1_General (code page 1252); cells are UTF-8 texts
  kNVarCharMax,     // nvarchar(max), sent in chunks
};

/// A cell (or a decoded parameter value): null, integer, float, bit, or text/bytes.
using TdsValue = std::variant<std::nullptr_t, std::int64_t, double, bool, std::string>;

struct TdsColumn {
  std::string name;
  TdsType type = TdsType::kNVarChar;
  int precision = 18;  // kDecimal
  int scale = 2;       // kDecimal
};

struct TdsReply {
  std::vector<TdsColumn> columns;  // none: no result set, only a row count
  std::vector<std::vector<TdsValue>> rows;
  std::int64_t rows_affected = 0;  // reported when there is no result set
  /// An error instead of a result: SQL Server's message number (102 gives SQLSTATE 42000) and text.
  std::optional<std::pair<int, std::string>> error;
  /// Informational messages (PRINT, RAISERROR with severity 10 or less) sent before this result.
  std::vector<std::pair<int, std::string>> infos;
  /// The results of the later statements of the same batch or call, sent in the same reply.
  /// A result with both rows and an error sends the rows first (a statement that failed midway).
  std::vector<TdsReply> then;

  static TdsReply Table(std::vector<TdsColumn> cols, std::vector<std::vector<TdsValue>> rows) {
    TdsReply r;
    r.columns = std::move(cols);
    r.rows = std::move(rows);
    return r;
  }
  static TdsReply Error(int number, std::string message) {
    TdsReply r;
    r.error = std::make_pair(number, std::move(message));
    return r;
  }
};

struct TdsParam {
  std::string name;   // as sent ("" for positional parameters)
  std::uint8_t type;  // TDS type byte as sent (0xE7 nvarchar, 0x26 intn, 0x6D fltn, ...)
  TdsValue value;
};

struct TdsRequest {
  bool rpc = false;
  std::string proc;  // RPC: procedure name ("sp_executesql" also for its numeric id)
  /// Batch: its text. RPC sp_executesql: the statement (first parameter).
  std::string sql;
  /// RPC: every parameter as sent (for sp_executesql: statement, declaration, then values).
  std::vector<TdsParam> params;
  /// RPC sp_executesql: the declaration ("@p1 bigint, ...") and the values after it.
  std::string declaration;
  std::vector<TdsValue> values;
};

struct TdsLogin {
  std::string user;
  std::string password;
  std::string database;
  std::string server;
};

class FakeTdsServer {
 public:
  using Handler = std::function<TdsReply(const TdsRequest&)>;

  /// Without a handler: "SET ..." and anything else answer "done"; see DefaultReply. Port 0
  /// picks a free port; a given port lets a test bring a "restarted" server back on it.
  explicit FakeTdsServer(Handler handler = {}, std::uint16_t port = 0);
  ~FakeTdsServer();
  FakeTdsServer(const FakeTdsServer&) = delete;
  FakeTdsServer& operator=(const FakeTdsServer&) = delete;

  std::uint16_t Port() const;
  void SetHandler(Handler handler);

  /// Every SQL batch and RPC received, in order (the connection's "SET DATEFORMAT ymd;" too).
  std::vector<TdsRequest> Requests() const;
  std::vector<TdsLogin> Logins() const;
  /// Connections accepted so far, and those still open.
  std::size_t ConnectionCount() const;
  std::size_t OpenConnections() const;
  /// When false, logins are refused with error 18456 ("Login failed for user ...").
  void SetAcceptLogins(bool accept);

  /// The reply when no handler is set: "SELECT 1" gives one int column; other text, "done".
  static TdsReply DefaultReply(const TdsRequest& r);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace connector::testing
