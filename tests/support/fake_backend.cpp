// The fake backend: a Beast server on 127.0.0.1 with its own io threads. Every accepted socket
// runs one coroutine on its own strand: it reads requests (keep-alive), records them, and answers
// from the scripted routes. A WebSocket upgrade on "/ws/connector" turns the session into a
// WebSocket connection (see the WebSocket part below).
#include "tests/support/fake_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include "connector/support/ws_mask.hpp"

namespace connector::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Makes awaited calls hand back their error code as a value, so a client that hangs up or a timer
// that is cancelled shows up as an `ec` to test rather than as an exception thrown through the
// coroutine.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr const char* kWsPath = "/ws/connector";

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative values, which a plain
           // char can hold for bytes above 0x7F.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What a method and path pair answers. A handler wins over the `once` queue, and the queue wins
// over the standing reply; see ScriptedReplyFor for the lookup and Reply, ReplyOnce and Handle for
// what each setter clears.
struct Route {
  std::optional<FakeReply> standing;
  std::deque<FakeReply> once;
  std::function<FakeReply(const RecordedRequest&)> handler;
};

using RouteKey = std::pair<std::string, std::string>;  // method, path

}  // namespace

// Returns the first header whose name matches without regard to case. A missing header gives an
// empty string, so it can't be told apart from one sent with an empty value.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualsNoCase(k, name)) return v;
  return {};
}

// ---- WebSocket connection state ------------------------------------------------------------

// One accepted WebSocket connection. The peer (the socket's owner) lives on its strand; the
// connection record only posts work to it, so a test thread never touches the socket.
struct detail::WsPeerBase {
  virtual ~WsPeerBase() = default;
  virtual void SendFrame(std::uint8_t opcode, std::string payload) = 0;
  virtual void Close(bool abrupt) = 0;
};

// The record of one accepted connection, kept in ws_conns after the connection closes so that
// tests can still read its query and messages.
struct FakeBackend::WsConnection {
  std::string query;
  bool open = true;              // guarded by Impl::mu
  // Weak on purpose: ws_conns is declared before the io_context and so is destroyed after it, and
  // a strong reference here would keep a socket alive past the io_context it belongs to. The
  // session coroutine and pending handlers are what keep the peer alive.
  std::weak_ptr<detail::WsPeerBase> peer;
  std::vector<std::string> messages;  // its text messages when recorded; guarded by Impl::mu
};

struct FakeBackend::Impl {
  FakeBackendOptions opts;
  // The TLS context and the shared state outlive the io_context (its handlers refer to them).
  std::unique_ptr<ssl::context> tls;
  mutable std::mutex mu;
  // One condition variable serves waits on requests, streams, connections and messages.
  // Notifications must therefore be notify_all, since waking a single waiter could pick one whose
  // own condition hasn't changed.
  mutable std::condition_variable cv;
  std::map<RouteKey, Route> routes;            // guarded by mu
  std::vector<RecordedRequest> requests;       // guarded by mu
  std::vector<std::shared_ptr<WsConnection>> ws_conns;  // guarded by mu
  std::vector<std::string> ws_messages;        // guarded by mu
  std::vector<std::string> ws_pongs;           // guarded by mu
  std::size_t ws_pings = 0;                    // guarded by mu
  bool ws_answer_pings = true;                 // guarded by mu
  std::map<std::string, std::string> ws_by_id; // first message per "id"; guarded by mu
  std::function<void(const std::string&)> ws_hook;  // guarded by mu
  // Atomic rather than guarded by mu, because the session coroutine polls it between reads without
  // taking the lock.
  std::atomic<bool> ws_paused{false};
  std::atomic<std::int64_t> ws_upgrade_delay_ms{0};
  std::size_t streams_completed = 0;           // guarded by mu
  std::size_t streams_abandoned = 0;           // guarded by mu

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  // Falls back to a plain-text 404 when the route has nothing scripted, or when its queued replies
  // are used up and it has no standing reply.
  FakeReply ReplyFor(const RecordedRequest& req) {
    if (auto r = ScriptedReplyFor(req)) return std::move(*r);
    FakeReply nf{404, "not found"};
    nf.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return nf;
  }

