#pragma once
// Requests, responses and handlers of the local HTTP server, in our own types: nothing here
// depends on the networking library, so route code compiles without it.
//
// A handler is usually a function from request to response:
//
//   router.Handle("GET", "/api/things/{id}", [](const HttpRequest& r) {
//     return HttpResponse::Text(200, r.Var("id"));
//   });
//
// It runs on a worker thread (it may block on the backend or a database). A handler that streams
// (server-sent events, long proxies) takes a ResponseWriter instead and may use it from any thread:
//
//   router.Handle("GET", "/events", Handler::Stream([](const HttpRequest&, std::shared_ptr<ResponseWriter> w) {
//     w->WriteHeaders(200, {{"Content-Type", "text/event-stream"}});
//     while (w->WriteChunk("data: tick\n\n")) { ... }
//     w->Finish();
//   }));
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "connector/support/strings.hpp"

namespace connector {
class TaskPool;
}

namespace connector::console {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// ASCII case-insensitive equality (header names, cookie attribute names).
using ::connector::EqualFold;

/// Decodes %XX escapes. A malformed escape gives nullopt. `plus_as_space` for query strings.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

struct HttpRequest {
  std::string method;          // as sent ("GET"); compared exactly
  std::string target;          // the request target as sent: path and query
  std::string path;            // the target's path, still percent-encoded
  std::string query;           // after "?", still encoded; empty when none
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;          // in the order received
  std::string body;
  std::string remote_address;  // "ip:port" of the peer
  /// Path variables of the matched route ({name} -> decoded segment).
  std::map<std::string, std::string, std::less<>> vars;

  /// First header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  /// The route variable `name`; empty when the route has none of that name.
  std::string Var(std::string_view name) const;
  /// Value of the first cookie named `name` in the Cookie headers, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  /// First value of the query parameter `key`, decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  /// Bytes that live as long as the program (compiled-in files): when not empty they are the body
  /// (and `body` is ignored), sent after the headers without being copied.
  std::string_view static_body;

  /// The body as it is sent.
  std::string_view Body() const { return static_body.empty() ? std::string_view(body) : static_body; }

  /// Replaces every header of that name with one.
  HttpResponse& Set(std::string_view name, std::string value);
  /// Adds a header (several Set-Cookie headers, for example).
  HttpResponse& Add(std::string_view name, std::string value);
  /// First header of that name; empty when absent.
  std::string Get(std::string_view name) const;

  /// A plain-text reply: `text` and a line feed, Content-Type "text/plain; charset=utf-8",
  /// X-Content-Type-Options "nosniff" (the usual form of an error reply).
  static HttpResponse Text(int status, std::string_view text);
  /// No body at all.
  static HttpResponse Empty(int status);
  /// A redirect to `location`. A GET or HEAD request gets the short HTML body with a link to
  /// the location; other methods get no body.
  static HttpResponse Redirect(const HttpRequest& req, std::string_view location, int status);
  /// 404 with the text "404 page not found".
  static HttpResponse NotFound();
};

/// `v` as JSON (object keys sorted unless `sort_keys` is false) followed by a line feed, with
/// Content-Type "application/json". A value that cannot be written (NaN) gives a 500 text reply.
HttpResponse JsonReply(int status, const boost::json::value& v, bool sort_keys = true);
/// {"success": false, "error": text} with the status.
HttpResponse JsonError(int status, std::string_view text);

/// Where a handler's reply goes. Thread-safe: any thread may call any method, and the writer may
/// outlive the handler call (keep the shared_ptr). Either Send once, or WriteHeaders, then
/// WriteChunk any number of times, then Finish. A writer dropped without a reply answers 200 with
/// an empty body; one dropped after WriteHeaders is finished.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  /// Sends a whole reply. Ignored after the first reply has begun.
  virtual void Send(HttpResponse response) = 0;
  /// Starts a streamed reply (chunked for HTTP/1.1). Ignored after the first reply has begun.
  virtual void WriteHeaders(int status, HeaderList headers) = 0;
  /// Queues a piece of the streamed body. False when the client has gone, when the connection
  /// had to be dropped because the client reads too slowly, or before WriteHeaders: stop then.
  virtual bool WriteChunk(std::string_view data) = 0;
  /// Ends the streamed reply.
  virtual void Finish() = 0;
  /// True once the client has closed its side of the connection or the connection failed.
  virtual bool ClientGone() const = 0;
  /// Calls `fn` once when the client goes away or the connection fails (at once, on the calling
  /// thread, when that has already happened). It may run on the server's I/O thread: keep it short
  /// and never block in it. A writer that cannot tell never calls it.
  virtual void OnClientGone(std::function<void()> fn) { (void)fn; }
  /// Bytes written to this writer that the connection has not handed to the network yet; they
  /// grow while the client reads more slowly than the handler writes.
  virtual std::size_t Unsent() const { return 0; }
};

using SimpleHandler = std::function<HttpResponse(const HttpRequest&)>;
using StreamHandler = std::function<void(const HttpRequest&, std::shared_ptr<ResponseWriter>)>;
/// A test that runs before a handler; a returned response is sent instead of running it.
using Check = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

/// A route's handler: a simple or a streaming function, the checks that guard it, and where it
/// runs. By default it runs on a worker thread, so it may block.
class Handler {
 public:
  Handler() = default;
  Handler(SimpleHandler fn);  // NOLINT: implicit, so a lambda can be passed where a Handler goes
  template <class F>
    requires(std::is_invocable_r_v<HttpResponse, F&, const HttpRequest&> &&
             !std::is_same_v<std::decay_t<F>, Handler> && !std::is_same_v<std::decay_t<F>, SimpleHandler>)
  Handler(F fn) : Handler(SimpleHandler(std::move(fn))) {}  // NOLINT

  static Handler Stream(StreamHandler fn);

  /// The same handler, run on the server's I/O thread instead of a worker. Only for handlers that
  /// never wait (no network, database, file or long lock).
  Handler NonBlocking() const;
  /// The same handler with `check` run before the existing checks (so the outermost wrapper's
  /// check runs first).
  Handler WithCheck(Check check) const;
  /// The same handler, run on a thread of the pool `pick` names for the request (a data source's
  /// lane), or on a worker of its own when it names none. `pick` runs on the I/O thread: it must
  /// be quick and never block, and the pools it names must live as long as the process.
  Handler InLane(std::function<TaskPool*(const HttpRequest&)> pick) const;
  /// The pool InLane's `pick` names for `req`; null without one.
  TaskPool* LaneFor(const HttpRequest& req) const { return lane_ ? lane_(req) : nullptr; }

  bool blocking() const { return blocking_; }
  explicit operator bool() const { return simple_ || stream_; }

  /// Runs the checks and the handler; the reply goes to `writer`. Never throws: an escaped
  /// exception is logged and answered 500 when no reply has begun.
  void Serve(const HttpRequest& req, const std::shared_ptr<ResponseWriter>& writer) const;
  /// Runs a simple handler (checks included) and returns its reply; a streaming handler's output
  /// is collected. For tests and in-process calls.
  HttpResponse Call(const HttpRequest& req) const;

 private:
  SimpleHandler simple_;
  StreamHandler stream_;
  std::vector<Check> checks_;
  std::function<TaskPool*(const HttpRequest&)> lane_;
  bool blocking_ = true;
};

}  // namespace connector::console
