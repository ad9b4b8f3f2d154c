// Firebird attachments on libfbclient's object API. The only file that includes the client's
// headers.
#include "connector/datasources/detail/firebird_connection.hpp"

#include <firebird/Interface.h>
#include <ibase.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "connector/datasources/rows.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"

namespace connector::datasources::detail {
namespace {

namespace fb = Firebird;
namespace json = boost::json;

// Types newer servers send (Firebird 4 and later); a Firebird 3 client does not name them.
constexpr unsigned kSqlTimestampTzEx = 32748, kSqlTimeTzEx = 32750, kSqlInt128 = 32752, kSqlTimestampTz = 32754,
                   kSqlTimeTz = 32756, kSqlDec16 = 32760, kSqlDec34 = 32762;
// Character set IDs.
constexpr unsigned kCsUnicodeFss = 3, kCsUtf8 = 4;
// Days between the client's day 0 (1858-11-17) and 1970-01-01.
constexpr int kEpochDays = 40587;
// The longest VARCHAR argument; a longer text would need a BLOB.
constexpr std::size_t kMaxVarchar = 32765;

fb::IMaster* master() {
  static fb::IMaster* m = fb::fb_get_master_interface();
  return m;
}

// An IStatus wrapper that throws fb::FbException on failure, disposed at scope end.
class Status {
 public:
  Status() : w_(master()->getStatus()) {}
  ~Status() { w_.dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  fb::ThrowStatusWrapper* operator&() { return &w_; }

 private:
  fb::ThrowStatusWrapper w_;
};

// Owns one reference of a reference-counted interface.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The interface was closed by a call that also released it (close, commit, free, detach).
  void forget() { p_ = nullptr; }
  void reset() {
    if (p_) p_->release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Owns a disposable interface (parameter-block builders).
template <class T>
struct Disposer {
  void operator()(T* p) const {
    if (p) p->dispose();
  }
};
template <class T>
using Owned = std::unique_ptr<T, Disposer<T>>;

bool isNetworkCode(ISC_STATUS code) {
  switch (code) {
    case isc_network_error:
    case isc_net_connect_err:
    case isc_net_connect_listen_err:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_net_lookup_err:
    case isc_conn_lost:
    case isc_lost_db_connection:
    case isc_connect_reject:
    case isc_net_server_shutdown:
    case isc_shutdown:
    case isc_att_shutdown:
      return true;
    default:
      return false;
  }
}

// The client's message lines, one after another ("Dynamic SQL Error; SQL error code = -204;
// Table unknown; ..."), with the SQLSTATE; the kind tells network failures (kUnavailable) and
// refused logins (kAuth) apart from the database's own refusals (kDriver).
Error errorOf(fb::IStatus* s) {
  std::vector<char> buf(4096);
  master()->getUtilInterface()->formatStatus(buf.data(), static_cast<unsigned>(buf.size()), s);
  std::string text;
  for (std::string_view rest(buf.data()); !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("-")) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!text.empty()) text += "; ";
    text += line;
  }
  const ISC_STATUS* v = s->getErrors();
  const ISC_STATUS code = v && v[0] == isc_arg_gds ? v[1] : 0;
  char state[6] = {};
  if (v) fb_sqlstate(state, v);
  if (state[0] != '\0' && std::string_view(state, 5) != "HY000") text += fmt::format(" (SQLSTATE {})", state);
  if (text.empty()) text = "erro desconhecido do cliente Firebird";
  Errc kind = Errc::kDriver;
  if (isNetworkCode(code)) kind = Errc::kUnavailable;
  else if (code == isc_login) kind = Errc::kAuth;
  else if (code == isc_cancelled) kind = Errc::kCancelled;
  return Error::Make(kind, std::move(text));
}

bool isNetworkFailure(const Error& e) { return e.Kind() == Errc::kUnavailable; }

// ---- Statement time-outs: a statement that runs past its deadline is cancelled from this one
// thread (fb_cancel_raise), which the client allows while another thread waits on the attachment.
class Canceller {
 public:
  static Canceller& Get() {
    static Canceller* c = new Canceller();  // lives to the end of the process
    return *c;
  }

