/*
 * Turns a data source's settings into a pooled Firebird connection and converts text between UTF-8
 * and the connection's character set. Opening goes from the list of authentication plug-ins
 * through a settings record for each one to a pool that must answer a ping before it is handed
 * out. Opening and pinging run on tasks of their own, and the caller waits on a one-result slot
 * shared with the task, so a silent server costs the caller a bounded wait. Whichever side reaches
 * the slot's lock first decides who owns a result that arrives around the limit.
 */
#include "connector/datasources/firebird_driver.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/ucnv.h>

#include "connector/datasources/detail/firebird_connection.hpp"
#include "connector/datasources/detail/pool.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"
#include "connector/support/utf8.hpp"

namespace connector::datasources {

namespace {

constexpr std::int64_t kDefaultPort = 3050;

// Strips every byte up to the space, control characters included. The unsigned cast matters: where
// char is signed, the bytes of an accented UTF-8 letter are negative and would be stripped too.
// The result points into the argument, which must outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// An absent key and a blank value both give an empty string, so callers test for emptiness alone.
std::string extra(const DataSource& ds, const char* key) {
  auto it = ds.Extra.find(key);
  return it == ds.Extra.end() ? std::string() : std::string(trimSpace(it->second));
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Steps over ASCII bytes directly and asks the decoder only about the others; a decoded length of
// 0 marks a malformed sequence and ends the check.
bool validUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A host name (letters, digits, ".", "-", "_") or an IP address; IPv6 written without brackets.
bool validHost(std::string_view h) {
  if (h.empty()) return false;
  // A colon can only belong to an IPv6 address here, so "db:3051" is refused instead of being read
  // as host and port. The view is copied because inet_pton needs a terminated string.
  if (h.find(':') != std::string_view::npos) {
    in6_addr a{};
    return inet_pton(AF_INET6, std::string(h).c_str(), &a) == 1;
  }
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- Character sets, through ICU: one converter per encoding and thread, errors stop it.
struct Converters {
  // Indexed by the enum's numeric value, so a new enumerator needs a larger array. The slot of
  // kNone stays null because converter() returns before touching it.
  UConverter* by_encoding[4] = {};
  ~Converters() {
    for (UConverter* c : by_encoding)
      if (c) ucnv_close(c);
  }
};

const char* icuName(FirebirdTextEncoding e) {
  switch (e) {
    case FirebirdTextEncoding::kWindows1252:
      return "windows-1252";
    case FirebirdTextEncoding::kWindows1250:
      return "windows-1250";
    case FirebirdTextEncoding::kLatin1:
      return "ISO-8859-1";
    case FirebirdTextEncoding::kNone:
      break;
  }
  return nullptr;
}

const char* charsetName(FirebirdTextEncoding e) {
  switch (e) {
    case FirebirdTextEncoding::kWindows1252:
      return "WIN1252";
    case FirebirdTextEncoding::kWindows1250:
      return "WIN1250";
    case FirebirdTextEncoding::kLatin1:
      return "ISO8859_1";
    case FirebirdTextEncoding::kNone:
      break;
  }
  return "NONE";
}

// The converter belongs to the calling thread and is closed when that thread ends, so the pointer
// must not be kept or passed to another thread. Null means that the encoding has no converter or
// that ICU could not open it; the slot then stays empty and the next call tries again.
UConverter* converter(FirebirdTextEncoding e) {
  thread_local Converters cs;
  const char* name = icuName(e);
  if (!name) return nullptr;
  UConverter*& c = cs.by_encoding[static_cast<int>(e)];
  if (!c) {
    UErrorCode err = U_ZERO_ERROR;
    c = ucnv_open(name, &err);
    if (U_FAILURE(err)) {
      c = nullptr;
      return nullptr;
    }
    // ICU would otherwise replace what it cannot convert with a substitution character. Stopping
    // makes it an error, which fixFirebirdText needs to leave the text alone and
    // encodeFirebirdText needs to refuse it.
    ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  }
  // A conversion that stopped halfway may leave state behind, so each user starts from a reset
  // converter.
  ucnv_reset(c);
  return c;
}

// Bytes of `units` in the encoding; false when one cannot be written.
bool fromUnicode(UConverter* c, const std::u16string& units, std::string& out) {
  // Two bytes per UTF-16 unit is more than the single-byte sets need, and the extra byte leaves
  // room for ICU's terminator. The string is cut to the written length afterwards.
  out.assign(units.size() * 2 + 1, '\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), units.data(),
                                    static_cast<int32_t>(units.size()), &err);
  if (U_FAILURE(err)) return false;
  out.resize(static_cast<std::size_t>(n));
  return true;
}

// ---- Waiting for a task's one result at most for a while.
template <class T>
class OneShot {
 public:
  /// The task's result. Returns it back when nobody waits any more, so the task can clean up.
  std::optional<T> Offer(T value) {
    // The same lock covers this check and the time-out in Await, so a result is either taken by
    // the waiter or handed back here, and cannot be lost between the two.
    std::lock_guard lock(mu_);
    if (abandoned_) return value;
    value_.emplace(std::move(value));
    ready_.notify_all();
    return std::nullopt;
  }
  /// The result, or nothing when `limit` passed first (a later Offer is then handed back).
  std::optional<T> Await(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and also a result offered before the wait began, in
    // which case there is no wait at all.
    ready_.wait_for(lock, limit, [&] { return value_.has_value(); });
    if (!value_) abandoned_ = true;
    // Moving out leaves the optional engaged with a moved-from value, so Await is meant to be
    // called once per slot.
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;  // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
};

using OpenResult = Result<std::shared_ptr<FirebirdDriver>>;

// Opens the pool and proves it with a ping (no limit of its own: the caller's wait has one).
OpenResult openPool(const DataSource& ds, const FirebirdDsn& dsn) {
  detail::PoolLimits limits = detail::SqlPoolLimits();
  // The client's own wait for the server ends a little after the caller's, so the caller's
  // time-out is what a silent server shows, and an abandoned attempt still ends on its own.
  const auto limit = timings().firebird_timeout;
  // With a limit of 20 s this gives 20 + 5 + 1 = 26 s.
  limits.connect_timeout = limit + limit / 4 + std::chrono::seconds(1);
  // The opener keeps its own copy of the settings, because the pool can open further connections
  // long after this call has returned.
  auto pool = detail::Pool::Make(
      fmt::format("{}@{}:{}/{}", dsn.user, dsn.host, dsn.port, dsn.database),
      [dsn](detail::Clock::time_point deadline) { return detail::OpenFirebirdConnection(dsn, deadline); }, limits);
  auto driver = std::make_shared<FirebirdDriver>(ds, dsn, pool);
  // The qualified call runs the base ping directly. The override would start a second task with a
  // time limit of its own inside the task that is already opening.
  if (auto r = driver->BaseSQLDriver::Ping(); !r.ok()) {
    pool->Close();
    return Wrapf(r.error(), "erro ao conectar firebird: {}", r.error().Text());
  }
  return driver;
}

}  // namespace

// One shared instance serves as the cause of every time-out here, which lets NewFirebirdDriver
// recognise one with Is() whatever the outer text says.
const Error& errNoResponse() {
  static const Error e = Error::Make(Errc::kTimeout, "sem resposta");
  return e;
}

// The order of the list is the order of the attempts.
std::vector<std::string> firebirdAuthPlugins(const DataSource& ds) {
  const std::string auth = ToLowerAscii(extra(ds, "auth"));
  if (auth == "srp") return {"Srp"};
  if (auth == "legacy") return {"Legacy_Auth"};
  return {"Srp256", "Srp", "Legacy_Auth"};
}

std::string firebirdCharset(const DataSource& ds) {
  std::string cs = upper(extra(ds, "charset"));
  return cs.empty() ? "WIN1252" : cs;
}

// The comparison is exact and relies on firebirdCharset having upper-cased the name. A set such as
// UTF8 falls through to kNone, which makes both text conversions pass their input through.
FirebirdTextEncoding firebirdTextEncoding(std::string_view charset) {
  if (charset == "NONE" || charset == "WIN1252") return FirebirdTextEncoding::kWindows1252;
  if (charset == "WIN1250") return FirebirdTextEncoding::kWindows1250;
  if (charset == "ISO8859_1") return FirebirdTextEncoding::kLatin1;
  return FirebirdTextEncoding::kNone;
}

Result<FirebirdDsn> buildFirebirdDSN(const DataSource& ds, const std::string& plugin) {
  const std::string_view db = trimSpace(ds.Database);
  if (db.empty())
    return Error::Make(Errc::kInvalidInput, "Firebird: informe o caminho do banco (ex: C:\\ERP\\DADOS.FDB) ou o alias");
  if (db.size() == 1)
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("Firebird: caminho ou alias do banco inválido: {}", gofmt::Quote(db)));
  const std::string_view host = trimSpace(ds.Host);
  if (host.empty()) return Error::Make(Errc::kInvalidInput, "Firebird: informe o servidor (host) do banco");
  if (!validHost(host))
    return Error::Make(Errc::kInvalidInput, fmt::format("Firebird: servidor (host) inválido: {}", gofmt::Quote(host)));
  FirebirdDsn d;
  d.host = std::string(host);
  // Zero is replaced before the range check, so 0 becomes 3050 while -1 and 65536 are refused. The
  // error prints the port as it was configured.
  d.port = ds.Port == 0 ? kDefaultPort : ds.Port;
  if (d.port < 0 || d.port > 65535)
    return Error::Make(Errc::kInvalidInput, fmt::format("Firebird: porta inválida: {}", ds.Port));
  d.database = std::string(db);
  // For example, "C:\ERP\DADOS.FDB" becomes "C:/ERP/DADOS.FDB".
  for (char& c : d.database)
    if (c == '\\') c = '/';
  // User and password are taken exactly as given, unlike the trimmed settings around them, since a
  // space may be part of a password.
  d.user = ds.Username;
  d.password = ds.Password;
  d.charset = firebirdCharset(ds);
  d.role = extra(ds, "role");
  d.auth_plugin = plugin;
  // Only the word "false", in any case, turns encryption off; an empty value, "0" or "no" leaves
  // it on.
  d.wire_crypt = !EqualFold(extra(ds, "wire_crypt"), "false");
  d.encoding = firebirdTextEncoding(d.charset);
  return d;
}

std::string firebirdAttachAddress(const FirebirdDsn& dsn) {
  // Without brackets the colons of an IPv6 host would mix with the one before the database: "::1"
  // gives "[::1]/3050:C:/ERP/DADOS.FDB".
  const std::string host = dsn.host.find(':') != std::string::npos ? "[" + dsn.host + "]" : dsn.host;
  return fmt::format("{}/{}:{}", host, dsn.port, dsn.database);
}

std::string fixFirebirdText(std::string_view text, FirebirdTextEncoding encoding) {
  // Testing for UTF-8 first keeps text that is already right from being decoded twice. In
  // Windows-1252 a lone byte E1 is not valid UTF-8 and becomes "á" (C3 A1), while an incoming C3
  // A1 is returned as it is.
  if (encoding == FirebirdTextEncoding::kNone || validUtf8(text)) return std::string(text);
  UConverter* c = converter(encoding);
  if (!c) return std::string(text);
  // A single-byte set yields one unit per byte, and the last unit is room for the terminator.
  std::u16string units(text.size() + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(c, units.data(), static_cast<int32_t>(units.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return std::string(text);
  return Utf16ToUtf8(static_cast<std::size_t>(n), [&](std::size_t i) { return static_cast<char16_t>(units[i]); });
}

Result<std::string> encodeFirebirdText(std::string_view text, FirebirdTextEncoding encoding) {
  // ASCII has the same bytes in all three character sets, so plain statements skip ICU.
  if (encoding == FirebirdTextEncoding::kNone || isAscii(text)) return std::string(text);
  UConverter* c = converter(encoding);
  if (!c) return std::string(text);
  std::string out;
  if (fromUnicode(c, Utf8ToUtf16(text), out)) return out;
  // Name the first character the character set cannot hold.
  std::string bad;
  char32_t cp = 0;
  // The whole text has failed, so it is tried again one character at a time, moving by whole UTF-8
  // sequences. With ISO8859_1, "10 €" passes "1", "0" and the space and stops at "€"; with WIN1252
  // the same text is encoded without reaching this loop.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = DecodeUtf8OrReplacement(text, i, cp);
    const std::string one(text.substr(i, n));
    std::string ignored;
    if (!fromUnicode(converter(encoding), Utf8ToUtf16(one), ignored)) {
      bad = one;
      break;
    }
    i += n;
  }
  return Error::Make(Errc::kInvalidInput,
                     fmt::format("Firebird: o conjunto de caracteres {} da conexão não representa {} (use charset UTF8)",
                                 charsetName(encoding), gofmt::Quote(bad)));
}

std::string firebirdTypeName(int type, int sub_type, int scale) {
  switch (type) {
    // These integer storage types also carry the exact decimals, so the sub-type and scale are
    // looked at before the plain name. Type 16 with sub-type 1 is NUMERIC, type 8 with sub-type 0
    // and scale -2 is DECIMAL, and type 16 with both at 0 is BIGINT.
    case 7:
    case 8:
    case 16:
    case 26:
      if (sub_type == 1) return "NUMERIC";
      if (sub_type == 2 || scale < 0) return "DECIMAL";
      return type == 7 ? "SMALLINT" : type == 8 ? "INTEGER" : type == 16 ? "BIGINT" : "INT128";
    case 10:
      return "FLOAT";
    case 12:
      return "DATE";
    case 13:
      return "TIME";
    case 14:
      return "CHAR";
    case 23:
      return "BOOLEAN";
    case 24:
    case 25:
      return "DECFLOAT";
    case 27:
      return "DOUBLE PRECISION";
    case 28:
      return "TIME WITH TIME ZONE";
    case 29:
      return "TIMESTAMP WITH TIME ZONE";
    case 35:
      return "TIMESTAMP";
    case 37:
      return "VARCHAR";
    case 40:
      return "CSTRING";
    case 261:
      return sub_type == 1 ? "BLOB SUB_TYPE TEXT" : "BLOB";
    default:
      return fmt::format("TYPE_{}", type);
  }
}

// A name A"B comes out as "A""B". Quoting also keeps the case of the name and lets reserved words
// be used as identifiers.
std::string firebirdQuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The base class is initialised before dsn_, so the description is built from dsn before it is
// moved from. The password is left out of that description.
FirebirdDriver::FirebirdDriver(DataSource ds, FirebirdDsn dsn, std::shared_ptr<detail::Pool> db)
    : BaseSQLDriver(std::move(ds), "firebirdsql", "firebird",
                    fmt::format("{}@{}:{}/{}", dsn.user, dsn.host, dsn.port, dsn.database), std::move(db)),
      dsn_(std::move(dsn)) {}

Result<void> FirebirdDriver::Ping() {
  const auto limit = timings().firebird_timeout;
  auto shot = std::make_shared<OneShot<Result<void>>>();
  // The task holds the driver, so a ping that outlives its caller still has its pool.
  std::shared_ptr<FirebirdDriver> self = shared_from_this();
  // The base version is named explicitly, since a plain Ping() would dispatch back to this
  // override and start another task. A result arriving after the limit is simply dropped, as it
  // holds nothing to close.
  StartTask([shot, self] { (void)shot->Offer(self->BaseSQLDriver::Ping()); }, "firebird-ping");
  if (auto r = shot->Await(limit)) return std::move(*r);
  return Error::Wrap(errNoResponse(), fmt::format("Firebird não respondeu ao ping em {} ({})", gofmt::Duration(limit),
                                                  errNoResponse().Text()));
}

Result<void> FirebirdDriver::CheckAlive() {
  // This test repeats the base class's shortcut so that a recently used pool is answered without
  // starting a task.
  if (DB().UsedSuccessfullyWithin(timings().db_alive_window)) return Ok();
  const auto limit = timings().firebird_timeout;
  auto shot = std::make_shared<OneShot<Result<void>>>();
  std::shared_ptr<FirebirdDriver> self = shared_from_this();
  StartTask([shot, self] { (void)shot->Offer(self->BaseSQLDriver::CheckAlive()); }, "firebird-ping");
  if (auto r = shot->Await(limit)) return std::move(*r);
  return Error::Wrap(errNoResponse(), fmt::format("Firebird não respondeu ao ping em {} ({})", gofmt::Duration(limit),
                                                  errNoResponse().Text()));
}

Result<std::shared_ptr<FirebirdDriver>> openFirebirdWithTimeout(const DataSource& ds, const FirebirdDsn& dsn) {
  const auto limit = timings().firebird_timeout;
  auto shot = std::make_shared<OneShot<OpenResult>>();
  // The task captures copies of the settings, because after a time-out it goes on running when the
  // caller's references may be gone.
  StartTask(
      [shot, ds, dsn, limit] {
        OpenResult opened = openPool(ds, dsn);
        // A late failure needs no cleaning up here, since openPool has already closed its pool
        // when the ping failed.
        if (auto late = shot->Offer(std::move(opened)); late && late->ok()) {
          // Nobody waits for it any more: the pool it brought is closed at once.
          (void)(**late)->Close();
          LOGF("Firebird: {}:{} respondeu depois de {}; a conexão aberta tarde foi fechada", ds.Host, ds.Port,
               gofmt::Duration(limit));
        }
      },
      "firebird-open");
  if (auto r = shot->Await(limit)) return std::move(*r);
  return Error::Wrap(
      errNoResponse(),
      fmt::format("Firebird: {}:{} aceitou a conexão mas não respondeu em {} ({}). Confira se essa é a porta do "
                  "Firebird (padrão 3050), se o serviço do Firebird está rodando nesse servidor e se não há "
                  "firewall/antivírus/proxy interceptando a porta",
                  ds.Host, ds.Port, gofmt::Duration(limit), errNoResponse().Text()));
}

Result<DriverPtr> NewFirebirdDriver(const DataSource& ds) {
  // Exceptions thrown on this thread while opening are turned into an error, so callers deal with
  // a Result alone.
  try {
    const std::vector<std::string> plugins = firebirdAuthPlugins(ds);
    std::vector<std::string> tried;
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      auto dsn = buildFirebirdDSN(ds, plugins[i]);
      // The settings differ between rounds only in the plug-in name, so an invalid host or
      // database would fail the same way each time.
      if (!dsn.ok()) return dsn.error();
      auto opened = openFirebirdWithTimeout(ds, *dsn);
      if (opened.ok()) {
        LOGF("Firebird: conexão estabelecida com {}:{} ({}), autenticação {}", ds.Host, ds.Port, ds.Database, plugins[i]);
        return DriverPtr(std::move(opened.value()));
      }
      const Error& err = opened.error();
      tried.push_back(plugins[i]);
      const bool last = i + 1 == plugins.size();
      // Another plug-in cannot help when the server is unreachable or silent, and three silent
      // attempts would cost three full time-outs. Other errors move on to the next plug-in until
      // the list ends.
      if (err.Is(Errc::kUnavailable) || err.Is(errNoResponse()) || last) {
        // A single attempt keeps its error unchanged. If Srp256 is refused and Srp then times out,
        // the text ends with "(autenticação tentada: Srp256, Srp)".
        if (tried.size() == 1) return err;
        return Wrapf(err, "{} (autenticação tentada: {})", err.Text(), fmt::join(tried, ", "));
      }
      LOGF("Firebird: autenticação {} recusada ({}), tentando a próxima", plugins[i], err.Text());
    }
    // Reached only with an empty plug-in list, because the last round of the loop returns either
    // way.
    return Error::Make(Errc::kInternal, "Firebird: nenhum método de autenticação");
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao abrir conexão firebird: {}", e.what()));
  }
}

}  // namespace connector::datasources
