// The local HTTP server on Boost.Beast: the only file of this folder that sees Beast or Asio.
//
// Each connection is a Session living on its own strand. A read is kept pending on the socket at
// all times (also while a handler runs, so a client that leaves is noticed); what arrives is fed
// to a Beast request parser. A complete request goes to the router; the handler replies through
// an Exchange (our ResponseWriter), which serialises the reply itself and posts the bytes to the
// session's strand, where one write is in flight at a time. A reply from a handler's thread is
// first offered to the socket from that thread (Session::TryWriteDirect), so the client does not
// wait for the I/O thread to wake; when all of it went, the strand finishes the exchange the next
// time it runs for the connection (see Session::DirectReplyWritten).
#include "connector/console/web_server.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/buffers_range.hpp>

#include "connector/console/handler_lane.hpp"
#include "connector/console/status_text.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::console {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;

// A client's reply backlog beyond this (a stream it does not read) drops the connection.
constexpr std::size_t kMaxWriteBacklog = std::size_t(16) << 20;
// Bytes read ahead (pipelined requests) while a handler runs, before reading pauses.
constexpr std::size_t kMaxReadAhead = std::size_t(64) << 10;
constexpr std::size_t kReadChunk = 16 << 10;
// A client that leaves more than this of its replies unread gets no further request served until
// it has taken them (a client that pipelines requests and never reads costs no more than this).
constexpr std::size_t kMaxUnreadReplyBytes = std::size_t(64) << 10;
constexpr auto kHoldCheckInterval = std::chrono::milliseconds(20);
// Connections taken from the listen queue in one go.
constexpr std::size_t kAcceptBatch = 64;
// Connections looked at to choose one to give up when the cap is reached.
constexpr std::size_t kEvictionSample = 64;
// Descriptors the connection cap leaves to the rest of the agent (databases, the backend link,
// handlers' own calls, files).
constexpr std::size_t kReservedDescriptors = 256;

// ---- Request bodies ------------------------------------------------------------------------------

// A request body read into a string that grows with what arrives. (Beast's string body reserves
// the whole announced length up front, so thousands of clients announcing large bodies and
// sending them slowly would each hold a large allocation from the start.)
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kInitialBodyReserve)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    static constexpr std::uint64_t kInitialBodyReserve = 64 << 10;
    value_type& body_;
  };
};

using RequestParser = http::request_parser<GrowingStringBody>;

// ---- Serialising replies -----------------------------------------------------------------------

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at || cached.empty()) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_at = now;
  }
  return cached;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

void appendStatusLine(std::string& out, int version, int status) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out.append(text);
  }
  out += "\r\n";
}

// A handler's header, with line breaks and NUL in the value turned into blanks so a value can
// never start another header. Headers with invalid names are left out.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (!validHeaderName(name)) return;
  out.append(name);
  out += ": ";
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  out += "\r\n";
}