  std::uint64_t Arm(fb::IAttachment* att, Clock::time_point at) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    entries_.emplace(id, Entry{att, at});
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    wake_.notify_all();
    return id;
  }

  /// Ends the watch; true when the statement was cancelled (the cancel has then completed).
  bool Disarm(std::uint64_t id) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto it = entries_.find(id);
      if (it == entries_.end()) return false;
      if (it->second.state == State::kCancelling) {
        done_.wait(lock);
        continue;
      }
      const bool fired = it->second.state == State::kCancelled;
      entries_.erase(it);
      return fired;
    }
  }

 private:
  enum class State { kWaiting, kCancelling, kCancelled };
  struct Entry {
    fb::IAttachment* att;
    Clock::time_point at;
    State state = State::kWaiting;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto next = Clock::time_point::max();
      std::uint64_t due = 0;
      for (auto& [id, e] : entries_) {
        if (e.state != State::kWaiting) continue;
        if (e.at <= Clock::now()) {
          due = id;
          break;
        }
        next = std::min(next, e.at);
      }
      if (due == 0) {
        if (next == Clock::time_point::max()) wake_.wait(lock);
        else wake_.wait_until(lock, next);
        continue;
      }
      Entry& e = entries_.at(due);
      e.state = State::kCancelling;
      fb::IAttachment* att = e.att;
      lock.unlock();
      try {
        Status st;
        att->cancelOperation(&st, fb_cancel_raise);
      } catch (const fb::FbException&) {
        // Nothing was running any more: the statement ended on its own.
      }
      lock.lock();
      entries_.at(due).state = State::kCancelled;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a new entry, or the process is waiting on one
  std::condition_variable done_;  // a cancel finished
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t next_id_ = 0;               // guarded by mu_
  bool thread_started_ = false;             // guarded by mu_
};

// ---- Values.

// One output column and how its cells are read.
struct Column {
  enum class Kind {
    kText,         // CHAR: fixed length
    kVarText,      // VARCHAR: 2-byte length, then the bytes
    kInteger,      // SMALLINT, INTEGER, BIGINT without scale
    kScaled,       // NUMERIC/DECIMAL: an integer and a negative scale
    kFloat,
    kDouble,
    kTimestamp,
    kDate,
    kTime,
    kBoolean,
    kBlob,
    kNumberText,   // INT128, DECFLOAT sent as text by the server: parsed as numbers
    kNull,         // nothing we can read (arrays): null
  };
  Kind kind = Kind::kNull;
  unsigned type = 0;  // without the nullable bit
  int sub_type = 0;
  int scale = 0;
  unsigned length = 0;
  unsigned charset = 0;
  unsigned offset = 0;
  unsigned null_offset = 0;
};

