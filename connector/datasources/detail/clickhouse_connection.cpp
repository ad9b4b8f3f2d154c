/*
 * Holds one conversation with a ClickHouse server over a TCP socket, optionally inside TLS, and
 * turns the replies into rows or a written-row count. Open connects, exchanges hellos, builds the
 * reply decoder for the agreed revision and then runs a small probe query to learn whether the
 * session accepts settings. Run is the core: it sends one statement and handles packets until an
 * end or an exception, while Query and Exec are thin layers over it. Every socket wait uses one
 * absolute deadline, which Open, Run and PingWithin set before they touch the wire. Failures below
 * these methods travel as WireError and become error results there; in Run and PingWithin they
 * also close the socket and mark the connection broken.
 */
#include "connector/datasources/detail/clickhouse_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connector/datasources/detail/connections.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::datasources::detail {

namespace {

using ch::WireError;

// 256 * 1024 = 262144 bytes, allocated once by the first Next() and reused for every later read.
constexpr std::size_t kReadBuffer = 256u << 10;
// Run treats this code as a normal end, but only after it has sent a cancel itself; otherwise it
// is reported like other server errors.
constexpr std::int32_t kQueryWasCancelled = 394;

// Empties OpenSSL's per-thread error queue and joins the entries with "; ". The result is empty
// when nothing was queued, so StartTls substitutes a text of its own in that case.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// StartTls needs the distinction because a certificate lists addresses and names separately, and
// SNI carries host names only.
bool isIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Parses the connector's version ("4.3.16") for the client info.
ch::ClientHello clientIdentity() {
  ch::ClientHello h;
  h.client_name = "Brevandor Connector";
  std::string_view v = CONNECTOR_VERSION;
  std::uint64_t* parts[] = {&h.version_major, &h.version_minor, &h.version_patch};
  for (auto* part : parts) {
    // For "4.3.16" the first pass stores 4 and leaves ".3.16", then the dot is dropped and the
    // next pass stores 3. Where no digits follow, from_chars leaves the part at its default.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *part);
    v.remove_prefix(static_cast<std::size_t>(p - v.data()));
    if (!v.empty() && v.front() == '.') v.remove_prefix(1);
  }
  return h;
}

// The statement's first `n` words, upper-cased (after blanks, comments and opening brackets).
std::vector<std::string> firstWords(std::string_view sql, std::size_t n) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (words.size() < n && i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      // Leaves `i` on the newline, which the blank branch skips on the next turn. A comment that
      // runs to the end of the text ends the scan.
      i = sql.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::string w;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_'))
        w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
      words.push_back(std::move(w));
    } else {
      break;
    }
  }
  return words;
}

