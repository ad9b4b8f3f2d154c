/*
 * Accepts native-protocol connections on a loopback socket and answers them from scripted replies.
 * One acceptor thread starts a worker thread per connection; the worker reads the login, then
 * loops over pings and queries, recording each before answering. Both sides must agree on the
 * lower of the two revisions, because it decides which fields exist in a packet, and one field too
 * many or too few shifts everything read after it. Workers, acceptor and test threads share the
 * records, the handler and the open descriptors under one mutex. The destructor wakes and joins
 * the threads before it frees what they use.
 */
#include "tests/support/fake_clickhouse_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "connector/datasources/detail/clickhouse_columns.hpp"
#include "connector/datasources/detail/clickhouse_connection.hpp"
#include "connector/datasources/detail/clickhouse_protocol.hpp"
#include "connector/datasources/detail/clickhouse_wire.hpp"

namespace connector::testing {

namespace ch = datasources::detail::ch;

namespace ch_bytes {
namespace {
template <class T>
std::string raw(T v) {
  // Copies the bytes in host order, which is the native layout on a little-endian machine:
  // U16(0x0102) gives 02 01.
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
}  // namespace
std::string VarUInt(std::uint64_t v) {
  ch::Writer w;
  w.VarUInt(v);
  return w.Take();
}
// The length counts bytes, not characters: Str("abc") is 03 followed by the three letters.
std::string Str(std::string_view s) { return VarUInt(s.size()) + std::string(s); }
std::string U8(std::uint8_t v) { return raw(v); }
std::string U16(std::uint16_t v) { return raw(v); }
std::string U32(std::uint32_t v) { return raw(v); }
std::string U64(std::uint64_t v) { return raw(v); }
std::string I8(std::int8_t v) { return raw(v); }
std::string I16(std::int16_t v) { return raw(v); }
std::string I32(std::int32_t v) { return raw(v); }
std::string I64(std::int64_t v) { return raw(v); }
std::string F32(float v) { return raw(v); }
std::string F64(double v) { return raw(v); }
}  // namespace ch_bytes

std::string ChQuery::Setting(const std::string& name) const {
  // The first match wins when a name was sent twice. A setting sent with an empty value looks the
  // same as an absent one.
  for (const auto& [k, v] : settings)
    if (k == name) return v;
  return "";
}

namespace {

// Compared with the whole query text, so it must equal the driver's probe byte for byte; otherwise
// the probe would reach the handler and show up in UserQueries.
constexpr const char* kProbe = "SELECT value FROM system.settings WHERE name = 'readonly'";

// Settings the old binary form carries as numbers; the rest as texts.
bool numericSetting(const std::string& name) {
  // A name missing from this list is read as a length-prefixed text, so a number sent for it would
  // be taken as a length and misalign the rest of the query packet.
  return name == "readonly" || name == "max_execution_time" || name == "max_block_size" || name == "max_result_rows" ||
         name == "max_threads";
}

// Does not own its members: Serve frees the TLS object and closes the descriptor. A null ssl means
// plain TCP and picks recv/send over the SSL calls.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

// Reads from a connection's socket for the protocol reader.
class ConnSource final : public ch::Source {
 public:
  explicit ConnSource(Conn& c) : c_(c) {}
  // The returned view points into buf_ and is overwritten by the next call. End of stream is
  // thrown like a failure, so a session blocked in a read unwinds to Serve when the peer leaves or
  // the socket is shut down.
  std::string_view Next() override {
    for (;;) {
      datasources::detail::ScopedSigpipeBlock no_sigpipe;
      const int n = c_.ssl ? SSL_read(c_.ssl, buf_, sizeof buf_) : static_cast<int>(::recv(c_.fd, buf_, sizeof buf_, 0));
      if (n > 0) return std::string_view(buf_, static_cast<std::size_t>(n));
      if (n < 0 && !c_.ssl && errno == EINTR) continue;
      throw ch::WireError(Errc::kUnavailable, "fake clickhouse: peer closed");
    }
  }

