#pragma once
// The local HTTP/1.1 server: accepts connections, reads requests, hands them to a Router and
// writes the replies. It runs on I/O threads of its own (one io_context; each connection on a
// strand), so starting it does not block the caller.
//
//  - keep-alive (HTTP/1.1 by default, HTTP/1.0 on request) and pipelined requests in order;
//  - HEAD replies carry the headers (Content-Length included) without the body;
//  - request bodies above max_body_bytes are refused 413, oversized headers 431, malformed
//    requests 400, each closing the connection; "Expect: 100-continue" is answered;
//  - a client has Timings::http_header_read_timeout to send each request's headers (an idle
//    keep-alive connection is closed after it too) and Timings::http_body_read_timeout for its
//    body; no limit applies while a handler runs or a reply is written (streams, long proxies);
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
  /// Stops accepting, closes every connection and joins the I/O threads. Handlers still running
  /// on workers finish on their own; their replies are dropped.
  void Stop();

  struct Impl;

 private:
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace connector::console