// The headers the server itself decides.
bool isFramingHeader(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

// The content type of a body whose handler named none.
std::string_view sniffContentType(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  if (i < body.size() && body[i] == '<') return "text/html; charset=utf-8";
  for (std::size_t j = 0; j < body.size() && j < 512; ++j) {
    auto c = static_cast<unsigned char>(body[j]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A piece of a reply: owned bytes, then bytes that live as long as the program (a compiled-in file
// sent without copying).
struct Outgoing {
  Outgoing(std::string b = {}, std::string_view t = {}) : bytes(std::move(b)), tail(t) {}  // NOLINT: from bytes
  std::size_t size() const { return bytes.size() + tail.size(); }
  std::string bytes;
  std::string_view tail;
};

// The reply's head, and its body unless it is a static body (which Outgoing::tail carries).
std::string serializeResponse(const HttpResponse& r, bool head, int version, bool close) {
  bool no_body = statusHasNoBody(r.status);
  const std::string_view body = r.Body();
  std::string out;
  out.reserve(160 + (r.static_body.empty() ? body.size() : 0));
  appendStatusLine(out, version, r.status);
  bool has_type = false, has_date = false;
  for (const auto& [name, value] : r.headers) {
    if (isFramingHeader(name)) continue;
    if (EqualFold(name, "Content-Type")) has_type = true;
    if (EqualFold(name, "Date")) has_date = true;
    appendHeader(out, name, value);
  }
  if (!has_type && !no_body && !body.empty()) appendHeader(out, "Content-Type", sniffContentType(body));
  if (!no_body) appendHeader(out, "Content-Length", std::to_string(body.size()));
  if (!has_date) appendHeader(out, "Date", httpDate());
  if (close) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head && !no_body && r.static_body.empty()) out += r.body;
  return out;
}

std::string serializeStreamHead(int status, const HeaderList& headers, int version, bool chunked, bool close) {
  std::string out;
  appendStatusLine(out, version, status);
  bool has_date = false;
  for (const auto& [name, value] : headers) {
    if (isFramingHeader(name)) continue;
    if (EqualFold(name, "Date")) has_date = true;
    appendHeader(out, name, value);
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!has_date) appendHeader(out, "Date", httpDate());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

bool wantsClose(const HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (EqualFold(name, "Connection") && EqualFold(value, "close")) return true;
  }
  return false;
}

// ---- Server state shared by the listener, the sessions and their exchanges ----------------------

// `rate` takes a second, at most `rate` at once. Thread-safe.
class TokenBucket {
 public:
  explicit TokenBucket(double rate) : rate_(std::max(rate, 1.0)), tokens_(rate_) {}
  bool Take() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ != TimePointZero()) {
      tokens_ = std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  static std::chrono::steady_clock::time_point TimePointZero() { return {}; }
  const double rate_;
  std::mutex mu_;
  double tokens_;                              // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

class Session;

struct Core {
  // One io_context per I/O thread: a connection lives on one of them all its life, so the work a
  // handler's thread posts to it wakes that thread alone (threads sharing one context hand work
  // to each other through a condition variable, a futex wake-up per hand-off).
  std::vector<std::unique_ptr<net::io_context>> iocs;
  // Each context runs until Stop, also while none of its connections has an operation pending.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::atomic<std::size_t> next_ioc{0};
  std::shared_ptr<const Router> router;
  ServerOptions opts;
  std::size_t max_connections = 0;  // the cap in force (options and descriptor limit)
  std::shared_ptr<HandlerLane> lane;

  std::mutex mu;
  bool stopped = false;                                        // guarded by mu
  // Work posted from handlers' threads checks this under a shared lock: the many posts of busy
  // handlers never wait for one another, and none slips in once Stop has set it.
  std::shared_mutex post_mu;
  bool post_stopped = false;  // guarded by post_mu
  // Every open connection; a session knows its index. Guarded by mu.
  std::vector<std::pair<Session*, std::weak_ptr<Session>>> live;
  std::size_t evicting = 0;  // connections given up whose close has not run yet; guarded by mu
  TokenBucket pipelining;    // pipelined requests served, all connections together

  Core(int threads, const ServerOptions& o)
      : opts(o), pipelining(static_cast<double>(o.max_pipelined_per_second)) {
    for (int i = 0; i < threads; ++i) {
      iocs.push_back(std::make_unique<net::io_context>(1));
      keep_running.push_back(net::make_work_guard(*iocs.back()));
    }
  }

  // The context of the next connection, in turn.
  net::io_context& NextContext() { return *iocs[next_ioc.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }
};

// A unit of work for a session's strand, posted from any thread. Dropped once the server stops.
template <class Executor, class Fn>
void postToStrand(Core& core, const Executor& ex, Fn&& fn) {
  std::shared_lock lock(core.post_mu);
  if (core.post_stopped) return;
  net::post(ex, std::forward<Fn>(fn));
}

// ---- One connection ------------------------------------------------------------------------------

// Logs that connections are being refused, at most once a minute.
void logRefusal(std::size_t cap) {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t prev = last.load();
  if (prev != 0 && now - prev < 60) return;
  if (!last.compare_exchange_strong(prev, now)) return;
  log::Logf("⚠️ local HTTP server: {} connections are open and all busy; refusing new ones", cap);
}

using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

class Exchange;

// The connection's life: kAwaiting (reading a request's headers) -> kBody (its body) ->
// kHandling (its handler runs and the reply is written) -> kAwaiting for the next request, or
// kClosing (half-closed, discarding what the client still sends) -> kClosed. kHeld stands in for
// kAwaiting while the next request, already received, has to wait: the client leaves more than
// kMaxUnreadReplyBytes of earlier replies unread, or it pipelines requests and the server's
// budget for pipelined requests is spent.
//
// The socket is never read into the parse buffer from an operation left pending: the session
// waits for the socket to become readable (which needs no buffer) and then reads what is there
// at once, on its strand, into the buffer. Bytes that arrive while a handler runs are kept (up
// to kMaxReadAhead) and parsed, in order, once the reply has been written.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Core> core, Strand strand, tcp::socket socket)
      : core_(std::move(core)),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        timer_(strand_) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                             : addr.to_string() + ":" + std::to_string(ep.port());
    }
    socket_.non_blocking(true, ec);
  }

  ~Session() {
    std::lock_guard lock(core_->mu);
    UnregisterLocked();
  }

  /// Registers the session with the core (the caller holds core.mu and has checked the cap).
  void RegisterLocked() {
    slot_ = core_->live.size();
    core_->live.emplace_back(this, weak_from_this());
    registered_ = true;
  }

  void Start() {
    net::dispatch(strand_, [self = shared_from_this()] {
      self->BeginAwaiting();
      self->WaitReadable();
    });
  }

  /// Runs `fn` on this session's strand: at once when already there, else posted.
  template <class Fn>
  void OnStrand(Fn&& fn) {
    if (strand_.running_in_this_thread()) {
      fn();
    } else {
      postToStrand(*core_, strand_, std::forward<Fn>(fn));
    }
  }

  /// For a connection beyond the cap, before Start: a short 503 written at once (never waited
  /// for), then the connection is closed.
  void RefuseBusy() {
    static const std::string reply = serializeResponse(BusyReply(), false, 11, true);
    error_code ec;
    socket_.write_some(net::buffer(reply), ec);
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // Take what the client has already sent, so that closing does not reset the connection
    // before it has read the reply.
    char scratch[4096];
    while (socket_.read_some(net::buffer(scratch), ec) > 0 && !ec) {
    }
    socket_.close(ec);
    logRefusal(core_->max_connections);
  }

  void SetNoDelay() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
  }

  /// From any thread: close the connection now.
  void CloseFromOutside() {
    postToStrand(*core_, strand_, [self = shared_from_this()] { self->CloseNow(); });
  }

  /// On the strand: queue bytes of the current reply. `last` ends the reply; `close` then closes
  /// the connection instead of waiting for the next request.
  void QueueWrite(Outgoing out, bool last, bool close);

  bool OnItsStrand() const { return strand_.running_in_this_thread(); }

  /// From a handler's thread, for a whole reply: writes what the socket takes now, without
  /// waiting, when nothing else of this connection is queued or being written (so the order of
  /// the bytes holds) and the connection is open. Returns the bytes written (0 when none); the
  /// caller queues the rest, or reports a complete write with DirectReplyWritten.
  std::size_t TryWriteDirect(const Outgoing& out) {
    std::lock_guard lock(fd_mu_);
    if (fd_closed_ || backlog_.load() != 0) return 0;
    // From here on, a request the strand reads may be the client's answer to this reply.
    reply_started_.store(true);
    iovec pieces[2] = {{const_cast<char*>(out.bytes.data()), out.bytes.size()},
                       {const_cast<char*>(out.tail.data()), out.tail.size()}};
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = out.tail.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return 0;  // full or failed: the queued write finds out which
    return static_cast<std::size_t>(n);
  }

  /// On the strand: bytes of a reply written by TryWriteDirect, the rest of which is queued.
  void CountSent(std::size_t bytes) { sent_unconfirmed_ += bytes; }

  /// From the handler's thread, once TryWriteDirect wrote a whole reply of `bytes`. The strand
  /// finishes the exchange when it next runs for this connection: the client's next request or
  /// its leaving wakes it, and so does the handling check (OnTimer) of a client that goes quiet.
  /// That spares waking the I/O thread for every reply. True when the strand is needed now
  /// instead (the caller posts CompleteDirect): the connection closes after this reply, or bytes
  /// of a further request already wait in its buffer.
  bool DirectReplyWritten(std::size_t bytes, bool close) {
    direct_bytes_ = bytes;
    direct_close_ = close;
    direct_at_ = std::chrono::steady_clock::now();
    SetWaitingOnClient(true);  // it waits on its client again (the connection cap's choice)
    replied_directly_.store(true);  // seq_cst: pairs with read_ahead_ (see ReadAvailable)
    return close || read_ahead_.load();
  }

  /// On the strand: finishes the exchange whose reply was written whole by its handler's thread.
  /// Nothing to do when it is finished already (the calls may overlap).
  void CompleteDirect() {
    // seq_cst: after ReadAvailable's store of read_ahead_, so that this or the handler's thread
    // sees the other (DirectReplyWritten).
    if (state_ != State::kHandling || !replied_directly_.load()) return;
    sent_unconfirmed_ += direct_bytes_;
    QueueWrite(Outgoing(), /*last=*/true, direct_close_);
  }

  std::atomic<std::size_t>& backlog() { return backlog_; }

  /// Under core.mu: leaves the connection list (the session is being given up or destroyed).
  void UnregisterLocked() {
    if (!registered_) return;
    registered_ = false;
    auto& live = core_->live;
    if (slot_ + 1 != live.size()) {
      live[slot_] = std::move(live.back());
      live[slot_].first->slot_ = slot_;
    }
    live.pop_back();
    if (evicted_) --core_->evicting;
  }

  /// Under core.mu: since when the connection has waited on its client (for a request, a body,
  /// or to take its replies); 0 while it does not (a handler runs) or once it is given up.
  std::int64_t WaitingSinceLocked() const { return evicted_ ? 0 : waiting_since_.load(std::memory_order_relaxed); }

  /// Under core.mu: the session was chosen to make room; it closes once its strand runs.
  void MarkEvictedLocked() {
    evicted_ = true;
    ++core_->evicting;
  }

 private:
  // Bytes of the session's own (not an exchange's), counted in the backlog like an exchange's.
  void QueueOwn(std::string bytes, bool last, bool close) {
    backlog_ += bytes.size();
    QueueWrite(std::move(bytes), last, close);
  }

  enum class State { kAwaiting, kHeld, kBody, kHandling, kClosing, kClosed };

  // Marks whether the connection waits on its client; `first` puts it first in line to be given
  // up (a connection that is closing anyway).
  void SetWaitingOnClient(bool waiting, bool first = false) {
    std::int64_t stamp = 0;
    if (first) {
      stamp = 1;
    } else if (waiting) {
      stamp = std::max<std::int64_t>(2, std::chrono::steady_clock::now().time_since_epoch().count());
    }
    waiting_since_.store(stamp, std::memory_order_relaxed);
  }

  // `now`: when the connection began to wait for the request (a reply written by a handler's
  // thread ended earlier than the strand learnt).
  void BeginAwaiting(TimePoint now = std::chrono::steady_clock::now()) {
    state_ = State::kAwaiting;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.max_header_bytes));
    parser_->body_limit(core_->opts.max_body_bytes);
    request_deadline_ = now + timings().http_request_timeout;
    SetReadDeadline(std::min(now + timings().http_header_read_timeout, request_deadline_));
    SetWaitingOnClient(true);
  }

  bool WantsBytes() const {
    if (peer_gone_) return false;
    switch (state_) {
      case State::kAwaiting:
      case State::kBody:
      case State::kClosing:
        return true;  // the parser's limits bound what a request may buffer
      case State::kHandling:
      case State::kHeld:
        return buffer_.size() < kMaxReadAhead;  // reading resumes with the next request
      default:
        return false;
    }
  }

  void WaitReadable() {
    if (waiting_read_ || state_ == State::kClosed || !WantsBytes()) return;
    waiting_read_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(error_code ec) {
    waiting_read_ = false;
    if (state_ == State::kClosed) return;
    try {
      if (ec) return OnPeerGone();
      if (!ReadAvailable()) return;
      if (state_ == State::kHandling) CompleteDirect();  // the reply may be out already
      if (state_ == State::kAwaiting || state_ == State::kBody) TryParse();
      WaitReadable();
    } catch (const std::exception& e) {
      log::Logf("❌ local HTTP server: dropping a connection: {}", e.what());
      CloseNow();
    }
  }

  // Reads what the socket holds now. False when the connection ended (closed or failed).
  bool ReadAvailable() {
    error_code ec;
    if (state_ == State::kClosing) {
      char scratch[4096];
      socket_.read_some(net::buffer(scratch), ec);
    } else {
      std::size_t room = kReadChunk;
      if (state_ == State::kHandling || state_ == State::kHeld) {
        room = std::min(room, kMaxReadAhead - buffer_.size());
      }
      std::size_t n = socket_.read_some(buffer_.prepare(room), ec);
      buffer_.commit(n);
      if (n > 0 && state_ == State::kHandling) {
        // A handler that writes its reply itself after this store sees it and posts the
        // exchange's end; bytes read before it began to write its reply are a pipelined request
        // (see FinishExchange). Both are seq_cst, as in DirectReplyWritten.
        read_ahead_.store(true);
        if (!reply_started_.load()) read_ahead_early_ = true;
      }
    }
    if (ec == net::error::would_block || ec == net::error::try_again) return true;
    if (ec) {
      OnPeerGone();
      return false;
    }
    return true;
  }

  // The client closed its side or the connection failed.
  void OnPeerGone() {
    peer_gone_ = true;
    MarkClientGone();
    // While a handler runs, its reply is still attempted (a client may only have half-closed);
    // the connection closes after it.
    if (state_ != State::kHandling) return CloseNow();
    CompleteDirect();
  }

  // Bytes of earlier replies the client has not taken yet: a syscall, made only once enough has
  // been written since the last look for the answer to matter.
  bool TooMuchUnread() {
    if (sent_unconfirmed_ <= kMaxUnreadReplyBytes) return false;
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) return false;
    sent_unconfirmed_ = static_cast<std::size_t>(std::max(queued, 0));
    return sent_unconfirmed_ > kMaxUnreadReplyBytes;
  }

  // Holds the next request back; checks again every kHoldCheckInterval. A client that does not
  // take its replies within the write time-out loses the connection; a request held for the
  // pipelining budget keeps the time limits it had.
  void Hold(bool unread) {
    state_ = State::kHeld;
    if (unread) {
      SetReadDeadline(kNever);
      write_deadline_ = std::chrono::steady_clock::now() + timings().http_write_timeout;
      SetWaitingOnClient(true);
    }
    ScheduleHoldCheck();
  }

  void ScheduleHoldCheck() {
    hold_check_at_ = std::chrono::steady_clock::now() + kHoldCheckInterval;
    UpdateTimer();
  }

  void CheckHeld() {
    hold_check_at_ = kNever;
    if (TooMuchUnread()) {
      if (write_deadline_ == kNever) {  // held for the budget until now
        write_deadline_ = std::chrono::steady_clock::now() + timings().http_write_timeout;
        SetReadDeadline(kNever);
      }
      return ScheduleHoldCheck();
    }
    if (pipelined_ && !core_->pipelining.Take()) return ScheduleHoldCheck();
    pipelined_ = false;
    if (write_deadline_ != kNever) {
      // The client took its replies: the request's time limits start now.
      write_deadline_ = kNever;
      BeginAwaiting();
    }
    state_ = State::kAwaiting;
    TryParse();
    WaitReadable();
  }

  void TryParse() {
    if (state_ == State::kAwaiting && buffer_.size() > 0) {
      if (TooMuchUnread()) return Hold(/*unread=*/true);
      if (pipelined_) {
        if (!core_->pipelining.Take()) return Hold(/*unread=*/false);
        pipelined_ = false;
      }
    }
    while ((state_ == State::kAwaiting || state_ == State::kBody) && buffer_.size() > 0) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // A single header field too long for the parser's field store (over 64 KiB).
        return RefuseRequest(http::error::header_limit);
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return RefuseRequest(ec);
      if (state_ == State::kAwaiting && parser_->is_header_done()) {
        if (!OnHeader()) return;
      }
      if (parser_->is_done()) return OnRequest();
      if (used == 0) break;
    }
    // An idle connection keeps no read buffer of its own.
    if (state_ == State::kAwaiting && buffer_.size() == 0 && buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
  }

  // The header is in: check the announced size, answer "Expect: 100-continue", time the body.
  bool OnHeader() {
    state_ = State::kBody;
    if (auto len = parser_->content_length(); len && *len > core_->opts.max_body_bytes) {
      RefuseRequest(http::error::body_limit);
      return false;
    }
    if (!parser_->is_done()) {
      const auto& msg = parser_->get();
      auto expect = msg[http::field::expect];
      if (EqualFold(std::string_view(expect.data(), expect.size()), "100-continue") && msg.version() >= 11) {
        QueueOwn("HTTP/1.1 100 Continue\r\n\r\n", false, false);
      }
      SetReadDeadline(request_deadline_);
    }
    return true;
  }

  void RefuseRequest(error_code ec) {
    int status = 400;
    std::string_view text = "400 Bad Request";
    if (ec == http::error::body_limit) {
      status = 413;
      text = "http: request body too large";
    } else if (ec == http::error::header_limit) {
      status = 431;
      text = "431 Request Header Fields Too Large";
    }
    SetReadDeadline(kNever);
    state_ = State::kHandling;
    SetWaitingOnClient(false);
    QueueOwn(serializeResponse(HttpResponse::Text(status, text), false, 11, true), true, true);
  }

  void OnRequest();

  void MarkClientGone();

  // ---- Time limits: one timer, which wakes at the earliest deadline in force. Moving a deadline
  // later costs nothing (the timer wakes, finds nothing due and sleeps on); only an earlier one
  // re-arms it.

  void SetReadDeadline(TimePoint at) {
    read_deadline_ = at;
    UpdateTimer();
  }

  void UpdateTimer() {
    if (state_ == State::kClosed) return;
    const TimePoint next = std::min({read_deadline_, write_deadline_, hold_check_at_, handling_check_at_});
    if (next == kNever || next >= timer_at_) return;
    timer_at_ = next;
    const std::uint64_t gen = ++timer_gen_;
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this(), gen](error_code) { self->OnTimer(gen); });
  }

  void OnTimer(std::uint64_t gen) {
    if (gen != timer_gen_ || state_ == State::kClosed) return;
    timer_at_ = kNever;
    const auto now = std::chrono::steady_clock::now();
    // A client that does not take its replies in time loses the connection; so does one that
    // does not send its request in time.
    if (write_deadline_ <= now || read_deadline_ <= now) return CloseNow();
    if (hold_check_at_ <= now) CheckHeld();
    if (handling_check_at_ <= now) {
      handling_check_at_ = kNever;
      if (state_ == State::kHandling) {
        CompleteDirect();
        if (state_ == State::kHandling) handling_check_at_ = now + timings().http_header_read_timeout;
      }
    }
    UpdateTimer();
  }

  void DoWrite() {
    writing_ = true;
    write_deadline_ = std::chrono::steady_clock::now() + timings().http_write_timeout;
    UpdateTimer();
    const Outgoing& out = outbox_.front();
    sent_unconfirmed_ += out.size();
    std::array<net::const_buffer, 2> pieces = {net::buffer(out.bytes), net::buffer(out.tail.data(), out.tail.size())};
    net::async_write(socket_, pieces, [self = shared_from_this()](error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    writing_ = false;
    write_deadline_ = kNever;
    if (state_ == State::kClosed) return;
    if (ec) {
      peer_gone_ = true;
      MarkClientGone();
      CloseNow();
      return;
    }
    backlog_ -= outbox_.front().size();
    outbox_.pop_front();
    if (!outbox_.empty()) return DoWrite();
    if (reply_done_) FinishExchange();
  }

  void FinishExchange() {
    reply_done_ = false;
    exchange_.reset();
    handling_check_at_ = kNever;
    const bool direct = replied_directly_.exchange(false);
    read_ahead_.store(false);
    reply_started_.store(false);
    if (close_after_reply_ || peer_gone_) return CloseGracefully();
    BeginAwaiting(direct ? direct_at_ : std::chrono::steady_clock::now());
    // A request that came after a reply written from the handler's thread, but was read before
    // the strand heard of that write, was not pipelined. (Bytes read while that write was under
    // way count as an answer to it: a client gains nothing from that but one request per reply.)
    pipelined_ = buffer_.size() > 0 && (!direct || read_ahead_early_);
    read_ahead_early_ = false;
    TryParse();
    WaitReadable();
  }

  // Half-close, then read (and discard) what the client still sends for a short while, so the
  // kernel does not reset the connection before the client has read our last reply.
  void CloseGracefully() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosing;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    SetWaitingOnClient(true, /*first=*/true);
    SetReadDeadline(std::chrono::steady_clock::now() + timings().http_close_linger);
    WaitReadable();
  }

 public:
  void CloseNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    MarkClientGone();
    ++timer_gen_;
    error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    {
      std::lock_guard lock(fd_mu_);  // no direct write uses the descriptor while it closes
      fd_closed_ = true;
      socket_.close(ec);
    }
    outbox_.clear();
    SetWaitingOnClient(false);
    std::lock_guard lock(core_->mu);
    UnregisterLocked();
  }

 private:
  std::shared_ptr<Core> core_;
  Strand strand_;
  tcp::socket socket_;  // bound to strand_
  const int fd_;        // socket_'s descriptor, for direct writes
  net::steady_timer timer_;
  std::mutex fd_mu_;         // held by a direct write, and while the socket closes
  bool fd_closed_ = false;   // guarded by fd_mu_
  // A reply written whole from a handler's thread (DirectReplyWritten): the flag is set there
  // after the three fields, and cleared by FinishExchange on the strand, which reads the fields
  // only while it is set.
  std::atomic<bool> replied_directly_{false};
  std::size_t direct_bytes_ = 0;
  bool direct_close_ = false;
  TimePoint direct_at_{};
  // Bytes of a further request wait in buffer_ while a handler runs (set on the strand, read by
  // the handler's thread).
  std::atomic<bool> read_ahead_{false};
  // The handler's thread has begun to write the reply itself (TryWriteDirect).
  std::atomic<bool> reply_started_{false};
  std::string remote_;

  // Guarded by core_->mu.
  bool registered_ = false;
  bool evicted_ = false;
  std::size_t slot_ = 0;  // index in core_->live
  // Written on the strand, read under core_->mu when choosing a connection to give up.
  std::atomic<std::int64_t> waiting_since_{0};

  // Everything below is touched only on the strand.
  State state_ = State::kAwaiting;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  TimePoint request_deadline_ = kNever;
  TimePoint read_deadline_ = kNever;
  TimePoint write_deadline_ = kNever;
  TimePoint hold_check_at_ = kNever;
  TimePoint handling_check_at_ = kNever;  // while a handler runs: has its reply been written?
  TimePoint timer_at_ = kNever;  // when the pending wait ends; kNever when none is pending
  std::uint64_t timer_gen_ = 0;
  std::size_t sent_unconfirmed_ = 0;  // written since the client was last seen to have taken its replies
  bool pipelined_ = false;            // the next request came before the previous reply was written
  bool read_ahead_early_ = false;     // bytes read while handling, before the reply was written
  bool waiting_read_ = false;
  bool writing_ = false;
  bool peer_gone_ = false;
  std::deque<Outgoing> outbox_;
  bool reply_done_ = false;
  bool close_after_reply_ = false;
  std::weak_ptr<Exchange> exchange_;

  std::atomic<std::size_t> backlog_{0};  // bytes queued or in flight, counted by Exchange
};

