// MySQL and MariaDB connections on MariaDB Connector/C. The only file that includes mysql.h.
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <mysql.h>

#include "connector/datasources/detail/connections.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources::detail {
namespace {

namespace json = boost::json;

constexpr unsigned kBinaryCharset = 63;  // charsetnr of binary strings

// Rows past the row cap that are still read (and dropped) so the connection stays usable; a longer
// rest is not read: the connection is cut instead, which also ends the statement on the server
// (it would otherwise stream every row until it ends or reaches its time-out).
constexpr std::size_t kRowsReadPastCap = 10'000;

// LOAD DATA LOCAL is off; should a server ask for a file anyway, this handler refuses it, so no
// file of the agent's disk ever reaches a database server.
int refuseLocalInfileInit(void** ptr, const char*, void*) {
  *ptr = nullptr;
  return 1;
}
int refuseLocalInfileRead(void*, char*, unsigned int) { return -1; }
void refuseLocalInfileEnd(void*) {}
int refuseLocalInfileError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "LOAD DATA LOCAL is not allowed: the agent sends no files to a database");
  return 2068;  // CR_LOAD_DATA_LOCAL_INFILE_REJECTED
}

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Go's MySQL driver writes server errors as "Error 1146 (42S02): Table 'x' doesn't exist".
Error mysqlError(unsigned code, const char* state, const char* message, bool broken) {
  std::string text = state && *state && std::strcmp(state, "HY000") != 0
                         ? fmt::format("Error {} ({}): {}", code, state, message)
                         : fmt::format("Error {}: {}", code, message);
  Errc kind = broken ? Errc::kUnavailable : Errc::kDriver;
  if (code == 1969 || code == 3024) kind = Errc::kTimeout;  // statement time-out (MariaDB, MySQL)
  return Error::Make(kind, std::move(text));
}

// Client-side error codes (2000..2999) and a killed connection leave the connection unusable.
bool breaksConnection(unsigned code) { return (code >= 2000 && code < 3000) || code == 1927 || code == 1053; }

// `exact`: fractions of a second are kept. A time of day stays text, with as many digits of a
// second as the column has (`decimals`), the way the server writes it in the text protocol.
void setTime(json::value& out, const MYSQL_TIME& t, enum_field_types type, unsigned decimals, bool exact) {
  if (type == MYSQL_TYPE_TIME) {
    unsigned hours = t.day * 24 + t.hour;
    std::string text = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", hours, t.minute, t.second);
    if (decimals > 0) {
      const unsigned digits = std::min(decimals, 6u);
      unsigned long fraction = t.second_part % 1000000;
      for (unsigned i = digits; i < 6; ++i) fraction /= 10;
      text += fmt::format(".{:0{}}", fraction, digits);
    }
    return SetText(out, text);
  }
  if (t.year == 0 && t.month == 0 && t.day == 0) return SetText(out, "0001-01-01T00:00:00Z");  // zero date
  char digits[8] = {};
  std::string_view fraction;
  if (exact && t.second_part > 0) {
    fmt::format_to_n(digits, 6, "{:06}", t.second_part % 1000000);
    fraction = std::string_view(digits, 6);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  }
  char buf[kRFC3339Max];
  std::size_t n = FormatRFC3339To(buf, static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                                  static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second), 0,
                                  fraction);
  SetText(out, std::string_view(buf, n));
}

bool isIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool isDateType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_NEWDATE;
}

// A text-protocol cell. `exact`: decimals stay their text, date-times keep their fractions.
void setTextCell(json::value& out, const MYSQL_FIELD& f, const char* v, unsigned long len, bool exact) {
  std::string_view s(v, len);
  if (isIntegerType(f.type)) return SetIntegerText(out, s);
  switch (f.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      if (exact) return SetText(out, s);
      return SetDecimalText(out, s);
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return SetDecimalText(out, s);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      if (s.starts_with("0000-00-00")) return SetText(out, "0001-01-01T00:00:00Z");  // zero date
      return SetDateTimeText(out, s, exact);
    default:
      return SetText(out, s);
  }
}

