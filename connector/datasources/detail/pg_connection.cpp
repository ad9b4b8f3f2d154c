// PostgreSQL connections on libpq. The only file that includes libpq-fe.h.
#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "connector/datasources/detail/connections.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources::detail {
namespace {

namespace json = boost::json;

// Type OIDs (pg_type.h) of the values we convert; every other type arrives as text.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184,
              kTimeTz = 1266, kNumeric = 1700;

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  for (auto& c : s)
    if (c == '\n' || c == '\t') c = ' ';
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in hex output form ("\x0a0b") -> the bytes.
void setBytea(json::value& out, const char* v, int len) {
  std::string_view s(v, static_cast<std::size_t>(len));
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    json::string& bytes = out.emplace_string();
    bytes.reserve((s.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
      int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
      if (hi < 0 || lo < 0) return SetText(out, s);
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return;
  }
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
  if (!raw) return SetText(out, s);
  SetText(out, std::string_view(reinterpret_cast<const char*>(raw), n));
  PQfreemem(raw);
}

// One cell, as a value (CellValue) or straight into the row's text (CellText). `exact`: decimals
// stay their text and date-times keep their fractions of a second.
template <class Cell>
void putCell(Cell& cell, Oid type, const char* v, int len, bool exact) {
  std::string_view s(v, static_cast<std::size_t>(len));
  switch (type) {
    case kBool:
      return cell.Bool(s == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return cell.IntegerText(s);
    case kNumeric:
      if (exact) return cell.Text(s);
      return cell.DecimalText(s);
    case kFloat4:
    case kFloat8:
      return cell.DecimalText(s);
    case kDate:
    case kTime:
    case kTimestamp:
    case kTimestampTz:
    case kTimeTz:
      return cell.DateTimeText(s, exact);
    case kBytea:
      return cell.Make([&](json::value& out) { setBytea(out, v, len); });
    default:
      return cell.Text(s);
  }
}

// Text form of one argument; nullopt for SQL null.
std::optional<std::string> paramText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return std::nullopt;
    case json::kind::bool_:
      return std::string(v.get_bool() ? "true" : "false");
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return FloatParamText(v.get_double());
    case json::kind::string:
      return std::string(v.get_string());
    default:
      return json::serialize(v);  // lists and objects as JSON text
  }
}

// libpq takes the statement and each text argument as a C string, so a NUL byte would cut it short
// without a word (and PostgreSQL text cannot hold one anyway): such a call is refused instead.
std::optional<Error> nulByteIn(const std::string& sql, const Args& args) {
  if (sql.find('\0') != std::string::npos)
    return Error::Make(Errc::kInvalidInput, "the statement holds a NUL byte, which PostgreSQL text cannot hold");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const json::value& a = args[i];
    if (a.is_string() && std::string_view(a.get_string()).find('\0') != std::string_view::npos)
      return Error::Make(Errc::kInvalidInput,
                         fmt::format("argument {} holds a NUL byte, which PostgreSQL text cannot hold", i + 1));
  }
  return std::nullopt;
}

// The statements one connection keeps prepared on the server, by text. A prepared statement spares
// the server parsing and planning it again: for a short query that is about half of the server's
// CPU. The agent's own commands (transaction wrapper, session reset) are prepared at their first
// use, a caller's statement at its second, so a text run once (most of the execute-SQL tool's)
// costs nothing more. Bounded: once full, the next session reset is DISCARD ALL, which drops every
// prepared statement, and the cache starts again. Texts longer than kMaxTextBytes always run
// unnamed, so the texts kept stay small.
class StatementCache {
 public:
  static constexpr std::size_t kMaxStatements = 128;
  static constexpr std::size_t kMaxTextBytes = 8192;

  struct Use {
    const std::string* name = nullptr;  // null: run the text unnamed
    bool prepare = false;               // its Parse goes first, in the same pipeline
  };

