// The backend link. One io thread carries every connection; each connection lives on a strand
// of its own, where its three parts run as asynchronous state machines:
//  - the reader keeps one read pending at all times (control frames are only processed while a
//    read is pending), decodes each message and starts a task per request;
//  - the writer takes the messages waiting in the send queue (all of them, up to a batch's
//    limits), frames them itself and writes them in one go, and sends a heartbeat ping on every
//    tick; it is the only part that writes (the stream itself answers the backend's pings);
//  - the watchdog closes the socket when the backend has not been heard at the control level for
//    longer than the limit.
// Only the reader reconnects, after any read failure. A failed write closes the socket, so the
// reader fails and reconnects at once instead of the link staying mute.
// Every part holds its own connection and acts on nothing else, so parts of an earlier connection
// that are still winding down never touch a later one. Producers (request tasks, the self-update)
// always offer their message to whichever connection is current.
#include "connector/core/backend_link.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/json.hpp"
#include "connector/support/limits.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/ws_mask.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"

namespace connector::core {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace bj = boost::json;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;
// One write of the writer carries at most this many queued messages (two buffers each: the
// socket takes 64 per system call) and stops adding messages past this many bytes.
constexpr std::size_t kMaxBatchMessages = 32;
constexpr std::size_t kMaxBatchBytes = 256u * 1024;

// Masks a client frame's payload in place with its 4-byte key.
void maskInPlace(std::string& payload, const unsigned char key[4]) {
  MaskBytes(reinterpret_cast<unsigned char*>(payload.data()), payload.size(), key);
}

// ---- messages --------------------------------------------------------------------------------

struct ConnectorRequest {
  std::string ID;
  std::string Type;
  std::string Function;
  std::optional<bj::object> Arguments;  // absent or null: none
  std::int64_t Timestamp = 0;
  std::vector<std::pair<std::string, std::string>> Variables;  // later duplicates win
  std::string UpdateVersion;
  std::string URLWindows, Sha256Windows, URLLinux, Sha256Linux, URLMacos, Sha256Macos;
};

const char* JsonKind(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return "string";
    case bj::kind::object: return "object";
    case bj::kind::array: return "array";
    case bj::kind::bool_: return "bool";
    case bj::kind::null: return "null";
    default: return "number";
  }
}

bool KeyIs(std::string_view key, std::string_view name) {
  // Keys match without regard to ASCII case, as the backend's own decoder matches them.
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != name[i]) return false;
  return true;
}

Error TypeError(const bj::value& v, std::string_view field, std::string_view go_type) {
  std::string kind = JsonKind(v);
  if (kind == "number" && go_type == "int64") kind = "number " + json::Write(v).value();
  return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go struct field "
                                                      "ConnectorRequest.{} of type {}",
                                                      kind, field, go_type));
}

/// Decodes one message of the backend. Unknown keys are ignored; a value of the wrong JSON type
/// fails the whole message.
Result<ConnectorRequest> decodeRequest(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  bj::value& doc = parsed.value();
  if (!doc.is_object()) {
    if (doc.is_null()) return ConnectorRequest{};
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("json: cannot unmarshal {} into Go value of type main.ConnectorRequest",
                                   JsonKind(doc)));
  }
  ConnectorRequest r;
  struct TextField {
    const char* key;
    std::string ConnectorRequest::*field;
  };
  static const TextField kTexts[] = {
      {"id", &ConnectorRequest::ID},
      {"type", &ConnectorRequest::Type},
      {"function", &ConnectorRequest::Function},
      {"version", &ConnectorRequest::UpdateVersion},
      {"url_windows", &ConnectorRequest::URLWindows},
      {"sha256_windows", &ConnectorRequest::Sha256Windows},
      {"url_linux", &ConnectorRequest::URLLinux},
      {"sha256_linux", &ConnectorRequest::Sha256Linux},
      {"url_macos", &ConnectorRequest::URLMacos},
      {"sha256_macos", &ConnectorRequest::Sha256Macos},
  };
  for (auto& member : doc.as_object()) {
    const std::string_view key = member.key();
    bj::value& v = member.value();
    bool matched = false;
    for (const auto& t : kTexts) {
      if (!KeyIs(key, t.key)) continue;
      matched = true;
      if (v.is_null()) break;
      if (!v.is_string()) return TypeError(v, t.key, "string");
      r.*t.field = std::string(v.get_string());
      break;
    }
    if (matched) continue;
    if (KeyIs(key, "arguments")) {
      if (v.is_null()) {
        r.Arguments.reset();
      } else if (v.is_object()) {
        r.Arguments = std::move(v.get_object());
      } else {
        return TypeError(v, "arguments", "map[string]interface {}");
      }
    } else if (KeyIs(key, "variables")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return TypeError(v, "variables", "map[string]string");
      for (auto& var : v.get_object()) {
        if (var.value().is_null()) {
          r.Variables.emplace_back(std::string(var.key()), std::string());
        } else if (var.value().is_string()) {
          r.Variables.emplace_back(std::string(var.key()), std::string(var.value().get_string()));
        } else {
          return TypeError(var.value(), "variables", "string");
        }
      }
    } else if (KeyIs(key, "timestamp")) {
      if (v.is_null()) continue;
      if (v.is_int64()) {
        r.Timestamp = v.get_int64();
      } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        r.Timestamp = static_cast<std::int64_t>(v.get_uint64());
      } else {
        return TypeError(v, "timestamp", "int64");
      }
    }
  }
  return r;
}

/// The response record in its field order: id, success, data (left out when empty), error (left
/// out when empty), timestamp. `write_data`, when given, appends the data object's JSON text (a
/// map: keys sorted) straight into the message. A data object that cannot be written (NaN,
/// infinity, or the writer's own error) turns the response into a failure with that text; one
/// whose JSON passes kMaxResultJsonBytes is turned into a failure that says so (a writer of values
/// stops at the cap), so no result ever takes much more than the cap. `failure`, when given,
/// receives the error text of a data object that could not be written.
template <class WriteData>
std::string encodeResponseWith(const std::string& id, bool success, const WriteData* write_data, std::string error,
                               std::int64_t timestamp, const std::string& function,
                               std::optional<std::string>* failure) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  json::AppendString(out, id);
  const std::size_t after_id = out.size();
  if (success && write_data) {
    out += ",\"success\":true,\"data\":";
    const std::size_t data_at = out.size();
    Result<void> w = (*write_data)(out);
    if (w.ok() && out.size() - data_at > kMaxResultJsonBytes) w = json::ErrOutputTooLarge();
    if (!w.ok()) {
      success = false;
      error = w.error().Is(json::ErrOutputTooLarge())
                  ? fmt::format("resultado grande demais: o JSON do resultado de {} passa de {} MiB (limite do agente)",
                                function, kMaxResultJsonBytes >> 20)
                  : w.error().Text();
      out.resize(after_id);
      out.shrink_to_fit();
      if (failure) *failure = error;
    } else if (std::string_view(out).substr(data_at) == "{}") {
      out.resize(after_id);  // an empty map is left out
    }
  }
  if (out.size() == after_id) out += success ? ",\"success\":true" : ",\"success\":false";
  if (!error.empty()) {
    out += ",\"error\":";
    json::AppendString(out, error);
  }
  out += ",\"timestamp\":";
  out += std::to_string(timestamp);
  out += "}\n";  // the backend's JSON encoder ends every message with a line feed
  return out;
}

/// The same with the data object as a value (null: none).
std::string encodeResponse(const std::string& id, bool success, const bj::value* data, std::string error,
                           std::int64_t timestamp, const std::string& function = {},
                           std::optional<std::string>* failure = nullptr) {
  const bool has_data = data && data->is_object() && !data->get_object().empty();
  const auto write = [&](std::string& out) { return json::Append(out, *data, {.max_bytes = kMaxResultJsonBytes}); };
  return encodeResponseWith(id, success, has_data ? &write : nullptr, std::move(error), timestamp, function, failure);
}

/// The text of a close error the way the backend's WebSocket library words it.
std::string closeErrorText(const websocket::close_reason& r) {
  int code = static_cast<int>(r.code);
  if (code == 0) code = 1005;
  const char* desc = "";
  switch (code) {
    case 1000: desc = "normal"; break;
    case 1001: desc = "going away"; break;
    case 1002: desc = "protocol error"; break;
    case 1003: desc = "unsupported data"; break;
    case 1005: desc = "no status"; break;
    case 1006: desc = "abnormal closure"; break;
    case 1007: desc = "invalid payload data"; break;
    case 1008: desc = "policy violation"; break;
    case 1009: desc = "message too big"; break;
    case 1010: desc = "mandatory extension missing"; break;
    case 1011: desc = "internal server error"; break;
    case 1015: desc = "TLS handshake error"; break;
    default: break;
  }
  std::string out = fmt::format("websocket: close {}", code);
  if (*desc) out += fmt::format(" ({})", desc);
  if (!r.reason.empty()) out += ": " + std::string(r.reason.data(), r.reason.size());
  return out;
}