// ---- One request's reply --------------------------------------------------------------------------

class Exchange final : public ResponseWriter {
 public:
  Exchange(std::shared_ptr<Session> session, bool head, int version, bool keep_alive)
      : session_(std::move(session)), head_(head), version_(version), keep_alive_(keep_alive) {}

  ~Exchange() override {
    Phase phase;
    {
      std::lock_guard lock(mu_);
      phase = phase_;
    }
    if (phase == Phase::kNone) Send(HttpResponse::Empty(200));
    if (phase == Phase::kStreaming) Finish();
  }

  void Send(HttpResponse response) override {
    {
      std::lock_guard lock(mu_);
      if (phase_ != Phase::kNone) return;
      phase_ = Phase::kDone;
    }
    bool close = !keep_alive_ || wantsClose(response);
    std::string_view tail = head_ || statusHasNoBody(response.status) ? std::string_view() : response.static_body;
    Outgoing out(serializeResponse(response, head_, version_, close), tail);
    // From a handler's thread the reply goes out at once when the socket takes it; the strand
    // (whose thread would have to wake first) only hears that it is done. On the strand itself
    // the queued write is just as quick.
    if (!session_->OnItsStrand()) {
      const std::size_t written = session_->TryWriteDirect(out);
      if (written == out.size()) {
        if (session_->DirectReplyWritten(written, close)) session_->OnStrand([s = session_] { s->CompleteDirect(); });
        return;
      }
      if (written > 0) {  // the rest is queued; the bytes written count as sent
        const std::size_t from_bytes = std::min(written, out.bytes.size());
        out.bytes.erase(0, from_bytes);
        out.tail.remove_prefix(written - from_bytes);
        session_->OnStrand([s = session_, written] { s->CountSent(written); });
      }
    }
    Queue(std::move(out), true, close);
  }