std::string hostName() {
  // The zeroed buffer and the size of one less keep a terminating zero even when the name is cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Keeps a write to a closed peer from killing the process during OpenSSL calls, which offer no
// per-call flag like the MSG_NOSIGNAL that WriteAll passes to send(). The mask is per thread, so
// the guard must be destroyed on the thread that made it.
ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already waiting was not raised under this guard, so the destructor must leave it
  // pending.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  // Records whether this guard changed the mask. If the signal was blocked before, the destructor
  // does nothing and the outer block stays in force.
  if (pthread_sigmask(SIG_BLOCK, &pipe, &old) == 0) blocked_ = sigismember(&old, SIGPIPE) != 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!blocked_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (!was_pending_) {
    // A zero timeout makes this a poll: it removes a SIGPIPE raised under the guard and returns at
    // once when there is none. This has to come before unblocking, which would deliver the signal.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// The socket, TLS and the reading state of one connection.
class ClickHouseConnection::Impl final : public ch::Source {
 public:
  explicit Impl(ClickHouseConnectOptions o) : opts(std::move(o)), raw(*this) {}
  ~Impl() override { Close(); }

  // Can be called repeatedly, since both handles are reset. The TLS object goes first because it
  // refers to the socket; SSL_set_fd does not give it ownership, so the descriptor is closed
  // separately.
  void Close() {
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  [[noreturn]] void TimedOut(const char* what) {
    throw WireError(Errc::kTimeout,
                    fmt::format("clickhouse: {} {}:{}: context deadline exceeded (no answer within the time limit)", what,
                                opts.host, opts.port));
  }

  // The deadline is a point in time, not a duration, so many short waits in one operation cannot
  // add up to more than its limit.
  void Wait(short events, const char* what) {
    if (!WaitFd(fd, events, deadline)) TimedOut(what);
  }

  // Tries the resolved addresses in order and keeps the first that connects, leaving it in `fd`.
  // If all fail, the error carries the reason of the last one.
  void Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(opts.port);
    if (int rc = getaddrinfo(opts.host.c_str(), port.c_str(), &hints, &list); rc != 0)
      throw WireError(Errc::kUnavailable, fmt::format("dial tcp {}:{}: lookup {}: {}", opts.host, opts.port, opts.host, gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      // Non-blocking mode makes connect, reads and writes return at once, so that waiting happens
      // in WaitFd, where the deadline applies.
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        // The addresses share one deadline, so running out of time here ends the whole attempt
        // instead of moving to the next address.
        if (!WaitFd(fd, POLLOUT, deadline)) {
          Close();
          TimedOut("dial tcp");
        }
        // Becoming writable only means the attempt is over. SO_ERROR tells how it ended, for
        // example 0 for connected or ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        // Puts the late failure where a direct connect() failure would be, so the strerror below
        // serves both.
        errno = err;
      }
      if (rc == 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return;
      }
      // Must be read before Close(), whose own calls may change errno.
      last = std::strerror(errno);
      Close();
    }
    throw WireError(Errc::kUnavailable, fmt::format("dial tcp {}:{}: {}", opts.host, opts.port, last));
  }

  // Needs a connected `fd`. The expected peer identity is set before the handshake, because the
  // certificate is checked against it during SSL_connect.
  void StartTls() {
    ssl = SSL_new(opts.tls);
    if (!ssl) throw WireError(Errc::kUnavailable, "clickhouse: TLS: " + sslErrors());
    SSL_set_fd(ssl, fd);
    if (isIpLiteral(opts.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opts.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, opts.host.c_str());
      SSL_set1_host(ssl, opts.host.c_str());
    }
    ScopedSigpipeBlock no_sigpipe;
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // could make a plain "want read" look like a failure.
      ERR_clear_error();
      const int rc = SSL_connect(ssl);
      if (rc == 1) return;
      const int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ) Wait(POLLIN, "TLS handshake with");
      else if (err == SSL_ERROR_WANT_WRITE) Wait(POLLOUT, "TLS handshake with");
      else {
        // A verification failure is reported first, as it says more than the general handshake
        // error that accompanies it.
        const long verify = SSL_get_verify_result(ssl);
        std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                                              : sslErrors();
        if (why.empty()) why = "connection closed during the handshake";
        throw WireError(Errc::kUnavailable, fmt::format("clickhouse: TLS handshake with {}:{}: {}", opts.host, opts.port, why));
      }
    }
  }

  // Returns as soon as some bytes are there, at least one and at most `cap`; an end of stream is
  // thrown through Closed(), never returned as 0.
  std::size_t ReadSome(char* buf, std::size_t cap) {
    for (;;) {
      if (ssl) {
        ScopedSigpipeBlock no_sigpipe;  // a read may write (alerts, key updates)
        ERR_clear_error();
        const int n = SSL_read(ssl, buf, static_cast<int>(cap));
        if (n > 0) return static_cast<std::size_t>(n);
        // TLS may need to write before it can read, so the direction to wait for comes from
        // OpenSSL, not from the operation. A stream that ends without TLS's closing message is
        // handled like an orderly close.
        const int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ) Wait(POLLIN, "read from");
        else if (err == SSL_ERROR_WANT_WRITE) Wait(POLLOUT, "read from");
        else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && n == 0)) Closed();
        else throw WireError(Errc::kUnavailable, "clickhouse: TLS read: " + sslErrors());
      } else {
        const ssize_t n = ::recv(fd, buf, cap, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) Closed();
        if (errno == EAGAIN || errno == EWOULDBLOCK) Wait(POLLIN, "read from");
        else if (errno != EINTR)
          throw WireError(Errc::kUnavailable, fmt::format("clickhouse: read from {}:{}: {}", opts.host, opts.port, std::strerror(errno)));
      }
    }
  }

  // Returns only when all of `data` is handed over. After a throw, part of a packet may already be
  // sent, which is why callers give up the connection.
  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl) {
        ScopedSigpipeBlock no_sigpipe;
        ERR_clear_error();
        // SSL_write takes an int length, so one call gets at most 1 GiB. `data` is not moved
        // before a retry, because OpenSSL expects the same bytes again after a "want" result.
        const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30)));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        const int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ) Wait(POLLIN, "write to");
        else if (err == SSL_ERROR_WANT_WRITE) Wait(POLLOUT, "write to");
        else throw WireError(Errc::kUnavailable, "clickhouse: TLS write: " + sslErrors());
      } else {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Wait(POLLOUT, "write to");
        else if (n < 0 && errno != EINTR)
          throw WireError(Errc::kUnavailable, fmt::format("clickhouse: write to {}:{}: {}", opts.host, opts.port, std::strerror(errno)));
      }
    }
  }

  [[noreturn]] void Closed() {
    throw WireError(Errc::kUnavailable, fmt::format("clickhouse: connection closed by {}:{}", opts.host, opts.port));
  }

  // ch::Source
  std::string_view Next() override {
    // The returned view points into `buf`, so the next call overwrites what it shows.
    if (buf.empty()) buf.resize(kReadBuffer);
    const std::size_t n = ReadSome(buf.data(), buf.size());
    return std::string_view(buf.data(), n);
  }

  ClickHouseConnectOptions opts;
  int fd = -1;
  SSL* ssl = nullptr;
  // Has no starting value: it must be set before anything that can wait.
  Clock::time_point deadline;
  std::string buf;
  // Reads through this object's Next(), so the Impl must keep its address; it lives on the heap,
  // and moving its unique_ptr does not move it.
  ch::Reader raw;
  // Empty until the hello has succeeded, since decoding depends on the revision and time zone the
  // server reported.
  std::unique_ptr<ch::ReplyReader> replies;
  ch::ClientHello client = clientIdentity();
  std::string hostname = hostName();
};

