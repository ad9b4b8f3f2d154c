#include "connector/datasources/clickhouse_driver.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/ssl.h>

#include "connector/datasources/detail/clickhouse_connection.hpp"
#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources {

namespace json = boost::json;
using detail::ClickHouseConnection;

namespace {

// ClickHouse's native protocol port, the fallback both when the connection string is built and
// when it is parsed.
constexpr std::int64_t kDefaultPort = 9000;

// Only these four spellings count as true; "yes", "on" or an empty value is false.
bool truthy(std::string_view v) { return v == "true" || v == "1" || v == "TRUE" || v == "True"; }

// "10s", "500ms", "2m" or a number of seconds; 0 when unreadable.
std::int64_t durationMillis(std::string_view v) {
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n < 0) return 0;
  // Whatever follows the digits must be a known unit as a whole: "1.5s" parses as 1 with the unit
  // ".5s", which matches none and gives 0.
  std::string_view unit(p, static_cast<std::size_t>(v.data() + v.size() - p));
  if (unit.empty() || unit == "s") return n * 1000;
  if (unit == "ms") return n;
  if (unit == "m") return n * 60'000;
  return 0;
}

// ---- Binding of "?" arguments.

void appendQuoted(std::string& out, std::string_view s) {
  // Backslash is an escape character in ClickHouse literals, so it is escaped as well as the
  // quote: it's becomes 'it\'s'. Without that, a value ending in a backslash would swallow the
  // closing quote.
  out.push_back('\'');
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

// Writes one argument as ClickHouse SQL text. Arrays recurse, so [1, ["a", null]] becomes [1,
// ['a', NULL]], and an empty array becomes []. Strings and objects must go through appendQuoted,
// which is what keeps their content from ending the literal early.
void appendLiteral(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "NULL";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "1" : "0";
      return;
    case json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
      return;
    case json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
      return;
    case json::kind::double_: {
      const double d = v.get_double();
      // The three special values are spelled out here, so FloatParamText only receives finite
      // numbers.
      if (std::isnan(d)) out += "nan";
      else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
      else out += FloatParamText(d);
      return;
    }
    case json::kind::string:
      appendQuoted(out, v.get_string());
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        appendLiteral(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object:
      // An object has no literal form here: it is passed as a string holding its JSON, escaped
      // like any other string.
      appendQuoted(out, json::serialize(v));
      return;
  }
}

// Copies a quoted text or name starting at q[i] (the quote) to out; returns the index after it.
// Inside, a backslash escapes the next character and a doubled quote stands for one.
std::size_t copyQuoted(std::string_view q, std::size_t i, std::string& out) {
  const char quote = q[i];
  std::size_t j = i + 1;
  while (j < q.size()) {
    if (q[j] == '\\') {
      // Steps over the backslash and the character after it, so \' does not close the text. At the
      // end of the query this can overshoot by one, which the std::min below brings back before
      // substr is called.
      j += 2;
      continue;
    }
    if (q[j] == quote) {
      // For 'it''s' starting at 0, the quotes at 3 and 4 are skipped as a pair, the one at 6
      // closes the text, and 7 is returned.
      if (j + 1 < q.size() && q[j + 1] == quote) {
        j += 2;
        continue;
      }
      ++j;
      break;
    }
    ++j;
  }
  j = std::min(j, q.size());
  out.append(q.substr(i, j - i));
  return j;
}

bool wordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A heredoc starting at q[i] ("$tag$ ... $tag$", the tag of word characters or empty): the index
// after its end; 0 when none starts there. A "$" inside a name (a$b) starts none.
std::size_t hereDocEnd(std::string_view q, std::size_t i) {
  // The character before matters too: a "$" that follows a word character or another "$" belongs
  // to a name, so the text after it is scanned normally.
  if (q[i] != '$' || (i > 0 && (wordChar(q[i - 1]) || q[i - 1] == '$'))) return 0;
  const std::size_t tag_end = q.find('$', i + 1);
  if (tag_end == std::string_view::npos) return 0;
  for (std::size_t k = i + 1; k < tag_end; ++k)
    if (!wordChar(q[k])) return 0;
  // The tag includes both dollar signs and must reappear exactly. In "$a$?$a$" it is "$a$", found
  // again at 4, so the result is 7 and the "?" is left alone. With no second tag the result is 0
  // and the "$" is copied as an ordinary character. A real end is always above 0, so 0 is free to
  // mean none.
  const std::string_view tag = q.substr(i, tag_end + 1 - i);
  const std::size_t close = q.find(tag, tag_end + 1);
  return close == std::string_view::npos ? 0 : close + tag.size();
}

// A text or name in typographic quotes starting at q[i] (‘text’, “name”): the index after its
// closing quote (or the end of the query); 0 when none starts there.
std::size_t unicodeQuotedEnd(std::string_view q, std::size_t i) {
  if (q.substr(i, 2) != "\xE2\x80" || i + 2 >= q.size() || (q[i + 2] != '\x98' && q[i + 2] != '\x9C')) return 0;
  // In UTF-8 each closing mark differs from its opening one only by a last byte one higher (98 to
  // 99, 9C to 9D). The trailing zero is needed because find reads the array as a C string.
  const char closing[] = {'\xE2', '\x80', static_cast<char>(q[i + 2] + 1), '\0'};
  const std::size_t close = q.find(closing, i + 3);
  return close == std::string_view::npos ? q.size() : close + 3;
}

Error wrapQuery(const Error& e) { return Wrapf(e, "erro ao executar query ClickHouse: {}", e.Text()); }
Result<Rows> wrapQueryIfFailed(Result<Rows> r) {
  if (!r.ok()) return wrapQuery(r.error());
  return r;
}
Error wrapCommand(const Error& e) { return Wrapf(e, "erro ao executar comando ClickHouse: {}", e.Text()); }

std::chrono::milliseconds left(detail::Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - detail::Clock::now());
  // At least 1 ms, so a deadline that has passed, or has less than a millisecond left, still
  // yields a positive timeout.
  return d.count() > 0 ? d : std::chrono::milliseconds(1);
}

}  // namespace