  /// The scripted reply of the request's route, if any is left.
  std::optional<FakeReply> ScriptedReplyFor(const RecordedRequest& req) {
    // The handler is copied out under the lock and called after the lock is released, so it may
    // call back into the FakeBackend or block for a while without stalling other sessions and test
    // threads that need mu.
    std::function<FakeReply(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        Route& r = it->second;
        if (r.handler) {
          handler = r.handler;
        } else if (!r.once.empty()) {
          // Queued replies are consumed in order. With a standing 200 and two queued 500s, three
          // requests get 500, 500 and 200.
          FakeReply rep = std::move(r.once.front());
          r.once.pop_front();
          return rep;
        } else if (r.standing) {
          return *r.standing;
        }
      }
    }
    if (handler) {
      // An exception in a test's handler becomes a 500 with its message, so the client gets an
      // answer and the connection goes on instead of ending with the coroutine.
      try {
        return handler(req);
      } catch (const std::exception& e) {
        return FakeReply{500, std::string("handler threw: ") + e.what()};
      } catch (...) {
        return FakeReply{500, "handler threw"};
      }
    }
    return std::nullopt;
  }

  void Record(RecordedRequest r) {
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
    }
    // Notified after the lock is dropped, so a woken waiter can take mu at once and recheck its
    // count.
    cv.notify_all();
  }

  template <class Stream>
  net::awaitable<void> WsSession(Stream stream, beast::flat_buffer buf, http::request<http::string_body> req,
                                 std::string query);

  template <class Stream>
  net::awaitable<void> HttpSession(Stream stream) {
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles a single message, so a fresh one is made per request. `buf` lives outside
      // the loop because a read may already have taken in bytes of the next request.
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MB; a larger upload would fail the read and
      // end the connection without a reply.
      parser.body_limit(256u * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      // Covers the client closing an idle keep-alive connection as well as malformed input; either
      // way no reply is written and nothing is recorded.
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      auto qpos = rec.target.find('?');
      // For "/a?x=1" the path is "/a" and the query "x=1". Without a '?', qpos is npos, so substr
      // takes the whole target and the query stays empty.
      rec.path = rec.target.substr(0, qpos);
      rec.query = qpos == std::string::npos ? std::string() : rec.target.substr(qpos + 1);
      rec.body = req.body();
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.at = std::chrono::steady_clock::now();

      // A scripted reply on the WebSocket route refuses the upgrade (to test failing dials).
      std::optional<FakeReply> rep;
      if (websocket::is_upgrade(req) && rec.path == kWsPath) {
        rep = ScriptedReplyFor(rec);
        if (!rep) {
          // Copied before `rec` is moved into Record, as the session still needs it.
          std::string query = rec.query;
          Record(std::move(rec));
          // `buf` goes along because the client's first frames may have been read together with
          // the upgrade request. The stream is moved away too, so this coroutine must end here.
          co_await WsSession(std::move(stream), std::move(buf), std::move(req), std::move(query));
          co_return;
        }
      } else {
        rep = ReplyFor(rec);
      }
      // Recorded after the reply is chosen but before it is written. A handler therefore doesn't
      // find its own request in Requests(), while a client that has its answer does, and a delayed
      // reply doesn't hold back WaitForRequests.
      Record(std::move(rec));
      if (!co_await WriteReply(stream, req, std::move(*rep))) co_return;
      if (!req.keep_alive()) break;
    }
    beast::error_code ignored;
    // Reached when the request asked for no keep-alive. Shutting down just the sending side puts
    // the end of stream after the reply's bytes.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Status and headers of a scripted reply (Content-Type JSON unless it names one or wants none).
  template <class Body>
  static void SetHead(http::response<Body>& res, const http::request<http::string_body>& req, const FakeReply& rep) {
    res.version(req.version());
    res.result(static_cast<unsigned>(rep.status));
    // Starting from no_content_type suppresses the JSON default below without adding a header.
    bool has_type = rep.no_content_type;
    for (const auto& [k, v] : rep.headers) {
      if (EqualsNoCase(k, "Content-Type")) has_type = true;
      // insert adds a field even if one of that name exists, so a script can send repeated
      // headers; set would replace the earlier one.
      res.insert(k, v);
    }
    if (!has_type) res.set(http::field::content_type, "application/json");
  }

  /// Answers one request; false when the connection is gone (dropped or failed).
  template <class Stream>
  net::awaitable<bool> WriteReply(Stream& stream, const http::request<http::string_body>& req, FakeReply rep) {
    // The delay comes before the other choices, so a dropped, streamed or truncated reply is
    // delayed as well. It waits on a timer in the coroutine, leaving the io thread free for other
    // connections.
    if (rep.delay.count() > 0) {
      net::steady_timer t(co_await net::this_coro::executor);
      t.expires_after(rep.delay);
      co_await t.async_wait(kTuple);
    }
    if (rep.drop_connection) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return false;
    }
    // A reply with chunks ignores `body` and `truncate_body`; those apply to the plain reply
    // below.
    if (!rep.chunks.empty()) co_return co_await WriteStreamed(stream, req, std::move(rep));
    http::response<http::string_body> res;
    SetHead(res, req, rep);
    res.body() = std::move(rep.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // The body is cut after prepare_payload has set Content-Length. A body of 100 bytes with
    // truncate_body 10 announces 100, sends 10 and then closes, which the client sees as a reply
    // that ended early. A limit at or above the body's size changes nothing, and the reply goes
    // out whole.
    if (rep.truncate_body && *rep.truncate_body < res.body().size()) {
      res.body().resize(*rep.truncate_body);
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return false;
    }
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    co_return !wec;
  }

  // A chunked reply written piece by piece; false when the client went away before the end.
  template <class Stream>
  net::awaitable<bool> WriteStreamed(Stream& stream, const http::request<http::string_body>& req, FakeReply rep) {
    http::response<http::empty_body> res;
    SetHead(res, req, rep);
    res.keep_alive(req.keep_alive());
    res.chunked(true);
    // The header is written on its own through a serializer, so the client can see the status
    // before the first chunk exists. The chunks then go straight to the stream.
    http::response_serializer<http::empty_body> head(res);
    auto [hec, hn] = co_await http::async_write_header(stream, head, kTuple);
    bool ok = !hec;
    for (std::size_t i = 0; ok && i < rep.chunks.size(); ++i) {
      // Pauses fall between chunks, not before the first: three chunks with a 50 ms pause take
      // about 100 ms.
      if (i > 0 && rep.chunk_pause.count() > 0) {
        net::steady_timer t(co_await net::this_coro::executor);
        t.expires_after(rep.chunk_pause);
        co_await t.async_wait(kTuple);
      }
      auto [cec, cn] = co_await net::async_write(stream, http::make_chunk(net::buffer(rep.chunks[i])), kTuple);
      ok = !cec;
    }
    if (ok) {
      // Without this terminating chunk the client would go on waiting for more data on the open
      // connection.
      auto [lec, ln] = co_await net::async_write(stream, http::make_chunk_last(), kTuple);
      ok = !lec;
    }
    {
      std::lock_guard lock(mu);
      // A stream counts as abandoned if writing the head, a chunk or the terminator failed. A
      // departed client is noticed through a failed write, so the count can lag behind the moment
      // it left.
      ++(ok ? streams_completed : streams_abandoned);
    }
    cv.notify_all();
    co_return ok;
  }

  net::awaitable<void> Serve(tcp::socket sock) {
    // Turns off Nagle's algorithm, so small chunks and frames leave at once and scripted pauses
    // keep their timing on the client's side.
    sock.set_option(tcp::no_delay(true));
    if (!tls) {
      co_await HttpSession(beast::tcp_stream(std::move(sock)));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;  // the client refused our certificate, or spoke plain HTTP
    co_await HttpSession(std::move(stream));
  }

  void Accept() {
    // Giving the accept a new strand binds the accepted socket to it. With several io threads, the
    // session coroutine and the work posted to its peer then still run one at a time, without a
    // lock around the socket.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        // An aborted accept or a closed acceptor ends the loop. Other errors, such as a client
        // that vanished while still in the queue, must not stop the server from accepting, so the
        // accept is started again.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        Accept();
        return;
      }
      auto ex = sock.get_executor();
      // The completion handler swallows the exception, so a session that throws ends its own
      // connection and leaves the io thread and other sessions running.
      net::co_spawn(ex, Serve(std::move(sock)), [](std::exception_ptr) {});
      Accept();
    });
  }

  void OnWsMessage(std::string text, WsConnection& conn);

  // Call with mu held. It searches from the back since connections are appended as they are
  // accepted, so after a reconnect the newer connection is found even if the old one still counts
  // as open.
  std::shared_ptr<WsConnection> NewestOpen() const {
    for (auto it = ws_conns.rbegin(); it != ws_conns.rend(); ++it)
      if ((*it)->open) return *it;
    return nullptr;
  }
};