 private:
  Conn& c_;
  char buf_[64 << 10];
};

void sendAll(Conn& c, std::string_view data) {
  // MSG_NOSIGNAL covers only the plain send; OpenSSL writes to the socket itself and takes no such
  // flag.
  datasources::detail::ScopedSigpipeBlock no_sigpipe;
  while (!data.empty()) {
    const int n = c.ssl ? SSL_write(c.ssl, data.data(), static_cast<int>(data.size()))
                        : static_cast<int>(::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL));
    if (n <= 0) throw ch::WireError(Errc::kUnavailable, "fake clickhouse: write failed");
    // A send may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct FakeClickHouseServer::Impl {
  // The options, listener, port and TLS context are set before the acceptor thread starts and not
  // changed while threads run, so they are read without the mutex.
  FakeClickHouseOptions opts;
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread acceptor;

  mutable std::mutex mu;
  // Wakes sessions parked on a hanging reply once stopping is set.
  std::condition_variable stopped_cv;
  bool stopping = false;                // guarded by mu
  Handler handler;                      // guarded by mu
  std::vector<ChQuery> queries;         // guarded by mu
  std::vector<ChLogin> logins;          // guarded by mu
  std::size_t pings = 0;                // guarded by mu
  std::size_t connections = 0;          // guarded by mu
  // A descriptor is removed and closed in one step under mu, so a shutdown sent to a member of
  // this set cannot hit a number the system has since reused.
  std::set<int> open_fds;               // guarded by mu
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers;     // guarded by mu

  void Accept() {
    for (;;) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Checking stopping and registering the descriptor under one lock leaves no gap: a
      // connection is either seen by the destructor's shutdown loop or closed right here.
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      ++connections;
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Runs one connection to its end on its own thread. Exceptions must stop here, since one leaving
  // a thread function would terminate the test process.
  void Serve(int fd) {
    Conn c;
    c.fd = fd;
    try {
      if (tls) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, fd);
        datasources::detail::ScopedSigpipeBlock no_sigpipe;
        if (SSL_accept(c.ssl) != 1) throw ch::WireError(Errc::kUnavailable, "fake clickhouse: TLS accept failed");
      }
      Session(c);
    } catch (const std::exception&) {
      // the client went away, or sent something the fake cannot read
    }
    // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
    // separately below.
    if (c.ssl) SSL_free(c.ssl);
    std::lock_guard lock(mu);
    if (open_fds.erase(fd)) ::close(fd);
  }

  // Speaks the protocol in order: login, server greeting, then requests until the peer leaves or a
  // reply ends the connection. Returning is how it hangs up, as Serve then closes the socket.
  void Session(Conn& c) {
    ConnSource src(c);
    ch::Reader r(src);
    ch::WireLimits limits;
    // Hello.
    if (r.VarUInt() != 0) return;
    ChLogin login;
    login.client_name = r.String(limits.max_meta_string);
    // The client's version numbers are read and dropped to keep the reader aligned.
    r.VarUInt();
    r.VarUInt();
    login.client_revision = r.VarUInt();
    login.database = r.String(limits.max_meta_string);
    login.user = r.String(limits.max_meta_string);
    login.password = r.String(limits.max_meta_string);
    {
      // Recorded before the password check, so refused logins appear in Logins() too.
      std::lock_guard lock(mu);
      logins.push_back(login);
    }
    ch::Writer w;
    // An empty configured password turns the check off and lets any login through.
    if (!opts.password.empty() && login.password != opts.password) {
      w.VarUInt(2);
      w.Fixed<std::int32_t>(516);
      w.String("DB::Exception");
      w.String(login.user + ": Authentication failed: password is incorrect, or there is no user with such name.");
      w.String("");
      w.U8(0);
      sendAll(c, w.buffer());
      return;
    }
    // With 54467 announced and a client at 54420, the connection speaks 54420. The greeting still
    // announces 54467, and its optional fields follow the lower number.
    const std::uint64_t rev = std::min(opts.revision, login.client_revision);
    w.VarUInt(0);
    w.String("ClickHouse");
    w.VarUInt(24);
    w.VarUInt(3);
    w.VarUInt(opts.revision);
    if (rev >= ch::rev::kServerTimezone) w.String(opts.timezone);
    if (rev >= ch::rev::kServerDisplayName) w.String("fake");
    if (rev >= ch::rev::kVersionPatch) w.VarUInt(1);
    sendAll(c, w.Take());
    // Sent by the client after the greeting, so it can be read only once the greeting has gone
    // out.
    if (rev >= ch::rev::kAddendum) r.String(limits.max_meta_string);  // quota key

    for (;;) {
      const std::uint64_t code = r.VarUInt();
      if (code == static_cast<std::uint64_t>(ch::ClientCode::kPing)) {
        {
          std::lock_guard lock(mu);
          ++pings;
        }
        sendAll(c, ch_bytes::VarUInt(4));
        continue;
      }
      // Requests are read between replies, so a cancel is seen only after the answer has been
      // written in full; nothing is left to stop.
      if (code == static_cast<std::uint64_t>(ch::ClientCode::kCancel)) continue;
      if (code != static_cast<std::uint64_t>(ch::ClientCode::kQuery)) return;
      ChQuery q = ReadQuery(r, rev, limits);
      // The empty data packet after the query must be consumed now, or the loop would take its
      // code for the next request and hang up.
      ReadClientData(r, rev, q.compress, limits);
      Handler h;
      {
        std::lock_guard lock(mu);
        // Stored before the handler runs, so a handler calling Queries() finds its own query
        // there.
        queries.push_back(q);
        // Copied so that it runs without the lock: it may call back into the server, and a slow
        // one does not hold up other connections.
        h = handler;
      }
      // The probe is answered first, then the handler if one is set, then the default. A handler
      // therefore never sees the probe.
      ChReply reply = q.text == kProbe ? ChReply::Rows({{"value", "String", ch_bytes::Str(opts.session_readonly)}}, 1)
                      : h            ? h(q)
                                     : DefaultReply(q);
      if (reply.hang) {
        std::unique_lock lock(mu);
        // The wait releases mu while it sleeps, so other connections go on working.
        stopped_cv.wait(lock, [&] { return stopping; });
        return;
      }
      if (reply.raw) {
        sendAll(c, *reply.raw);
        // Hanging up keeps a test's malformed bytes from being followed by a regular reply.
        return;
      }
      Answer(c, r, reply, q, rev, limits);
    }
  }

