/*
 * Opens a GET request on a loopback socket and turns the reply body into events as bytes arrive.
 * Data moves in one direction: Fill appends socket bytes to raw_, Dechunk strips the chunk framing
 * into body_, and Next cuts events out of body_. Open reads the head first, because it decides
 * whether there is framing to strip. Body and Next take from the same body_, so what one has taken
 * the other no longer sees.
 */
#include "tests/support/sse_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connector/support/strings.hpp"
#include "tests/support/http_test_client.hpp"

namespace connector::testing {
namespace {

std::chrono::steady_clock::time_point after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

std::optional<SseClient> SseClient::Open(std::uint16_t port, const std::string& path,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         std::chrono::milliseconds timeout) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  // Owning the descriptor from here on means that each early return below closes it.
  SseClient c(fd);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = after(timeout);
  std::size_t end;
  while ((end = c.raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!c.Fill(deadline)) return std::nullopt;
  }
  std::string head = c.raw_.substr(0, end);
  // Body bytes may arrive together with the head; they stay in raw_ for the first Dechunk.
  c.raw_.erase(0, end + 4);
  auto parsed = ParseResponseHead(head);
  if (!parsed) return std::nullopt;
  c.head_ = std::move(*parsed);
  c.chunked_ = EqualFold(c.Header("Transfer-Encoding"), "chunked");
  return c;
}

SseClient::SseClient(SseClient&& o) noexcept
    : fd_(o.fd_), head_(std::move(o.head_)), chunked_(o.chunked_), ended_(o.ended_),
      raw_(std::move(o.raw_)), body_(std::move(o.body_)) {
  o.fd_ = -1;
}

SseClient& SseClient::operator=(SseClient&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    head_ = std::move(o.head_);
    chunked_ = o.chunked_;
    ended_ = o.ended_;
    raw_ = std::move(o.raw_);
    body_ = std::move(o.body_);
    o.fd_ = -1;
  }
  return *this;
}

SseClient::~SseClient() { Close(); }

// Setting -1 makes a second call, or the destructor after it, do nothing. Fill then fails at once,
// but events already buffered can still be read.
void SseClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string SseClient::Header(const std::string& name) const { return head_.Header(name); }

bool SseClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  ReadResult r = ReadSomeInto(fd_, raw_, deadline);
  // Only a closed connection ends the stream; a time-out leaves ended_ alone, so the caller may
  // try again.
  if (r == ReadResult::kClosed) ended_ = true;
  return r == ReadResult::kData;
}

// Stops at the first incomplete chunk and leaves it in raw_ for the next call. Events may span
// chunks, as body_ joins the data.
bool SseClient::Dechunk() {
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
    return true;
  }
  for (;;) {
    std::size_t line = raw_.find("\r\n");
    if (line == std::string::npos) return true;
    std::size_t size = std::strtoul(raw_.substr(0, line).c_str(), nullptr, 16);
    if (size == 0) {
      ended_ = true;
      raw_.clear();
      return true;
    }
    // For a 7-byte chunk, "7", CRLF, data and CRLF make 1 + 2 + 7 + 2 = 12 bytes.
    if (raw_.size() < line + 2 + size + 2) return true;
    body_.append(raw_, line + 2, size);
    raw_.erase(0, line + 2 + size + 2);
  }
}

// Stops at the end of the stream, at the announced length or at the deadline, whichever is first;
// on a time-out it returns what has come so far.
std::string SseClient::Body(std::chrono::milliseconds timeout) {
  const auto deadline = after(timeout);
  const std::string length = Header("Content-Length");
  for (;;) {
    Dechunk();
    if (ended_) break;
    if (!length.empty() && body_.size() >= std::strtoul(length.c_str(), nullptr, 10)) break;
    if (!Fill(deadline)) break;
  }
  return std::exchange(body_, std::string());
}

std::optional<SseEvent> SseClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = after(timeout);
  for (;;) {
    Dechunk();
    // A blank line ends an event: in "data: a\n\n" end is 7, the block is "data: a" and 9 bytes
    // are removed.
    std::size_t end = body_.find("\n\n");
    if (end != std::string::npos) {
      std::string block = body_.substr(0, end);
      body_.erase(0, end + 2);
      SseEvent e;
      if (block.starts_with(":")) {
        e.comment = true;
        // Drops the colon and one space if present: ": ping" and ":ping" both give "ping", and a
        // lone ":" gives an empty text.
        e.data = block.substr(block.size() > 1 && block[1] == ' ' ? 2 : 1);
      } else if (block.starts_with("data: ")) {
        e.data = block.substr(6);
      } else {
        e.data = block;
      }
      return e;
    }
    // Checked only after the buffer holds no full event, so events that came with the last chunk
    // are still delivered.
    if (ended_ || !Fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> SseClient::NextData(std::chrono::milliseconds timeout) {
  const auto deadline = after(timeout);
  for (;;) {
    // Each turn passes on only the time left, so a steady run of heartbeats cannot keep this
    // waiting past the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<SseEvent> e = Next(left);
    if (!e) return std::nullopt;
    if (!e->comment) return e->data;
  }
}

}  // namespace connector::testing
