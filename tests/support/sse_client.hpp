#pragma once
// A plain client of server-sent event streams for tests: one blocking loopback socket, the
// response head read at once, then the chunked body decoded into events as they arrive.
//
//   auto s = SseClient::Open(port, "/api/data-dictionary/" + id + "/progress", {{"Cookie", c}});
//   ASSERT_EQ(s->Status(), 200);
//   while (auto e = s->Next()) { if (!e->comment) ... e->data ... }
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_test_client.hpp"

namespace connector::testing {

struct SseEvent {
  bool comment = false;  // a ": ..." line (heartbeat); `data` then holds the comment's text
  std::string data;      // the text after "data: "
};

class SseClient {
 public:
  /// Connects to 127.0.0.1:port, sends GET `path` with `headers` (Host added) and reads the
  /// response head. nullopt when the connection or the head fails.
  static std::optional<SseClient> Open(std::uint16_t port, const std::string& path,
                                       std::vector<std::pair<std::string, std::string>> headers = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  SseClient(SseClient&& o) noexcept;
  SseClient& operator=(SseClient&& o) noexcept;
  ~SseClient();

  int Status() const { return head_.status; }
  /// First response header of that name (case-insensitive); empty when absent.
  std::string Header(const std::string& name) const;
  /// The whole body of a reply that is not a stream (an error), read to its end.
  std::string Body(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  /// The next event or comment; nullopt on time-out or once the stream has ended.
  std::optional<SseEvent> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// The next "data:" event, skipping comments.
  std::optional<std::string> NextData(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// True once the server has ended the stream (last chunk, or the connection closed).
  bool Ended() const { return ended_; }
  /// Closes the connection (the client goes away).
  void Close();

 private:
  explicit SseClient(int fd) : fd_(fd) {}
  bool Fill(std::chrono::steady_clock::time_point deadline);
  // Moves whole chunks of `raw_` into `body_`; false on malformed framing.
  bool Dechunk();

  int fd_ = -1;
  RawResponse head_;
  bool chunked_ = false;
  bool ended_ = false;
  std::string raw_;   // bytes after the head, not yet dechunked
  std::string body_;  // dechunked bytes not yet parsed into events
};

}  // namespace connector::testing