// ---- process-wide state ----------------------------------------------------------------------

class ConnBase;

// At most this many requests of the backend run at once; the others wait their turn in order.
constexpr std::size_t kRequestWorkers = 128;

// A producer waiting for room in the send queue.
struct SendWaiter {
  std::string msg;
  // The connector and group of the link whose call the message answers; null for messages of the
  // agent's own (update acknowledgements), which any link carries.
  std::shared_ptr<const std::string> origin;
  bool done = false;           // its message was put in a queue
  bool failed = false;         // the link was reset, or now serves another connector: give up at once
  bool other_link = false;     // failed because the link now serves another connector or group
  std::condition_variable cv;
};

std::int64_t unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct LinkState {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;

  std::mutex reconnect_mu;     // reconnectMu
  bool reconnecting = false;   // guarded by reconnect_mu
  bool connect_again = false;  // guarded by reconnect_mu: a connect was asked for while one ran

  std::mutex mu;
  std::condition_variable cv;                 // room in a queue, a new connection, a reset, an end
  std::shared_ptr<ConnBase> current;          // guarded by mu
  std::vector<std::weak_ptr<ConnBase>> live;  // connections not yet finished; guarded by mu
  std::uint64_t generation = 0;               // bumped by a reset; guarded by mu
  std::function<void()> cancel_dial;          // cancels the dial in flight; guarded by mu

  // Producers waiting for room in the current connection's send queue, first come first served:
  // a writer that takes a message hands the room to the first of them. Guarded by mu.
  std::deque<std::shared_ptr<SendWaiter>> waiters;
  Clock::time_point last_progress{};  // when a current writer last took a message; guarded by mu

  // The backend's requests run here: a burst waits in the queue instead of taking a thread each.
  TaskPool requests{kRequestWorkers, "processRequest"};

  // Lanes of functions registered with one (see FunctionLane), by key and width; a call queued in
  // a lane past its wait limit moves to `requests`. Guarded by lanes_mu.
  std::mutex lanes_mu;
  std::map<std::pair<std::string, std::size_t>, std::unique_ptr<TaskPool>> lanes;

  std::mutex update_mu;
  std::function<void(UpdateMessage)> update_handler;  // guarded by update_mu

  LinkState() {
    thread = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Logf("❌ unexpected failure on the backend link: {}", e.what());
        } catch (...) {
          log::Logf("❌ unexpected failure on the backend link");
        }
      }
    });
  }
};

void stopLinkAtExit();

LinkState& link() {
  // Never destroyed: request tasks may still offer messages while the process ends. The io
  // thread is stopped and joined at exit, before the logger goes away.
  static LinkState* s = [] {
    auto* p = new LinkState();
    std::atexit(stopLinkAtExit);
    return p;
  }();
  return *s;
}

void stopLinkAtExit() {
  LinkState& L = link();
  L.ioc.stop();
  if (!L.thread.joinable()) return;
  if (L.thread.get_id() == std::this_thread::get_id()) L.thread.detach();  // exit from a handler
  else L.thread.join();
}

std::uint64_t currentGeneration() {
  std::lock_guard lock(link().mu);
  return link().generation;
}

void connectImpl(bool after_loss);
void processRequest(ConnectorRequest req, const HandlerPtr& handler, const std::shared_ptr<const FunctionWriter>& writer,
                    const std::shared_ptr<const std::string>& origin);

// The pool a call runs in: its function's lane, else the common one.
TaskPool& requestPoolFor(const FunctionLane& lane) {
  LinkState& L = link();
  if (lane.key.empty() || lane.width == 0) return L.requests;
  std::lock_guard lock(L.lanes_mu);
  auto& pool = L.lanes[{lane.key, lane.width}];
  if (!pool)
    pool = std::make_unique<TaskPool>(lane.width, "processRequest", L.requests,
                                      [] { return timings().db_pool_wait_timeout; });
  return *pool;
}

// ---- watching the frames the stream writes ----------------------------------------------------
// The WebSocket stream answers the backend's pings by itself, inside the pending read, and tells
// nobody when the pong is out. This layer sits under the stream, sees every byte it writes once
// the opening handshake is done, splits them into frames (a client frame: 2 bytes of head, 2 or 8
// more of length, 4 of mask, then the payload) and reports when a pong frame starts to be written
// and when its last byte has been handed to the socket, or that its write failed.
//
// The writer's text messages do not go through the stream: the writer frames and masks them
// itself, in place, and hands a batch of whole frames to this layer (WriteFrames), which writes
// them with as few system calls as the socket allows. The layer keeps the two kinds of writes
// apart at frame boundaries: a batch starts only between the stream's frames, and a write the
// stream starts while a batch is under way waits until the batch is out. Once the stream has begun
// its close frame, no batch is written any more.
//
// On a plain TCP link, a thread that has a reply may also write it straight to the socket while
// nothing else is being written (see EnterGate): the I/O thread is not woken for it. The gate's
// lock is held for such a write, and the strand takes it before each write of its own and around
// the socket's close, so their bytes never interleave and no write uses a closed descriptor. What
// the socket does not take at once stays pending (HoldRest) and is written by the strand before
// anything else. A TLS stream is used by the strand alone: its gate never opens.

struct PongObserver {
  virtual void PongStarted() = 0;
  virtual void PongWritten() = 0;
  virtual void PongWriteFailed(beast::error_code ec) = 0;

 protected:
  ~PongObserver() = default;
};

template <class Next>
class FrameWatch {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... A>
  explicit FrameWatch(A&&... args) : next_(std::forward<A>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  /// From now on the bytes written are WebSocket frames (the opening handshake is over).
  void Watch(PongObserver* observer) {
    observer_ = observer;
    if constexpr (kDirect) {
      std::lock_guard lock(gate_mu_);
      fd_ = next_.socket().native_handle();
    }
    ReopenGate();
  }

  /// Any thread: the gate's lock when the socket is free for a direct write now (no write of the
  /// strand under way or waiting, between frames, open, no close frame begun); else an empty
  /// lock. Never waits.
  std::unique_lock<std::mutex> EnterGate() {
    if constexpr (!kDirect) return {};
    std::unique_lock lock(gate_mu_, std::try_to_lock);
    if (lock.owns_lock() && !gate_open_) lock.unlock();
    return lock;
  }

  /// Under the gate: writes what the socket takes now, without waiting. Returns the bytes
  /// written (0 when none: full or failed, the strand's write of the rest finds out which).
  std::size_t WriteDirect(const std::unique_lock<std::mutex>& gate, const net::const_buffer* pieces, std::size_t n) {
    if constexpr (!kDirect) return 0;
    if (!gate.owns_lock() || n > 4) return 0;
    iovec iov[4];
    for (std::size_t i = 0; i < n; ++i) iov[i] = {const_cast<void*>(pieces[i].data()), pieces[i].size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }

  /// Under the gate, after a direct write the socket did not take whole: nothing else is written
  /// until the strand has written the rest (WriteRest).
  void HoldRest(const std::unique_lock<std::mutex>& gate) {
    if (!gate.owns_lock()) return;
    rest_pending_ = true;
    gate_open_ = false;
  }

  /// Strand: writes the rest of a direct write (the bytes stay valid until `handler` runs), then
  /// what waited for it.
  void WriteRest(std::vector<net::const_buffer> rest, std::function<void(beast::error_code)> handler) {
    rest_ = std::move(rest);
    net::async_write(next_, rest_, [this, h = std::move(handler)](beast::error_code ec, std::size_t) mutable {
      rest_.clear();
      {
        std::lock_guard lock(gate_mu_);
        rest_pending_ = false;
      }
      auto waiting = std::move(stream_waiting_);
      stream_waiting_.clear();
      for (auto& w : waiting) w->Run();
      if (batch_waiting_ && stream_writes_ == 0) {
        if (ec) FailBatch(ec);
        else if (close_started_) FailBatch(websocket::error::closed);
        else if (StreamBetweenFrames()) StartBatch();
      }
      ReopenGate();
      h(ec);
    });
  }

  /// Strand: closes the socket with `close` while no direct write runs; none starts afterwards.
  template <class F>
  void Shut(F&& close) {
    if constexpr (kDirect) {
      std::lock_guard lock(gate_mu_);
      fd_closed_ = true;
      gate_open_ = false;
      close();
    } else {
      close();
    }
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& h, const ConstBuffers& b) {
          using H = std::decay_t<decltype(h)>;
          if (batch_under_way_) {
            stream_waiting_.push_back(MakeDeferred([this, h = std::move(h), b]() mutable { StreamWrite(b, std::move(h)); }));
            return;
          }
          StreamWrite<ConstBuffers, H>(b, std::move(h));
        },
        handler, buffers);
  }

