// SQL Server connections: FreeTDS's ODBC driver through unixODBC. The only file that includes the
// ODBC headers. The driver library is loaded by its path, so no odbcinst.ini entry is needed.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "connector/support/utf8.hpp"
#include "connector/datasources/detail/connections.hpp"
#include "connector/datasources/rows.hpp"

namespace connector::datasources::detail {
namespace {

namespace json = boost::json;

// SQL Server's own ODBC type codes (not in unixODBC's headers).
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

SQLHENV environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

std::string Utf16ToUtf8(const SQLWCHAR* w, std::size_t n) {
  return connector::Utf16ToUtf8(n, [w](std::size_t i) { return w[i]; });
}

// Runs a statement text with the wide call (the narrow one would garble UTF-8).
SQLRETURN execDirect(SQLHSTMT st, const std::string& sql) {
  std::u16string w = Utf8ToUtf16(sql);
  return SQLExecDirectW(st, reinterpret_cast<SQLWCHAR*>(w.data()), static_cast<SQLINTEGER>(w.size()));
}

// Connection-text quoting as FreeTDS reads it: {value}, which ends at the first "};" (or at the
// last "}"). A value holding "};" cannot be written and is refused by the caller.
std::string braced(const std::string& v) {
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
  }
  out.push_back('}');
  return out;
}

// FreeTDS writes a year before 1000 without leading zeros ("1-01-01 00:00:00.0000000"), which
// is not a date text; the year gets its four digits back.
void padShortYear(std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits >= 4 || digits >= text.size() || text[digits] != '-') return;
  text.insert(0, 4 - digits, '0');
}

// "[FreeTDS][SQL Server]Invalid object name 'x'." -> "Invalid object name 'x'."
std::string stripVendorPrefix(std::string msg) {
  while (!msg.empty() && msg[0] == '[') {
    auto end = msg.find(']');
    if (end == std::string::npos) break;
    msg.erase(0, end + 1);
  }
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

struct Diag {
  std::string state;
  std::string text;
};

Diag diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    if (len >= static_cast<SQLSMALLINT>(msg.size())) {  // a longer message (up to 2047 characters): ask again
      msg.assign(static_cast<std::size_t>(len) + 1, 0);
      rc = SQLGetDiagRecW(type, h, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()), &len);
      if (!SQL_SUCCEEDED(rc)) break;
    }
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1);
    std::string text = stripVendorPrefix(Utf16ToUtf8(msg.data(), n));
    if (d.state.empty()) d.state = Utf16ToUtf8(state, 5);
    if (text.empty()) continue;
    if (!d.text.empty()) d.text += "; ";
    d.text += text;
  }
  return d;
}

class StmtHandle {
 public:
  explicit StmtHandle(SQLHDBC dbc) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_))) h_ = SQL_NULL_HSTMT;
  }
  ~StmtHandle() {
    if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  StmtHandle(const StmtHandle&) = delete;
  StmtHandle& operator=(const StmtHandle&) = delete;
  SQLHSTMT get() const { return h_; }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// Length of a UTF-8 text in UTF-16 code units (what nvarchar(n) counts).
std::size_t utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;      // a lead byte starts a character
    if ((c & 0xF8) == 0xF0) ++n;      // 4-byte sequences need a surrogate pair
  }
  return n;
}

// The arguments of one call and their buffers, alive while the driver reads them.
struct BoundArgs {
  std::vector<std::string> texts;
  std::vector<SQLBIGINT> ints;
  std::vector<double> doubles;
  std::vector<unsigned char> bits;
  std::vector<SQLLEN> indicators;
};