// Drives one of the client library's non-blocking calls to its end: `status` is what its _start
// returned, `cont(ready)` calls its _cont and returns the next status. False when the deadline
// passed first (the call is then half done).
template <class Cont>
bool FinishNonBlocking(MYSQL* m, int status, Clock::time_point deadline, Cont cont) {
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    int wait = MillisLeft(deadline);
    if (wait <= 0) return false;
    if (status & MYSQL_WAIT_TIMEOUT) wait = std::min<int>(wait, static_cast<int>(mysql_get_timeout_value_ms(m)));
    pollfd p{static_cast<int>(mysql_get_socket(m)), events, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    int ready = 0;
    if (r == 0) {
      if (!(status & MYSQL_WAIT_TIMEOUT)) continue;  // the deadline is checked at the top
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (p.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    }
    status = cont(ready);
  }
  return true;
}

class MySqlConnection final : public PooledConnection {
 public:
  explicit MySqlConnection(MYSQL* m) : m_(m) {}
  ~MySqlConnection() override {
    if (m_) mysql_close(m_);
  }
  MySqlConnection(const MySqlConnection&) = delete;
  MySqlConnection& operator=(const MySqlConnection&) = delete;

  void SetFlavour() {
    const char* info = mysql_get_server_info(m_);
    mariadb_ = info && std::strstr(info, "MariaDB") != nullptr;
  }

  // Bounded by the connect time-out, as the reset is: a host that stops answering (packets dropped)
  // would otherwise hold the caller until the system gives the connection up, which takes many
  // minutes.
  Result<void> Ping() override {
    return RunWithin([this](int* ret) { return mysql_ping_start(ret, m_); },
                     [this](int* ret, int status) { return mysql_ping_cont(ret, m_, status); }, "the ping");
  }

  Result<Rows> Query(const std::string& sql, const Args& args, const QueryOptions& opts) override {
    std::string text;
    const std::string* run = &sql;
    const bool limited = opts.read_only || opts.timeout.count() > 0;
    if (limited) {
      if (mariadb_) {
        // One statement, one round trip: the settings hold for this statement only.
        std::string settings;
        if (opts.timeout.count() > 0) settings = fmt::format("max_statement_time={:.3f}", opts.timeout.count() / 1000.0);
        if (opts.read_only) settings += settings.empty() ? "tx_read_only=1" : ", tx_read_only=1";
        text = fmt::format("SET STATEMENT {} FOR {}", settings, sql);
        run = &text;
      } else {
        std::string set = fmt::format("SET SESSION transaction_read_only={}, max_execution_time={}",
                                      opts.read_only ? 1 : 0, opts.timeout.count());
        if (auto r = Simple(set); !r.ok()) return r.error();
        session_limited_ = true;
      }
    } else if (session_limited_) {
      if (auto r = Simple("SET SESSION transaction_read_only=0, max_execution_time=0"); !r.ok()) return r.error();
      session_limited_ = false;
    }
    Result<Rows> rows = args.empty() ? RunText(*run, opts) : RunPrepared(*run, args, opts);
    EndLeftoverTransaction();
    return rows;
  }

  Result<std::int64_t> Exec(const std::string& sql, const Args& args) override {
    Result<std::int64_t> n = ExecImpl(sql, args);
    EndLeftoverTransaction();
    return n;
  }

  bool Broken() const override { return broken_; }
  bool PeerClosed() const override { return SocketLooksClosed(static_cast<int>(mysql_get_socket(m_))); }

  // COM_RESET_CONNECTION: rolls back, drops temporary tables, frees GET_LOCK and table locks,
  // user variables, prepared statements and session settings. MariaDB keeps the character set
  // of the handshake; MySQL falls back to the server's, so it is set again there.
  Result<void> StartReset() override {
    if (broken_) return Error::Make(Errc::kUnavailable, "connection is broken");
    if (auto r = RunWithin([this](int* ret) { return mysql_reset_connection_start(ret, m_); },
                           [this](int* ret, int status) { return mysql_reset_connection_cont(ret, m_, status); },
                           "the session reset");
        !r.ok())
      return r;
    session_limited_ = false;
    if (!mariadb_ && mysql_set_character_set(m_, "utf8mb4") != 0) return Failure();
    return Ok();
  }

 private:
  Result<std::int64_t> ExecImpl(const std::string& sql, const Args& args) {
    if (session_limited_) {
      if (auto r = Simple("SET SESSION transaction_read_only=0, max_execution_time=0"); !r.ok()) return r.error();
      session_limited_ = false;
    }
    if (args.empty()) {
      if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Failure();
      std::int64_t affected = 0;
      if (MYSQL_RES* res = mysql_store_result(m_)) {
        mysql_free_result(res);
      } else if (mysql_field_count(m_) != 0) {
        return Failure();
      } else {
        affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
      }
      if (auto r = DrainMoreResults(); !r.ok()) return r.error();
      return affected;
    }
    Stmt stmt(m_);
    if (auto r = Prepare(stmt, sql, args); !r.ok()) return r.error();
    if (mysql_stmt_execute(stmt.s) != 0) return StmtFailure(stmt.s);
    // A statement that answers with rows affects none (as without arguments); the client's count
    // is then the "unknown" value, which is not a count.
    std::int64_t affected =
        mysql_stmt_field_count(stmt.s) > 0 ? 0 : static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt.s));
    if (auto r = DrainStmt(stmt.s, true); !r.ok()) return r.error();
    return affected;
  }

  // A statement of the caller may have opened a transaction ("BEGIN"); it must not reach the
  // next user of this pooled connection.
  void EndLeftoverTransaction() {
    if (broken_) return;
    unsigned int status = 0;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return;
    if (status & SERVER_STATUS_IN_TRANS) {
      if (!Simple("ROLLBACK").ok()) broken_ = true;
    }
  }

  struct Stmt {
    explicit Stmt(MYSQL* m) : s(mysql_stmt_init(m)) {}
    ~Stmt() {
      if (s) mysql_stmt_close(s);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    MYSQL_STMT* s;
  };

  // Arguments of one prepared call, kept alive while the client reads them.
  struct ParamBuffers {
    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> texts;
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<char> bools;
    std::vector<unsigned long> lengths;
  };

  // One call of the client's non-blocking API (the connection is opened with MYSQL_OPT_NONBLOCK),
  // its answer waited for until Timings::db_connect_timeout has passed; a time-out gives the
  // connection up.
  template <class Start, class Cont>
  Result<void> RunWithin(Start start, Cont cont, std::string_view what) {
    const Clock::time_point deadline = Clock::now() + timings().db_connect_timeout;
    int ret = 0;
    if (!FinishNonBlocking(m_, start(&ret), deadline, [&](int ready) { return cont(&ret, ready); })) {
      broken_ = true;  // the call is half done: the connection cannot be used again
      return Error::Make(Errc::kTimeout, fmt::format("timed out waiting for {}", what));
    }
    if (ret != 0) return Failure();
    return Ok();
  }

  Error Failure() {
    unsigned code = mysql_errno(m_);
    if (code == 0) return Error::Make(Errc::kDriver, "unknown MySQL client failure");
    if (breaksConnection(code)) broken_ = true;
    return mysqlError(code, mysql_sqlstate(m_), mysql_error(m_), broken_);
  }

  Error StmtFailure(MYSQL_STMT* s) {
    unsigned code = mysql_stmt_errno(s);
    if (code == 0) return Failure();
    if (breaksConnection(code)) broken_ = true;
    return mysqlError(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s), broken_);
  }

  Result<void> Simple(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Failure();
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    return DrainMoreResults();
  }

  // A CALL may answer with several results; all must be read before the next command.
  Result<void> DrainMoreResults() {
    while (mysql_more_results(m_)) {
      int st = mysql_next_result(m_);
      if (st > 0) return Failure();
      if (st < 0) break;
      if (MYSQL_RES* res = mysql_store_result(m_)) {
        mysql_free_result(res);
      } else if (mysql_field_count(m_) != 0) {
        return Failure();  // the result's rows failed partway
      }
    }
    return Ok();
  }

  // A CALL may answer with several results, and fail after the first, or among the rows of one:
  // the failure is the call's. `rows_unread`: the current result's rows have not been read.
  Result<void> DrainStmt(MYSQL_STMT* s, bool rows_unread = false) {
    if (rows_unread) {
      if (auto r = DiscardStmtRows(s); !r.ok()) return r;
    }
    mysql_stmt_free_result(s);
    int st = 0;
    while ((st = mysql_stmt_next_result(s)) == 0) {
      if (auto r = DiscardStmtRows(s); !r.ok()) return r;
      mysql_stmt_free_result(s);
    }
    if (st > 0) return StmtFailure(s);
    return Ok();
  }

  // Reads the rows of the statement's current result, if it has any, one by one and drops them;
  // a failure among them (a row the server could not compute) is returned.
  Result<void> DiscardStmtRows(MYSQL_STMT* s) {
    const unsigned n = mysql_stmt_field_count(s);
    if (n == 0) return Ok();
    struct Sink {
      char bytes[8] = {};
      unsigned long length = 0;
      my_bool is_null = 0;
      my_bool error = 0;
    };
    std::vector<Sink> sinks(n);
    std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
    for (unsigned c = 0; c < n; ++c) {
      binds[c].buffer_type = MYSQL_TYPE_STRING;  // every value fits as text, cut short
      binds[c].buffer = sinks[c].bytes;
      binds[c].buffer_length = sizeof sinks[c].bytes;
      binds[c].length = &sinks[c].length;
      binds[c].is_null = &sinks[c].is_null;
      binds[c].error = &sinks[c].error;
    }
    if (mysql_stmt_bind_result(s, binds.data()) != 0) return StmtFailure(s);
    for (;;) {
      const int st = mysql_stmt_fetch(s);
      if (st == MYSQL_NO_DATA) return Ok();
      if (st == 1) return StmtFailure(s);
    }
  }

  // A result that grew past the size cap, or far past the row cap: the rest of it is not read (it
  // may be far larger). The connection is cut first, so freeing the result does not drain it, and
  // is then closed by the pool; the server ends the statement when it sees the connection gone.
  template <class Release>
  Result<Rows> Abandon(RowsBuilder& b, Release release) {
    mariadb_cancel(m_);
    broken_ = true;
    release();
    return b.TakeRows();
  }

  Result<Rows> RunText(const std::string& sql, const QueryOptions& opts) {
    const std::size_t max_rows = opts.max_rows;
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return Failure();
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res) {
      if (mysql_field_count(m_) != 0) return Failure();
      if (auto r = DrainMoreResults(); !r.ok()) return r.error();
      return RowsBuilder({}, max_rows, opts.log_rows, opts.rows_json).TakeRows();
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> guard(res, &mysql_free_result);
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> names;
    names.reserve(n);
    for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
    RowsBuilder b(std::move(names), max_rows, opts.log_rows, opts.rows_json);
    std::size_t past_cap = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (b.TooLarge() || (b.Full() && ++past_cap > kRowsReadPastCap)) return Abandon(b, [&] { guard.reset(); });
      if (b.Full()) continue;  // a short rest is read so the connection stays usable
      unsigned long* lengths = mysql_fetch_lengths(res);
      for (unsigned i = 0; i < n; ++i) {
        if (!row[i]) continue;
        setTextCell(b.Cell(i), fields[i], row[i], lengths[i], opts.exact_values);
      }
      b.EndRow();
    }
    if (mysql_errno(m_) != 0) return Failure();
    guard.reset();
    if (auto r = DrainMoreResults(); !r.ok()) return r.error();
    return b.TakeRows();
  }

  Result<void> Prepare(Stmt& stmt, const std::string& sql, const Args& args) {
    if (!stmt.s) return Failure();
    if (mysql_stmt_prepare(stmt.s, sql.data(), sql.size()) != 0) return StmtFailure(stmt.s);
    unsigned long want = mysql_stmt_param_count(stmt.s);
    if (want != args.size())
      return Error::Make(Errc::kInvalidInput, fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    ParamBuffers& p = params_;
    p = ParamBuffers{};
    p.binds.assign(args.size(), MYSQL_BIND{});
    p.texts.resize(args.size());
    p.ints.resize(args.size());
    p.doubles.resize(args.size());
    p.bools.resize(args.size());
    p.lengths.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = p.binds[i];
      const json::value& v = args[i];
      switch (v.kind()) {
        case json::kind::null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case json::kind::bool_:
          p.bools[i] = v.get_bool() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &p.bools[i];
          break;
        case json::kind::int64:
          p.ints[i] = v.get_int64();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &p.ints[i];
          break;
        case json::kind::uint64:
          p.ints[i] = static_cast<long long>(v.get_uint64());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.is_unsigned = 1;
          b.buffer = &p.ints[i];
          break;
        case json::kind::double_: {
          double d = v.get_double();
          // Numbers arrive as doubles; a whole one is sent as an integer so LIMIT ? and exact
          // comparisons with integer and decimal columns work.
          if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
            p.ints[i] = static_cast<long long>(d);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &p.ints[i];
          } else {
            p.doubles[i] = d;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &p.doubles[i];
          }
          break;
        }
        case json::kind::string:
          p.texts[i] = std::string(v.get_string());
          [[fallthrough]];
        default:
          if (v.kind() != json::kind::string) p.texts[i] = json::serialize(v);
          p.lengths[i] = p.texts[i].size();
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = p.texts[i].data();
          b.buffer_length = p.texts[i].size();
          b.length = &p.lengths[i];
          break;
      }
    }
    if (!args.empty() && mysql_stmt_bind_param(stmt.s, p.binds.data()) != 0) return StmtFailure(stmt.s);
    return Ok();
  }

  Result<Rows> RunPrepared(const std::string& sql, const Args& args, const QueryOptions& opts) {
    const std::size_t max_rows = opts.max_rows;
    Stmt stmt(m_);
    if (auto r = Prepare(stmt, sql, args); !r.ok()) return r.error();
    if (mysql_stmt_execute(stmt.s) != 0) return StmtFailure(stmt.s);
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.s);
    if (!meta) {
      if (auto r = DrainStmt(stmt.s); !r.ok()) return r.error();
      return RowsBuilder({}, max_rows, opts.log_rows, opts.rows_json).TakeRows();
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, &mysql_free_result);
    // Rows are read one by one from the server (not stored in the client first), so memory stays
    // bounded by what the builder keeps.

    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> names;
    names.reserve(n);
    for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);

    struct Out {
      long long i = 0;
      double d = 0;
      float f = 0;
      MYSQL_TIME t{};
      std::vector<char> bytes;
      unsigned long length = 0;
      my_bool is_null = 0;
      my_bool error = 0;
    };
    std::vector<Out> out(n);
    std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
    for (unsigned c = 0; c < n; ++c) {
      MYSQL_BIND& b = binds[c];
      const MYSQL_FIELD& f = fields[c];
      b.is_null = &out[c].is_null;
      b.length = &out[c].length;
      b.error = &out[c].error;
      if (isIntegerType(f.type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &out[c].i;
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
      } else if (f.type == MYSQL_TYPE_FLOAT) {
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &out[c].f;
      } else if (f.type == MYSQL_TYPE_DOUBLE) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &out[c].d;
      } else if (isDateType(f.type) || f.type == MYSQL_TYPE_TIME) {
        b.buffer_type = f.type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
        b.buffer = &out[c].t;
      } else {
        // Room for a usual value; a longer one is fetched whole below.
        out[c].bytes.resize(std::clamp<unsigned long>(f.length, 1, 4096));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = out[c].bytes.data();
        b.buffer_length = out[c].bytes.size();
      }
    }
    if (mysql_stmt_bind_result(stmt.s, binds.data()) != 0) return StmtFailure(stmt.s);

    RowsBuilder rb(std::move(names), max_rows, opts.log_rows, opts.rows_json);
    std::size_t past_cap = 0;
    for (;;) {
      if (rb.TooLarge() || (rb.Full() && past_cap > kRowsReadPastCap))
        return Abandon(rb, [&] { meta_guard.reset(); });  // before the statement closes
      int st = mysql_stmt_fetch(stmt.s);
      if (st == MYSQL_NO_DATA) break;
      if (st == 1) return StmtFailure(stmt.s);
      if (rb.Full()) {
        ++past_cap;
        continue;
      }
      for (unsigned c = 0; c < n; ++c) {
        if (out[c].is_null) continue;
        const MYSQL_FIELD& f = fields[c];
        json::value& cell = rb.Cell(c);
        if (isIntegerType(f.type)) {
          if (binds[c].is_unsigned && out[c].i < 0)
            cell.emplace_uint64() = static_cast<std::uint64_t>(out[c].i);
          else
            cell.emplace_int64() = static_cast<std::int64_t>(out[c].i);
        } else if (f.type == MYSQL_TYPE_FLOAT) {
          // The float's own shortest digits, read as a double (1.1 stays 1.1).
          char buf[64];
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, out[c].f);
          SetDecimalText(cell, std::string_view(buf, static_cast<std::size_t>(p - buf)));
        } else if (f.type == MYSQL_TYPE_DOUBLE) {
          SetDouble(cell, out[c].d);
        } else if (isDateType(f.type) || f.type == MYSQL_TYPE_TIME) {
          setTime(cell, out[c].t, f.type, f.decimals, opts.exact_values);
        } else {
          if (out[c].length > out[c].bytes.size()) {  // longer than announced: fetch it whole
            out[c].bytes.resize(out[c].length);
            MYSQL_BIND again = binds[c];
            again.buffer = out[c].bytes.data();
            again.buffer_length = out[c].bytes.size();
            if (mysql_stmt_fetch_column(stmt.s, &again, c, 0) != 0) return StmtFailure(stmt.s);
            binds[c].buffer = out[c].bytes.data();
            binds[c].buffer_length = out[c].bytes.size();
            mysql_stmt_bind_result(stmt.s, binds.data());
          }
          std::string_view s(out[c].bytes.data(), out[c].length);
          if ((f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL) && !opts.exact_values)
            SetDecimalText(cell, s);
          else
            SetText(cell, s);
        }
      }
      rb.EndRow();
    }
    if (auto r = DrainStmt(stmt.s); !r.ok()) return r.error();
    return rb.TakeRows();
  }

  MYSQL* m_;
  bool mariadb_ = false;
  bool broken_ = false;
  bool session_limited_ = false;  // a MySQL session left read-only or with a time-out
  ParamBuffers params_;
};

}  // namespace