  /// Writes a batch of whole frames built by the caller (the bytes stay valid until `handler`
  /// runs). Starts between two of the stream's frames; fails with websocket::error::closed once
  /// the stream has begun its close frame. `handler(ec)` runs on the layer's executor, never
  /// inside this call. One batch at a time.
  void WriteFrames(std::vector<net::const_buffer> buffers, std::function<void(beast::error_code)> handler) {
    batch_ = std::move(buffers);
    batch_handler_ = std::move(handler);
    if (close_started_) return FailBatch(websocket::error::closed);
    batch_waiting_ = true;
    if (StreamBetweenFrames() && !RestPending()) StartBatch();
  }

  /// The socket is closed: a batch still waiting for the stream to end its frame fails now,
  /// unless a write of the stream is under way (its failure then releases the batch).
  void FailWaitingBatch() {
    if (batch_waiting_ && stream_writes_ == 0 && !RestPending()) FailBatch(net::error::operation_aborted);
  }

 private:
  static constexpr unsigned kOpClose = 0x08;
  static constexpr unsigned kOpPong = 0x0a;
  static constexpr bool kDirect = std::is_same_v<Next, beast::tcp_stream>;

  bool RestPending() {
    if constexpr (!kDirect) return false;
    std::lock_guard lock(gate_mu_);
    return rest_pending_;
  }

  // Strand: opens the gate when the socket is free (it is closed before each write of the strand).
  void ReopenGate() {
    if constexpr (kDirect) {
      std::lock_guard lock(gate_mu_);
      gate_open_ = fd_ >= 0 && !fd_closed_ && !close_started_ && !rest_pending_ && StreamBetweenFrames() &&
                   !batch_under_way_ && !batch_waiting_;
    }
  }

  struct Deferred {
    virtual ~Deferred() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct DeferredFn final : Deferred {
    F fn;
    explicit DeferredFn(F f) : fn(std::move(f)) {}
    void Run() override { fn(); }
  };
  template <class F>
  static std::unique_ptr<Deferred> MakeDeferred(F f) {
    return std::make_unique<DeferredFn<F>>(std::move(f));
  }

  // A write of the stream starts (at once, or once the batch it waited for is out).
  template <class ConstBuffers, class H>
  void StreamWrite(const ConstBuffers& b, H&& h) {
    if constexpr (kDirect) {
      std::lock_guard lock(gate_mu_);
      gate_open_ = false;
      if (rest_pending_) {  // the rest of a direct write goes first
        stream_waiting_.push_back(
            MakeDeferred([this, h = std::forward<H>(h), b]() mutable { StreamWrite(b, std::move(h)); }));
        return;
      }
    }
    if (observer_ != nullptr && head_len_ == 0 && payload_left_ == 0) {
      // A frame starts here: its first byte names its kind.
      for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
        const net::const_buffer piece = *it;
        if (piece.size() == 0) continue;
        const unsigned opcode = *static_cast<const unsigned char*>(piece.data()) & 0x0f;
        if (opcode == kOpPong) {
          pong_open_ = true;
          observer_->PongStarted();
        } else if (opcode == kOpClose) {
          close_started_ = true;
        }
        break;
      }
    }
    ++stream_writes_;
    next_.async_write_some(b, WriteDone<std::decay_t<H>, ConstBuffers>{this, std::forward<H>(h), b});
  }

  bool StreamBetweenFrames() const { return stream_writes_ == 0 && head_len_ == 0 && payload_left_ == 0; }

  void StartBatch() {
    if constexpr (kDirect) {
      std::lock_guard lock(gate_mu_);
      gate_open_ = false;
      if (rest_pending_) return;  // it starts once the rest of a direct write is out
    }
    batch_waiting_ = false;
    batch_under_way_ = true;
    // The handler stored in batch_handler_ keeps the connection, and so this layer, alive.
    net::async_write(next_, batch_, [this](beast::error_code ec, std::size_t) {
      batch_under_way_ = false;
      // The stream's writes that waited go first, in the order they were asked for.
      auto waiting = std::move(stream_waiting_);
      stream_waiting_.clear();
      for (auto& w : waiting) w->Run();
      ReopenGate();
      EndBatch(ec);  // may release the connection, and so this layer
    });
  }

  void EndBatch(beast::error_code ec) {
    auto h = std::move(batch_handler_);
    batch_handler_ = nullptr;
    batch_.clear();
    h(ec);
  }

  void FailBatch(beast::error_code ec) {
    batch_waiting_ = false;
    net::post(get_executor(), [this, ec] { EndBatch(ec); });
  }

  // A write of the stream ended: a batch that waited for its frame to end starts now, or fails
  // with it when the write failed half way through a frame.
  void AfterStreamWrite(beast::error_code ec) {
    --stream_writes_;
    if (batch_waiting_ && stream_writes_ == 0 && !RestPending()) {
      if (close_started_) FailBatch(websocket::error::closed);  // nothing goes after a close frame
      else if (StreamBetweenFrames()) StartBatch();
      else if (ec) FailBatch(ec);
    }
    ReopenGate();
  }

  // The inner handler with its associations (executor, allocator, cancellation), plus a look at
  // the bytes written before it runs.
  template <class H, class B>
  struct WriteDone {
    FrameWatch* self;
    H handler;
    B buffers;

    using executor_type = net::associated_executor_t<H, typename FrameWatch::executor_type>;
    executor_type get_executor() const noexcept { return net::get_associated_executor(handler, self->get_executor()); }
    using allocator_type = net::associated_allocator_t<H>;
    allocator_type get_allocator() const noexcept { return net::get_associated_allocator(handler); }
    using cancellation_slot_type = net::associated_cancellation_slot_t<H>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return net::get_associated_cancellation_slot(handler);
    }

    void operator()(beast::error_code ec, std::size_t n) {
      self->Observe(buffers, n, ec);
      self->AfterStreamWrite(ec);
      std::move(handler)(ec, n);
    }
  };

  template <class B>
  void Observe(const B& buffers, std::size_t n, beast::error_code ec) {
    if (observer_ == nullptr) return;
    for (auto it = net::buffer_sequence_begin(buffers); n > 0 && it != net::buffer_sequence_end(buffers); ++it) {
      const net::const_buffer b = *it;
      const auto* p = static_cast<const unsigned char*>(b.data());
      std::size_t len = std::min(b.size(), n);
      n -= len;
      while (len > 0) {
        if (payload_left_ > 0) {
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, len));
          p += k;
          len -= k;
          payload_left_ -= k;
          if (payload_left_ == 0) FrameDone();
          continue;
        }
        head_[head_len_++] = *p++;
        --len;
        HeadByte();
      }
    }
    if (ec && pong_open_) {
      pong_open_ = false;
      observer_->PongWriteFailed(ec);
    }
  }

  // A byte of a frame's head has arrived; once the head is whole the payload follows.
  void HeadByte() {
    if (head_len_ == 1) {
      opcode_ = head_[0] & 0x0f;
      return;
    }
    const unsigned len7 = head_[1] & 0x7f;
    const std::size_t ext = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
    const std::size_t whole = 2 + ext + ((head_[1] & 0x80) ? 4 : 0);
    if (head_len_ < whole) return;
    std::uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
    }
    head_len_ = 0;
    payload_left_ = len;
    if (payload_left_ == 0) FrameDone();
  }

  void FrameDone() {
    if (opcode_ == kOpPong && pong_open_) {
      pong_open_ = false;
      observer_->PongWritten();
    }
  }

  Next next_;
  PongObserver* observer_ = nullptr;
  // The frame being written; strand only.
  unsigned char head_[14] = {};
  std::size_t head_len_ = 0;
  std::uint64_t payload_left_ = 0;
  unsigned opcode_ = 0;
  bool pong_open_ = false;  // a pong's write has started and its end is not yet reported
  bool close_started_ = false;  // the stream has begun its close frame
  // The writer's batch of frames, and the stream's writes held back while it is under way.
  std::size_t stream_writes_ = 0;  // the stream's writes under way
  std::vector<net::const_buffer> batch_;
  std::function<void(beast::error_code)> batch_handler_;
  bool batch_waiting_ = false;    // for the stream to end its frame
  bool batch_under_way_ = false;
  std::vector<std::unique_ptr<Deferred>> stream_waiting_;
  // Direct writes (plain TCP only).
  std::mutex gate_mu_;
  bool gate_open_ = false;     // guarded by gate_mu_: a direct write may start
  bool rest_pending_ = false;  // guarded by gate_mu_: the rest of a direct write is not out yet
  bool fd_closed_ = false;     // guarded by gate_mu_
  int fd_ = -1;                // guarded by gate_mu_: the socket's descriptor once watched
  std::vector<net::const_buffer> rest_;  // strand only
};