class OdbcConnection final : public PooledConnection {
 public:
  explicit OdbcConnection(SQLHDBC dbc) : dbc_(dbc) {}
  ~OdbcConnection() override {
    if (dbc_ != SQL_NULL_HDBC) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
  }
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  Result<void> Ping() override {
    StmtHandle st(dbc_);
    if (st.get() == SQL_NULL_HSTMT) return ConnFailure();
    SQLRETURN rc = execDirect(st.get(), "SELECT 1");
    if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st.get());
    return Ok();
  }

  Result<void> Batch(const std::string& sql) {
    StmtHandle st(dbc_);
    if (st.get() == SQL_NULL_HSTMT) return ConnFailure();
    SQLRETURN rc = execDirect(st.get(), sql);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Failure(SQL_HANDLE_STMT, st.get());
    // Read every result (a call's status too), so nothing is left for the handle's release to cancel.
    for (;;) {
      rc = SQLMoreResults(st.get());
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st.get());
    }
    return Ok();
  }

  Result<Rows> Query(const std::string& sql, const Args& args, const QueryOptions& opts) override {
    StmtHandle st(dbc_);
    if (st.get() == SQL_NULL_HSTMT) return ConnFailure();
    if (auto r = Execute(st.get(), sql, args, opts.timeout); !r.ok()) return r.error();
    return ReadRows(st.get(), opts);
  }

  Result<std::int64_t> Exec(const std::string& sql, const Args& args) override {
    StmtHandle st(dbc_);
    if (st.get() == SQL_NULL_HSTMT) return ConnFailure();
    if (auto r = Execute(st.get(), sql, args, std::chrono::milliseconds(0)); !r.ok()) return r.error();
    // A batch (UPDATE a; UPDATE b) reports a count per statement: the call's is their sum. Result
    // sets read along the way count nothing. Inside a call (sp_executesql, with arguments) FreeTDS
    // folds the counts of consecutive statements into the last one, so that is what such a call
    // can report.
    std::int64_t count = StatementCount(st.get());
    if (auto r = DrainResults(st.get(), &count); !r.ok()) return r.error();
    return count;
  }

  bool Broken() const override { return broken_; }

  // FreeTDS's ODBC driver offers no reset flag, so the reset is asked for as SQL Server's own
  // sp_reset_connection, sent as a remote procedure call (the ODBC call escape), which rolls
  // back, drops temporary tables, frees application locks and restores the login's settings;
  // the date format of a new connection is set again after it. A server that refuses the call
  // gets the connection closed instead of reused.
  Result<void> StartReset() override {
    if (broken_) return Error::Make(Errc::kUnavailable, "connection is broken");
    if (auto r = Batch("{call sp_reset_connection}"); !r.ok()) return r;
    return Batch("SET DATEFORMAT ymd;");
  }

 private:
  Error Failure(SQLSMALLINT type, SQLHANDLE h) {
    Diag d = diagnostics(type, h);
    if (d.state.starts_with("08") || d.state == "HYT01" || ConnectionDead()) broken_ = true;
    std::string text = d.text.empty() ? "unknown ODBC failure" : d.text;
    if (!d.state.empty()) text += fmt::format(" (SQLSTATE {})", d.state);
    Errc kind = broken_ ? Errc::kUnavailable : (d.state == "HYT00" ? Errc::kTimeout : Errc::kDriver);
    return Error::Make(kind, std::move(text));
  }
  Error ConnFailure() { return Failure(SQL_HANDLE_DBC, dbc_); }

  // Reads the results after the current one. A later statement of a batch or procedure that
  // failed is only reported here (its error follows the earlier results), and it is the call's.
  // With `count`, the rows each later statement affected are added to it.
  Result<void> DrainResults(SQLHSTMT st, std::int64_t* count = nullptr) {
    for (;;) {
      SQLRETURN rc = SQLMoreResults(st);
      if (rc == SQL_NO_DATA) return Ok();
      if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st);
      if (count != nullptr) *count += StatementCount(st);
    }
  }

  // The rows the current result's statement affected; 0 for a result set or an unknown count.
  static std::int64_t StatementCount(SQLHSTMT st) {
    SQLSMALLINT columns = 0;
    if (SQL_SUCCEEDED(SQLNumResultCols(st, &columns)) && columns > 0) return 0;
    SQLLEN n = 0;
    if (!SQL_SUCCEEDED(SQLRowCount(st, &n)) || n < 0) return 0;
    return static_cast<std::int64_t>(n);
  }

  // FreeTDS reports a lost connection as SQLSTATE HY000 ("Unknown error"); ask it directly.
  bool ConnectionDead() const {
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLRETURN rc = SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
  }

  // Runs the text as a batch, or through sp_executesql with the arguments bound as @p1, @p2, ...
  Result<void> Execute(SQLHSTMT st, const std::string& sql, const Args& args, std::chrono::milliseconds timeout) {
    if (timeout.count() > 0) {
      SQLULEN seconds = static_cast<SQLULEN>(std::max<long long>(1, (timeout.count() + 999) / 1000));
      SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    }
    SQLRETURN rc;
    if (args.empty()) {
      rc = execDirect(st, sql);
    } else {
      BoundArgs b;
      b.texts.resize(args.size() + 2);
      b.ints.resize(args.size());
      b.doubles.resize(args.size());
      b.bits.resize(args.size());
      b.indicators.resize(args.size() + 2);
      std::string decl;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) decl += ", ";
        decl += fmt::format("@p{} {}", i + 1, SqlTypeOf(args[i]));
      }
      b.texts[0] = sql;
      b.texts[1] = decl;
      std::string call = "{call sp_executesql(?, ?";
      for (std::size_t i = 0; i < args.size(); ++i) call += ", ?";
      call += ")}";
      for (SQLUSMALLINT n = 0; n < 2; ++n) {
        if (auto r = BindText(st, n + 1, b.texts[n], b.indicators[n]); !r.ok()) return r;
      }
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (auto r = BindArg(st, static_cast<SQLUSMALLINT>(i + 3), args[i], b, i); !r.ok()) return r;
      }
      rc = execDirect(st, call);
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Failure(SQL_HANDLE_STMT, st);
    return Ok();
  }

  static bool WholeNumber(double d) { return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0; }

  static std::string SqlTypeOf(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        return "nvarchar(1)";
      case json::kind::bool_:
        return "bit";
      case json::kind::int64:
        return "bigint";
      case json::kind::uint64:
        return v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX) ? "decimal(20, 0)" : "bigint";
      case json::kind::double_:
        return WholeNumber(v.get_double()) ? "bigint" : "float";
      case json::kind::string:
        return utf16Units(v.get_string()) <= 4000 ? "nvarchar(4000)" : "nvarchar(max)";
      default:
        return "nvarchar(max)";
    }
  }

  Result<void> BindText(SQLHSTMT st, SQLUSMALLINT n, std::string& text, SQLLEN& ind) {
    ind = static_cast<SQLLEN>(text.size());
    SQLULEN chars = std::max<SQLULEN>(1, utf16Units(text));
    SQLSMALLINT sql_type = chars <= 4000 ? SQL_WVARCHAR : SQL_WLONGVARCHAR;
    SQLRETURN rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, sql_type, chars, 0, text.data(),
                                    static_cast<SQLLEN>(text.size()), &ind);
    if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st);
    return Ok();
  }

  Result<void> BindArg(SQLHSTMT st, SQLUSMALLINT n, const json::value& v, BoundArgs& b, std::size_t i) {
    SQLLEN& ind = b.indicators[i + 2];
    SQLRETURN rc = SQL_SUCCESS;
    switch (v.kind()) {
      case json::kind::null:
        ind = SQL_NULL_DATA;
        rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, &ind);
        break;
      case json::kind::bool_:
        b.bits[i] = v.get_bool() ? 1 : 0;
        ind = 0;
        rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &b.bits[i], 0, &ind);
        break;
      case json::kind::uint64:
        if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {  // beyond bigint: sent as text
          b.texts[i + 2] = std::to_string(v.get_uint64());
          return BindText(st, n, b.texts[i + 2], ind);
        }
        [[fallthrough]];
      case json::kind::int64:
        b.ints[i] = v.is_int64() ? v.get_int64() : static_cast<SQLBIGINT>(v.get_uint64());
        ind = 0;
        rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &b.ints[i], 0, &ind);
        break;
      case json::kind::double_:
        ind = 0;
        if (WholeNumber(v.get_double())) {
          b.ints[i] = static_cast<SQLBIGINT>(v.get_double());
          rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &b.ints[i], 0, &ind);
        } else {
          b.doubles[i] = v.get_double();
          rc = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.doubles[i], 0, &ind);
        }
        break;
      default:
        b.texts[i + 2] = v.is_string() ? std::string(v.get_string()) : json::serialize(v);
        return BindText(st, n, b.texts[i + 2], ind);
    }
    if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st);
    return Ok();
  }

  // Reads a column's whole value with SQLGetData. Returns false for SQL null.
  Result<bool> GetData(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT c_type, std::string& out) {
    out.clear();
    char buf[8192];
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(st, col, c_type, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) return true;
      if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st);
      if (ind == SQL_NULL_DATA) return false;
      const std::size_t room = c_type == SQL_C_CHAR ? sizeof buf - 1 : sizeof buf;  // text ends in NUL
      std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room) ? room : static_cast<std::size_t>(ind);
      out.append(buf, got);
      if (rc == SQL_SUCCESS) return true;
    }
  }

  Result<Rows> ReadRows(SQLHSTMT st, const QueryOptions& opts) {
    const std::size_t max_rows = opts.max_rows;
    const bool exact = opts.exact_values;
    // Skip results without columns (row counts of SET or DML statements before a SELECT).
    SQLSMALLINT ncols = 0;
    for (;;) {
      if (!SQL_SUCCEEDED(SQLNumResultCols(st, &ncols))) return Failure(SQL_HANDLE_STMT, st);
      if (ncols > 0) break;
      SQLRETURN rc = SQLMoreResults(st);
      if (rc == SQL_NO_DATA) return RowsBuilder({}, max_rows, opts.log_rows, opts.rows_json).TakeRows();
      if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st);
    }
    std::vector<std::string> names;
    std::vector<SQLSMALLINT> types;
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
      SQLWCHAR name[512] = {};
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeColW(st, c, name, 512, &name_len, &type, &size, &digits, &nullable)))
        return Failure(SQL_HANDLE_STMT, st);
      names.push_back(Utf16ToUtf8(name, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(name_len, 0)), 511)));
      types.push_back(type);
    }
    RowsBuilder rb(std::move(names), max_rows, opts.log_rows, opts.rows_json);
    std::string cell;
    for (;;) {
      SQLRETURN rc = SQLFetch(st);
      if (rc == SQL_NO_DATA) {
        if (auto r = DrainResults(st); !r.ok()) return r.error();
        break;
      }
      if (!SQL_SUCCEEDED(rc)) return Failure(SQL_HANDLE_STMT, st);
      if (rb.Full()) break;  // the statement handle's release cancels the rest
      for (SQLSMALLINT c = 0; c < ncols; ++c) {
        const SQLUSMALLINT col = static_cast<SQLUSMALLINT>(c + 1);
        json::value& out = rb.Cell(static_cast<std::size_t>(c));
        switch (types[c]) {
          case SQL_TINYINT:
          case SQL_SMALLINT:
          case SQL_INTEGER:
          case SQL_BIGINT: {
            SQLBIGINT v = 0;
            SQLLEN ind = 0;
            if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_SBIGINT, &v, 0, &ind))) return Failure(SQL_HANDLE_STMT, st);
            if (ind != SQL_NULL_DATA) out.emplace_int64() = static_cast<std::int64_t>(v);
            break;
          }
          case SQL_BIT: {
            unsigned char v = 0;
            SQLLEN ind = 0;
            if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_BIT, &v, 0, &ind))) return Failure(SQL_HANDLE_STMT, st);
            if (ind != SQL_NULL_DATA) out.emplace_bool() = v != 0;
            break;
          }
          case SQL_REAL: {
            float v = 0;
            SQLLEN ind = 0;
            if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_FLOAT, &v, 0, &ind))) return Failure(SQL_HANDLE_STMT, st);
            if (ind != SQL_NULL_DATA) {
              char buf[64];
              auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
              SetDecimalText(out, std::string_view(buf, static_cast<std::size_t>(p - buf)));
            }
            break;
          }
          case SQL_FLOAT:
          case SQL_DOUBLE: {
            double v = 0;
            SQLLEN ind = 0;
            if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_DOUBLE, &v, 0, &ind))) return Failure(SQL_HANDLE_STMT, st);
            if (ind != SQL_NULL_DATA) SetDouble(out, v);
            break;
          }
          case SQL_BINARY:
          case SQL_VARBINARY:
          case SQL_LONGVARBINARY: {
            auto got = GetData(st, col, SQL_C_BINARY, cell);
            if (!got.ok()) return got.error();
            if (*got) SetText(out, cell);
            break;
          }
          default: {
            auto got = GetData(st, col, SQL_C_CHAR, cell);
            if (!got.ok()) return got.error();
            if (!*got) break;
            switch (types[c]) {
              case SQL_DECIMAL:
              case SQL_NUMERIC:
                if (exact)
                  SetText(out, cell);
                else
                  SetDecimalText(out, cell);
                break;
              case SQL_TYPE_DATE:
              case SQL_TYPE_TIMESTAMP:
              case kSsTimestampOffset:
                padShortYear(cell);
                SetDateTimeText(out, cell, exact);
                break;
              case SQL_TYPE_TIME:
              case kSsTime2: {
                char buf[kRFC3339Max];
                std::size_t n = 0;
                if (!DateTimeTextToRFC3339To(cell, buf, n, exact)) {
                  SetText(out, cell);
                  break;
                }
                std::string t(buf, n);  // "0000-01-01T..." for a time of day
                if (t.starts_with("0000-01-01T")) t.replace(0, 4, "0001");
                SetText(out, t);
                break;
              }
              default:
                SetText(out, cell);
            }
          }
        }
      }
      rb.EndRow();
    }
    return rb.TakeRows();
  }

  SQLHDBC dbc_;
  bool broken_ = false;
};

}  // namespace