Result<std::unique_ptr<PooledConnection>> OpenMySqlConnection(const SqlOptions& o, Clock::time_point deadline) {
  initLibraryOnce();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error::Make(Errc::kInternal, "mysql_init: out of memory");
  auto conn = std::make_unique<MySqlConnection>(m);  // owns m from here on
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not switch to the Unix socket
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned connect_seconds = static_cast<unsigned>(std::max(1, (MillisLeft(deadline) + 999) / 1000));
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_seconds);
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
  unsigned local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_set_local_infile_handler(m, refuseLocalInfileInit, refuseLocalInfileRead, refuseLocalInfileEnd,
                                 refuseLocalInfileError, nullptr);

  // Non-blocking connect, so our own deadline also covers a server that accepts and stays silent.
  MYSQL* ret = nullptr;
  const unsigned port = o.port > 0 && o.port < 65536 ? static_cast<unsigned>(o.port) : 0;
  const int status = mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                                              o.database.c_str(), port, nullptr, 0);
  if (!FinishNonBlocking(m, status, deadline, [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); })) {
    return Error::Make(Errc::kTimeout, fmt::format("timed out connecting to {}:{}", o.host, o.port));
  }
  if (!ret) {
    unsigned code = mysql_errno(m);
    Error e = mysqlError(code, mysql_sqlstate(m), mysql_error(m), true);
    // The client's own connect time-out (whole seconds) ends a silent handshake near our deadline.
    if (MillisLeft(deadline) <= 100)
      return Error::Wrap(e, fmt::format("timed out connecting to {}:{} ({})", o.host, o.port, e.Text()), Errc::kTimeout);
    return e;
  }
  conn->SetFlavour();
  return std::unique_ptr<PooledConnection>(std::move(conn));
}

}  // namespace connector::datasources::detail