// The stream tears its layer down through the layer beneath.
template <class Next>
void teardown(beast::role_type role, FrameWatch<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  s.Shut([] {});  // no direct write from here on: the socket is about to close
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameWatch<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  s.Shut([] {});
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// ---- one connection --------------------------------------------------------------------------

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  /// Starts the reader, the writer and the watchdog.
  virtual void Start() = 0;
  /// Wakes the writer after a producer queued a message while it was idle.
  virtual void Kick() = 0;
  /// Closes the socket without reconnecting (a reset or a newer connection replaces it).
  virtual void CloseQuietly() = 0;
  /// Called with LinkState::mu held in `lock` while the writer is idle and the queue empty:
  /// writes `msg` from the calling thread when the socket is free, releasing `lock` first. False
  /// (lock still held, `msg` untouched) when the message must be queued instead.
  virtual bool TryWriteDirect(std::string& msg, std::unique_lock<std::mutex>& lock) = 0;

  // The send queue; guarded by LinkState::mu.
  std::deque<std::string> queue;
  bool queue_ended = false;
  bool writer_idle = false;  // the writer waits for a message: the next producer kicks it
  bool finished = false;     // reader and writer have both ended

  std::uint64_t generation = 0;
  // The connector and group the connection was opened for ("connector\ngroup"); set before it
  // becomes current and never changed. Replies carry the one of the link their call came on.
  std::shared_ptr<const std::string> identity;
};

// ---- the send queue --------------------------------------------------------------------------
// Producers (request tasks, the self-update) offer their messages to the current connection's
// queue. When it is full they wait in line; each message a writer takes makes room for the first
// of them, which is handed the room directly and woken alone. A waiting producer gives up (the
// message is dropped) only when Timings::ws_send_queue_wait has passed both since it began to
// wait and since a writer last took a message: a backend that reads, however slowly, loses
// nothing, while one that stopped reading makes the offers fail after the wait as before.

std::size_t sendQueueCapacity() { return std::max<std::size_t>(1, timings().ws_send_queue_capacity); }

// A reply to a call that came on a link of another connector or group never goes out on `c`: the
// results belong to the connector that was asked. A token activation or sign-in can replace the
// link while calls of the earlier one still run. Caller holds L.mu.
bool servesOtherConnectorLocked(const ConnBase& c, const std::shared_ptr<const std::string>& origin) {
  return origin && c.identity && origin != c.identity && *c.identity != *origin;
}

// Moves waiting messages into `c`'s queue while it has room; those that answer calls of another
// connector or group give up. Caller holds L.mu; `c` is current.
void handOverLocked(LinkState& L, ConnBase& c) {
  const std::size_t capacity = sendQueueCapacity();
  while (!L.waiters.empty() && !c.queue_ended) {
    if (servesOtherConnectorLocked(c, L.waiters.front()->origin)) {
      std::shared_ptr<SendWaiter> w = std::move(L.waiters.front());
      L.waiters.pop_front();
      w->failed = w->other_link = true;
      w->cv.notify_one();
      continue;
    }
    if (c.queue.size() >= capacity) break;
    std::shared_ptr<SendWaiter> w = std::move(L.waiters.front());
    L.waiters.pop_front();
    c.queue.push_back(std::move(w->msg));
    w->done = true;
    w->cv.notify_one();
  }
}

// A writer took a message from `c`'s queue. Caller holds L.mu.
void writerTookLocked(LinkState& L, ConnBase& c) {
  if (L.current.get() != &c) return;  // an earlier connection winding down
  L.last_progress = Clock::now();
  handOverLocked(L, c);
}

// Puts `msg` in the current queue when it has room and nobody waits before it, waking an idle
// writer. `lock` holds L.mu; it is released when the message was taken.
bool queueAtOnce(LinkState& L, std::unique_lock<std::mutex>& lock, std::string& msg) {
  auto c = L.current;
  if (!c || c->queue_ended || c->queue.size() >= sendQueueCapacity() || !L.waiters.empty()) return false;
  if (c->writer_idle && c->queue.empty()) {
    L.last_progress = Clock::now();
    if (c->TryWriteDirect(msg, lock)) return true;
  }
  c->queue.push_back(std::move(msg));
  const bool kick = c->writer_idle;
  c->writer_idle = false;
  lock.unlock();
  if (kick) c->Kick();
  return true;
}

void logOtherConnectorDrop() {
  log::Logf("⚠️  The backend link now serves another connector or group: a reply to a call of the earlier one is not sent");
}

// The same without waiting: false when the message could not be queued now. Never blocks.
bool offerMessageNow(std::string msg, const std::shared_ptr<const std::string>& origin) {
  LinkState& L = link();
  std::unique_lock lock(L.mu);
  if (L.current && servesOtherConnectorLocked(*L.current, origin)) {
    lock.unlock();
    logOtherConnectorDrop();
    return false;
  }
  return queueAtOnce(L, lock, msg);
}

// `origin`: see SendWaiter::origin.
bool offerMessage(std::string msg, const std::shared_ptr<const std::string>& origin = nullptr) {
  LinkState& L = link();
  const auto wait = timings().ws_send_queue_wait;
  const auto start = Clock::now();
  std::unique_lock lock(L.mu);
  if (L.current && servesOtherConnectorLocked(*L.current, origin)) {
    lock.unlock();
    logOtherConnectorDrop();
    return false;
  }
  if (queueAtOnce(L, lock, msg)) return true;
  auto w = std::make_shared<SendWaiter>();
  w->msg = std::move(msg);
  w->origin = origin;
  L.waiters.push_back(w);
  for (;;) {
    const auto give_up_at = std::max(start, L.last_progress) + wait;
    w->cv.wait_until(lock, give_up_at, [&] { return w->done || w->failed; });
    if (w->done) return true;  // the writer that made room goes on writing
    if (w->failed) {
      const bool other_link = w->other_link;
      lock.unlock();
      if (other_link) logOtherConnectorDrop();
      return false;
    }
    if (Clock::now() >= std::max(start, L.last_progress) + wait) {
      std::erase(L.waiters, w);
      return false;
    }
  }
}

// The reader's reconnect, after the pause. A task that cannot start now is tried again after the
// next pause, so a passing thread shortage never leaves the link down for good.
void scheduleReconnect(net::any_io_executor ex, std::uint64_t gen) {
  auto timer = std::make_shared<net::steady_timer>(ex, timings().ws_reconnect_pause);
  timer->async_wait([timer, ex, gen](beast::error_code ec) {
    if (ec || gen != currentGeneration()) return;
    log::Logf("🔄 Reconnecting to backend...");
    try {
      StartTask([] { connectImpl(/*after_loss=*/true); }, "connectToBackend");
    } catch (const std::exception& e) {
      log::Logf("❌ Could not start the reconnection: {}. Retrying in {}...", e.what(),
                gofmt::Duration(timings().ws_reconnect_pause));
      scheduleReconnect(ex, gen);
    }
  });
}

template <class Ws>
class Conn final : public ConnBase, private PongObserver {
 public:
  template <class... A>
  Conn(std::shared_ptr<ssl::context> tls, net::any_io_executor ex, A&&... ws_args)
      : tls_(std::move(tls)),
        ex_(ex),
        ws_(std::forward<A>(ws_args)...),
        read_timer_(ex),
        write_timer_(ex),
        ping_timer_(ex),
        watchdog_timer_(ex),
        pong_timer_(ex),
        last_pong_(Clock::now()) {}

  Ws& ws() { return ws_; }
  const net::any_io_executor& executor() const { return ex_; }

  void Start() override {
    net::post(ex_, [self = Self()] {
      self->last_pong_ = Clock::now();
      self->ws_.next_layer().Watch(self.get());
      self->InstallControlHandlers();
      self->StartRead();
      self->StartWriter();
      self->StartWatchdog();
    });
  }

  void Kick() override {
    net::post(ex_, [self = Self()] { self->WriterStep(); });
  }

  void CloseQuietly() override {
    net::post(ex_, [self = Self()] {
      self->quiet_ = true;
      self->CloseSocket();
    });
  }