  // The streaming calls queue their bytes while holding mu_, so chunks written from several
  // threads keep the order of the calls and never overtake the headers.
  void WriteHeaders(int status, HeaderList headers) override {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kNone) return;
    phase_ = Phase::kStreaming;
    // A status without body (204, 304, 1xx) ends with its head: no framing, and chunks are dropped.
    bodyless_ = statusHasNoBody(status);
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    chunked_ = version_ >= 11 && !head_ && !bodyless_;
    bool close = !keep_alive_ || version_ < 11;
    for (const auto& [n, v] : headers) {
      if (EqualFold(n, "Connection") && EqualFold(v, "close")) close = true;
    }
    close_at_end_ = close;
    Queue(serializeStreamHead(status, headers, version_, version_ >= 11 && !bodyless_, close), false, false);
  }

  bool WriteChunk(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kStreaming || gone_) return false;
    if (data.empty() || head_ || bodyless_) return true;
    if (session_->backlog().load() > kMaxWriteBacklog) {
      gone_ = true;
      session_->CloseFromOutside();
      return false;
    }
    std::string bytes;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      bytes.reserve(static_cast<std::size_t>(n) + data.size() + 2);
      bytes.append(size, static_cast<std::size_t>(n));
      bytes.append(data);
      bytes += "\r\n";
    } else {
      bytes.assign(data);
    }
    Queue(std::move(bytes), false, false);
    return !gone_;
  }

  void Finish() override {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kStreaming) return;
    phase_ = Phase::kDone;
    Queue(chunked_ ? std::string("0\r\n\r\n") : std::string(), true, close_at_end_);
  }

  bool ClientGone() const override { return gone_; }

  void OnClientGone(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!gone_) {
        on_gone_ = std::move(fn);
        return;
      }
    }
    fn();
  }

  std::size_t Unsent() const override { return session_->backlog().load(); }

  void MarkGone() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      fn = std::move(on_gone_);
      on_gone_ = nullptr;
    }
    if (fn) fn();
  }

 private:
  enum class Phase { kNone, kStreaming, kDone };

  void Queue(Outgoing out, bool last, bool close) {
    session_->backlog() += out.size();
    session_->OnStrand([s = session_, out = std::move(out), last, close]() mutable {
      s->QueueWrite(std::move(out), last, close);
    });
  }

  std::shared_ptr<Session> session_;
  const bool head_;
  const int version_;
  const bool keep_alive_;
  std::mutex mu_;
  Phase phase_ = Phase::kNone;  // guarded by mu_
  bool chunked_ = false;        // guarded by mu_
  bool bodyless_ = false;       // guarded by mu_; the streamed status carries no body
  bool close_at_end_ = false;   // guarded by mu_
  std::function<void()> on_gone_;  // guarded by mu_; called once, when the client goes
  std::atomic<bool> gone_{false};
};