  Use Lookup(const std::string& sql, bool at_first_use) {
    if (sql.size() > kMaxTextBytes) return {};
    auto it = entries_.find(sql);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxStatements) {
        full_ = true;
        return {};
      }
      it = entries_.emplace(sql, Entry{}).first;
      if (!at_first_use) return {};
    }
    Entry& e = it->second;
    if (e.prepared) return {&e.name, false};
    // A fresh name each time a text is prepared: one left on the server (see Forget) never clashes.
    e.name = "brevandor_" + std::to_string(++counter_);
    ++on_server_;
    return {&e.name, true};
  }

  // The answer to a Parse sent for `sql`.
  void Prepared(const std::string& sql, bool ok) {
    auto it = entries_.find(sql);
    if (it == entries_.end()) return;
    if (ok) {
      it->second.prepared = true;
    } else {
      --on_server_;
      entries_.erase(it);
    }
  }

  // The text is prepared again at its next use; its old statement stays on the server (and counts
  // towards the bound) until the next DISCARD ALL.
  void Forget(const std::string& sql) { entries_.erase(sql); }

  bool Full() const { return full_ || on_server_ >= kMaxStatements; }
  void Clear() {
    entries_.clear();
    on_server_ = 0;
    full_ = false;
  }

 private:
  struct Entry {
    std::string name;
    bool prepared = false;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::size_t on_server_ = 0;  // statements of ours the server holds (prepared or on their way)
  std::uint64_t counter_ = 0;
  bool full_ = false;
};

// The session reset that keeps the connection's prepared statements: what DISCARD ALL does, but
// for DEALLOCATE ALL and DISCARD PLANS. Cursors, the session's role, every setting, LISTEN,
// advisory locks, temporary tables and sequence state. A text that names PREPARE itself gets
// DISCARD ALL (see TouchesPreparedStatements); a statement a database function prepares with
// EXECUTE 'PREPARE ...' stays for the connection's next call, as in a pool that never resets.
// Finding such statements takes a read of pg_prepared_statements, which lists the agent's own too:
// about 50 us of the server's time per call once the statement cache is full, for a case that only
// shows as that function's own "already exists" on its next run.
const std::array<std::string, 7>& ResetCommands() {
  static const std::array<std::string, 7> commands = {
      "CLOSE ALL",   "SET SESSION AUTHORIZATION DEFAULT", "RESET ALL",        "UNLISTEN *",
      "SELECT pg_advisory_unlock_all()", "DISCARD TEMP", "DISCARD SEQUENCES"};
  return commands;
}