// ---- WebSocket side ------------------------------------------------------------------------
// The WebSocket protocol is spoken by hand here rather than through Beast's stream: a fake must be
// able to stay silent on pings, drop the socket mid-stream and send whatever a test asks, which a
// conforming stream would not allow.

namespace {

constexpr std::uint8_t kOpCont = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                       kOpPong = 0xA;
constexpr std::size_t kMaxFramePayload = 64u * 1024 * 1024;

// Computes the Sec-WebSocket-Accept value: the SHA-1 of the client's key plus the protocol's fixed
// suffix, in base64. The 20-byte digest gives 28 characters; `out` also has room for the
// terminating zero that EVP_EncodeBlock writes but leaves out of `n`.
std::string AcceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Builds one unfragmented server frame, which the protocol requires to be unmasked. Lengths up to
// 125 fit in the second byte; longer ones follow a marker in big-endian order. A 300-byte text
// frame starts 0x81, 126, 0x01, 0x2C, giving 304 bytes in all. The longest header has 10 bytes,
// hence the reserve.
std::string EncodeFrame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 10);
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF));
  }
  f.append(payload);
  return f;
}

struct Frame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::string payload;
};

enum class ParseState { kIncomplete, kFrame, kBad };

// Parses one client frame (clients must mask) from the front of `buf`.
ParseState ParseFrame(beast::flat_buffer& buf, Frame& f) {
  auto data = buf.data();
  const auto* p = static_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n < 2) return ParseState::kIncomplete;
  f.fin = (p[0] & 0x80) != 0;
  f.opcode = p[0] & 0x0F;
  if ((p[1] & 0x80) == 0) return ParseState::kBad;  // an unmasked client frame
  std::uint64_t len = p[1] & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    if (n < 4) return ParseState::kIncomplete;
    len = (std::uint64_t(p[2]) << 8) | p[3];
    pos = 4;
  } else if (len == 127) {
    if (n < 10) return ParseState::kIncomplete;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    pos = 10;
  }
  // Must come before the size check below: a client can announce a length near 2^64, and adding
  // pos + 4 to it would wrap round and make the frame look complete.
  if (len > kMaxFramePayload) return ParseState::kBad;
  if (n < pos + 4 + len) return ParseState::kIncomplete;
  const unsigned char* mask = p + pos;
  pos += 4;
  f.payload.assign(reinterpret_cast<const char*>(p + pos), len);
  // The payload is copied out first and unmasked in place in the copy.
  MaskBytes(reinterpret_cast<unsigned char*>(f.payload.data()), len, mask);
  buf.consume(pos + len);
  return ParseState::kFrame;
}