ClickHouseConnection::ClickHouseConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClickHouseConnection::~ClickHouseConnection() = default;

Result<std::unique_ptr<ClickHouseConnection>> ClickHouseConnection::Open(const ClickHouseConnectOptions& o,
                                                                        Clock::time_point deadline) {
  auto impl = std::make_unique<Impl>(o);
  // Stays valid after `impl` is moved into the connection below, because only the pointer changes
  // hands.
  Impl& s = *impl;
  s.deadline = deadline;
  std::unique_ptr<ClickHouseConnection> conn;
  try {
    s.Connect();
    if (o.secure) {
      if (!o.tls) return Error::Make(Errc::kInternal, "clickhouse: TLS requested without a TLS context");
      s.StartTls();
    }
    ch::ClientHello hello = s.client;
    hello.database = o.database;
    hello.user = o.user;
    hello.password = o.password;
    s.WriteAll(ch::EncodeHello(hello));
    ch::HelloReply reply = ch::ReadHelloReply(s.raw, o.limits);
    // A reply without info is a refusal by the server, and its exception says why.
    if (!reply.info) {
      const std::int32_t code = reply.exception.code;
      // 516 authentication failed, 192 unknown user, 193 wrong password, 194 password required.
      const Errc kind = (code == 516 || code == 192 || code == 193 || code == 194) ? Errc::kAuth : Errc::kDriver;
      return Error::Make(kind, reply.exception.Text());
    }
    // Goes out once the server has accepted the hello and before the first query. The same
    // effective revision is used for encoding requests and for decoding replies, so both sides
    // agree on the layout.
    s.WriteAll(ch::EncodeAddendum(reply.info->effective));
    ch::TypeEnv env;
    env.server_timezone = reply.info->timezone;
    env.limits = o.limits;
    s.replies = std::make_unique<ch::ReplyReader>(reply.info->effective, o.compress, env);
    conn.reset(new ClickHouseConnection(std::move(impl)));
    conn->server_ = *reply.info;
  } catch (const WireError& e) {
    return Error::Make(e.kind(), e.what());
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("clickhouse: {}", e.what()));
  }

  // The user's profile may already be read-only: such a session refuses every setting sent with a
  // query, so settings are only sent when it allows them.
  std::string readonly = "0";
  ClickHouseRunOptions probe;
  probe.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Run takes a timeout of 0 as no limit. When the handshake has used up the time, 1 ms keeps the
  // probe bounded.
  if (probe.timeout.count() <= 0) probe.timeout = std::chrono::milliseconds(1);
  probe.on_block = [&](const ch::Block& b) {
    if (b.rows() > 0 && !b.columns().empty()) {
      boost::json::value v;
      b.columns()[0].column->Emit(0, v);
      if (v.is_string()) readonly = std::string(v.get_string());
    }
    return true;
  };
  conn->session_readonly_ = -1;  // no settings for the probe itself
  auto r = conn->Run("SELECT value FROM system.settings WHERE name = 'readonly'", probe);
  if (!r.ok()) return r.error();
  // Session states: -1 while probing, 0 unrestricted, 1 refuses settings, 2 accepts settings but
  // not a change of readonly itself. Text other than "1" or "2", or no row at all, counts as 0.
  conn->session_readonly_ = readonly == "1" ? 1 : readonly == "2" ? 2 : 0;
  return conn;
}