// True when the text holds `word` (lower case, ASCII) in any case.
bool HasWord(const std::string& sql, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (sql[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

class PgConnection final : public PooledConnection {
 public:
  explicit PgConnection(PGconn* c) : conn_(c) {}
  ~PgConnection() override {
    if (conn_) PQfinish(conn_);
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Bounded by the connect time-out, as the reset is: a host that stops answering (packets dropped)
  // would otherwise hold the caller until the system gives the connection up, which takes many
  // minutes.
  Result<void> Ping() override {
    if (auto ready = Ready(); !ready.ok()) return ready;
    if (!PQsendQuery(conn_, "")) return Failure(nullptr);
    const Clock::time_point deadline = Clock::now() + timings().db_connect_timeout;
    Result<void> out = Ok();
    for (;;) {
      if (auto answered = AwaitResult(deadline, "the ping"); !answered.ok()) return answered;
      PGresult* raw = PQgetResult(conn_);
      if (!raw) break;
      PgResultPtr r(raw);
      const ExecStatusType st = PQresultStatus(raw);
      if (st != PGRES_EMPTY_QUERY && st != PGRES_COMMAND_OK && out.ok()) out = Failure(raw);
    }
    return out;
  }

  Result<Rows> Query(const std::string& sql, const Args& args, const QueryOptions& opts) override {
    // The session reset travels with the statement only when nothing else runs on this lease.
    const bool last = std::exchange(last_statement_of_lease, false);
    if (auto nul = nulByteIn(sql, args)) return *nul;
    if (auto ready = Ready(); !ready.ok()) return ready.error();
    reset_done_ = false;
    const bool reset_along = last && !HasWord(sql, "copy");
    // A text that may prepare, drop or discard statements itself runs with no names of ours, and
    // the session reset after it is DISCARD ALL.
    use_names_ = !TouchesPreparedStatements(sql);
    if (!use_names_) full_reset_due_ = true;
    for (int attempt = 0;; ++attempt) {
      stale_ = false;
      Result<Rows> rows = opts.read_only || opts.timeout.count() > 0 ? RunInTransaction(sql, args, opts, reset_along)
                                                                     : RunStreaming(sql, args, opts, reset_along);
      if (!reset_queued_) EndLeftoverTransaction();
      // A prepared statement that is gone or no longer fits its table failed before it ran: after
      // the reset (DISCARD ALL), it runs once more, prepared afresh.
      if (rows.ok() || !stale_ || attempt > 0 || broken_) return rows;
      cache_.Forget(sql);
      if (auto ready = Ready(); !ready.ok()) return rows;
    }
  }

  Result<std::int64_t> Exec(const std::string& sql, const Args& args) override {
    if (auto nul = nulByteIn(sql, args)) return *nul;
    if (auto ready = Ready(); !ready.ok()) return ready.error();
    reset_done_ = false;
    if (TouchesPreparedStatements(sql)) full_reset_due_ = true;
    Params p(args);
    PgResultPtr r(PQexecParams(conn_, sql.c_str(), p.count(), nullptr, p.values(), nullptr, nullptr, 0));
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    Result<std::int64_t> out = std::int64_t{0};
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      const char* n = PQcmdTuples(r.get());
      std::int64_t count = 0;
      if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), count);
      out = count;
    } else {
      out = Failure(r.get());
    }
    r.reset();
    EndLeftoverTransaction();
    return out;
  }

  bool Broken() const override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  bool PeerClosed() const override { return SocketLooksClosed(PQsocket(conn_)); }

  // The session reset (see ResetCommands; DISCARD ALL when the statement cache is full or a
  // statement may have touched prepared statements): settings back to the connection's own,
  // temporary tables, cursors, LISTEN and advisory locks gone. Queries send it behind their
  // statement in the same pipeline (see QueueReset), so the server runs it as soon as the statement
  // ends and its answer is usually in hand when the connection is next used. Otherwise it is sent
  // here without waiting for its answer, which is read before the next statement. Either way a
  // reset that fails closes the connection. A transaction left open (the statements end theirs, so
  // only after a failure) is rolled back first.
  Result<void> StartReset() override {
    if (broken_) return Error::Make(Errc::kUnavailable, "connection is broken");
    if (reset_queued_ || reset_done_) return Ok();  // on its way already, or done with the statement
    const PGTransactionStatusType ts = PQtransactionStatus(conn_);
    if (ts == PQTRANS_ACTIVE || ts == PQTRANS_UNKNOWN) {
      broken_ = true;
      return Error::Make(Errc::kUnavailable, "connection is busy or lost");
    }
    if (ts != PQTRANS_IDLE) {
      if (auto r = Simple("ROLLBACK"); !r.ok()) return r;
    }
    if (FullResetDue()) {
      StartFullReset();
      if (!PQsendQuery(conn_, kDiscardAll.c_str())) return Failure(nullptr);
      reset_pending_ = true;
      return Ok();
    }
    return SendReset();
  }

  Result<void> FinishReset(Clock::time_point deadline) override {
    if (reset_queued_) return FinishQueuedReset(deadline);
    if (!reset_pending_) return Ok();
    reset_pending_ = false;
    if (auto ready = AwaitResult(deadline); !ready.ok()) return ready;
    Result<void> out = Ok();
    while (PGresult* raw = PQgetResult(conn_)) {
      PgResultPtr r(raw);
      if (PQresultStatus(raw) != PGRES_COMMAND_OK && out.ok()) out = Failure(raw);
    }
    return out;
  }

 private:
  // The text arguments of one call, kept alive while libpq reads them.
  class Params {
   public:
    explicit Params(const Args& args) {
      texts_.reserve(args.size());
      for (const auto& a : args) texts_.push_back(paramText(a));
      ptrs_.reserve(args.size());
      for (const auto& t : texts_) ptrs_.push_back(t ? t->c_str() : nullptr);
    }
    int count() const { return static_cast<int>(ptrs_.size()); }
    const char* const* values() const { return ptrs_.empty() ? nullptr : ptrs_.data(); }

   private:
    std::vector<std::optional<std::string>> texts_;
    std::vector<const char*> ptrs_;
  };

  // Waits until the next PQgetResult will not block. The answer is often in hand already (a reset
  // queued behind a statement usually arrives with the statement's rows), which spares a read;
  // else what has arrived is read before waiting, which often spares a poll(2). A time-out gives
  // the connection up.
  Result<void> AwaitResult(Clock::time_point deadline, std::string_view what = "the session reset") {
    if (!PQisBusy(conn_)) return Ok();
    for (;;) {
      if (!PQconsumeInput(conn_)) return Failure(nullptr);
      if (!PQisBusy(conn_)) return Ok();
      if (!WaitFd(PQsocket(conn_), POLLIN, deadline)) {
        broken_ = true;
        return Error::Make(Errc::kTimeout, fmt::format("timed out waiting for {}", what));
      }
    }
  }

  // The end of a pipeline's part (a few empty reads at most; more means the connection is lost).
  bool ReadSync() {
    for (int empty = 0; empty < 3;) {
      PGresult* raw = PQgetResult(conn_);
      if (!raw) {
        ++empty;
        continue;
      }
      PgResultPtr r(raw);
      if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) return true;
    }
    return false;
  }

  // COPY streams through the client and cannot be followed by more commands in the same pipeline:
  // the reset is not sent along with a text holding the word "copy" (in any case). A text holding
  // "prepare", "deallocate" or "discard" may make or drop prepared statements (or reset the
  // session itself) and is treated as touching them.
  static bool TouchesPreparedStatements(const std::string& sql) {
    return HasWord(sql, "prepare") || HasWord(sql, "deallocate") || HasWord(sql, "discard");
  }

  enum class Prep { kNever, kSecondUse, kFirstUse };

  // Sends one command: by its name when the connection has it prepared (its Parse sent first, in
  // the same pipeline, when it is prepared now; see StatementCache), else unnamed. Every command
  // sent is read with ReadParse first.
  bool Send(const std::string& sql, const Params* p, Prep prep) {
    StatementCache::Use use;
    if (prep != Prep::kNever && use_names_ && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF)
      use = cache_.Lookup(sql, prep == Prep::kFirstUse);
    const int n = p ? p->count() : 0;
    const char* const* values = p ? p->values() : nullptr;
    if (use.prepare) {
      if (!PQsendPrepare(conn_, use.name->c_str(), sql.c_str(), n, nullptr)) {
        cache_.Prepared(sql, false);
        return false;
      }
      parses_.push_back(sql);
    } else {
      parses_.emplace_back();
    }
    if (use.name) return PQsendQueryPrepared(conn_, use.name->c_str(), n, values, nullptr, nullptr, 0) != 0;
    return PQsendQueryParams(conn_, sql.c_str(), n, nullptr, values, nullptr, nullptr, 0) != 0;
  }

  // The answer to the Parse sent before the command about to be read, if one was. Its failure (a
  // syntax error of the statement, say) is the command's.
  Result<void> ReadParse() {
    if (parses_.empty()) return Ok();
    const std::string sql = std::move(parses_.front());
    parses_.pop_front();
    if (sql.empty()) return Ok();
    Result<void> out = Ok();
    while (PGresult* raw = PQgetResult(conn_)) {
      PgResultPtr r(raw);
      if (PQresultStatus(raw) != PGRES_COMMAND_OK && out.ok()) out = CommandFailure(raw);
    }
    cache_.Prepared(sql, out.ok());
    return out;
  }

  // A failure before a statement of ours could run: the server no longer has it (a function ran
  // DEALLOCATE), or it no longer fits a table it reads (the table's columns changed).
  static bool GoneOrStale(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (!state || !primary) return false;
    const std::string_view st(state), text(primary);
    return (st == "0A000" && text == "cached plan must not change result type") ||
           (st == "26000" && text.find("\"brevandor_") != std::string_view::npos);
  }

  // The failure of one command of a pipeline (one skipped after an earlier failure included). When
  // a statement of ours is gone or stale, the next reset is DISCARD ALL and the cache starts again.
  Error CommandFailure(const PGresult* r) {
    if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED)
      return Error::Make(Errc::kDriver, "command skipped after an earlier failure in the same pipeline");
    if (GoneOrStale(r)) full_reset_due_ = true;
    return Failure(r);
  }

  // Sends the session reset behind a statement already sent in pipeline mode, and ends the
  // pipeline's part there; false when it could not be sent (the connection is then given up).
  //  - The reset keeps the statement cache's prepared statements, unless it is full or a statement
  //    may have touched them: then it is DISCARD ALL and the cache starts again.
  //  - Behind a statement synced already, the reset is a part of its own: it runs whatever the
  //    statement did or however it failed.
  //  - Behind the COMMIT of a statement's own transaction (not synced), it joins that part, and
  //    all of it leaves in one write. The server then sends the statement's answer and the
  //    reset's together when the part ends: one write of the server's and one read of ours per
  //    call, where answering in two (a flush request before the reset) cost each side a system
  //    call and a wake-up more than the reset takes to run. (Right after COMMIT the reset is the
  //    first command of a transaction of its own, so the server takes it; after any failure it
  //    is skipped with the rest of the part and done again the plain way, see
  //    FinishQueuedReset.)
  bool QueueReset() {
    bool sent = true;
    if (FullResetDue()) {
      StartFullReset();
      sent = Send(kDiscardAll, nullptr, Prep::kNever);
    } else {
      for (const std::string& command : ResetCommands()) sent = sent && Send(command, nullptr, Prep::kFirstUse);
    }
    if (!sent || !PQpipelineSync(conn_)) {
      broken_ = true;
      return false;
    }
    reset_queued_ = true;
    return true;
  }

  // Reads the answer of a reset queued behind the last statement and leaves pipeline mode. A
  // reset the server refused or skipped (the statement failed or left a transaction open, or a
  // cancellation meant for the statement reached the reset) is done again after a ROLLBACK; if
  // that fails too, by DISCARD ALL.
  Result<void> FinishQueuedReset(Clock::time_point deadline, bool again = false) {
    reset_queued_ = false;
    if (auto ready = AwaitResult(deadline); !ready.ok()) {
      broken_ = true;  // still in pipeline mode with answers to come
      return ready;
    }
    Result<void> out = Ok();
    while (!parses_.empty()) {
      if (auto r = ReadCommand(); !r.ok() && out.ok()) out = r;
    }
    if (!ReadSync() || !PQexitPipelineMode(conn_)) broken_ = true;
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      return out.ok() ? Error::Make(Errc::kUnavailable, "connection lost during the session reset") : out;
    }
    if (out.ok()) return out;
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      if (auto r = Simple("ROLLBACK"); !r.ok()) return r;
    }
    if (again) full_reset_due_ = true;
    return ResetNow(deadline);
  }

  // The session reset, sent and read at once (the connection is idle, outside any transaction).
  // One that fails is followed by DISCARD ALL.
  Result<void> ResetNow(Clock::time_point deadline) {
    if (!FullResetDue()) {
      if (auto sent = SendReset(); !sent.ok()) return sent;
      return FinishQueuedReset(deadline, true);
    }
    StartFullReset();
    return Simple(kDiscardAll);
  }

  // The reset commands in a pipeline of their own, on an idle connection; read by
  // FinishQueuedReset.
  Result<void> SendReset() {
    use_names_ = true;
    if (!PQenterPipelineMode(conn_)) return Failure(nullptr);
    if (!QueueReset()) return Error::Make(Errc::kUnavailable, "could not send the session reset");
    return Ok();
  }

  // The next reset must be DISCARD ALL: the cache is full, or a statement may have touched the
  // session's prepared statements. Starting one forgets every statement of the cache.
  bool FullResetDue() const { return full_reset_due_ || cache_.Full(); }
  void StartFullReset() {
    full_reset_due_ = false;
    cache_.Clear();
  }

  static bool IsCopy(ExecStatusType st) {
    return st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH;
  }

  // A COPY that streams through the client: the agent sends nothing from its disk (COPY FROM
  // STDIN ends at once with an error) and reads no stream; the connection is left ready.
  Error EndCopy(ExecStatusType st) {
    if (st == PGRES_COPY_IN) {
      PQputCopyEnd(conn_, "the agent sends no data to COPY FROM STDIN");
    } else {
      char* buf = nullptr;
      while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
    }
    while (PGresult* rest = PQgetResult(conn_)) {
      const ExecStatusType rst = PQresultStatus(rest);
      PQclear(rest);
      if (IsCopy(rst)) {  // COPY_BOTH or a stream that would not end: give the connection up
        broken_ = true;
        break;
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    return Error::Make(Errc::kInvalidInput,
                       "COPY FROM STDIN and COPY TO STDOUT are not supported: the agent streams no files or data "
                       "to or from a database");
  }

  Error Failure(const PGresult* r) {
    if (r && IsCopy(PQresultStatus(r))) return EndCopy(PQresultStatus(r));
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (!primary) {
      const char* msg = PQerrorMessage(conn_);
      std::string text = trimmed(msg && *msg ? msg : "unknown libpq failure");
      return Error::Make(broken_ ? Errc::kUnavailable : Errc::kDriver, text);
    }
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string text = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
    if (state) text += fmt::format(" (SQLSTATE {})", state);
    Errc kind = Errc::kDriver;
    if (state && std::string_view(state) == "57014") kind = Errc::kTimeout;  // statement time-out
    return Error::Make(kind, std::move(text));
  }

  Result<void> Simple(const std::string& sql) {
    PgResultPtr r(PQexec(conn_, sql.c_str()));
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return Ok();
    return Failure(r.get());
  }

  // A statement of the caller may have opened a transaction ("BEGIN"); it must not reach the
  // next user of this pooled connection.
  void EndLeftoverTransaction() {
    PGTransactionStatusType ts = PQtransactionStatus(conn_);
    if (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) {
      if (!Simple("ROLLBACK").ok()) broken_ = true;
    }
  }

  static std::vector<std::string> Columns(const PGresult* r) {
    std::vector<std::string> cols;
    int n = PQnfields(r);
    cols.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) cols.emplace_back(PQfname(r, i));
    return cols;
  }

  static void AddRows(const PGresult* r, RowsBuilder& b, const std::vector<Oid>& types, bool exact) {
    const int nrows = PQntuples(r);
    const int ncols = static_cast<int>(types.size());
    if (b.WritesText()) {  // each cell's text straight from libpq's into the row's JSON
      for (int row = 0; row < nrows && !b.Full(); ++row) {
        b.WriteRowText([&](std::string& out, std::size_t column) {
          const int col = static_cast<int>(column);
          CellText cell(b, out);
          const int len = PQgetlength(r, row, col);
          if (len == 0 && PQgetisnull(r, row, col)) return cell.Null();  // a null's length is 0
          putCell(cell, types[column], PQgetvalue(r, row, col), len, exact);
        });
      }
      return;
    }
    for (int row = 0; row < nrows && !b.Full(); ++row) {
      for (int col = 0; col < ncols; ++col) {
        const int len = PQgetlength(r, row, col);
        if (len == 0 && PQgetisnull(r, row, col)) continue;  // cells start as null
        CellValue cell(b.Cell(static_cast<std::size_t>(col)));
        putCell(cell, types[col], PQgetvalue(r, row, col), len, exact);
      }
      b.EndRow();
    }
  }

  static std::vector<Oid> Types(const PGresult* r) {
    std::vector<Oid> types(static_cast<std::size_t>(PQnfields(r)));
    for (std::size_t i = 0; i < types.size(); ++i) types[i] = PQftype(r, static_cast<int>(i));
    return types;
  }

  // Single-row mode: rows are read one by one, so no whole result waits in libpq's memory (which
  // also makes large results faster: no large blocks to fault in and give back), and the
  // statement is cancelled when a row comes past the row cap or the size cap.
  //
  // With `pipelined`, the session reset follows the statement in the same pipeline (QueueReset):
  // the last statement of a lease, unless the text may be a COPY. A statement that leaves a
  // transaction open ("BEGIN") makes the server refuse that reset: it is read at once and the
  // transaction ended the plain way. (Inside a pipeline libpq
  // reports every transaction as active, so the statement's own answer tells.)
  Result<Rows> RunStreaming(const std::string& sql, const Args& args, const QueryOptions& opts, bool pipelined) {
    Params p(args);
    if (pipelined && !PQenterPipelineMode(conn_)) return Failure(nullptr);
    if (!Send(sql, &p, Prep::kSecondUse) || (pipelined && (!PQpipelineSync(conn_) || !QueueReset()))) {
      Error e = Failure(nullptr);
      parses_.clear();
      if (pipelined) broken_ = true;  // a pipeline half sent cannot be trusted
      return e;
    }
    bool capped = false;
    Result<Rows> rows = ReadRows(opts, capped);
    if (!pipelined) return rows;
    if (!ReadSync()) broken_ = true;
    if (!broken_ && began_) {
      (void)FinishQueuedReset(ResetDeadline());  // refused in a transaction
      if (!broken_) EndLeftoverTransaction();
    }
    return rows;
  }

  // The statement in a transaction of its own (read-only, and with the statement time-out set on
  // the server), sent as one pipeline: BEGIN, SET LOCAL, the statement and COMMIT reach the server
  // together, so the transaction adds no round trip. A statement that fails (or is cancelled at the
  // row cap) leaves the transaction aborted: it is rolled back before the connection is used again.
  Result<Rows> RunInTransaction(const std::string& sql, const Args& args, const QueryOptions& opts, bool reset_along) {
    Params p(args);
    const std::string timeout =
        opts.timeout.count() > 0 ? fmt::format("SET LOCAL statement_timeout = {}", opts.timeout.count()) : std::string();
    // A read-only statement that ends its lease ends its transaction with ROLLBACK, after releasing
    // advisory locks, and that is the whole session reset: a read-only transaction can create no
    // table and advance no sequence, and settings, cursors and LISTEN made in a transaction are
    // undone by its rollback. Only session advisory locks outlive it.
    const bool rollback_resets = reset_along && opts.read_only && !FullResetDue();
    if (!PQenterPipelineMode(conn_)) return Failure(nullptr);
    bool sent = Send(opts.read_only ? kBeginReadOnly : kBegin, nullptr, Prep::kFirstUse);
    if (sent && !timeout.empty()) sent = Send(timeout, nullptr, Prep::kFirstUse);
    sent = sent && Send(sql, &p, Prep::kSecondUse);
    // COMMIT and ROLLBACK go unnamed: they end the transaction even after a statement that dropped
    // the session's prepared statements (a function running DEALLOCATE ALL).
    if (rollback_resets) {
      sent = sent && Send(kUnlockAll, nullptr, Prep::kFirstUse) && Send(kRollback, nullptr, Prep::kNever) &&
             PQpipelineSync(conn_) != 0;
    } else {
      sent = sent && Send(kCommit, nullptr, Prep::kNever) && (reset_along ? QueueReset() : PQpipelineSync(conn_) != 0);
    }
    if (!sent) {
      Error e = Failure(nullptr);
      parses_.clear();
      broken_ = true;  // a pipeline half sent cannot be trusted
      return e;
    }
    std::optional<Error> failure;
    auto keep = [&failure](Error e) {
      if (!failure) failure = std::move(e);
    };
    // BEGIN and SET LOCAL: one result each, then the end of that command.
    for (int k = timeout.empty() ? 1 : 2; k > 0; --k) {
      if (auto r = ReadCommand(); !r.ok()) keep(r.error());
    }
    bool capped = false;
    Result<Rows> rows = ReadRows(opts, capped);
    if (!rows.ok()) keep(rows.error());
    // COMMIT (or the unlock and ROLLBACK). After a failure it is skipped (aborted pipeline); after
    // the cancellation at the row cap that is expected, and the rows read are the answer. A
    // ROLLBACK that did not run leaves the reset to do below; it fails no statement.
    Result<void> committed = ReadCommand();
    if (rollback_resets && committed.ok()) committed = ReadCommand();
    if (rollback_resets) {
      while (!parses_.empty()) (void)ReadCommand();  // the ROLLBACK, after a failed unlock
    } else if (!committed.ok() && !capped) {
      keep(committed.error());
    }
    // The end of the statement's part of the pipeline. A reset queued in it (QueueReset) is read,
    // with that end, when the connection is next used, unless COMMIT failed or was skipped: the
    // reset was skipped too (or refused in the open transaction), so it is read now and the
    // transaction rolled back.
    if (!reset_queued_ && (!ReadSync() || PQstatus(conn_) != CONNECTION_OK)) broken_ = true;
    if (!broken_ && reset_queued_ && !committed.ok()) (void)FinishQueuedReset(ResetDeadline());
    if (!broken_ && !reset_queued_) {
      if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn_)) broken_ = true;
      if (!broken_ && PQtransactionStatus(conn_) != PQTRANS_IDLE && !Simple("ROLLBACK").ok()) broken_ = true;
      if (!broken_ && rollback_resets && !committed.ok() && !ResetNow(ResetDeadline()).ok()) broken_ = true;
      reset_done_ = !broken_ && rollback_resets;
    }
    if (failure) return *failure;
    return rows;
  }

  // The results of one command of a pipeline up to its end (a null result): a failure when the
  // command failed or was skipped after an earlier failure.
  Result<void> ReadCommand() {
    Result<void> out = ReadParse();
    while (PGresult* raw = PQgetResult(conn_)) {
      PgResultPtr r(raw);
      const ExecStatusType st = PQresultStatus(raw);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) continue;
      if (out.ok()) out = CommandFailure(raw);
    }
    return out;
  }

  // The rows of the command being read, up to its end. `capped` tells whether the statement was
  // cancelled because the row cap was reached.
  Result<Rows> ReadRows(const QueryOptions& opts, bool& capped) {
    const std::size_t max_rows = opts.max_rows;
    std::optional<RowsBuilder> b;
    std::vector<Oid> types;
    std::optional<Error> failure;
    if (auto parsed = ReadParse(); !parsed.ok()) failure = parsed.error();
    PQsetSingleRowMode(conn_);
    bool cancelled = false;
    began_ = false;
    while (PGresult* raw = PQgetResult(conn_)) {
      PgResultPtr r(raw);
      ExecStatusType st = PQresultStatus(raw);
      if (st == PGRES_COMMAND_OK) {
        const std::string_view tag = PQcmdStatus(raw);
        began_ = tag == "BEGIN" || tag == "START TRANSACTION";
      }
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        if (!b) {
          b.emplace(Columns(raw), max_rows, opts.log_rows, opts.rows_json);
          types = Types(raw);
        }
        // A row past the cap (a full result ends without one) cancels the statement: the rest is
        // neither sent nor computed.
        const bool past_cap = b->Full() && st == PGRES_SINGLE_TUPLE && PQntuples(raw) > 0;
        if (!b->Full()) AddRows(raw, *b, types, opts.exact_values);
        if (past_cap && !cancelled) {
          cancelled = true;
          std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel(PQgetCancel(conn_), &PQfreeCancel);
          std::array<char, 256> why{};
          if (cancel) PQcancel(cancel.get(), why.data(), static_cast<int>(why.size()));
        }
      } else if (IsCopy(st)) {
        failure = EndCopy(st);  // reads every result left
        break;
      } else if (st == PGRES_PIPELINE_ABORTED) {
        if (!failure)
          failure = Error::Make(Errc::kDriver, "statement skipped after an earlier failure in the same pipeline");
      } else if (st != PGRES_EMPTY_QUERY && !(cancelled && b && b->Full()) && !failure) {
        stale_ = GoneOrStale(raw);  // the statement did not run: it may run again (see Query)
        failure = CommandFailure(raw);
      }
    }
    capped = cancelled;
    if (failure) return *failure;
    if (!b) b.emplace(std::vector<std::string>{}, max_rows, opts.log_rows, opts.rows_json);
    return b->TakeRows();
  }

  // A reset left pending (normally finished by the pool before the connection is handed out).
  // How long a session reset's answer is waited for when the statement that needs the connection
  // next reads it (the pool gives it the connect time-out when it reads it itself).
  static Clock::time_point ResetDeadline() { return Clock::now() + std::chrono::seconds(30); }
  Result<void> Ready() { return FinishReset(ResetDeadline()); }

  static inline const std::string kBegin = "BEGIN", kBeginReadOnly = "BEGIN READ ONLY", kCommit = "COMMIT",
                                  kRollback = "ROLLBACK", kUnlockAll = "SELECT pg_advisory_unlock_all()",
                                  kDiscardAll = "DISCARD ALL";

  PGconn* conn_;
  StatementCache cache_;
  std::deque<std::string> parses_;  // per command sent and not read yet: the text whose Parse goes first, or ""
  bool use_names_ = true;           // this call may use prepared statements
  bool full_reset_due_ = false;     // the next reset is DISCARD ALL (the cache is cleared then)
  bool stale_ = false;              // the statement failed before it ran: gone or stale (see GoneOrStale)
  bool broken_ = false;
  bool reset_pending_ = false;  // DISCARD ALL sent by StartReset, its answer not read yet
  bool reset_queued_ = false;   // DISCARD ALL sent behind the last statement (pipeline mode)
  bool began_ = false;          // the last statement read opened a transaction ("BEGIN")
  bool reset_done_ = false;     // the last statement left the session reset (ended by ROLLBACK)
};

}  // namespace

