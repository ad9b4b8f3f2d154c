#pragma once
// The Firebird driver: a pool of libfbclient attachments (at most 10 open and 5 idle, each reused
// for at most an hour) over the network only (the client's embedded engine is never used, so a
// data source cannot make the agent open a database file of its own disk).
//
// Settings: Host, Port (0 means 3050), Database (a path on the server, Windows paths with
// backslashes or slashes, or an alias), Username, Password, and in Extra "auth" (srp, legacy, or
// empty for Srp256 then Srp then Legacy_Auth), "charset" (default WIN1252), "role" and
// "wire_crypt" (false turns the client's wire encryption off). Every value goes to the client as
// an item of its own (user, password, role and character set in the attachment's parameter block),
// never spliced into a text that a value could change; the host must be a host name or an IP
// address.
//
// Opening tries the authentication plug-ins in turn; a network failure or a server that does not
// answer ends the series at once. Opening and each ping have Timings::firebird_timeout (20 s): a
// server that accepts the connection but never answers gives a clear error after that time, and an
// attempt that succeeds only later has its pool closed when it arrives.
//
// Results: scaled numerics (NUMERIC(10,2)) as numbers, integers as integers, dates and times as
// RFC 3339 text, text BLOBs as text. Texts arriving in a single-byte character set (WIN1252,
// WIN1250, ISO8859_1; NONE is read as WIN1252) that are not valid UTF-8 are decoded to UTF-8;
// statement texts are encoded into that character set, and text arguments are sent as UTF-8 for
// the server to convert. Statements run in a transaction of their own (read committed), read-only
// on a read-only data source or run.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

/// The single-byte character sets whose texts are repaired to UTF-8.
enum class FirebirdTextEncoding { kNone, kWindows1252, kWindows1250, kLatin1 };

/// What one attachment is made of.
struct FirebirdDsn {
  std::string host;
  std::int64_t port = 3050;
  std::string database;  // trimmed, backslashes turned into slashes
  std::string user;
  std::string password;
  std::string charset;      // upper case
  std::string role;         // empty: none
  std::string auth_plugin;  // Srp256, Srp or Legacy_Auth
  bool wire_crypt = true;   // false: the client's wire encryption is disabled
  FirebirdTextEncoding encoding = FirebirdTextEncoding::kNone;
};

/// "sem resposta": the cause every time-out of opening and pinging wraps (test with Error::Is).
const Error& errNoResponse();

/// Plug-ins to try, by Extra "auth" (trimmed, any case): "srp" -> Srp, "legacy" -> Legacy_Auth,
/// anything else -> Srp256, Srp, Legacy_Auth.
std::vector<std::string> firebirdAuthPlugins(const DataSource& ds);
/// Extra "charset", trimmed and upper-cased; "WIN1252" when empty.
std::string firebirdCharset(const DataSource& ds);
/// NONE and WIN1252 -> Windows-1252, WIN1250 -> Windows-1250, ISO8859_1 -> ISO-8859-1; else none.
FirebirdTextEncoding firebirdTextEncoding(std::string_view charset);
/// The attachment's settings for one plug-in. Errors: an empty database ("Firebird: informe o
/// caminho do banco ..."), a one-character one, a missing or malformed host.
Result<FirebirdDsn> buildFirebirdDSN(const DataSource& ds, const std::string& plugin);
/// The attachment address the client is given: "host/port:database", an IPv6 host in brackets.
std::string firebirdAttachAddress(const FirebirdDsn& dsn);
/// `text` decoded from the encoding when it is not valid UTF-8 (and the encoding is not kNone);
/// otherwise, or when it cannot be decoded, unchanged.
std::string fixFirebirdText(std::string_view text, FirebirdTextEncoding encoding);
/// UTF-8 `text` in the encoding (unchanged for kNone or pure ASCII); an error names a character
/// the character set cannot hold.
Result<std::string> encodeFirebirdText(std::string_view text, FirebirdTextEncoding encoding);
/// The SQL name of a catalogue field type (RDB$FIELD_TYPE, sub-type, scale): "NUMERIC",
/// "VARCHAR", "BLOB SUB_TYPE TEXT", ..., "TYPE_<code>" for an unknown one.
std::string firebirdTypeName(int type, int sub_type, int scale);
/// `name` in double quotes, any double quote inside doubled.
std::string firebirdQuoteIdent(std::string_view name);

class FirebirdDriver final : public BaseSQLDriver, public std::enable_shared_from_this<FirebirdDriver> {
 public:
  FirebirdDriver(DataSource ds, FirebirdDsn dsn, std::shared_ptr<detail::Pool> db);

  /// A ping that waits at most Timings::firebird_timeout: "Firebird não respondeu ao ping em 20s
  /// (...)" after that; the ping itself ends on its own.
  Result<void> Ping() override;
  /// As BaseSQLDriver's (no round trip after a recent success), within the same limit.
  Result<void> CheckAlive() override;

  const FirebirdDsn& Dsn() const { return dsn_; }
  FirebirdTextEncoding TextEncoding() const { return dsn_.encoding; }

 private:
  FirebirdDsn dsn_;  // the plug-in that was accepted
};

/// Opens (and pings) a pool for the settings within Timings::firebird_timeout. Errors: those of
/// opening and pinging ("erro ao conectar firebird: ..."), or the time-out text naming host, port
/// and limit, which wraps errNoResponse().
Result<std::shared_ptr<FirebirdDriver>> openFirebirdWithTimeout(const DataSource& ds, const FirebirdDsn& dsn);

/// Tries the plug-ins in turn (see the top of this file).
Result<DriverPtr> NewFirebirdDriver(const DataSource& ds);

/// The tables of the database (no views, no system tables) with their columns and indexes, read
/// with one catalogue query each; sample rows through the driver's Query.
class FirebirdSchemaReader final : public SchemaReader {
 public:
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource& ds, int maxTables, int sampleRows) const override;
};

}  // namespace connector::datasources