// Every free-text part except the host is percent-encoded, because an "@", ":" or "/" in a
// password would otherwise move the points where the parser splits the string. The parser decodes
// these parts again.
std::string buildClickHouseConnectionString(const DataSource& ds) {
  std::vector<std::string> options;
  // Goes before the extra options because the parser keeps the first "secure" it meets: with SSL
  // set, a "secure=false" among the extras has no effect.
  if (ds.SSL) options.push_back("secure=true");
  for (const auto& [k, v] : ds.Extra) options.push_back(PercentEncode(k) + "=" + PercentEncode(v));
  // An IPv6 address has colons of its own and needs brackets to be told from the port: ::1 becomes
  // [::1].
  std::string host = ds.Host.find(':') != std::string::npos ? "[" + ds.Host + "]" : ds.Host;
  std::string out = fmt::format("clickhouse://{}:{}@{}:{}/{}", PercentEncode(ds.Username), PercentEncode(ds.Password),
                                host, ds.Port == 0 ? kDefaultPort : ds.Port, PercentEncode(ds.Database));
  if (!options.empty()) out += "?" + fmt::format("{}", fmt::join(options, "&"));
  return out;
}

Result<ClickHouseDsn> parseClickHouseConnectionString(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error::Make(Errc::kInvalidInput, "clickhouse: invalid connection string");
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "clickhouse") return Error::Make(Errc::kInvalidInput, "clickhouse: connection string must begin with clickhouse://");
  ClickHouseDsn d;
  d.user = u.user();
  d.password = u.password();
  d.host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) d.host = std::string(u.encoded_host_address());
  // The host is stored without brackets, whichever form the URL library returned.
  if (!d.host.empty() && d.host.front() == '[') d.host = d.host.substr(1, d.host.size() - 2);
  if (d.host.empty()) return Error::Make(Errc::kInvalidInput, "clickhouse: connection string without a host");
  d.port = u.has_port() ? u.port_number() : kDefaultPort;
  if (d.port == 0) d.port = kDefaultPort;
  std::string path = u.path();
  d.database = path.starts_with("/") ? path.substr(1) : path;
  // Left unset until their key appears, which lets the first occurrence win over later duplicates
  // and tells "not given" from "given as false". A repeated dial_timeout works the other way: the
  // last one counts.
  std::optional<bool> secure, skip_verify, compress;
  for (const auto& p : u.params()) {
    const std::string key = p.key;
    const std::string value = p.value;
    if (key == "secure") {
      if (!secure) secure = truthy(value);
    } else if (key == "skip_verify") {
      if (!skip_verify) skip_verify = truthy(value);
    } else if (key == "compress") {
      // On unless switched off by one of these values, so a method name such as "lz4" also means
      // on.
      if (!compress) compress = !(value == "false" || value == "0" || value == "none" || value == "FALSE");
    } else if (key == "dial_timeout") {
      d.dial_timeout_ms = durationMillis(value);
    } else if (key == "debug") {
      // the Go client's logging switch: nothing to do here
    } else if (!key.empty()) {
      // Any key not handled above becomes a server setting; duplicates are kept in the order
      // given.
      d.settings.emplace_back(key, value);
    }
  }
  d.secure = secure.value_or(false);
  d.skip_verify = skip_verify.value_or(false);
  d.compress = compress.value_or(true);
  return d;
}