// Owns the socket of one WebSocket connection; every member runs on the socket's strand.
template <class Stream>
class WsPeer : public detail::WsPeerBase, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  explicit WsPeer(Stream s) : stream(std::move(s)) {}

  void SendFrame(std::uint8_t opcode, std::string payload) override {
    net::post(stream.get_executor(), [self = this->shared_from_this(), f = EncodeFrame(opcode, payload)]() mutable {
      self->Enqueue(std::move(f));
    });
  }

  void Close(bool abrupt) override {
    net::post(stream.get_executor(), [self = this->shared_from_this(), abrupt] {
      // An abrupt close drops the socket with no close frame. The read pending in WsSession then
      // fails, and that loop marks the connection closed.
      if (abrupt) return self->CloseSocket();
      self->SendClose("\x03\xE8");  // 1000, normal closure
    });
  }

  // Strand only.
  void Enqueue(std::string frame) {
    // Frames after a close frame are dropped without notice, as the protocol allows no data after
    // it.
    if (closed_ || close_sent_) return;
    out_.push_back(std::move(frame));
    // `ready_` holds frames back while the 101 reply is still being written. A test can find the
    // connection and send on it before then, and an early frame would mix with the handshake.
    if (!writing_ && ready_) WriteNext();
  }

  /// Frames queued before the handshake's reply went out are written from now on.
  void SetReady() {
    ready_ = true;
    if (!writing_ && !out_.empty()) WriteNext();
  }

  // Queues the close frame behind the frames already waiting and blocks later ones. The socket
  // stays open, so the read loop can still receive the client's answering close.
  void SendClose(std::string code) {
    if (closed_ || close_sent_) return;
    out_.push_back(EncodeFrame(kOpClose, code));
    close_sent_ = true;
    if (!writing_ && ready_) WriteNext();
  }

  /// Ends the TCP connection once everything queued has been written.
  void CloseAfterFlush() {
    // If a write is running, WriteNext closes the socket once the queue is empty.
    close_after_flush_ = true;
    if (!writing_) CloseSocket();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    out_.clear();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(stream).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  bool close_sent() const { return close_sent_; }

  Stream stream;

 private:
  void WriteNext() {
    if (out_.empty()) {
      writing_ = false;
      if (close_after_flush_) CloseSocket();
      return;
    }
    writing_ = true;
    // The buffer points into the queue's front element, so that element stays queued until the
    // write completes. Appending to a deque doesn't move its elements, so Enqueue may run
    // meanwhile.
    net::async_write(stream, net::buffer(out_.front()),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       // CloseSocket has already emptied the queue in this case, and pop_front on
                       // an empty deque is undefined.
                       if (self->closed_) {
                         self->writing_ = false;
                         return;
                       }
                       self->out_.pop_front();
                       if (ec) {
                         self->writing_ = false;
                         self->CloseSocket();
                         return;
                       }
                       self->WriteNext();
                     });
  }

  std::deque<std::string> out_;
  bool writing_ = false;
  bool ready_ = false;
  bool close_sent_ = false;
  bool close_after_flush_ = false;
  bool closed_ = false;
};

}  // namespace