void Session::QueueWrite(Outgoing out, bool last, bool close) {
  if (state_ == State::kClosed || state_ == State::kClosing) {
    backlog_ -= out.size();
    return;
  }
  if (last) {
    reply_done_ = true;
    close_after_reply_ = close;
  }
  if (out.size() == 0) {
    if (outbox_.empty() && !writing_ && last) FinishExchange();
    return;
  }
  outbox_.push_back(std::move(out));
  if (!writing_) DoWrite();
  // A finished reply the client has yet to take: the connection waits on its client again.
  if (last && writing_) SetWaitingOnClient(true);
}

void Session::MarkClientGone() {
  if (auto ex = exchange_.lock()) ex->MarkGone();
}

void Session::OnRequest() {
  state_ = State::kHandling;
  read_ahead_.store(buffer_.size() > 0);  // a further request is in already
  // A reply its handler's thread writes itself is finished by the strand when it next runs for
  // this connection; this check makes sure it does even when the client then stays quiet.
  handling_check_at_ = std::chrono::steady_clock::now() + timings().http_header_read_timeout;
  SetReadDeadline(kNever);
  SetWaitingOnClient(false);
  http::request<GrowingStringBody> msg = parser_->release();
  parser_.reset();

  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() >= 11 ? 11 : 10;
  req.remote_address = remote_;
  req.headers.reserve(8);
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.body = std::move(msg.body());
  bool keep_alive = msg.keep_alive();

  auto exchange = std::make_shared<Exchange>(shared_from_this(), req.method == "HEAD", req.version, keep_alive);
  exchange_ = exchange;

  // The target: origin form "/path?query", the absolute form "http://host/path", or "*".
  std::string_view target = req.target;
  if (target == "*") {
    exchange->Send(req.method == "OPTIONS" ? HttpResponse::Empty(200) : HttpResponse::Text(400, "400 Bad Request"));
    return;
  }
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') {
    exchange->Send(HttpResponse::Text(400, "400 Bad Request"));
    return;
  }
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));

  Dispatch(core_->router, std::move(req), std::move(exchange), *core_->lane);
}