// Replaces each "?" outside quotes, comments and heredocs with the literal of the next argument:
// "SELECT '?', ?" with the argument 5 gives "SELECT '?', 5". Skipped stretches are copied
// unchanged, and the number of arguments must match the placeholders exactly.
Result<std::string> bindClickHouseArgs(std::string_view q, const Args& args) {
  // Without arguments the text is not scanned at all, so a "?" in it reaches the server as it is.
  if (args.empty()) return std::string(q);
  std::string out;
  out.reserve(q.size() + 16 * args.size());
  std::size_t used = 0, i = 0;
  while (i < q.size()) {
    const char c = q[i];
    const char next = i + 1 < q.size() ? q[i + 1] : '\0';
    if (c == '\'' || c == '"' || c == '`') {
      i = copyQuoted(q, i, out);
    } else if ((c == '-' && next == '-') || (c == '/' && next == '/') || (c == '#' && (next == ' ' || next == '!'))) {
      // A line comment: "--", "//", or "#" followed by a blank or "!".
      std::size_t end = q.find('\n', i);
      end = end == std::string_view::npos ? q.size() : end;
      out.append(q.substr(i, end - i));
      i = end;
    } else if (c == '/' && next == '*') {
      // Block comments nest: each "/*" inside needs its own "*/".
      std::size_t end = i + 2;
      for (std::size_t depth = 1; depth > 0;) {
        if (end + 1 >= q.size()) {
          end = q.size();
          break;
        }
        if (q[end] == '/' && q[end + 1] == '*') ++depth;
        else if (q[end] == '*' && q[end + 1] == '/') --depth;
        else {
          ++end;
          continue;
        }
        end += 2;
      }
      out.append(q.substr(i, end - i));
      i = end;
    } else if (std::size_t end = hereDocEnd(q, i); end != 0) {
      out.append(q.substr(i, end - i));
      i = end;
    } else if (std::size_t end = unicodeQuotedEnd(q, i); end != 0) {
      out.append(q.substr(i, end - i));
      i = end;
    } else if (c == '?') {
      if (used >= args.size())
        return Error::Make(Errc::kInvalidInput,
                           fmt::format("clickhouse: bind: {} arguments for more placeholders", args.size()));
      appendLiteral(out, args[used++]);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  // Too few arguments already failed in the loop; this catches the surplus, such as 3 arguments
  // for 2 placeholders.
  if (used != args.size())
    return Error::Make(Errc::kInvalidInput, fmt::format("clickhouse: bind: {} arguments for {} placeholders", args.size(), used));
  return out;
}

// The pool must hold ClickHouseConnection objects only, since leases are cast to that type
// unchecked. The TLS context is null when TLS is off.
ClickHouseDriver::ClickHouseDriver(DataSource ds, ClickHouseDsn dsn, std::shared_ptr<detail::Pool> db,
                                   std::shared_ptr<SSL_CTX> tls)
    : ds_(std::move(ds)), dsn_(std::move(dsn)), db_(std::move(db)), tls_(std::move(tls)) {}

ClickHouseDriver::~ClickHouseDriver() {
  // Runs again after an explicit Close(), so closing the pool must stay harmless when repeated.
  if (db_) db_->Close();
}

std::string ClickHouseDriver::Describe() const {
  return fmt::format("{}@{}:{}/{}", dsn_.user, dsn_.host, dsn_.port, dsn_.database);
}

Result<void> ClickHouseDriver::Close() {
  db_->Close();
  return Ok();
}

Result<void> ClickHouseDriver::PingWithin(std::chrono::milliseconds timeout) {
  try {
    // One deadline covers all attempts: time spent on a dropped connection or in Acquire shortens
    // the next ping.
    const auto deadline = detail::Clock::now() + timeout;
    // An idle connection the server dropped is replaced; a fresh one's failure is the answer.
    for (int attempt = 0;; ++attempt) {
      auto lease = db_->Acquire();
      if (!lease.ok()) return lease.error();
      auto r = static_cast<ClickHouseConnection&>(**lease).PingWithin(left(deadline));
      // Tries again only when a reused connection turned out broken, and at most three times in
      // all. Another failure on a connection that still works is returned at once.
      if (r.ok() || lease->fresh() || !(*lease)->Broken() || attempt >= 2) return r;
    }
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, e.what());
  }
}

Result<void> ClickHouseDriver::Ping() { return PingWithin(timings().clickhouse_ping_timeout); }

Result<std::uint64_t> ClickHouseDriver::Statement(std::string_view text, const Args& args, bool is_exec, bool guard,
                                                  const QueryOptions& opts,
                                                  const std::function<bool(const detail::ch::Block&)>& on_block) {
  auto wrap = [is_exec](const Error& e) { return is_exec ? wrapCommand(e) : wrapQuery(e); };
  try {
    if (guard && !detail::GuardBypassedForTests()) {
      // Checks the text before binding, so it sees the placeholders and not the argument values.
      // Its refusal is returned without the "erro ao executar" prefix.
      if (auto g = guardReadOnly(&ds_, text, is_exec); !g.ok()) return g.error();
    }
    // Fixed before binding and leasing, so waiting for a connection uses up part of the
    // statement's own time.
    const auto deadline =
        detail::Clock::now() + (opts.timeout.count() > 0 ? opts.timeout : timings().clickhouse_query_timeout);
    auto bound = bindClickHouseArgs(text, args);
    if (!bound.ok()) return wrap(bound.error());
    auto lease = db_->Acquire();
    if (!lease.ok()) return wrap(lease.error());
    detail::ClickHouseRunOptions run;
    // Either side can turn read-only on, and a call cannot turn it off for a data source marked
    // read-only.
    run.read_only = opts.read_only || ds_.ReadOnly;
    run.exact_values = opts.exact_values;
    run.timeout = left(deadline);
    run.on_block = on_block;
    auto r = static_cast<ClickHouseConnection&>(**lease).Run(*bound, run);
    if (!r.ok()) return wrap(r.error());
    return r->written_rows;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("{}: {}", is_exec ? "erro ao executar comando ClickHouse"
                                                                      : "erro ao executar query ClickHouse", e.what()));
  }
}