// Runs one WebSocket connection from handshake to close. It registers the connection, sends the
// 101 reply, then alternates between parsing what is in `buf` and reading more. On leaving the
// loop it marks the connection closed, wakes waiters and ends the socket.
template <class Stream>
net::awaitable<void> FakeBackend::Impl::WsSession(Stream stream, beast::flat_buffer buf,
                                                  http::request<http::string_body> req, std::string query) {
  const std::string key(req[http::field::sec_websocket_key]);
  if (key.empty() || req[http::field::sec_websocket_version] != "13") {
    co_await WriteReply(stream, req, FakeReply{400, "bad websocket handshake"});
    co_return;
  }
  http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, AcceptKey(key));

  // The connection isn't registered until the delay is over, so WsConnectionCount doesn't include
  // dials still waiting here.
  if (const auto delay = ws_upgrade_delay_ms.load(); delay > 0) {  // a slow backend: the dial takes a while
    net::steady_timer t(co_await net::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(delay));
    co_await t.async_wait(kTuple);
  }
  // Counted as accepted before the reply goes out, so a client that has its answer finds the
  // connection counted.
  auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream));
  auto conn = std::make_shared<WsConnection>();
  conn->query = std::move(query);
  conn->peer = peer;
  {
    std::lock_guard lock(mu);
    ws_conns.push_back(conn);
  }
  cv.notify_all();
  auto [hec, hn] = co_await http::async_write(peer->stream, res, kTuple);
  if (hec) {
    {
      std::lock_guard lock(mu);
      conn->open = false;
    }
    cv.notify_all();
    peer->CloseSocket();
    co_return;
  }
  // From here on writes go through the peer's queue; the 101 reply was the last one made directly
  // on the stream.
  peer->SetReady();

  std::string message;
  bool in_message = false, message_is_text = false;
  bool clean_close = false;
  for (;;) {
    Frame f;
    // Parses before reading, since `buf` may hold frames that arrived with the upgrade request,
    // and one read can bring in several frames.
    ParseState st = ParseFrame(buf, f);
    if (st == ParseState::kBad) break;
    if (st == ParseState::kIncomplete) {
      // Pausing stops new reads, not work in hand: frames already in `buf` are still handled, and
      // a read that was waiting when the pause began still delivers its bytes. After that the
      // socket's receive buffer fills up and the client's sends stall.
      while (ws_paused.load()) {  // a stalled backend: the agent's writes back up
        net::steady_timer t(co_await net::this_coro::executor);
        t.expires_after(2ms);
        co_await t.async_wait(kTuple);
      }
      auto [ec, n] = co_await peer->stream.async_read_some(buf.prepare(64 * 1024), kTuple);
      if (ec) break;
      buf.commit(n);
      continue;
    }
    if (f.opcode == kOpPing) {
      bool answer;
      {
        std::lock_guard lock(mu);
        ++ws_pings;
        answer = ws_answer_pings;
      }
      // This coroutine is already on the peer's strand, so it can call Enqueue directly. The pong
      // carries the ping's payload back, which lets the client match the two.
      if (answer) peer->Enqueue(EncodeFrame(kOpPong, f.payload));
    } else if (f.opcode == kOpPong) {
      std::lock_guard lock(mu);
      ws_pongs.push_back(std::move(f.payload));
    } else if (f.opcode == kOpClose) {
      // The first two bytes of a close payload are the status code. It is echoed without the
      // reason text; an empty payload gets an empty close frame.
      std::string code = f.payload.substr(0, std::min<std::size_t>(2, f.payload.size()));
      // If our close went out first, the client's frame is the answer to it and needs no reply.
      if (!peer->close_sent()) peer->SendClose(code);
      clean_close = true;
      break;
    } else if (f.opcode == kOpText || f.opcode == kOpBinary || f.opcode == kOpCont) {
      // Joins fragments into one message. Text "ab" without fin, a ping, then a continuation "c"
      // with fin gives "abc": control frames are handled above and don't touch the message state.
      if (f.opcode != kOpCont) {
        if (in_message) break;  // a new message inside an unfinished one
        in_message = true;
        message_is_text = f.opcode == kOpText;
        message.clear();
      } else if (!in_message) {
        break;
      }
      message += f.payload;
      // ParseFrame limits single frames; this applies the same limit to the sum of a message's
      // fragments.
      if (message.size() > kMaxFramePayload) break;
      if (f.fin) {
        in_message = false;
        // Binary messages are put together like text ones, to keep track of the framing, and then
        // discarded.
        if (message_is_text) OnWsMessage(std::move(message), *conn);
        message.clear();
      }
    } else {
      break;  // reserved opcode
    }
  }
  {
    std::lock_guard lock(mu);
    conn->open = false;
  }
  cv.notify_all();
  // After a close handshake the socket waits for the queue, so the echoed close frame reaches the
  // client. Other exits cut the connection at once.
  if (clean_close) peer->CloseAfterFlush();
  else peer->CloseSocket();
}