// Configured settings come first, then the time limit, then readonly. State 2 gets no readonly
// entry because such a session is read-only already and would reject the change.
std::vector<ch::Setting> ClickHouseConnection::SettingsFor(const ClickHouseRunOptions& opts) const {
  std::vector<ch::Setting> out;
  if (session_readonly_ < 0 || session_readonly_ == 1) return out;  // probe, or a session that refuses settings
  for (const auto& [name, value] : impl_->opts.settings) {
    if (opts.read_only && name == "readonly") continue;  // ours below wins
    out.push_back(ch::Setting{name, value, true});
  }
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1. Rounding
  // down would turn short limits into 0, which the server reads as unlimited.
  if (opts.timeout.count() > 0)
    out.push_back(ch::Setting{"max_execution_time", std::to_string((opts.timeout.count() + 999) / 1000), true});
  if (opts.read_only && session_readonly_ == 0) out.push_back(ch::Setting{"readonly", "1", true});
  return out;
}

// Sends one statement and reads its reply to the end, so that the next request starts on a clean
// packet boundary. An exception from the server also ends the reply and leaves the connection
// usable; a wire failure or lack of memory leaves the position in the stream unknown, so the
// socket is closed.
Result<ClickHouseRunResult> ClickHouseConnection::Run(const std::string& sql, const ClickHouseRunOptions& opts) {
  if (broken_) return Error::Make(Errc::kUnavailable, "clickhouse: connection is broken");
  Impl& s = *impl_;
  // Without a timeout the deadline is set 8760 hours ahead, so the waiting code needs no case for
  // "no deadline".
  s.deadline = Clock::now() + (opts.timeout.count() > 0 ? opts.timeout : std::chrono::hours(24 * 365));
  ClickHouseRunResult result;
  try {
    ch::QueryRequest q;
    q.text = sql;
    q.settings = SettingsFor(opts);
    q.compress = s.opts.compress;
    q.client = s.client;
    q.hostname = s.hostname;
    // Set for every statement, as the choice made for the previous one would otherwise carry over.
    s.replies->SetExactValues(opts.exact_values);
    s.WriteAll(ch::EncodeQuery(q, server_.effective));
    ch::Packet p;
    bool cancelled = false;
    const auto words = firstWords(sql, 2);
    const bool insert = !words.empty() && words[0] == "INSERT";
    // SET, USE and temporary tables change the session for later statements: such a connection
    // is not handed to the next caller (StartReset closes it).
    if (!words.empty() && (words[0] == "SET" || words[0] == "USE" ||
                           (words[0] == "CREATE" && words.size() > 1 && words[1] == "TEMPORARY")))
      session_changed_ = true;
    // Remembers that the server was told there are no rows. The error is returned only at the end
    // of the stream, after the rest of the reply has been read.
    bool rows_refused = false;
    for (;;) {
      s.replies->Next(s.raw, p);
      switch (p.code) {
        case ch::ServerCode::kTableColumns:
          break;  // the columns of an INSERT whose rows the server expects as blocks (below)
        case ch::ServerCode::kData:
          // A block with the table's columns and no rows, in reply to an INSERT, asks for its rows.
          // (An INSERT ... SELECT may get a block without columns: that is no question.)
          if (insert && !p.block->columns().empty() && p.block->rows() == 0) {
            // The server asks for the INSERT's rows as data blocks (older servers do so even for
            // rows written in the statement). We send rows only in the text: end the insert
            // with no rows and report it, rather than report success for rows never stored.
            if (!rows_refused) s.WriteAll(ch::EncodeEmptyData(server_.effective, s.opts.compress));
            rows_refused = true;
            break;
          }
          // When the callback returns false, one cancel is sent and the loop goes on reading.
          // Later blocks are dropped, but they must still be consumed before the connection can
          // take another statement.
          if (!cancelled && opts.on_block && !p.block->columns().empty() && !opts.on_block(*p.block)) {
            s.WriteAll(ch::EncodeCancel());
            cancelled = true;
          }
          break;
        case ch::ServerCode::kProgress:
          // The packets' counts are added up: two packets with 100 and 50 give 150.
          result.written_rows += p.progress.written_rows;
          break;
        case ch::ServerCode::kException:
          // Stopping early was the caller's wish, so the server's confirmation is a success. A
          // cancelled query may also finish with a normal end of stream.
          if (cancelled && p.exception.code == kQueryWasCancelled) return result;
          return Error::Make(Errc::kDriver, p.exception.Text());
        case ch::ServerCode::kEndOfStream:
          if (rows_refused)
            return Error::Make(Errc::kInvalidInput,
                               "clickhouse: the server expects the INSERT's rows as separate data blocks, which "
                               "this client does not send (newer servers read the rows written in the statement); "
                               "nothing was inserted");
          return result;
        case ch::ServerCode::kPong:
          ch::ProtocolError("unexpected Pong during a query");
        default:
          break;  // totals, extremes, logs, profile information and events
      }
    }
  } catch (const WireError& e) {
    broken_ = true;
    s.Close();
    return Error::Make(e.kind(), e.what());
  } catch (const std::bad_alloc&) {
    broken_ = true;
    s.Close();
    return Error::Make(Errc::kUnavailable, "clickhouse: out of memory while reading the reply");
  }
}

