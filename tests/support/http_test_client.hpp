#pragma once
// A deliberately plain HTTP/1.1 client on a blocking socket, for testing the local server byte by
// byte: keep-alive, HEAD, pipelining, slow or oversized requests. Loopback only.
//
//   auto c = RawHttpConnection::Connect(port);
//   auto r = c->Request("GET", "/health");
//   EXPECT_EQ(r->status, 200);
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace connector::testing {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// First header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  /// Every value of headers with that name.
  std::vector<std::string> Headers(std::string_view name) const;
};

class RawHttpConnection {
 public:
  /// Connects to 127.0.0.1:port. nullopt when the connection is refused.
  static std::optional<RawHttpConnection> Connect(std::uint16_t port);
  RawHttpConnection(RawHttpConnection&& o) noexcept;
  RawHttpConnection& operator=(RawHttpConnection&& o) noexcept;
  ~RawHttpConnection();

  /// Writes raw bytes. False when the connection is broken.
  bool Send(std::string_view bytes);
  /// Reads one response (a HEAD response has no body). nullopt on time-out, on a closed or
  /// broken connection, or on a malformed response.
  std::optional<RawResponse> Read(bool head_request = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Sends a request (Host added, Content-Length for a body) and reads the response.
  std::optional<RawResponse> Request(const std::string& method, const std::string& target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     const std::string& body = "");
  /// True when the server closes the connection within `wait` (end of stream or reset).
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(5));
  /// Reads whatever arrives within `wait` (for streamed bodies), up to `max` bytes.
  std::string ReadSome(std::size_t max, std::chrono::milliseconds wait);

 private:
  explicit RawHttpConnection(int fd) : fd_(fd) {}
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

/// The status line and headers of a response head (without the blank line that ends it); the
/// body stays empty. nullopt when the status line is malformed.
std::optional<RawResponse> ParseResponseHead(std::string_view head);

enum class ReadResult { kData, kTimedOut, kClosed };
/// Waits up to `deadline` for bytes on `fd` and appends what one read gives to `buf`.
ReadResult ReadSomeInto(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline);

/// A blocking TCP socket connected to 127.0.0.1:port with TCP_NODELAY, or -1 when refused.
int ConnectLoopback(std::uint16_t port);

/// A loopback port nobody listens on right now (the system picks it), for a child process to
/// listen on.
std::uint16_t FreeLoopbackPort();

/// A TCP port on 127.0.0.1 that accepts connections (the kernel's backlog) but never says a word:
/// a server that hangs.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return port_; }
  /// The listening socket, for a test server that accepts on it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// One request on a fresh connection.
std::optional<RawResponse> HttpRequestOnce(std::uint16_t port, const std::string& method, const std::string& target,
                                           std::vector<std::pair<std::string, std::string>> headers = {},
                                           const std::string& body = "");

}  // namespace connector::testing