  // Reads fields in wire order, and most are dropped unrecorded. Each revision check must match
  // what the client writes at that revision, or later fields are read from the wrong place.
  ChQuery ReadQuery(ch::Reader& r, std::uint64_t rev, const ch::WireLimits& limits) {
    ChQuery q;
    q.revision = rev;
    const std::size_t meta = limits.max_meta_string;
    r.String(meta);  // query id
    if (rev >= ch::rev::kClientInfo) {
      r.U8();
      r.String(meta);
      r.String(meta);
      r.String(meta);
      if (rev >= ch::rev::kInitialQueryStartTime) r.Fixed<std::int64_t>();
      r.U8();
      r.String(meta);
      r.String(meta);
      r.String(meta);
      r.VarUInt();
      r.VarUInt();
      r.VarUInt();
      if (rev >= ch::rev::kQuotaKeyInClientInfo) r.String(meta);
      if (rev >= ch::rev::kDistributedDepth) r.VarUInt();
      if (rev >= ch::rev::kVersionPatch) r.VarUInt();
      // A non-zero byte announces trace fields that are not parsed here, so the session ends
      // rather than reading them as something else.
      if (rev >= ch::rev::kOpenTelemetry && r.U8() != 0) throw ch::WireError(Errc::kDriver, "fake: trace context");
      if (rev >= ch::rev::kParallelReplicas) {
        r.VarUInt();
        r.VarUInt();
        r.VarUInt();
      }
    }
    for (;;) {
      std::string name = r.String(meta);
      // An empty name ends the settings list; the parameters below end the same way.
      if (name.empty()) break;
      std::string value;
      if (rev >= ch::rev::kSettingsAsStrings) {
        r.VarUInt();  // flags
        value = r.String(meta);
      } else if (numericSetting(name)) {
        value = std::to_string(r.VarUInt());
      } else {
        value = r.String(meta);
      }
      q.settings.emplace_back(std::move(name), std::move(value));
    }
    if (rev >= ch::rev::kInterserverSecret) r.String(meta);
    r.VarUInt();  // stage
    q.compress = r.VarUInt() != 0;
    q.text = r.String(meta);
    if (rev >= ch::rev::kParameters) {
      for (;;) {
        if (r.String(meta).empty()) break;
        r.VarUInt();
        r.String(meta);
      }
    }
    return q;
  }