// ---- Accepting ------------------------------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<Core> core, tcp::acceptor acceptor)
      : core_(std::move(core)), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

  void Start() {
    error_code ec;
    acceptor_.non_blocking(true, ec);  // for the batches taken after each accept
    DoAccept();
  }

  /// Only while no I/O thread runs (WebServer::Stop).
  void Close() {
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

 private:
  void DoAccept() {
    Strand strand = net::make_strand(core_->NextContext());
    acceptor_.async_accept(strand, [self = shared_from_this(), strand](error_code ec, tcp::socket s) {
      self->OnAccept(ec, strand, std::move(s));
    });
  }

  void OnAccept(error_code ec, const Strand& strand, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing fault: pause instead of spinning.
      retry_.expires_after(timings().http_accept_retry);
      retry_.async_wait([self = shared_from_this()](error_code wec) {
        if (!wec) self->DoAccept();
      });
      return;
    }
    // Take every connection already waiting (up to a batch), so that under a flood of new
    // connections a client does not wait one scheduling round per connection ahead of it.
    std::vector<std::shared_ptr<Session>> batch;
    batch.push_back(std::make_shared<Session>(core_, strand, std::move(socket)));
    error_code aec;
    while (batch.size() < kAcceptBatch) {
      Strand next = net::make_strand(core_->NextContext());
      tcp::socket more = acceptor_.accept(next, aec);
      if (aec) break;
      batch.push_back(std::make_shared<Session>(core_, next, std::move(more)));
    }
    Admit(batch);
    DoAccept();
  }

  // Registers the new sessions; at the cap, gives up as many of the connections that have waited
  // longest on their clients, and refuses what still does not fit.
  void Admit(std::vector<std::shared_ptr<Session>>& batch) {
    std::vector<std::shared_ptr<Session>> evicted;
    std::size_t admitted = 0;
    {
      std::lock_guard lock(core_->mu);
      if (core_->stopped) return;
      const std::size_t open = core_->live.size() - core_->evicting;
      const std::size_t cap = core_->max_connections;
      for (std::size_t need = open + batch.size() > cap ? std::min(open + batch.size() - cap, batch.size()) : 0;
           need > 0; --need) {
        auto victim = OldestWaitingLocked();
        if (!victim) break;
        victim->first->MarkEvictedLocked();
        // Null while it is being destroyed: its place frees all the same.
        if (auto v = victim->second.lock()) evicted.push_back(std::move(v));
      }
      for (auto& session : batch) {
        if (core_->live.size() - core_->evicting >= cap) break;
        session->RegisterLocked();
        ++admitted;
      }
    }
    for (auto& v : evicted) v->CloseFromOutside();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->SetNoDelay();
      if (i < admitted) {
        batch[i]->Start();
      } else {
        batch[i]->RefuseBusy();
      }
    }
  }

  // Under core.mu: the connection that has waited longest on its client, among kEvictionSample
  // picked at random when there are many (close enough, and cheap with thousands), else among all.
  const std::pair<Session*, std::weak_ptr<Session>>* OldestWaitingLocked() {
    const auto& live = core_->live;
    const std::pair<Session*, std::weak_ptr<Session>>* best = nullptr;
    std::int64_t oldest = 0;
    auto consider = [&](const std::pair<Session*, std::weak_ptr<Session>>& entry) {
      std::int64_t since = entry.first->WaitingSinceLocked();
      if (since != 0 && (best == nullptr || since < oldest)) {
        best = &entry;
        oldest = since;
      }
    };
    if (live.size() > kEvictionSample) {
      std::uniform_int_distribution<std::size_t> pick(0, live.size() - 1);
      for (std::size_t i = 0; i < kEvictionSample; ++i) consider(live[pick(random_)]);
    }
    if (best == nullptr) {  // few connections, or the sample found only busy ones
      for (const auto& entry : live) consider(entry);
    }
    return best;
  }

  std::shared_ptr<Core> core_;
  std::minstd_rand random_{std::random_device{}()};  // used under core_->mu
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
};