  bool TryWriteDirect(std::string& msg, std::unique_lock<std::mutex>& lock) override {
    auto gate = ws_.next_layer().EnterGate();
    if (!gate.owns_lock()) return false;
    lock.unlock();  // the gate keeps the order: whatever is queued from now on goes after this
    auto direct = std::make_shared<DirectReply>();
    direct->payload = std::move(msg);
    const std::size_t head_len = FrameText(direct->payload, direct->head);
    const net::const_buffer pieces[2] = {{direct->head.data(), head_len},
                                         {direct->payload.data(), direct->payload.size()}};
    const std::size_t total = head_len + direct->payload.size();
    const std::size_t sent = ws_.next_layer().WriteDirect(gate, pieces, 2);
    if (sent == total) {
      gate.unlock();
      log::Logf("📤 Message sent via writeLoop");
      return true;
    }
    // The socket took part of it (or none): the strand writes the rest before anything else.
    ws_.next_layer().HoldRest(gate);
    gate.unlock();
    std::vector<net::const_buffer> rest;
    std::size_t skip = sent;
    for (const auto& piece : pieces) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      rest.push_back(piece + skip);
      skip = 0;
    }
    net::post(ex_, [self = Self(), direct, rest = std::move(rest)]() mutable { self->WriteRest(direct, std::move(rest)); });
    return true;
  }

  /// Strand only: closes the TCP connection; every pending operation then fails.
  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    ws_.next_layer().Shut([this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
    });
    read_timer_.cancel();
    write_timer_.cancel();
    pong_timer_.cancel();
    ws_.next_layer().FailWaitingBatch();
    // The pending read fails now; the reader then wakes the writer, which finds the socket closed.
  }

 private:
  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  static Millis T(Millis Timings::*field) { return timings().*field; }

  // -- control frames
  void InstallControlHandlers() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Runs inside the pending read, on the strand. A ping is answered by the stream itself; the
      // frame watch below reports when that pong is out (PongWritten).
      if (kind == websocket::frame_type::pong) {
        last_pong_ = Clock::now();
        read_deadline_ = Clock::now() + T(&Timings::ws_read_timeout);
        log::Logf("💚 Pong received from backend");
      }
    });
  }

  // The stream starts to write the pong it owes the backend: it has the pong's write limit to
  // hand it to the socket, or the connection is closed and the reader fails.
  void PongStarted() override {
    pong_timer_.expires_after(T(&Timings::ws_pong_write_timeout));
    pong_timer_.async_wait([self = Self(), seq = ++pong_seq_](beast::error_code ec) {
      if (ec || seq != self->pong_seq_ || self->closed_) return;
      self->PongFailed("i/o timeout");
      self->CloseSocket();
    });
  }

  // The pong is on the wire: the backend has been heard.
  void PongWritten() override {
    ++pong_seq_;
    pong_timer_.cancel();
    read_deadline_ = Clock::now() + T(&Timings::ws_read_timeout);
    last_pong_ = Clock::now();
    log::Logf("💙 Ping received from backend, Pong sent");
  }

  void PongWriteFailed(beast::error_code ec) override {
    ++pong_seq_;
    pong_timer_.cancel();
    if (!closed_) PongFailed(ec.message());  // the read fails with it
  }

  void PongFailed(const std::string& why) {
    if (!pong_error_.empty()) return;
    pong_error_ = why;
    log::Logf("❌ Error responding to Ping with Pong: {}", why);
  }

  // -- reader
  void StartRead() {
    read_deadline_ = Clock::now() + T(&Timings::ws_read_timeout);
    ArmReadTimer();
    ws_.async_read(rbuf_, [self = Self()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  // The deadline only moves forward, so one timer suffices: when it fires early it waits again.
  void ArmReadTimer() {
    if (read_timer_armed_ || closed_) return;
    read_timer_armed_ = true;
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([self = Self()](beast::error_code ec) {
      self->read_timer_armed_ = false;
      if (ec || self->closed_ || self->reader_done_) return;
      if (Clock::now() >= self->read_deadline_) {
        self->read_timed_out_ = true;
        self->CloseSocket();
        return;
      }
      self->ArmReadTimer();
    });
  }

  // Whatever happens here, the reader either reads on or fails (and so reconnects): it never
  // stops while the connection is reported as up.
  void OnRead(beast::error_code ec) {
    if (ec) {
      std::string why = ec.message();
      if (!pong_error_.empty()) why = pong_error_;
      else if (ec == websocket::error::closed) why = closeErrorText(ws_.reason());
      else if (closed_ && ec == net::error::operation_aborted) why = "use of closed network connection";
      return ReaderFailed(why);
    }
    try {
      std::string text = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      auto req = decodeRequest(text);
      if (!req.ok()) return ReaderFailed(req.error().Text());
      Dispatch(std::move(req.value()));
      StartRead();
    } catch (const std::exception& e) {
      ReaderFailed(fmt::format("unexpected failure in the reader: {}", e.what()));
    }
  }

  void Dispatch(ConnectorRequest req) {
    if (req.Type == "update_available") {
      log::Logf("📦 update_available message received from backend (target version: {})", req.UpdateVersion);
      UpdateMessage m{req.Type,      req.UpdateVersion, req.URLWindows, req.Sha256Windows,
                      req.URLLinux,  req.Sha256Linux,   req.URLMacos,   req.Sha256Macos};
      std::function<void(UpdateMessage)> handler;
      {
        std::lock_guard lock(link().update_mu);
        handler = link().update_handler;
      }
      if (!handler) {
        log::Logf("⚠️  No self-update handler installed; update order ignored");
        return;
      }
      try {
        StartTask([handler = std::move(handler), m = std::move(m)]() mutable { handler(std::move(m)); },
                  "handleUpdateAvailable");
      } catch (const std::exception& e) {
        log::Logf("❌ Could not start the self-update: {}", e.what());
      }
      return;
    }
    log::Logf("📥 Request received: {} (ID: {})", req.Function, req.ID);
    // The request workers are bounded; a burst waits in their queue. When no worker can run it at
    // all (a process or thread limit), the request is answered with the failure and reading goes on.
    const std::string id = req.ID;
    const std::int64_t now = unixSecondsNow();
    FoundFunction fn = lookupFunction(req.Function);
    auto started = requestPoolFor(fn.lane).Start(
        [r = std::move(req), h = std::move(fn.handler), w = std::move(fn.writer), o = identity]() mutable {
          processRequest(std::move(r), h, w, o);
        });
    if (!started.ok()) {
      log::Logf("❌ Error executing function: {}", started.error().Text());
      if (!offerMessageNow(encodeResponse(id, false, nullptr, "could not start the request: " + started.error().Text(), now),
                           identity)) {
        log::Logf("⚠️  Timeout sending response {} - channel may be full", id);
      }
    }
  }

  void ReaderFailed(const std::string& why) {
    if (reader_done_) return;
    reader_done_ = true;
    if (quiet_) {
      CloseSocket();
      WakeWriterAfterClose();
      MaybeFinished();
      return;
    }
    if (read_timed_out_) {
      log::Logf("⏱️  Read timeout - no messages for 90s, connection probably dead");
    } else {
      log::Logf("❌ Error reading message: {}", why);
    }
    log::Logf("🔌 Backend connection lost. Reconnecting...");
    CloseSocket();
    log::Logf("🔄 WebSocket closed to force writeLoop exit");
    {
      std::lock_guard lock(link().mu);
      if (link().current.get() == this) link().current.reset();
    }
    link().cv.notify_all();
    scheduleReconnect(ex_, generation);
    WakeWriterAfterClose();
    MaybeFinished();
  }

  // An idle writer learns of the closed socket at once (a busy one when its write fails).
  void WakeWriterAfterClose() {
    net::post(ex_, [self = Self()] {
      if (!self->writing_) self->WriterStep();
    });
  }

  // -- writer
  void StartWriter() {
    log::Logf("✍️  Write loop started");
    next_ping_ = Clock::now() + T(&Timings::ws_ping_interval);
    ArmPingTimer();
    WriterStep();
  }

  void ArmPingTimer() {
    ping_timer_.expires_at(next_ping_);
    ping_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec || self->writer_ended_) return;
      self->next_ping_ += T(&Timings::ws_ping_interval);
      self->ArmPingTimer();
      self->ping_due_ = true;
      if (!self->writing_) self->WriterStep();
    });
  }

  void WriterStep() {
    if (writer_ended_ || writing_ || rests_writing_ > 0) return;
    if (ping_due_) {
      ping_due_ = false;
      if (closed_) return WriterFoundClosed();
      writing_ = true;
      ArmWriteTimer(T(&Timings::ws_write_timeout));
      ws_.async_ping({}, [self = Self()](beast::error_code ec) { self->OnPingWritten(ec); });
      return;
    }
    {
      // Every message waiting goes out in one write, up to a batch's limits (at least one).
      std::lock_guard lock(link().mu);
      if (queue.empty()) {
        writer_idle = true;
        if (!closed_) return;
      } else {
        std::size_t bytes = 0;
        while (!queue.empty() && out_.size() < kMaxBatchMessages && bytes < kMaxBatchBytes) {
          bytes += queue.front().size();
          out_.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        writer_idle = false;
        writerTookLocked(link(), *this);  // the room goes to the first waiting producers
      }
    }
    if (closed_) {
      out_.clear();
      return WriterFoundClosed();
    }
    writing_ = true;
    std::vector<net::const_buffer> frames;
    frames.reserve(2 * out_.size());
    heads_.resize(out_.size());
    for (std::size_t i = 0; i < out_.size(); ++i) {
      const std::size_t head_len = FrameText(out_[i], heads_[i]);
      frames.emplace_back(heads_[i].data(), head_len);
      frames.emplace_back(out_[i].data(), out_[i].size());
    }
    ArmWriteTimer(T(&Timings::ws_write_timeout));
    ws_.next_layer().WriteFrames(std::move(frames), [self = Self()](beast::error_code ec) { self->OnMessagesWritten(ec); });
  }

  // Makes `payload` the payload of one masked text frame (FIN set), masking it in place, and its
  // head in `head`; returns the head's length.
  std::size_t FrameText(std::string& payload, std::array<unsigned char, 14>& head) {
    const std::uint64_t len = payload.size();
    std::size_t n = 0;
    head[n++] = 0x81;  // FIN, text
    if (len < 126) {
      head[n++] = static_cast<unsigned char>(0x80 | len);
    } else if (len <= 0xffff) {
      head[n++] = 0x80 | 126;
      for (int shift = 8; shift >= 0; shift -= 8) head[n++] = static_cast<unsigned char>(len >> shift);
    } else {
      head[n++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<unsigned char>(len >> shift);
    }
    std::uint32_t key = 0;
    while (key == 0) key = mask_source_();
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    std::memcpy(&head[n], k, 4);
    n += 4;
    maskInPlace(payload, k);
    return n;
  }

  // Each write (a message or a ping) must be handed to the socket within `limit` of its start, or
  // the connection is closed. One timer watches the writes one after another: it is armed for the
  // deadline of the write under way and, when it fires early (that write ended and a later one
  // began), waits again for the later deadline; between writes it is left to lapse. So a stream of
  // replies costs no timer update per message.
  void ArmWriteTimer(Millis limit) {
    write_timed_out_ = false;
    write_deadline_ = Clock::now() + limit;
    WaitForWriteDeadline();
  }

  void WaitForWriteDeadline() {
    if (write_timer_armed_ || closed_) return;
    write_timer_armed_ = true;
    write_timer_.expires_at(write_deadline_);
    write_timer_.async_wait([self = Self()](beast::error_code ec) {
      self->write_timer_armed_ = false;
      if (ec || self->closed_ || (!self->writing_ && self->rests_writing_ == 0)) return;  // none under way
      if (Clock::now() < self->write_deadline_) return self->WaitForWriteDeadline();
      self->write_timed_out_ = true;
      self->CloseSocket();
    });
  }

  // A reply written from its producer's thread whose rest the socket did not take at once.
  struct DirectReply {
    std::array<unsigned char, 14> head;
    std::string payload;
  };

  void WriteRest(std::shared_ptr<DirectReply> direct, std::vector<net::const_buffer> rest) {
    ++rests_writing_;
    ArmWriteTimer(T(&Timings::ws_write_timeout));
    ws_.next_layer().WriteRest(std::move(rest), [self = Self(), direct](beast::error_code ec) {
      --self->rests_writing_;
      if (ec) {
        if (self->writer_ended_) return;  // the link failed already and said so
        log::Logf("❌ Error writing to WebSocket: {}", self->WriteError(ec));
        return self->WriteFailed();
      }
      log::Logf("📤 Message sent via writeLoop");
      self->WriterStep();  // a ping or messages that came due meanwhile
    });
  }

  std::string WriteError(beast::error_code ec) const {
    return write_timed_out_ ? std::string("i/o timeout") : ec.message();
  }

  void OnMessagesWritten(beast::error_code ec) {
    writing_ = false;
    const std::size_t sent = out_.size();
    out_.clear();
    if (ec) {
      if (writer_ended_) return;  // the rest of a direct write failed first and said so
      log::Logf("❌ Error writing to WebSocket: {}", WriteError(ec));
      return WriteFailed();
    }
    for (std::size_t i = 0; i < sent; ++i) log::Logf("📤 Message sent via writeLoop");
    WriterStep();
  }

  void OnPingWritten(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      log::Logf("❌ Error sending heartbeat: {}", WriteError(ec));
      return WriteFailed();
    }
    log::Logf("💓 Heartbeat (Ping) sent successfully");
    WriterStep();
  }

  void WriterFoundClosed() {
    if (!quiet_) log::Logf("❌ WebSocket nil, exiting writeLoop");
    EndWriter();
  }

  void WriteFailed() {
    EndWriter();
    CloseSocket();  // the reader fails now and reconnects
  }

  void EndWriter() {
    if (writer_ended_) return;
    writer_ended_ = true;
    ping_timer_.cancel();
    if (!quiet_) log::Logf("🔄 Write loop finished");
    {
      std::lock_guard lock(link().mu);
      queue_ended = true;
      queue.clear();
      writer_idle = false;
    }
    link().cv.notify_all();
    if (!quiet_) log::Logf("🔄 Channels closed");
    net::post(ex_, [self = Self()] { self->StopWatchdog(); });
    MaybeFinished();
  }

  // -- watchdog
  void StartWatchdog() {
    log::Logf("🔍 Pong watchdog started - monitoring connection health");
    next_check_ = Clock::now() + T(&Timings::ws_watchdog_interval);
    ArmWatchdog();
  }

  void ArmWatchdog() {
    watchdog_timer_.expires_at(next_check_);
    watchdog_timer_.async_wait([self = Self()](beast::error_code ec) {
      if (ec || self->watchdog_ended_) return;
      self->WatchdogCheck();
    });
  }

  void WatchdogCheck() {
    const auto elapsed = Clock::now() - last_pong_;
    if (elapsed > T(&Timings::ws_watchdog_limit)) {  // exactly at the limit the link is kept
      watchdog_ended_ = true;
      log::Logf("⚠️  WATCHDOG: No Pong for {} - forcing reconnection!", gofmt::Duration(elapsed));
      CloseSocket();
      log::Logf("🔄 WATCHDOG: WebSocket closed to force writeLoop exit");
      return;
    }
    log::Logf("✅ WATCHDOG: Last Pong {} ago - connection OK", gofmt::Duration(elapsed));
    next_check_ += T(&Timings::ws_watchdog_interval);
    ArmWatchdog();
  }

  void StopWatchdog() {
    if (watchdog_ended_) return;
    watchdog_ended_ = true;
    watchdog_timer_.cancel();
    if (!quiet_) log::Logf("🛑 Pong watchdog stopped");
  }

  void MaybeFinished() {
    if (!reader_done_ || !writer_ended_) return;
    {
      std::lock_guard lock(link().mu);
      finished = true;
    }
    link().cv.notify_all();
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream
  net::any_io_executor ex_;
  Ws ws_;
  beast::flat_buffer rbuf_;
  net::steady_timer read_timer_, write_timer_, ping_timer_, watchdog_timer_, pong_timer_;
  std::vector<std::string> out_;                    // the messages being written, framed
  std::vector<std::array<unsigned char, 14>> heads_;  // their frames' heads
  websocket::detail::generator mask_source_ = websocket::detail::make_prng(true);

  // Strand only.
  Clock::time_point last_pong_;
  Clock::time_point read_deadline_;
  Clock::time_point next_ping_, next_check_;
  bool read_timer_armed_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  bool write_timer_armed_ = false;
  Clock::time_point write_deadline_;  // of the write under way
  bool closed_ = false;
  bool quiet_ = false;  // closed on purpose: no reconnection, no loss lines
  bool reader_done_ = false;
  bool writing_ = false;
  int rests_writing_ = 0;  // rests of direct writes (WriteRest) under way
  bool ping_due_ = false;
  bool writer_ended_ = false;
  bool watchdog_ended_ = false;
  std::uint64_t pong_seq_ = 0;    // pong_timer_'s current arming
  std::string pong_error_;        // why a pong could not be written; the reader fails with it
};

using PlainWs = websocket::stream<FrameWatch<beast::tcp_stream>>;
using TlsWs = websocket::stream<FrameWatch<beast::ssl_stream<beast::tcp_stream>>>;

// ---- requests --------------------------------------------------------------------------------

void processRequest(ConnectorRequest req, const HandlerPtr& handler, const std::shared_ptr<const FunctionWriter>& writer,
                    const std::shared_ptr<const std::string>& origin) {
  const std::int64_t started = unixSecondsNow();
  std::string response;
  if (!handler) {
    log::Logf("Function not found: {}", req.Function);
    response = encodeResponse(req.ID, false, nullptr, "Function not found: " + req.Function, started);
  } else {
    bj::value args = req.Arguments ? bj::value(std::move(*req.Arguments)) : bj::value(bj::object());
    json::NumbersToDouble(args);
    if (!req.Variables.empty()) {
      bj::object vars;
      for (auto& [k, v] : req.Variables) vars[k] = v;
      args.get_object()["__vars"] = std::move(vars);
    }
    // A handler's error or exception, as the response and the log word it.
    const auto guarded = [&](auto&& call) -> decltype(call()) {
      try {
        return call();
      } catch (const std::exception& e) {
        return Error::Make(Errc::kInternal, fmt::format("Function {} failed unexpectedly: {}", req.Function, e.what()));
      } catch (...) {
        return Error::Make(Errc::kInternal, fmt::format("Function {} failed unexpectedly", req.Function));
      }
    };
    std::optional<std::string> failure;
    if (writer) {
      // The result is written straight into the reply.
      const auto write = [&](std::string& out) { return guarded([&] { return (*writer)(args.get_object(), out); }); };
      response = encodeResponseWith(req.ID, true, &write, "", started, req.Function, &failure);
    } else {
      Result<bj::object> out = guarded([&] { return (*handler)(args.get_object()); });
      if (!out.ok()) {
        failure = out.error().Text();
        response = encodeResponse(req.ID, false, nullptr, *failure, started);
      } else {
        const bj::value data(std::move(out.value()));
        response = encodeResponse(req.ID, true, &data, "", started, req.Function, &failure);
      }
    }
    if (!failure) log::Logf("✅ Function {} executed successfully", req.Function);
    else log::Logf("❌ Error executing function {}: {}", req.Function, *failure);
  }
  if (offerMessage(std::move(response), origin)) {
    log::Logf("📤 Response sent (ID: {})", req.ID);
  } else {
    log::Logf("⚠️  Timeout sending response {} - channel may be full", req.ID);
  }
}

// ---- dialing ---------------------------------------------------------------------------------

struct WsTarget {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // host[:port] as written, for the Host header and the proxy CONNECT
  std::string target;     // path and query, "/" at least
};

Result<WsTarget> parseWsUrl(const std::string& url) {
  WsTarget t;
  std::string_view rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = std::string_view(url).substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    t.tls = true;
    rest = std::string_view(url).substr(6);
  } else {
    return Error::Make(Errc::kInvalidInput, "malformed ws or wss URL");
  }
  const auto slash = rest.find_first_of("/?#");
  t.authority = std::string(rest.substr(0, slash));
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!t.target.empty() && t.target[0] != '/') t.target = "/" + t.target;
  if (const auto hash = t.target.find('#'); hash != std::string::npos) t.target.resize(hash);
  std::string_view hostport = t.authority;
  if (const auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
  if (hostport.empty()) return Error::Make(Errc::kInvalidInput, "malformed ws or wss URL");
  if (hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return Error::Make(Errc::kInvalidInput, "malformed ws or wss URL");
    t.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') t.port = std::string(hostport.substr(close + 2));
  } else {
    const auto colon = hostport.rfind(':');
    t.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(hostport.substr(colon + 1));
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty()) return Error::Make(Errc::kInvalidInput, "malformed ws or wss URL");
  return t;
}