  // The client's data packet: must be an empty block.
  void ReadClientData(ch::Reader& r, std::uint64_t rev, bool compress, const ch::WireLimits& limits) {
    // The packet code and the table name come before the compressed part, so they are read from
    // the connection itself; only the block goes through the frame decoder.
    if (r.VarUInt() != static_cast<std::uint64_t>(ch::ClientCode::kData)) throw ch::WireError(Errc::kDriver, "fake: data expected");
    if (rev >= ch::rev::kTemporaryTables) r.String(limits.max_meta_string);
    ch::TypeEnv env;
    ch::Block block;
    if (compress) {
      ch::CompressedSource frames(limits);
      frames.Attach(r);
      ch::Reader plain(frames);
      block.Read(plain, rev, env);
    } else {
      block.Read(r, rev, env);
    }
    if (block.rows() != 0 || !block.columns().empty()) throw ch::WireError(Errc::kDriver, "fake: unexpected client rows");
  }

  // Without rows this gives a header: names and types with a row count of 0 and no column bytes.
  // The caller must supply data that fits b.rows, as nothing checks it here.
  std::string EncodeBlock(const ChBlock& b, std::uint64_t rev, bool with_rows) {
    ch::Writer w;
    // Block information as numbered fields: field 1 is a zero byte, field 2 is -1, and 0 ends the
    // list.
    w.VarUInt(1);
    w.U8(0);
    w.VarUInt(2);
    w.Fixed<std::int32_t>(-1);
    w.VarUInt(0);
    w.VarUInt(b.columns.size());
    w.VarUInt(with_rows ? b.rows : 0);
    for (const ChColumn& col : b.columns) {
      w.String(col.name);
      w.String(col.type);
      // One more byte per column from this revision on: at 54453 the type is followed directly by
      // the data, at 54454 by a zero byte first.
      if (rev >= 54454) w.U8(0);
      if (with_rows && b.rows > 0) w.Raw(col.data);
    }
    return w.Take();
  }

  void SendBlock(Conn& c, std::uint64_t code, const ChBlock& b, std::uint64_t rev, bool compress, bool with_rows) {
    ch::Writer w;
    // The code and the empty table name stay outside the compressed frames, mirroring how
    // ReadClientData reads them.
    w.VarUInt(code);
    if (rev >= ch::rev::kTemporaryTables) w.String("");
    const std::string body = EncodeBlock(b, rev, with_rows);
    if (!compress) {
      w.Raw(body);
    } else {
      // Cuts the body into pieces of frame_bytes: 2.5 MiB at the default 1 MiB gives pieces of 1,
      // 1 and 0.5 MiB. The cuts ignore column borders, so a client must join frames while reading
      // a value.
      for (std::size_t at = 0; at < body.size() || at == 0; at += opts.frame_bytes) {
        w.Raw(ch::CompressFrames(std::string_view(body).substr(at, opts.frame_bytes)));
        if (body.empty()) break;
      }
    }
    sendAll(c, w.Take());
  }

  void SendExtras(Conn& c, std::uint64_t rev) {
    ch::Writer w;
    // Progress.
    w.VarUInt(3);
    w.VarUInt(10);
    w.VarUInt(100);
    w.VarUInt(10);
    // The two written counters exist only from this revision; sending them to an older client
    // would make it read them as the next packet's code.
    if (rev >= ch::rev::kClientWriteInfo) {
      w.VarUInt(0);
      w.VarUInt(0);
    }
    // A server log line (never compressed).
    w.VarUInt(10);
    w.String("");
    ChBlock log{{{"text", "String", ch_bytes::Str("log line")}}, 1};
    w.Raw(EncodeBlock(log, rev, true));
    // Profile events (never compressed), from revision 54451.
    if (rev >= 54451) {
      w.VarUInt(14);
      w.String("");
      // The LowCardinality column is spelled out: version, flags, a dictionary of one key
      // ("Query"), then one row whose one-byte index 0 points to that key.
      ChBlock ev{{{"name", "LowCardinality(String)",
                   ch_bytes::Cat(ch_bytes::U64(1), ch_bytes::U64(1u << 9), ch_bytes::U64(1), ch_bytes::Str("Query"),
                                 ch_bytes::U64(1), ch_bytes::U8(0))},
                  {"value", "Int64", ch_bytes::I64(1)}},
                 1};
      w.Raw(EncodeBlock(ev, rev, true));
    }
    // Profile information.
    w.VarUInt(6);
    for (int i = 0; i < 3; ++i) w.VarUInt(1);
    w.U8(0);
    w.VarUInt(0);
    w.U8(0);
    sendAll(c, w.Take());
  }