void FakeBackend::Impl::OnWsMessage(std::string text, WsConnection& conn) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu);
    // Copied under the lock and called after it, so the hook may use WsSend or read the recorded
    // messages, which already include this one. It runs on the connection's strand, and a slow
    // hook holds up that connection's later frames.
    hook = ws_hook;
    if (opts.record_ws_messages) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text, ec);
      if (!ec && v.is_object()) {
        if (const auto* id = v.as_object().if_contains("id")) {
          // Ids that aren't strings are keyed by their JSON text, so WsAwaitResponse("7") finds
          // both {"id":7} and {"id":"7"}.
          std::string key = id->is_string() ? std::string(id->as_string()) : boost::json::serialize(*id);
          // emplace leaves an existing entry alone, which keeps the first message of an id when
          // later ones repeat it.
          ws_by_id.emplace(std::move(key), text);
        }
      }
      ws_messages.push_back(text);
      conn.messages.push_back(text);
    }
  }
  cv.notify_all();
  if (hook) hook(text);
}

// ---- public face ---------------------------------------------------------------------------

FakeBackend::FakeBackend(FakeBackendOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3);
    impl_->tls->use_certificate_chain_file(impl_->opts.cert_file);
    impl_->tls->use_private_key_file(impl_->opts.key_file, ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so several fakes can run side by side. The number is
  // known only after bind, which is why it is read back below.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  // Set before listening so that accepted sockets inherit the size. A small buffer makes a paused
  // reader push back on the client after fewer bytes.
  if (impl_->opts.receive_buffer_bytes > 0)
    impl_->acceptor.set_option(net::socket_base::receive_buffer_size(impl_->opts.receive_buffer_bytes));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The first accept is started before the threads, as ioc.run() returns at once when it finds no
  // work.
  impl_->Accept();
  for (int i = 0; i < std::max(1, impl_->opts.io_threads); ++i)
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

FakeBackend::~FakeBackend() {
  // stop() doesn't interrupt a handler that is running, so the joins below wait for route handlers
  // and message hooks to return. One that blocks forever would hang the destructor.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);  // no io thread runs any more
}

std::uint16_t FakeBackend::Port() const { return impl_->port; }

std::string FakeBackend::BaseUrl() const {
  // The TLS form uses localhost, one of the names MakeTestCerts puts in the server certificate, so
  // a client that checks host names can connect.
  return (impl_->opts.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// Sets the lasting reply and removes a handler. Replies queued with ReplyOnce stay and are still
// served first.
void FakeBackend::Reply(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->routes[{method, path}];
  r.standing = std::move(reply);
  r.handler = nullptr;
}

void FakeBackend::ReplyOnce(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->routes[{method, path}];
  r.once.push_back(std::move(reply));
  // A handler would hide the queue, so it is removed. Handle has cleared the standing reply, so
  // after a handler the route answers 404 once the queue is used up, unless Reply is called too.
  r.handler = nullptr;
}

void FakeBackend::Handle(const std::string& method, const std::string& path,
                         std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->routes[{method, path}];
  // Starts from an empty route, so earlier standing and queued replies don't come back if the
  // handler is later replaced.
  r = Route{};
  r.handler = std::move(handler);
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeBackend::Requests(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// Waits for at least `n` matching requests among those recorded since the last ClearRequests,
// including ones that came before the call. The matches are counted afresh on each wake-up; false
// means the timeout passed first.
bool FakeBackend::WaitForRequests(const std::string& method, const std::string& path, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->requests)
      if (r.method == method && r.path == path) ++count;
    return count >= n;
  });
}

std::size_t FakeBackend::StreamsCompleted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams_completed;
}

std::size_t FakeBackend::StreamsAbandoned() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams_abandoned;
}