// Must run between statements, when no reply is outstanding. Progress packets before the Pong are
// skipped; an exception is returned without marking the connection broken.
Result<void> ClickHouseConnection::PingWithin(std::chrono::milliseconds timeout) {
  if (broken_) return Error::Make(Errc::kUnavailable, "clickhouse: connection is broken");
  Impl& s = *impl_;
  s.deadline = Clock::now() + timeout;
  try {
    s.WriteAll(ch::EncodePing());
    ch::Packet p;
    for (;;) {
      s.replies->Next(s.raw, p);
      if (p.code == ch::ServerCode::kPong) return Ok();
      if (p.code == ch::ServerCode::kException) return Error::Make(Errc::kDriver, p.exception.Text());
      if (p.code != ch::ServerCode::kProgress) ch::ProtocolError("unexpected packet in reply to a ping");
    }
  } catch (const WireError& e) {
    broken_ = true;
    s.Close();
    return Error::Make(e.kind(), e.what());
  }
}

Result<void> ClickHouseConnection::Ping() { return PingWithin(timings().clickhouse_ping_timeout); }

// Returns whether more rows are wanted; as the result of on_block, false makes Run cancel the
// query.
bool AppendBlockRows(const ch::Block& block, std::optional<RowsBuilder>& rows, std::size_t max_rows, bool log_rows,
                     RowsJson* rows_json) {
  // The first block creates the builder, even one without rows, so an empty result still has its
  // column names.
  if (!rows) rows.emplace(block.Names(), max_rows, log_rows, rows_json);
  const auto& cols = block.columns();
  const std::size_t width = std::min(cols.size(), rows->ColumnCount());
  for (std::size_t r = 0; r < block.rows(); ++r) {
    // Checked before each row, so a limit reached inside a block drops the remaining rows whole.
    if (rows->Full()) return false;
    for (std::size_t c = 0; c < width; ++c) cols[c].column->Emit(r, rows->Cell(c));
    rows->EndRow();
  }
  // Reports a builder that this block has just filled, so the query is cancelled without waiting
  // for another block.
  return !rows->Full();
}