std::string FreeTdsDriverPathImpl() {
  static const std::string path = [] {
    const char* candidates[] = {
        "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
        "/usr/lib/odbc/libtdsodbc.so", "/usr/lib64/libtdsodbc.so", "/usr/local/lib/libtdsodbc.so",
        "/usr/lib/libtdsodbc.so"};
    for (const char* c : candidates)
      if (::access(c, R_OK) == 0) return std::string(c);
    return std::string();
  }();
  return path;
}

Result<std::unique_ptr<PooledConnection>> OpenOdbcConnection(const SqlOptions& o, Clock::time_point deadline) {
  const std::string driver = FreeTdsDriverPathImpl();
  for (const auto& [what, value] : {std::pair<const char*, const std::string&>{"host", o.host}, {"database", o.database},
                                    {"user", o.user}, {"password", o.password}}) {
    if (value.find("};") != std::string::npos)
      return Error::Make(Errc::kInvalidInput, fmt::format("the {} holds \"}};\", which the SQL Server client cannot take", what));
  }
  if (driver.empty()) return Error::Make(Errc::kUnavailable, "FreeTDS ODBC driver (libtdsodbc.so) not found");
  SQLHENV env = environment();
  if (env == SQL_NULL_HENV) return Error::Make(Errc::kInternal, "ODBC environment could not be created");
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
    return Error::Make(Errc::kInternal, "ODBC connection handle could not be created");
  auto conn = std::make_unique<OdbcConnection>(dbc);  // owns dbc from here on
  SQLULEN seconds = static_cast<SQLULEN>(std::max(1, (MillisLeft(deadline) + 999) / 1000));
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  std::string text = fmt::format(
      "DRIVER={};ClientCharset=UTF-8;TDS_Version=7.4;SERVER={};PORT={};DATABASE={};UID={};PWD={};", braced(driver),
      braced(o.host), o.port, braced(o.database), braced(o.user), braced(o.password));
  // The wide call: the narrow one would widen each byte on its own and garble UTF-8 text.
  std::u16string wide = Utf8ToUtf16(text);
  std::fill(text.begin(), text.end(), '\0');  // holds the password
  SQLWCHAR out[1024];
  SQLSMALLINT out_len = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()), static_cast<SQLSMALLINT>(wide.size()),
                                   out, 1024, &out_len, SQL_DRIVER_NOPROMPT);
  std::fill(wide.begin(), wide.end(), u'\0');
  if (!SQL_SUCCEEDED(rc)) {
    Diag d = diagnostics(SQL_HANDLE_DBC, dbc);
    std::string msg = d.text.empty() ? "login failed" : d.text;
    if (!d.state.empty()) msg += fmt::format(" (SQLSTATE {})", d.state);
    return Error::Make(d.state == "HYT00" ? Errc::kTimeout : Errc::kUnavailable, std::move(msg));
  }
  // Date texts are read year-month-day whatever the login's language says.
  if (auto r = conn->Batch("SET DATEFORMAT ymd;"); !r.ok()) return r.error();
  return std::unique_ptr<PooledConnection>(std::move(conn));
}

}  // namespace connector::datasources::detail
