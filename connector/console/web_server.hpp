#pragma once
// The local HTTP/1.1 server: accepts connections, reads requests, hands them to a Router and
// writes the replies. It runs on I/O threads of its own (an io_context each; a connection stays
// on one of them, on a strand), so starting it does not block the caller.
//
//  - keep-alive (HTTP/1.1 by default, HTTP/1.0 on request); a connection serves one request at a
//    time, and pipelined requests are kept and answered in order;
//  - HEAD replies carry the headers (Content-Length included) without the body;
//  - request bodies above max_body_bytes are refused 413, oversized headers (a single field over
//    64 KiB included) 431, malformed requests 400, each closing the connection;
//    "Expect: 100-continue" is answered;
//  - a client has Timings::http_header_read_timeout to send each request's headers (an idle
//    keep-alive connection is closed after it too) and Timings::http_request_timeout for the
//    whole request; each piece of a reply must be taken by the client within
//    Timings::http_write_timeout, else the connection is closed. No limit applies while a handler
//    runs (streams, long proxies);
//  - at most max_connections connections are open (fewer when the descriptor limit is lower).
//    At the cap, a new connection takes the place of the one that has waited longest on its
//    client (for a request, a body, or to take a finished reply); when every connection is busy
//    in a handler, the new one is answered 503 and closed;
//  - a request that arrives before the reply to the previous one is written (pipelining) is
//    served while the server's budget of max_pipelined_per_second such requests lasts (browsers
//    do not pipeline; a flood of pipelined requests waits instead of starving other clients);
//    and no request is served while the client leaves more than 64 KiB of replies unread;
//  - blocking handlers run on a lane of max_handlers workers with max_queued_handlers waiting
//    (each at most Timings::http_handler_queue_wait); beyond that the request is answered 503.
//    Non-blocking handlers (the health report) run at once on the I/O thread;
//  - while a handler runs the connection is still watched, so ResponseWriter::ClientGone turns
//    true when the client goes away.
// Thread-safety: Start, Port and Stop may be called from any thread but not from a handler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "connector/console/router.hpp"
#include "connector/support/error.hpp"

namespace connector::console {

struct ServerOptions {
  /// Address to listen on. "::" listens on every interface, IPv6 and IPv4 (falling back to
  /// "0.0.0.0" where IPv6 is missing); tests use "127.0.0.1".
  std::string address = "::";
  std::uint16_t port = 8081;  // 0: any free port (see WebServer::Port)
  int io_threads = 4;
  std::size_t max_body_bytes = std::size_t(10) << 20;
  std::size_t max_header_bytes = std::size_t(1) << 20;
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_handlers = kDefaultMaxHandlers;
  std::size_t max_queued_handlers = kDefaultMaxQueuedHandlers;
  std::size_t max_pipelined_per_second = kDefaultMaxPipelinedPerSecond;

  static constexpr std::size_t kDefaultMaxConnections = 4096;
  static constexpr std::size_t kDefaultMaxHandlers = 64;
  static constexpr std::size_t kDefaultMaxQueuedHandlers = 256;
  static constexpr std::size_t kDefaultMaxPipelinedPerSecond = 2000;
};

class WebServer {
 public:
  /// Binds the address and starts serving `router`. Fails (nothing logged) when the address
  /// cannot be bound, for example when the port is taken.
  static Result<std::unique_ptr<WebServer>> Start(std::shared_ptr<const Router> router, ServerOptions opts);
  ~WebServer();  // Stop()
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// The port actually bound.
  std::uint16_t Port() const;
  /// Connections open now (not counting those given up to make room and about to close), and the
  /// most that may be open (tests and benchmarks).
  std::size_t Connections() const;
  std::size_t MaxConnections() const;
  /// Blocking handlers running on workers now, and requests waiting for a worker.
  std::size_t HandlersRunning() const;
  std::size_t HandlersQueued() const;
  /// Stops accepting, closes every connection and joins the I/O threads. Handlers still running
  /// on workers finish on their own; their replies are dropped.
  void Stop();

  struct Impl;

 private:
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace connector::console