std::int16_t readI16(const unsigned char* p) {
  std::int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::int32_t readI32(const unsigned char* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::int64_t readI64(const unsigned char* p) {
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// "12.50" from 1250 and scale -2 (scale 0 or above: the integer, zeros appended).
std::string scaledText(std::int64_t v, int scale) {
  std::string digits = std::to_string(v);
  const bool negative = v < 0;
  if (negative) digits.erase(0, 1);
  if (scale >= 0) {
    digits.append(static_cast<std::size_t>(scale), '0');
  } else {
    const auto places = static_cast<std::size_t>(-scale);
    if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
    digits.insert(digits.size() - places, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

void setScaled(json::value& out, std::int64_t v, int scale, bool exact) {
  if (exact) return SetText(out, scaledText(v, scale));
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  // Both operands exact: the division is correctly rounded, as reading the decimal text would be.
  if (scale < 0 && scale >= -22 && v > -kExact && v < kExact) return SetDouble(out, static_cast<double>(v) / kPow10[-scale]);
  SetDecimalText(out, scaledText(v, scale));
}

// A float as the shortest decimal that reads back as the same float, then as a double.
void setFloat(json::value& out, float f) {
  if (!std::isfinite(f)) return SetDouble(out, f);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return SetDouble(out, f);
  SetDecimalText(out, std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void setDateTime(json::value& out, int date, unsigned time, bool with_date, bool exact) {
  std::int64_t year = 0;
  unsigned month = 1, day = 1;
  if (with_date) gofmt::CivilFromDays(static_cast<std::int64_t>(date) - kEpochDays, year, month, day);
  const unsigned secs = time / 10000;
  char fraction[5] = {};
  std::size_t fraction_len = 0;
  if (exact) {
    std::snprintf(fraction, sizeof fraction, "%04u", time % 10000);
    fraction_len = 4;
    while (fraction_len > 0 && fraction[fraction_len - 1] == '0') --fraction_len;
  }
  char buf[kRFC3339Max];
  const std::size_t n = FormatRFC3339To(buf, static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                                        static_cast<int>(secs % 60), 0, std::string_view(fraction, fraction_len));
  SetText(out, std::string_view(buf, n));
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Text (or bytes) in the connection's character set, repaired to UTF-8 where it is not.
void setRepaired(json::value& out, std::string_view bytes, FirebirdTextEncoding enc) {
  if (enc == FirebirdTextEncoding::kNone || isAscii(bytes)) return SetText(out, bytes);
  SetText(out, fixFirebirdText(bytes, enc));
}

// Bytes of a multi-byte CHAR(n) beyond its n characters are padding the server added.
std::string_view trimCharPadding(std::string_view s, const Column& c) {
  const unsigned per_char = c.charset == kCsUtf8 ? 4 : c.charset == kCsUnicodeFss ? 3 : 1;
  if (per_char == 1) return s;
  std::size_t chars = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++chars;
  const std::size_t declared = c.length / per_char;
  while (chars > declared && !s.empty() && s.back() == ' ') {
    s.remove_suffix(1);
    --chars;
  }
  return s;
}

Column::Kind kindOf(unsigned type, int scale) {
  switch (type) {
    case SQL_TEXT:
      return Column::Kind::kText;
    case SQL_VARYING:
      return Column::Kind::kVarText;
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
      return scale == 0 ? Column::Kind::kInteger : Column::Kind::kScaled;
    case SQL_FLOAT:
      return Column::Kind::kFloat;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return Column::Kind::kDouble;
    case SQL_TIMESTAMP:
      return Column::Kind::kTimestamp;
    case SQL_TYPE_DATE:
      return Column::Kind::kDate;
    case SQL_TYPE_TIME:
      return Column::Kind::kTime;
    case SQL_BOOLEAN:
      return Column::Kind::kBoolean;
    case SQL_BLOB:
      return Column::Kind::kBlob;
    default:
      return Column::Kind::kNull;
  }
}

// ---- Arguments: an input message of our own layout, texts declared UTF-8 so the server converts
// them into the character set of whatever they meet.
class Input {
 public:
  Input(const Args& args) : args_(args) {}

  // Builds the message; nothing to do without arguments.
  Result<void> Build() {
    if (args_.empty()) return Ok();
    Status st;
    Ref<fb::IMetadataBuilder> b(master()->getMetadataBuilder(&st, static_cast<unsigned>(args_.size())));
    texts_.resize(args_.size());
    for (unsigned i = 0; i < args_.size(); ++i) {
      const json::value& a = args_[i];
      switch (a.kind()) {
        case json::kind::bool_:
          b->setType(&st, i, SQL_BOOLEAN + 1);
          b->setLength(&st, i, 1);
          break;
        case json::kind::int64:
          b->setType(&st, i, SQL_INT64 + 1);
          b->setLength(&st, i, 8);
          b->setScale(&st, i, 0);
          break;
        case json::kind::uint64:
          if (a.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            b->setType(&st, i, SQL_INT64 + 1);
            b->setLength(&st, i, 8);
            b->setScale(&st, i, 0);
            break;
          }
          texts_[i] = std::to_string(a.get_uint64());
          DeclareText(b.get(), &st, i, texts_[i].size());
          break;
        case json::kind::double_:
          b->setType(&st, i, SQL_DOUBLE + 1);
          b->setLength(&st, i, 8);
          break;
        case json::kind::null:
          DeclareText(b.get(), &st, i, 1);
          break;
        case json::kind::string:
          texts_[i] = std::string(a.get_string());
          if (texts_[i].size() > kMaxVarchar)
            return Error::Make(Errc::kInvalidInput,
                               fmt::format("Firebird: parâmetro {} tem {} bytes; textos de até {} bytes são aceitos",
                                           i + 1, texts_[i].size(), kMaxVarchar));
          DeclareText(b.get(), &st, i, texts_[i].size());
          break;
        default:  // lists and objects as their JSON text
          texts_[i] = json::serialize(a);
          if (texts_[i].size() > kMaxVarchar)
            return Error::Make(Errc::kInvalidInput,
                               fmt::format("Firebird: parâmetro {} tem {} bytes; textos de até {} bytes são aceitos",
                                           i + 1, texts_[i].size(), kMaxVarchar));
          DeclareText(b.get(), &st, i, texts_[i].size());
          break;
      }
    }
    meta_ = Ref<fb::IMessageMetadata>(b->getMetadata(&st));
    buffer_.assign(meta_->getMessageLength(&st), 0);
    for (unsigned i = 0; i < args_.size(); ++i) {
      unsigned char* p = buffer_.data() + meta_->getOffset(&st, i);
      const std::int16_t null_flag = args_[i].is_null() ? -1 : 0;
      std::memcpy(buffer_.data() + meta_->getNullOffset(&st, i), &null_flag, sizeof null_flag);
      const json::value& a = args_[i];
      switch (a.kind()) {
        case json::kind::bool_: {
          const unsigned char v = a.get_bool() ? 1 : 0;
          *p = v;
          break;
        }
        case json::kind::int64: {
          const std::int64_t v = a.get_int64();
          std::memcpy(p, &v, sizeof v);
          break;
        }
        case json::kind::double_: {
          const double v = a.get_double();
          std::memcpy(p, &v, sizeof v);
          break;
        }
        case json::kind::uint64:
          if (texts_[i].empty()) {
            const auto v = static_cast<std::int64_t>(a.get_uint64());
            std::memcpy(p, &v, sizeof v);
            break;
          }
          [[fallthrough]];
        default: {
          const auto len = static_cast<std::int16_t>(texts_[i].size());
          std::memcpy(p, &len, sizeof len);
          if (len > 0) std::memcpy(p + sizeof len, texts_[i].data(), texts_[i].size());
          break;
        }
      }
    }
    return Ok();
  }

  fb::IMessageMetadata* meta() const { return meta_.get(); }
  unsigned char* buffer() { return buffer_.empty() ? nullptr : buffer_.data(); }

 private:
  static void DeclareText(fb::IMetadataBuilder* b, fb::ThrowStatusWrapper* st, unsigned i, std::size_t len) {
    b->setType(st, i, SQL_VARYING + 1);
    b->setLength(st, i, static_cast<unsigned>(std::max<std::size_t>(len, 1)));
    b->setCharSet(st, i, kCsUtf8);
  }

  const Args& args_;
  std::vector<std::string> texts_;
  Ref<fb::IMessageMetadata> meta_;
  std::vector<unsigned char> buffer_;
};

bool callsSetContext(std::string_view sql) {
  constexpr std::string_view kName = "rdb$set_context";
  if (sql.size() < kName.size()) return false;
  for (std::size_t i = 0; i + kName.size() <= sql.size(); ++i) {
    if (EqualFold(sql.substr(i, kName.size()), kName)) return true;
  }
  return false;
}

class FbConnection final : public PooledConnection {
 public:
  FbConnection(fb::IAttachment* att, FirebirdDsn dsn) : att_(att), dsn_(std::move(dsn)) {}
  ~FbConnection() override {
    if (!att_) return;
    try {
      Status st;
      att_->detach(&st);
      att_.forget();
    } catch (const fb::FbException&) {
      // The server is gone: the reference is released below.
    }
  }
  FbConnection(const FbConnection&) = delete;
  FbConnection& operator=(const FbConnection&) = delete;

  Result<void> Ping() override {
    try {
      Status st;
      att_->ping(&st);
      return Ok();
    } catch (const fb::FbException& e) {
      return Failed(e);
    }
  }

  Result<Rows> Query(const std::string& sql, const Args& args, const QueryOptions& opts) override {
    auto text = encodeFirebirdText(sql, dsn_.encoding);
    if (!text.ok()) return text.error();
    Input input(args);
    std::optional<RowsBuilder> rows;
    std::uint64_t watch = 0;
    if (opts.timeout.count() > 0) watch = Canceller::Get().Arm(att_.get(), Clock::now() + opts.timeout);
    auto r = RunCall(*text, input, opts.read_only, [&](Call& call) { return ReadRows(call, opts, rows); });
    if (watch != 0 && Canceller::Get().Disarm(watch)) {
      dirty_ = true;  // a cancel may still be pending on the attachment: do not keep it
      if (!r.ok() && r.error().Is(Errc::kCancelled))
        return Error::Make(Errc::kTimeout,
                           fmt::format("Firebird: a consulta passou do limite de {} e foi cancelada",
                                       gofmt::Duration(opts.timeout)));
    }
    if (!r.ok()) return r.error();
    if (!rows) rows.emplace(std::vector<std::string>{}, opts.max_rows, opts.log_rows, opts.rows_json);
    return rows->TakeRows();
  }

  Result<std::int64_t> Exec(const std::string& sql, const Args& args) override {
    auto text = encodeFirebirdText(sql, dsn_.encoding);
    if (!text.ok()) return text.error();
    Input input(args);
    std::int64_t affected = 0;
    auto r = RunCall(*text, input, false, [&](Call& call) -> Result<void> {
      Status st;
      Ref<fb::IMessageMetadata> out(call.stmt->getOutputMetadata(&st));
      std::vector<unsigned char> buf(out->getMessageLength(&st) + 1);
      if (call.IsSelect()) {
        Ref<fb::IResultSet> rs(call.stmt->openCursor(&st, call.tra.get(), input.meta(), input.buffer(), out.get(), 0));
        while (rs->fetchNext(&st, buf.data()) == fb::IStatus::RESULT_OK) ++affected;
        rs->close(&st);
        rs.forget();
        return Ok();
      }
      call.stmt->execute(&st, call.tra.get(), input.meta(), input.buffer(), out.get(), buf.data());
      affected = static_cast<std::int64_t>(call.stmt->getAffectedRecords(&st));
      return Ok();
    });
    if (!r.ok()) return r.error();
    return affected;
  }

  bool Broken() const override { return broken_; }

  // Nothing to reset on a connection that ran only SELECTs (each statement ended its own
  // transaction); any other is closed rather than kept.
  Result<void> StartReset() override {
    if (dirty_) return Error::Make(Errc::kUnavailable, "firebird: the session may hold state of the last call");
    return Ok();
  }

 private:
  // One statement in its own transaction.
  struct Call {
    Input* input = nullptr;
    Ref<fb::ITransaction> tra;
    Ref<fb::IStatement> stmt;
    unsigned type = 0;
    std::optional<Error> failure;  // of the commit

    bool IsSelect() const { return type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd; }
  };

  template <class Body>
  Result<void> RunCall(const std::string& sql, Input& input, bool read_only, Body&& body) {
    Call run;
    run.input = &input;
    try {
      Status st;
      static const unsigned char kWrite[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                             isc_tpb_rec_version, isc_tpb_wait};
      static const unsigned char kRead[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                            isc_tpb_rec_version, isc_tpb_wait};
      const unsigned char* tpb = read_only ? kRead : kWrite;
      run.tra = Ref<fb::ITransaction>(att_->startTransaction(&st, sizeof kWrite, tpb));
      if (auto built = input.Build(); !built.ok()) {
        End(run, false);
        return built.error();
      }
      run.stmt = Ref<fb::IStatement>(att_->prepare(&st, run.tra.get(), static_cast<unsigned>(sql.size()), sql.c_str(),
                                                   SQL_DIALECT_V6, fb::IStatement::PREPARE_PREFETCH_METADATA));
      run.type = run.stmt->getType(&st);
      if (!run.IsSelect() || callsSetContext(sql)) dirty_ = true;
      Result<void> r = body(run);
      if (!r.ok()) {
        End(run, false);
        return r;
      }
      End(run, true);
      if (run.failure) return *run.failure;
      return Ok();
    } catch (const fb::FbException& e) {
      Error err = Failed(e);
      End(run, false);
      return err;
    } catch (const std::exception& e) {
      End(run, false);
      return Error::Make(Errc::kInternal, fmt::format("firebird: {}", e.what()));
    }
  }

  // Frees the statement and commits (or rolls back) the transaction; a failed commit is the
  // call's failure (kept in run).
  void End(Call& run, bool commit) {
    if (run.stmt) {
      try {
        Status st;
        run.stmt->free(&st);
        run.stmt.forget();
      } catch (const fb::FbException&) {
        run.stmt.reset();
      }
    }
    if (!run.tra) return;
    try {
      Status st;
      if (commit) run.tra->commit(&st);
      else run.tra->rollback(&st);
      run.tra.forget();
    } catch (const fb::FbException& e) {
      run.tra.reset();
      if (commit) {
        run.failure = Failed(e);
      } else {
        dirty_ = true;
      }
    }
  }

  Error Failed(const fb::FbException& e) {
    Error err = errorOf(e.getStatus());
    if (isNetworkFailure(err)) broken_ = true;
    return err;
  }

  Result<void> ReadRows(Call& run, const QueryOptions& opts, std::optional<RowsBuilder>& rows) {
    Status st;
    Ref<fb::IMessageMetadata> meta(run.stmt->getOutputMetadata(&st));
    const unsigned count = meta->getCount(&st);
    std::vector<Column> cols(count);
    std::vector<std::string> names(count);
    Ref<fb::IMetadataBuilder> coerce;
    for (unsigned i = 0; i < count; ++i) {
      Column& c = cols[i];
      c.type = meta->getType(&st, i) & ~1u;
      c.sub_type = meta->getSubType(&st, i);
      c.scale = meta->getScale(&st, i);
      c.charset = meta->getCharSet(&st, i);
      c.kind = kindOf(c.type, c.scale);
      const char* alias = meta->getAlias(&st, i);
      names[i] = fixFirebirdText(alias ? alias : "", dsn_.encoding);
      const bool number = c.type == kSqlInt128 || c.type == kSqlDec16 || c.type == kSqlDec34;
      const bool zoned = c.type == kSqlTimestampTz || c.type == kSqlTimeTz || c.type == kSqlTimestampTzEx ||
                         c.type == kSqlTimeTzEx;
      if (number || zoned) {
        // Types this client cannot read: the server sends them as text.
        if (!coerce) coerce = Ref<fb::IMetadataBuilder>(meta->getBuilder(&st));
        coerce->setType(&st, i, SQL_VARYING + 1);
        coerce->setLength(&st, i, 64);
        coerce->setCharSet(&st, i, 2 /* ASCII */);
        c.kind = number ? Column::Kind::kNumberText : Column::Kind::kVarText;
      }
    }
    if (coerce) meta = Ref<fb::IMessageMetadata>(coerce->getMetadata(&st));
    for (unsigned i = 0; i < count; ++i) {
      cols[i].length = meta->getLength(&st, i);
      cols[i].offset = meta->getOffset(&st, i);
      cols[i].null_offset = meta->getNullOffset(&st, i);
    }
    rows.emplace(std::move(names), opts.max_rows, opts.log_rows, opts.rows_json);
    std::vector<unsigned char> buf(meta->getMessageLength(&st) + 1);
    Input& in = *run.input;
    if (!run.IsSelect()) {
      // EXECUTE PROCEDURE, INSERT ... RETURNING: one row of outputs, or none.
      run.stmt->execute(&st, run.tra.get(), in.meta(), in.buffer(), count ? meta.get() : nullptr,
                        count ? buf.data() : nullptr);
      if (count > 0) {
        if (auto r = AddRow(run, cols, buf.data(), *rows, opts.exact_values); !r.ok()) return r;
      }
      return Ok();
    }
    Ref<fb::IResultSet> rs(run.stmt->openCursor(&st, run.tra.get(), in.meta(), in.buffer(), meta.get(), 0));
    while (!rows->Full() && rs->fetchNext(&st, buf.data()) == fb::IStatus::RESULT_OK) {
      if (auto r = AddRow(run, cols, buf.data(), *rows, opts.exact_values); !r.ok()) return r;
    }
    rs->close(&st);
    rs.forget();
    return Ok();
  }

  Result<void> AddRow(Call& run, const std::vector<Column>& cols, const unsigned char* msg, RowsBuilder& b,
                      bool exact) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      if (readI16(msg + c.null_offset) != 0) continue;  // cells start as null
      const unsigned char* p = msg + c.offset;
      json::value& cell = b.Cell(i);
      switch (c.kind) {
        case Column::Kind::kText: {
          std::string_view s(reinterpret_cast<const char*>(p), c.length);
          setRepaired(cell, trimCharPadding(s, c), dsn_.encoding);
          break;
        }
        case Column::Kind::kVarText: {
          const auto len = static_cast<std::size_t>(static_cast<std::uint16_t>(readI16(p)));
          setRepaired(cell, std::string_view(reinterpret_cast<const char*>(p + 2), len), dsn_.encoding);
          break;
        }
        case Column::Kind::kNumberText: {
          const auto len = static_cast<std::size_t>(static_cast<std::uint16_t>(readI16(p)));
          std::string_view s(reinterpret_cast<const char*>(p + 2), len);
          if (exact) SetText(cell, s);
          else SetDecimalText(cell, s);
          break;
        }
        case Column::Kind::kInteger:
          cell.emplace_int64() = c.type == SQL_SHORT ? readI16(p) : c.type == SQL_LONG ? readI32(p) : readI64(p);
          break;
        case Column::Kind::kScaled: {
          const std::int64_t v = c.type == SQL_SHORT ? readI16(p) : c.type == SQL_LONG ? readI32(p) : readI64(p);
          setScaled(cell, v, c.scale, exact);
          break;
        }
        case Column::Kind::kFloat: {
          float f;
          std::memcpy(&f, p, sizeof f);
          setFloat(cell, f);
          break;
        }
        case Column::Kind::kDouble: {
          double d;
          std::memcpy(&d, p, sizeof d);
          SetDouble(cell, d);
          break;
        }
        case Column::Kind::kTimestamp: {
          ISC_TIMESTAMP ts;
          std::memcpy(&ts, p, sizeof ts);
          setDateTime(cell, ts.timestamp_date, ts.timestamp_time, true, exact);
          break;
        }
        case Column::Kind::kDate:
          setDateTime(cell, readI32(p), 0, true, exact);
          break;
        case Column::Kind::kTime: {
          ISC_TIME t;
          std::memcpy(&t, p, sizeof t);
          setDateTime(cell, 0, t, false, exact);
          break;
        }
        case Column::Kind::kBoolean:
          cell.emplace_bool() = *p != 0;
          break;
        case Column::Kind::kBlob: {
          ISC_QUAD id;
          std::memcpy(&id, p, sizeof id);
          auto text = ReadBlob(run, id);
          if (!text.ok()) return text.error();
          setRepaired(cell, *text, dsn_.encoding);
          break;
        }
        case Column::Kind::kNull:
          break;
      }
    }
    b.EndRow();
    return Ok();
  }

  Result<std::string> ReadBlob(Call& run, ISC_QUAD& id) {
    Status st;
    Ref<fb::IBlob> blob(att_->openBlob(&st, run.tra.get(), &id, 0, nullptr));
    std::string out;
    char chunk[32768];
    for (;;) {
      unsigned got = 0;
      const int r = blob->getSegment(&st, sizeof chunk, chunk, &got);
      if (r == fb::IStatus::RESULT_NO_DATA) break;
      out.append(chunk, got);
      if (out.size() > MaxRowsJsonBytes()) {
        blob->close(&st);
        blob.forget();
        return ResultTooLargeError();
      }
    }
    blob->close(&st);
    blob.forget();
    return out;
  }

  Ref<fb::IAttachment> att_;
  FirebirdDsn dsn_;
  bool broken_ = false;
  bool dirty_ = false;
};

}  // namespace

Result<std::unique_ptr<PooledConnection>> OpenFirebirdConnection(const FirebirdDsn& dsn, Clock::time_point deadline) {
  try {
    Status st;
    fb::IUtil* util = master()->getUtilInterface();
    Owned<fb::IXpbBuilder> dpb(util->getXpbBuilder(&st, fb::IXpbBuilder::DPB, nullptr, 0));
    dpb->insertString(&st, isc_dpb_user_name, dsn.user.c_str());
    dpb->insertString(&st, isc_dpb_password, dsn.password.c_str());
    dpb->insertString(&st, isc_dpb_lc_ctype, dsn.charset.c_str());
    if (!dsn.role.empty()) dpb->insertString(&st, isc_dpb_sql_role_name, dsn.role.c_str());
    dpb->insertString(&st, isc_dpb_auth_plugin_list, dsn.auth_plugin.c_str());
    // The network provider only: an address the client would read as a local file never reaches
    // its embedded engine.
    std::string config = "Providers = Remote\n";
    if (!dsn.wire_crypt) config += "WireCrypt = Disabled\n";
    dpb->insertString(&st, isc_dpb_config, config.c_str());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    dpb->insertInt(&st, isc_dpb_connect_timeout, static_cast<int>(std::max<long long>(1, (left + 999) / 1000)));
    const std::string address = firebirdAttachAddress(dsn);
    // Every getDispatcher() makes a new provider object: release ours once it has attached.
    Ref<fb::IProvider> provider(master()->getDispatcher());
    fb::IAttachment* att =
        provider->attachDatabase(&st, address.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    return std::unique_ptr<PooledConnection>(std::make_unique<FbConnection>(att, dsn));
  } catch (const fb::FbException& e) {
    return errorOf(e.getStatus());
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("firebird: {}", e.what()));
  }
}

}  // namespace connector::datasources::detail

#if defined(__SANITIZE_ADDRESS__)
// The client library keeps a few allocations for the life of the process (its big-number
// constants of the SRP login and its character set converters) and never frees them: tell
// LeakSanitizer they are not leaks of ours, in every program that can open a Firebird connection.
// Only allocations made beneath a call into the library match: nothing of ours runs there (we hand
// it no callbacks). Its own objects (attachments, statements, providers) live in its memory pools,
// which LeakSanitizer does not see with or without these lines, so releasing them is checked by
// reading the code, not by the sanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\nleak:libtommath.so\n"; }
#endif
