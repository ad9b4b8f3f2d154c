/*
 * Sends hand-built HTTP/1.1 requests over a blocking loopback socket and parses the replies. A
 * request goes out through Send, then Read waits for the blank line that ends the head, has
 * ParseResponseHead split it, and takes the body from the same buffer. Received bytes that nobody
 * has taken yet stay in buf_, so pipelined replies can be read one after another in order. The
 * waiting is done against an absolute deadline, which keeps a slow trickle of bytes from
 * stretching a time-out.
 */
#include "tests/support/http_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace connector::testing {
namespace {

// Folds only ASCII letters and ignores the locale, which is enough for header names and for tokens
// such as "chunked".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

std::vector<std::string> RawResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

// For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the status is 404 and the reason
// keeps its own space. Only a status line without a space is rejected; a status that is not a
// number becomes 0.
std::optional<RawResponse> ParseResponseHead(std::string_view head) {
  RawResponse r;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  std::size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  std::size_t sp2 = status_line.find(' ', sp1 + 1);
  // Without a second space sp2 is npos and the count wraps to a huge number, which substr cuts at
  // the end of the line: "HTTP/1.1 200" still gives 200, with an empty reason.
  r.status = std::atoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
  if (sp2 != std::string_view::npos) r.reason = std::string(status_line.substr(sp2 + 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the parse.
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // After the last line next equals head.size(), so pos lands past the end and the loop stops.
    pos = next + 2;
  }
  return r;
}

int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The port stays 0 in the zeroed address, so bind lets the kernel choose one and getsockname reads
// it back. The socket is closed before returning so that the caller's process can bind the port
// itself.
std::uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Nothing here calls accept: the kernel completes the handshake for queued connections, so a
// client's connect succeeds and its read then waits.
SilentPort::SilentPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort() { ::close(fd_); }

std::optional<RawHttpConnection> RawHttpConnection::Connect(std::uint16_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  return RawHttpConnection(fd);
}

RawHttpConnection::RawHttpConnection(RawHttpConnection&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) {
  // The -1 marks the source as empty; otherwise both destructors would close the same descriptor.
  o.fd_ = -1;
}

RawHttpConnection& RawHttpConnection::operator=(RawHttpConnection&& o) noexcept {
  if (this != &o) {
    // The connection held so far is closed first, or its descriptor would leak. The
    // self-assignment test keeps this from closing the descriptor that is about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the bytes, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ReadResult ReadSomeInto(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each turn, so interrupted calls do not extend the wait.
    // The cast rounds down: less than one millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadResult::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ReadResult::kTimedOut;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly end of stream and a negative result an error such as a reset; callers see
    // both as closed.
    if (n <= 0) return ReadResult::kClosed;
    buf.append(tmp, static_cast<std::size_t>(n));
    return ReadResult::kData;
  }
}

bool RawHttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  return ReadSomeInto(fd_, buf_, deadline) == ReadResult::kData;
}

// One deadline covers head and body together. The head leaves buf_ before the body is complete, so
// after a nullopt the buffer may start in the middle of a response and the connection should not
// be used for another Read.
std::optional<RawResponse> RawHttpConnection::Read(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);

  RawResponse r;
  auto parsed = ParseResponseHead(head);
  if (!parsed) return std::nullopt;
  r = std::move(*parsed);
  // The interim head is already out of buf_, so the nested call starts at the next one, with the
  // full timeout again.
  if (r.status == 100) return Read(head_request, timeout);  // interim reply: the real one follows

  // These replies end at the blank line whatever their headers say. A HEAD reply may announce a
  // Content-Length, and waiting for those bytes would run into the time-out.
  bool no_body = head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) return r;
  if (equalFold(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t crlf;
      while ((crlf = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // The size is hexadecimal, and strtoul stops at the first other character, so "1a;x" gives
      // 26 and a chunk extension is ignored.
      std::size_t size = std::strtoul(buf_.substr(0, crlf).c_str(), nullptr, 16);
      // A chunk is its size line, CRLF, data and CRLF. "5\r\nhello\r\n" has crlf 1 and size 5, so
      // 1 + 2 + 5 + 2 = 10 bytes must be there, and the data starts at 3.
      while (buf_.size() < crlf + 2 + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      r.body.append(buf_, crlf + 2, size);
      buf_.erase(0, crlf + 2 + size + 2);
      // The check comes after the erase, so the CRLF behind the zero chunk is gone too and buf_
      // starts at the next response.
      if (size == 0) return r;
    }
  }
  if (r.HasHeader("Content-Length")) {
    std::size_t len = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // No length: the body runs to the end of the connection.
  while (Fill(deadline)) {
  }
  r.body = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return r;
}

std::optional<RawResponse> RawHttpConnection::Request(const std::string& method, const std::string& target,
                                                      std::vector<std::pair<std::string, std::string>> headers,
                                                      const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, "Host")) has_host = true;
  }
  if (!has_host) req += "Host: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST or PUT still states a length of 0. The caller's headers are not searched for
  // Content-Length, so passing one together with a body sends it twice.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!Send(req)) return std::nullopt;
  return Read(method == "HEAD");
}

// Data that arrives before the close is kept in buf_, so a later Read or ReadSome can still take
// it.
bool RawHttpConnection::WaitClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

// Buffered bytes count first: if buf_ already holds max bytes, this returns without waiting. The
// bytes are raw, so a chunked body still has its size lines.
std::string RawHttpConnection::ReadSome(std::size_t max, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (buf_.size() < max && Fill(deadline)) {
  }
  std::string out = buf_.substr(0, max);
  buf_.erase(0, out.size());
  return out;
}

std::optional<RawResponse> HttpRequestOnce(std::uint16_t port, const std::string& method, const std::string& target,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           const std::string& body) {
  auto c = RawHttpConnection::Connect(port);
  if (!c) return std::nullopt;
  return c->Request(method, target, std::move(headers), body);
}

}  // namespace connector::testing