struct ProxyTarget {
  std::string host, port, authorization;  // authorization: "Basic ..." or empty
};

Result<std::optional<ProxyTarget>> proxyFor(const WsTarget& t) {
  const std::string http_form = std::string(t.tls ? "https://" : "http://") + t.authority + t.target;
  const std::string proxy = connector::http::ProxyForUrl(http_form);
  if (proxy.empty()) return std::optional<ProxyTarget>();
  std::string_view rest = proxy;
  if (rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return Error::Make(Errc::kInvalidInput, "proxy: unsupported proxy scheme");
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget p;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string userinfo = PercentDecode(rest.substr(0, at));
    rest = rest.substr(at + 1);
    std::string encoded(beast::detail::base64::encoded_size(userinfo.size()), '\0');
    encoded.resize(beast::detail::base64::encode(encoded.data(), userinfo.data(), userinfo.size()));
    p.authorization = "Basic " + encoded;
  }
  const auto colon = rest.rfind(':');
  p.host = std::string(rest.substr(0, colon));
  p.port = colon == std::string_view::npos ? "80" : std::string(rest.substr(colon + 1));
  if (!p.host.empty() && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  return std::optional<ProxyTarget>(std::move(p));
}

std::shared_ptr<ssl::context> makeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ignored;
  ctx->set_default_verify_paths(ignored);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  connector::http::ApplyTlsTrust(ctx->native_handle());  // the system's roots plus the administrator's CAs
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

struct DialOutcome {
  std::shared_ptr<ConnBase> conn;
  std::optional<Error> error;
};

// Dials on the connection's strand. Every step is bounded by one overall time limit.
template <class Ws>
net::awaitable<void> dialCo(std::shared_ptr<Conn<Ws>> conn, WsTarget t, std::optional<ProxyTarget> proxy,
                            std::shared_ptr<std::promise<DialOutcome>> out,
                            std::shared_ptr<std::atomic<bool>> cancelled) {
  auto ex = conn->executor();
  auto& ws = conn->ws();
  auto& tcp_layer = beast::get_lowest_layer(ws);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timed_out = std::make_shared<bool>(false);
  net::steady_timer limit(ex);
  const Millis handshake_limit = timings().ws_handshake_timeout;
  limit.expires_after(handshake_limit);
  limit.async_wait([conn, resolver, timed_out](beast::error_code ec) {
    if (ec) return;
    *timed_out = true;
    resolver->cancel();
    beast::get_lowest_layer(conn->ws()).close();
  });
  // A reset cancels the dial the same way.
  auto fail = [&](std::string text) {
    if (*timed_out) text = fmt::format("websocket: opening handshake timed out after {}", gofmt::Duration(handshake_limit));
    else if (cancelled->load()) text = "dial cancelled";
    limit.cancel();
    beast::get_lowest_layer(conn->ws()).close();
    out->set_value(DialOutcome{nullptr, Error::Make(Errc::kUnavailable, std::move(text))});
  };

  const std::string& dial_host = proxy ? proxy->host : t.host;
  const std::string& dial_port = proxy ? proxy->port : t.port;
  auto [rec, endpoints] = co_await resolver->async_resolve(dial_host, dial_port, kTuple);
  if (rec) {
    fail(fmt::format("dial tcp: lookup {}: {}", dial_host, rec.message()));
    co_return;
  }
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, kTuple);
  if (cec) {
    fail(fmt::format("dial tcp {}:{}: {}", dial_host, dial_port, cec.message()));
    co_return;
  }
  tcp_layer.socket().set_option(tcp::no_delay(true));
  if (const std::size_t bytes = timings().ws_socket_send_buffer; bytes > 0) {
    boost::system::error_code ignored;  // a size the system refuses leaves its own
    tcp_layer.socket().set_option(net::socket_base::send_buffer_size(static_cast<int>(bytes)), ignored);
  }

  if (proxy) {
    http::request<http::empty_body> req{http::verb::connect, t.authority, 11};
    req.set(http::field::host, t.authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    auto [wec, wn] = co_await http::async_write(tcp_layer, req, kTuple);
    if (wec) {
      fail(fmt::format("proxy CONNECT: {}", wec.message()));
      co_return;
    }
    beast::flat_buffer pbuf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a reply to CONNECT has no body
    auto [pec, pn] = co_await http::async_read_header(tcp_layer, pbuf, parser, kTuple);
    if (pec) {
      fail(fmt::format("proxy CONNECT: {}", pec.message()));
      co_return;
    }
    if (parser.get().result_int() != 200) {
      fail(fmt::format("proxy CONNECT: {}", std::string(parser.get().reason())));
      co_return;
    }
  }

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    SSL* ssl_handle = ws.next_layer().next_layer().native_handle();
    beast::error_code addr_ec;
    net::ip::make_address(t.host, addr_ec);
    if (addr_ec) {
      SSL_set_tlsext_host_name(ssl_handle, t.host.c_str());  // SNI only for names
      SSL_set1_host(ssl_handle, t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), t.host.c_str());
    }
    auto [tec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (tec) {
      fail(fmt::format("tls: {}", tec.message()));
      co_return;
    }
  }

  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  // The opening handshake carries only what the protocol needs: no extra headers.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, t.authority, t.target, kTuple);
  if (hec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      fail(fmt::format("websocket: bad handshake (HTTP status {})", res.result_int()));
    } else {
      fail(fmt::format("websocket: {}", hec.message()));
    }
    co_return;
  }
  limit.cancel();
  if (*timed_out || cancelled->load()) {
    fail("");
    co_return;
  }
  out->set_value(DialOutcome{conn, std::nullopt});
}