bool FakeBackend::WaitForStreamsAbandoned(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->streams_abandoned >= n; });
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::size_t FakeBackend::WsConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_conns.size();
}

bool FakeBackend::WaitForWsConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ws_conns.size() >= n; });
}

// Connections are numbered from 0 in the order they were registered. Closed ones are kept, so an
// index stays valid for the life of the fake; one out of range gives an empty string.
std::string FakeBackend::WsQuery(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return i < impl_->ws_conns.size() ? impl_->ws_conns[i]->query : std::string();
}

std::shared_ptr<detail::WsPeerBase> FakeBackend::NewestPeer() const {
  std::lock_guard lock(impl_->mu);
  auto c = impl_->NewestOpen();
  // The peer can be gone even though its record exists, so callers must handle null. The
  // shared_ptr lets them use the peer after mu is released.
  return c ? c->peer.lock() : nullptr;
}

// True means the frame was handed to the newest open connection's strand, not that it was
// delivered; it is dropped if that connection closes first.
bool FakeBackend::WsSend(const std::string& text) {
  auto p = NewestPeer();
  if (!p) return false;
  p->SendFrame(kOpText, text);
  return true;
}

// Finds a message that arrived before the call as well as one still to come. The entry isn't
// removed, so asking again for the same id returns the same text at once; WsClearMessages makes an
// id usable again. With record_ws_messages off nothing is stored and the call times out with
// nullopt.
std::optional<std::string> FakeBackend::WsAwaitResponse(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::optional<std::string> out;
  impl_->cv.wait_for(lock, timeout, [&] {
    auto it = impl_->ws_by_id.find(id);
    if (it == impl_->ws_by_id.end()) return false;
    out = it->second;
    return true;
  });
  return out;
}