  // Sends the header, the data blocks and then either an exception or the end of the stream. The
  // connection stays usable after each of these, and Session goes on to the next request.
  void Answer(Conn& c, ch::Reader& r, const ChReply& reply, const ChQuery& q, std::uint64_t rev,
              const ch::WireLimits& limits) {
    if (reply.ask_for_rows) {
      // Without a scripted block the client still needs a header, so a single UInt8 column "x"
      // stands in.
      ChBlock header = reply.blocks.empty() ? ChBlock{{{"x", "UInt8", ""}}, 0} : reply.blocks[0];
      SendBlock(c, 1, header, rev, q.compress, false);
      // Waits for the client's closing empty block before ending the stream; the other reply
      // fields are not used on this path.
      ReadClientData(r, rev, q.compress, limits);
      sendAll(c, ch_bytes::VarUInt(5));
      return;
    }
    if (!reply.blocks.empty()) SendBlock(c, 1, reply.blocks[0], rev, q.compress, false);
    for (std::size_t i = 0; i < reply.blocks.size(); ++i) {
      SendBlock(c, 1, reply.blocks[i], rev, q.compress, true);
      // Extras follow the first data block, so a reply without blocks sends none even when extras
      // is true.
      if (i == 0 && reply.extras) SendExtras(c, rev);
    }
    ch::Writer w;
    if (reply.exception) {
      w.VarUInt(2);
      w.Fixed<std::int32_t>(reply.exception->first);
      w.String("DB::Exception");
      w.String(reply.exception->second);
      w.String("stack");
      w.U8(1);  // one nested exception, which the client skips
      w.Fixed<std::int32_t>(1);
      w.String("DB::Exception");
      w.String("nested");
      w.String("");
      w.U8(0);
      sendAll(c, w.Take());
      return;
    }
    if (reply.written_rows) {
      w.VarUInt(3);
      w.VarUInt(0);
      w.VarUInt(0);
      w.VarUInt(0);
      if (rev >= ch::rev::kClientWriteInfo) {
        w.VarUInt(reply.written_rows);
        // The byte count is made up as 8 per row: 3 written rows are reported as 24 bytes.
        w.VarUInt(reply.written_rows * 8);
      }
    }
    w.VarUInt(5);
    sendAll(c, w.Take());
  }
};

FakeClickHouseServer::FakeClickHouseServer(Handler handler, FakeClickHouseOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->opts.tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(impl_->tls, impl_->opts.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(impl_->tls, impl_->opts.key_file.c_str(), SSL_FILETYPE_PEM);
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which lets the system pick a free one; getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->listen_fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  // Started last, because the thread reads the listener and the TLS context at once.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

// Sets stopping and shuts the open sockets first, so blocked reads and hanging replies return;
// then ends the acceptor, and only then collects the workers, as no new ones can appear after that
// join.
FakeClickHouseServer::~FakeClickHouseServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  ::close(impl_->listen_fd);
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // Taken out so the joins run without the lock: a worker needs mu to finish, and joining while
    // holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  // Freed after the joins, since workers create their TLS objects from it.
  if (impl_->tls) SSL_CTX_free(impl_->tls);
}

std::uint16_t FakeClickHouseServer::Port() const { return impl_->port; }

void FakeClickHouseServer::SetHandler(Handler handler) {
  // Takes effect from the next query; a call in progress keeps its own copy. An empty handler
  // brings back DefaultReply.
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<ChQuery> FakeClickHouseServer::Queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}

std::vector<ChQuery> FakeClickHouseServer::UserQueries() const {
  std::vector<ChQuery> out;
  // Filters a copy of the list, so the lock is not held during the loop.
  for (auto& q : Queries())
    if (q.text != kProbe) out.push_back(q);
  return out;
}

std::vector<ChLogin> FakeClickHouseServer::Logins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logins;
}

std::size_t FakeClickHouseServer::Pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

std::size_t FakeClickHouseServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void FakeClickHouseServer::DropConnections() {
  std::lock_guard lock(impl_->mu);
  // Only shuts the sockets down; each worker then fails its read or write and closes its own
  // descriptor. Connections() still counts them.
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

const char* FakeClickHouseServer::ReadOnlyProbe() { return kProbe; }

ChReply FakeClickHouseServer::DefaultReply(const ChQuery& q) {
  // An exact match: "select 1" or a trailing space gets the empty reply instead.
  if (q.text == "SELECT 1") return ChReply::Rows({{"1", "UInt8", ch_bytes::U8(1)}}, 1);
  ChReply r;
  r.extras = false;
  return r;
}

}  // namespace connector::testing