Result<Rows> ClickHouseDriver::Collect(std::string_view query, const Args& args, const QueryOptions& opts, bool guard) {
  std::optional<RowsBuilder> rows;
  auto r = Statement(query, args, false, guard, opts, [&](const detail::ch::Block& b) {
    return detail::AppendBlockRows(b, rows, opts.max_rows, opts.log_rows, opts.rows_json);
  });
  if (!r.ok()) return r.error();
  // If no block arrived, no builder was created; an empty one without columns makes the result an
  // empty set instead of an error.
  if (!rows) rows.emplace(std::vector<std::string>{}, opts.max_rows, opts.log_rows, opts.rows_json);
  // Statement has wrapped its own errors by now, so only a failure to take the rows still needs
  // the prefix.
  return wrapQueryIfFailed(rows->TakeRows());
}

Result<Rows> ClickHouseDriver::Query(std::string_view query, const Args& args, const QueryOptions& opts) {
  return Collect(query, args, opts, true);
}

Result<Rows> ClickHouseDriver::CatalogQuery(std::string_view query, const Args& args, const QueryOptions& opts) {
  // Skips only the guard on the text; a read-only data source still runs the statement with the
  // read-only option.
  return Collect(query, args, opts, false);
}

Result<void> ClickHouseDriver::QueryBlocks(std::string_view query, const Args& args,
                                           const std::function<bool(Rows&&)>& on_rows, const QueryOptions& opts) {
  std::size_t seen = 0;
  // The block callback can only answer continue or stop, so the error is kept here and returned
  // once Statement is done.
  std::optional<Error> too_large;
  auto r = Statement(query, args, false, true, opts, [&](const detail::ch::Block& b) {
    // Blocks without rows are passed over, so on_rows is never called for them.
    if (b.rows() == 0) return true;
    std::optional<RowsBuilder> rows;
    const std::size_t cap = opts.max_rows ? opts.max_rows - seen : 0;
    const bool more = detail::AppendBlockRows(b, rows, cap);
    seen += rows->RowCount();
    auto taken = rows->TakeRows();
    if (!taken.ok()) {
      too_large = taken.error();
      return false;
    }
    // on_rows comes first in the condition, so the rows of the last block are delivered even when
    // no more are wanted.
    return on_rows(std::move(*taken)) && more;
  });
  if (!r.ok()) return r.error();
  if (too_large) return wrapQuery(*too_large);
  return Ok();
}