Result<std::unique_ptr<PooledConnection>> OpenPgConnection(const SqlOptions& o, Clock::time_point deadline) {
  const std::string port = std::to_string(o.port);
  const char* keys[] = {"host",    "port",    "user",           "password",        "dbname",
                        "sslmode", "options", "client_encoding", "application_name", nullptr};
  const char* values[] = {o.host.c_str(),
                          port.c_str(),
                          o.user.c_str(),
                          o.password.c_str(),
                          o.database.c_str(),
                          o.ssl ? "require" : "disable",
                          "-c DateStyle=ISO,MDY -c bytea_output=hex -c IntervalStyle=postgres",
                          "UTF8",
                          "brevandor-connector",
                          nullptr};
  PGconn* raw = PQconnectStartParams(keys, values, 0);
  if (!raw) return Error::Make(Errc::kInternal, "libpq: out of memory");
  auto conn = std::make_unique<PgConnection>(raw);  // owns raw from here on
  if (PQstatus(raw) == CONNECTION_BAD) return Error::Make(Errc::kUnavailable, trimmed(PQerrorMessage(raw)));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Error::Make(Errc::kUnavailable, trimmed(PQerrorMessage(raw)));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!WaitFd(PQsocket(raw), events, deadline)) {
      return Error::Make(Errc::kTimeout, fmt::format("timed out connecting to {}:{}", o.host, o.port));
    }
    st = PQconnectPoll(raw);
  }
  return std::unique_ptr<PooledConnection>(std::move(conn));
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(left);
}

bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = MillisLeft(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

bool SocketLooksClosed(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace connector::datasources::detail