// The connection cap in force: the configured one, lowered so that the connections leave
// kReservedDescriptors of the process's descriptor limit to the rest of the agent.
std::size_t connectionCap(std::size_t configured) {
  std::size_t cap = std::max<std::size_t>(configured, 1);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    auto soft = static_cast<std::size_t>(rl.rlim_cur);
    std::size_t usable = soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
    cap = std::min(cap, std::max<std::size_t>(usable, 1));
  }
  return cap;
}

Result<tcp::acceptor> bindAcceptor(net::io_context& ioc, const std::string& address, std::uint16_t port) {
  error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return Errorf("invalid listen address {}: {}", address, ec.message());
  tcp::endpoint ep(addr, port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(ep.protocol(), ec);
  if (ec) return Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  if (addr.is_v6() && addr.is_unspecified()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  return acceptor;
}

}  // namespace

struct WebServer::Impl {
  std::shared_ptr<Core> core;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::mutex stop_mu;
  bool stopped = false;  // guarded by stop_mu
};

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebServer::~WebServer() { Stop(); }

Result<std::unique_ptr<WebServer>> WebServer::Start(std::shared_ptr<const Router> router, ServerOptions opts) {
  try {
    int threads = opts.io_threads > 0 ? opts.io_threads : 1;
    auto core = std::make_shared<Core>(threads, opts);
    core->router = std::move(router);
    core->max_connections = connectionCap(opts.max_connections);
    core->lane = HandlerLane::Make({.workers = opts.max_handlers,
                                    .queue = opts.max_queued_handlers,
                                    .max_wait = timings().http_handler_queue_wait});

    auto acceptor = bindAcceptor(*core->iocs.front(), opts.address, opts.port);
    if (!acceptor.ok() && opts.address == "::") acceptor = bindAcceptor(*core->iocs.front(), "0.0.0.0", opts.port);
    if (!acceptor.ok()) return acceptor.error();

    auto impl = std::make_unique<Impl>();
    impl->core = core;
    impl->port = acceptor->local_endpoint().port();
    impl->listener = std::make_shared<Listener>(core, std::move(*acceptor));
    impl->listener->Start();
    for (int i = 0; i < threads; ++i) {
      impl->threads.emplace_back([core, &ioc = *core->iocs[static_cast<std::size_t>(i)]] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            log::Logf("❌ local HTTP server: unexpected failure: {}", e.what());
          } catch (...) {
            log::Logf("❌ local HTTP server: unexpected failure");
          }
        }
      });
    }
    return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
  } catch (const std::exception& e) {
    return Errorf("starting the local HTTP server: {}", e.what());
  }
}