Result<std::int64_t> ClickHouseDriver::Exec(std::string_view statement, const Args& args) {
  auto r = Statement(statement, args, true, true, QueryOptions{}, {});
  if (!r.ok()) return r.error();
  return static_cast<std::int64_t>(*r);
}

Result<DriverPtr> NewClickHouseDriver(const DataSource& ds) {
  try {
    auto dsn = parseClickHouseConnectionString(buildClickHouseConnectionString(ds));
    if (!dsn.ok()) return Wrapf(dsn.error(), "erro ao abrir conexão ClickHouse: {}", dsn.error().Text());
    if (dsn->port <= 0 || dsn->port > 65535)
      return Error::Make(Errc::kInvalidInput, fmt::format("erro ao abrir conexão ClickHouse: porta inválida {}", dsn->port));
    std::shared_ptr<SSL_CTX> tls;
    if (dsn->secure) {
      // Shared between the driver and the pool's connection factory; the last owner frees it.
      tls.reset(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
      if (!tls) return Error::Make(Errc::kInternal, "erro ao abrir conexão ClickHouse: TLS indisponível");
      http::ApplyTlsTrust(tls.get());
      // Set after the trust setup so that the data source's skip_verify has the last word on the
      // verify mode.
      SSL_CTX_set_verify(tls.get(), dsn->skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    }
    detail::ClickHouseConnectOptions co;
    co.host = dsn->host;
    co.port = static_cast<std::uint16_t>(dsn->port);
    co.database = dsn->database;
    co.user = dsn->user;
    co.password = dsn->password;
    co.secure = dsn->secure;
    // A plain pointer that owns nothing: the factory below captures the shared pointer next to
    // these options, which keeps the context alive for connections opened later.
    co.tls = tls.get();
    co.compress = dsn->compress;
    co.settings = dsn->settings;
    const Timings& t = timings();
    detail::PoolLimits limits;
    limits.max_open = 10;
    limits.max_idle = 5;
    limits.max_lifetime = t.db_conn_max_lifetime;
    // An unreadable dial_timeout was parsed as 0 and so falls back to the general connect timeout.
    limits.connect_timeout = dsn->dial_timeout_ms > 0 ? std::chrono::milliseconds(dsn->dial_timeout_ms) : t.db_connect_timeout;
    limits.acquire_timeout = t.db_pool_wait_timeout;
    const std::string describe = fmt::format("{}@{}:{}/{}", dsn->user, dsn->host, dsn->port, dsn->database);
    auto pool = detail::Pool::Make(
        describe,
        [co, tls](detail::Clock::time_point deadline) -> Result<std::unique_ptr<detail::PooledConnection>> {
          auto c = ClickHouseConnection::Open(co, deadline);
          if (!c.ok()) return c.error();
          return std::unique_ptr<detail::PooledConnection>(std::move(c.value()));
        },
        limits);
    auto driver = std::make_shared<ClickHouseDriver>(ds, *dsn, pool, tls);
    // Opens a connection and tests it now, so a wrong host or password shows up when the data
    // source is opened and not at its first query.
    if (auto r = driver->PingWithin(t.clickhouse_connect_ping_timeout); !r.ok()) {
      pool->Close();
      return Wrapf(r.error(), "erro ao conectar ao ClickHouse: {}", r.error().Text());
    }
    LOGF("ClickHouse: Connection established with {}:{}/{}", dsn->host, dsn->port, dsn->database);
    return DriverPtr(std::move(driver));
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao abrir conexão ClickHouse: {}", e.what()));
  }
}

}  // namespace connector::datasources