Result<Rows> ClickHouseConnection::Query(const std::string& sql, const Args& args, const QueryOptions& opts) {
  if (!args.empty()) return Error::Make(Errc::kInternal, "clickhouse: arguments must be bound before the query is sent");
  ClickHouseRunOptions run;
  run.read_only = opts.read_only;
  run.exact_values = opts.exact_values;
  run.timeout = opts.timeout.count() > 0 ? opts.timeout : timings().clickhouse_query_timeout;
  std::optional<RowsBuilder> rows;
  run.on_block = [&](const ch::Block& b) { return AppendBlockRows(b, rows, opts.max_rows, opts.log_rows, opts.rows_json); };
  auto r = Run(sql, run);
  if (!r.ok()) return r.error();
  // Run does not pass on blocks without columns, so a statement that returns nothing leaves the
  // builder unset. It then gives a result with no columns and no rows.
  if (!rows) rows.emplace(std::vector<std::string>{}, opts.max_rows, opts.log_rows, opts.rows_json);
  return rows->TakeRows();
}

// Sets no on_block, so any data the statement returns is read and dropped, and only the
// written-row count remains.
Result<std::int64_t> ClickHouseConnection::Exec(const std::string& sql, const Args& args) {
  if (!args.empty()) return Error::Make(Errc::kInternal, "clickhouse: arguments must be bound before the statement is sent");
  ClickHouseRunOptions run;
  run.timeout = timings().clickhouse_query_timeout;
  auto r = Run(sql, run);
  if (!r.ok()) return r.error();
  return static_cast<std::int64_t>(r->written_rows);
}

bool ClickHouseConnection::PeerClosed() const { return SocketLooksClosed(impl_->fd); }

// Run sets the flag as soon as the statement is sent, so a SET that the server then rejects counts
// as a change too.
Result<void> ClickHouseConnection::StartReset() {
  // The native protocol cannot reset a session: one that a statement changed is closed.
  if (session_changed_) return Error::Make(Errc::kUnavailable, "clickhouse: session changed by the last statement");
  return Ok();
}

}  // namespace connector::datasources::detail