std::uint16_t WebServer::Port() const { return impl_->port; }

std::size_t WebServer::Connections() const {
  std::lock_guard lock(impl_->core->mu);
  return impl_->core->live.size() - impl_->core->evicting;
}

std::size_t WebServer::MaxConnections() const { return impl_->core->max_connections; }

std::size_t WebServer::HandlersRunning() const { return impl_->core->lane->Running(); }

std::size_t WebServer::HandlersQueued() const { return impl_->core->lane->Queued(); }

void WebServer::Stop() {
  {
    std::lock_guard lock(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  auto& core = *impl_->core;
  {
    std::lock_guard lock(core.mu);
    core.stopped = true;
  }
  {
    std::unique_lock lock(core.post_mu);
    core.post_stopped = true;  // from now on nothing new is posted
  }
  core.lane->Close();  // requests still waiting for a worker are dropped
  for (auto& guard : core.keep_running) guard.reset();
  for (auto& ioc : core.iocs) ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();

  // No I/O thread runs now, so the listener and the sessions may be closed from here. Then run
  // what is still queued (cancelled operations), so no handler keeps a session alive.
  for (auto& ioc : core.iocs) ioc->restart();
  impl_->listener->Close();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(core.mu);
    for (auto& [ptr, weak] : core.live) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  for (auto& s : sessions) s->CloseNow();
  sessions.clear();
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& ioc : core.iocs) ran = ioc->poll() > 0 || ran;
  }
}

}  // namespace connector::console