Result<std::shared_ptr<ConnBase>> dialBlocking(const std::string& url, std::uint64_t gen) {
  auto target = parseWsUrl(url);
  if (!target.ok()) return target.error();
  auto proxy = proxyFor(*target);
  if (!proxy.ok()) return proxy.error();

  LinkState& L = link();
  auto out = std::make_shared<std::promise<DialOutcome>>();
  auto fut = out->get_future();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  net::any_io_executor ex = net::make_strand(L.ioc);
  std::function<void()> cancel;
  auto on_done = [out](std::exception_ptr e) {
    if (!e) return;
    try {
      out->set_value(DialOutcome{nullptr, Error::Make(Errc::kInternal, "dial failed unexpectedly")});
    } catch (...) {  // the outcome was set already
    }
  };
  if (target->tls) {
    auto tls = makeTlsContext();
    auto conn = std::make_shared<Conn<TlsWs>>(tls, ex, ex, *tls);
    cancel = [conn, cancelled, ex] {
      cancelled->store(true);
      net::post(ex, [conn] { conn->ws().next_layer().Shut([&] { beast::get_lowest_layer(conn->ws()).close(); }); });
    };
    conn->generation = gen;
    net::co_spawn(ex, dialCo<TlsWs>(conn, *target, std::move(*proxy), out, cancelled), on_done);
  } else {
    auto conn = std::make_shared<Conn<PlainWs>>(nullptr, ex, ex);
    cancel = [conn, cancelled, ex] {
      cancelled->store(true);
      net::post(ex, [conn] { conn->ws().next_layer().Shut([&] { beast::get_lowest_layer(conn->ws()).close(); }); });
    };
    conn->generation = gen;
    net::co_spawn(ex, dialCo<PlainWs>(conn, *target, std::move(*proxy), out, cancelled), on_done);
  }
  {
    std::lock_guard lock(L.mu);
    if (L.generation != gen) cancel();
    L.cancel_dial = cancel;
  }
  DialOutcome r = fut.get();
  {
    std::lock_guard lock(L.mu);
    L.cancel_dial = nullptr;
  }
  if (r.error) return *r.error;
  return r.conn;
}