std::vector<std::string> FakeBackend::WsMessages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_messages;
}

std::vector<std::string> FakeBackend::WsMessagesOf(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return i < impl_->ws_conns.size() ? impl_->ws_conns[i]->messages : std::vector<std::string>();
}

// Clears the shared list and the id index. The per-connection lists behind WsMessagesOf are kept.
void FakeBackend::WsClearMessages() {
  std::lock_guard lock(impl_->mu);
  impl_->ws_messages.clear();
  impl_->ws_by_id.clear();
}

void FakeBackend::WsOnMessage(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_hook = std::move(hook);
}

bool FakeBackend::WsOpen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->NewestOpen() != nullptr;
}

std::size_t FakeBackend::WsOpenCount() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& c : impl_->ws_conns) n += c->open ? 1 : 0;
  return n;
}

bool FakeBackend::WsPing(const std::string& data) {
  auto p = NewestPeer();
  if (!p) return false;
  // Control frames may carry at most 125 bytes, so longer data is cut and the pong then returns
  // the shortened text.
  p->SendFrame(kOpPing, data.substr(0, 125));
  return true;
}

std::vector<std::string> FakeBackend::WsPongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_pongs;
}

std::size_t FakeBackend::WsPingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_pings;
}

void FakeBackend::WsSetAnswerPings(bool answer) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_answer_pings = answer;
}

void FakeBackend::WsPauseReading(bool paused) { impl_->ws_paused.store(paused); }

void FakeBackend::WsDelayUpgrades(std::chrono::milliseconds delay) { impl_->ws_upgrade_delay_ms.store(delay.count()); }

// Acts on the newest open connection and does nothing if there is none. It returns before the
// close has happened, so a test that needs the connection gone has to check WsOpen or WsOpenCount.
void FakeBackend::WsClose(bool abrupt) {
  if (auto p = NewestPeer()) p->Close(abrupt);
}

// ---- certificates --------------------------------------------------------------------------

namespace {

// Wraps a path in single quotes for the shell. A quote inside ends the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Succeeds only on exit status 0. Output is discarded, so a missing openssl binary and a rejected
// option look the same to the caller.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// Creates a CA and a server certificate signed by it, through the openssl command line. The steps
// depend on each other's files: CA key and certificate, server key and signing request, extensions
// file, then signing. The first failure returns nullopt and leaves the files written so far in
// `dir`. The certificates last two days, so they should be made per test run rather than stored.
std::optional<TestCerts> MakeTestCerts(const std::string& dir) {
  const std::string d = dir + "/";
  TestCerts c{d + "ca.pem", d + "server.pem", d + "server.key"};
  const std::string ca_key = d + "ca.key", csr = d + "server.csr", ext = d + "server.ext";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!Run("openssl req -x509 " + ec + " -keyout " + ShellQuote(ca_key) + " -out " + ShellQuote(c.ca_cert) +
           " -days 2 -subj '/CN=Connector Test CA'" +
           " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'"))
    return std::nullopt;
  if (!Run("openssl req " + ec + " -keyout " + ShellQuote(c.server_key) + " -out " + ShellQuote(csr) +
           " -subj '/CN=localhost'"))
    return std::nullopt;
  {
    // The extensions are passed in a file at signing, because the signing request above carries
    // none. The subjectAltName entries let clients verify the server as localhost or as 127.0.0.1.
    std::FILE* f = std::fopen(ext.c_str(), "w");
    if (!f) return std::nullopt;
    std::fputs(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n",
        f);
    std::fclose(f);
  }
  if (!Run("openssl x509 -req -in " + ShellQuote(csr) + " -CA " + ShellQuote(c.ca_cert) + " -CAkey " +
           ShellQuote(ca_key) + " -CAcreateserial -out " + ShellQuote(c.server_cert) + " -days 2 -extfile " +
           ShellQuote(ext)))
    return std::nullopt;
  return c;
}

}  // namespace connector::testing