// ---- connecting ------------------------------------------------------------------------------

// The address a dial would use now.
std::string currentWebSocketURL() {
  return webSocketURL(backendURL(), hasConnectorToken(), getEffectiveToken(), currentConnectorID(), ConnectorVersion);
}

// One connect: closes the open connection (unless this is the reader's reconnect and one is open
// already) and dials until a connection runs. Returns the address of the connection it opened, or
// nothing when it opened none (a reset, or a connection was there already).
std::optional<std::string> connectOnce(bool after_loss) {
  LinkState& L = link();
  std::uint64_t gen;
  std::shared_ptr<ConnBase> open;
  {
    std::lock_guard lock(L.mu);
    gen = L.generation;
    open = L.current;
    if (open && !after_loss) L.current.reset();
  }
  if (open) {
    if (after_loss) return std::nullopt;  // a login or activation connected meanwhile
    log::Logf("🔄 Closing the open backend connection before opening a new one");
    open->CloseQuietly();
  }

  for (;;) {
    const std::string url = currentWebSocketURL();
    auto identity = std::make_shared<const std::string>(currentConnectorID() + "\n" + currentGroupID());
    log::Logf("🔌 Connecting WebSocket: Connector {} (Group: {})", currentConnectorID(), currentGroupID());
    auto dialed = dialBlocking(url, gen);
    std::unique_lock lock(L.mu);
    if (L.generation != gen) {
      if (dialed.ok()) dialed.value()->CloseQuietly();
      return std::nullopt;
    }
    if (dialed.ok()) {
      auto conn = dialed.value();
      conn->identity = std::move(identity);
      L.current = conn;
      std::erase_if(L.live, [](const std::weak_ptr<ConnBase>& w) {
        auto c = w.lock();
        return !c || c->finished;
      });
      L.live.push_back(conn);
      L.last_progress = Clock::now();
      handOverLocked(L, *conn);  // producers that waited for a connection
      lock.unlock();
      L.cv.notify_all();
      log::Logf("✅ WebSocket connected! (Connector: {}, Group: {})", currentConnectorID(), currentGroupID());
      conn->Start();
      return url;
    }
    lock.unlock();
    log::Logf("❌ Connection error: {}. Retrying in 5s...", dialed.error().Text());
    lock.lock();
    L.cv.wait_for(lock, timings().ws_dial_retry, [&] { return L.generation != gen; });
    if (L.generation != gen) return std::nullopt;
  }
}

// One connect at a time. A connect asked for while another runs returns at once; when the one
// running then opened its connection with credentials that have changed since it dialled (a
// sign-in or activation came in the meantime), it connects once more with the new ones, so the
// link never stays on an identity the agent no longer has.
void connectImpl(bool after_loss) {
  LinkState& L = link();
  {
    std::lock_guard lock(L.reconnect_mu);
    if (L.reconnecting) {
      if (!after_loss) L.connect_again = true;
      log::Logf("⚠️  Reconnection already in progress, aborting duplicate attempt");
      return;
    }
    L.reconnecting = true;
    L.connect_again = false;
  }
  struct ClearFlag {  // also when a connect ends by an exception
    LinkState& L;
    ~ClearFlag() {
      {
        std::lock_guard lock(L.reconnect_mu);
        L.reconnecting = false;
      }
      L.cv.notify_all();
    }
  } clear_flag{L};

  for (;;) {
    const std::optional<std::string> opened = connectOnce(after_loss);
    std::lock_guard lock(L.reconnect_mu);
    const bool again = L.connect_again && opened && *opened != currentWebSocketURL();
    L.connect_again = false;
    if (!again) {
      L.reconnecting = false;  // in the same step as the check, so no later request is lost
      return;
    }
    after_loss = false;  // the new connection replaces the one just opened
  }
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

std::string webSocketURL(const std::string& backend_url, bool connector_token, const std::string& token,
                         const std::string& connector_id, const std::string& version) {
  std::string base = backend_url;
  if (auto p = base.find("http://"); p != std::string::npos) base.replace(p, 7, "ws://");
  if (auto p = base.find("https://"); p != std::string::npos) base.replace(p, 8, "wss://");
  return base + (connector_token ? "/ws/connector?connector_token=" : "/ws/connector?token=") + token +
         "&connector_id=" + connector_id + "&version=" + version;
}

void connectToBackend() {
  try {
    connectImpl(/*after_loss=*/false);
  } catch (const std::exception& e) {
    log::Logf("❌ unexpected failure while connecting to the backend: {}", e.what());
  }
}

std::size_t linkRequestThreads() { return link().requests.Threads(); }

bool isLinkConnected() {
  std::lock_guard lock(link().mu);
  return link().current != nullptr;
}

void setUpdateHandler(std::function<void(UpdateMessage)> handler) {
  std::lock_guard lock(link().update_mu);
  link().update_handler = std::move(handler);
}

bool queueOutgoingMessage(std::string json_text) {
  try {
    return offerMessage(std::move(json_text));
  } catch (const std::exception& e) {
    log::Logf("❌ unexpected failure while queueing a message: {}", e.what());
    return false;
  }
}

bool sendUpdateMessage(const UpdateAckMessage& m) {
  std::string out = "{\"type\":";
  json::AppendString(out, m.Type);
  out += ",\"version\":";
  json::AppendString(out, m.Version);
  out += "}\n";
  return queueOutgoingMessage(std::move(out));
}

bool sendUpdateMessage(const UpdateFailedMessage& m) {
  std::string out = "{\"type\":";
  json::AppendString(out, m.Type);
  out += ",\"version\":";
  json::AppendString(out, m.Version);
  out += ",\"error\":";
  json::AppendString(out, m.Error);
  out += "}\n";
  return queueOutgoingMessage(std::move(out));
}

void resetLinkForTests() {
  LinkState& L = link();
  std::vector<std::shared_ptr<ConnBase>> to_close;
  {
    std::lock_guard lock(L.mu);
    ++L.generation;
    L.current.reset();
    if (L.cancel_dial) L.cancel_dial();
    for (auto& w : L.waiters) {
      w->failed = true;
      w->cv.notify_one();
    }
    L.waiters.clear();
    for (auto& w : L.live)
      if (auto c = w.lock()) to_close.push_back(std::move(c));
  }
  L.cv.notify_all();
  for (auto& c : to_close) c->CloseQuietly();
  to_close.clear();
  // Wait until no connect runs and every connection has wound down.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  {
    std::unique_lock lock(L.reconnect_mu);
    while (L.reconnecting && Clock::now() < deadline) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  }
  std::unique_lock lock(L.mu);
  L.cv.wait_until(lock, deadline, [&] {
    for (auto& w : L.live) {
      auto c = w.lock();
      if (c && !c->finished) return false;
    }
    return true;
  });
  L.live.clear();
}

}  // namespace connector::core
