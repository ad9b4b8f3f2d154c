#pragma once
// A stand-in for the cloud backend, for tests: an HTTP (or HTTPS) server on 127.0.0.1 with a
// random port, scripted replies per route, and a record of every request. Its WebSocket side
// (path "/ws/connector") accepts the agent's link and lets a test send requests and read replies.
//
//   FakeBackend backend;                                    // or FakeBackend({.tls = true, ...})
//   backend.Reply("POST", "/api/connector/login", {200, R"({"token":"t","group_id":"g"})"});
//   SetBackendURLForTests(backend.BaseUrl());
//   ...
//   EXPECT_EQ(backend.Requests("POST", "/api/connector/login").size(), 1u);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace connector::testing {

using namespace std::chrono_literals;

namespace detail {
struct WsPeerBase;  // the socket side of one WebSocket connection (fake_backend.cpp)
}

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type defaults to JSON
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop_connection = false;        // close the socket without answering
  /// Send only this many bytes of the body (Content-Length still announces all of it), then
  /// close the socket: a reply cut short in transit.
  std::optional<std::size_t> truncate_body;
  /// A streamed reply: a chunked body whose pieces are written and flushed one by one,
  /// `chunk_pause` apart (`body` is ignored then). A client that goes away before the last piece
  /// is counted (StreamsAbandoned): the next writes fail.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_pause{0};
  /// Send no Content-Type header at all.
  bool no_content_type = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // after "?", empty when none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point at;
  /// First header of that name (case-insensitive), empty when absent.
  std::string Header(const std::string& name) const;
};

struct FakeBackendOptions {
  bool tls = false;
  std::string cert_file;  // PEM server certificate (chain) for tls
  std::string key_file;   // PEM private key for tls
  /// Keep every WebSocket text message for WsMessages/WsAwaitResponse. Benchmarks turn it off
  /// (and use WsOnMessage) so that memory stays flat.
  bool record_ws_messages = true;
  /// Threads running the fake's io_context. Handle callbacks and hooks run on them.
  int io_threads = 4;
  /// When not 0, the receive buffer of the connections it accepts (set before they are made, so
  /// the window they offer stays small): a paused reader then fills the agent's socket quickly.
  int receive_buffer_bytes = 0;
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeBackendOptions opts = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t Port() const;
  /// "http://127.0.0.1:PORT" or "https://localhost:PORT" (TLS certificates name localhost).
  std::string BaseUrl() const;

  // ---- HTTP routes (method + path without query). Unscripted routes answer 404 "not found".
  /// The reply given every time (after any queued ReplyOnce replies are used up).
  void Reply(const std::string& method, const std::string& path, FakeReply reply);
  /// A reply used once, in the order queued, before the standing one.
  void ReplyOnce(const std::string& method, const std::string& path, FakeReply reply);
  /// A reply computed per request (replaces standing and queued replies of the route).
  void Handle(const std::string& method, const std::string& path,
              std::function<FakeReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  /// Waits until at least `n` requests of that route have arrived; false on time-out.
  bool WaitForRequests(const std::string& method, const std::string& path, std::size_t n,
                       std::chrono::milliseconds timeout = 5s) const;
  void ClearRequests();

  // ---- streamed replies (FakeReply::chunks)
  /// Streamed replies written to their end, and those whose client went away before the end.
  std::size_t StreamsCompleted() const;
  std::size_t StreamsAbandoned() const;
  /// Waits until `n` streamed replies have been abandoned by their clients; false on time-out.
  bool WaitForStreamsAbandoned(std::size_t n, std::chrono::milliseconds timeout = 5s) const;

  // ---- WebSocket side ("/ws/connector"). Upgrades are accepted unless the route GET
  // "/ws/connector" is scripted (Reply/ReplyOnce/Handle): then that reply refuses the upgrade, so
  // a test can make dials fail. The protocol is spoken by hand: the fake can stay silent on pings,
  // drop the socket or send any text. The upgrade request is recorded like any other request.
  struct WsConnection;  // one accepted agent connection
  /// Number of WebSocket connections accepted so far.
  std::size_t WsConnectionCount() const;
  /// Waits until `n` connections have been accepted; false on time-out. The default bound leaves
  /// room for an agent that starts slowly on a busy machine (under the sanitizers); a wait that
  /// succeeds returns at once.
  bool WaitForWsConnections(std::size_t n, std::chrono::milliseconds timeout = 30s) const;
  /// Query string of the i-th accepted connection (0-based).
  std::string WsQuery(std::size_t i) const;
  /// True while the newest connection is open; the number of connections open now.
  bool WsOpen() const;
  std::size_t WsOpenCount() const;
  /// Sends a text message (any text: garbage included) on the newest open connection. False when
  /// none is open.
  bool WsSend(const std::string& text);
  /// Waits for the first message whose "id" is `id` (the text of a JSON string id, or the JSON
  /// form of any other id), on any connection. Returns the whole message.
  std::optional<std::string> WsAwaitResponse(const std::string& id,
                                             std::chrono::milliseconds timeout = 5s);
  /// All text messages received so far, in order of arrival.
  std::vector<std::string> WsMessages() const;
  /// The text messages of the i-th connection accepted (0 first), in the order they arrived on it.
  std::vector<std::string> WsMessagesOf(std::size_t i) const;
  void WsClearMessages();
  /// Called (on an io thread of the fake) with every text message; keep it short.
  void WsOnMessage(std::function<void(const std::string&)> hook);
  /// Sends a ping carrying `data` (at most 125 bytes) on the newest connection.
  bool WsPing(const std::string& data);
  /// Payloads of the pongs received so far, and the number of pings received.
  std::vector<std::string> WsPongs() const;
  std::size_t WsPingsReceived() const;
  /// When false the backend stops answering the agent's pings with pongs (its default is to answer).
  void WsSetAnswerPings(bool answer);
  /// While paused the backend reads nothing from any WebSocket connection, so the agent's writes
  /// back up once the socket buffers are full.
  void WsPauseReading(bool paused);
  /// Upgrades are accepted only after `delay` from now on (the dial of the agent takes that long).
  void WsDelayUpgrades(std::chrono::milliseconds delay);
  /// Closes the newest connection (a proper close frame, or a dropped socket when `abrupt`).
  void WsClose(bool abrupt = false);

 private:
  struct Impl;
  std::shared_ptr<detail::WsPeerBase> NewestPeer() const;
  std::unique_ptr<Impl> impl_;
};

/// Makes a throw-away certificate authority and a server certificate for "localhost" and
/// 127.0.0.1 with the openssl command, in `dir`. Returns false when openssl fails.
struct TestCerts {
  std::string ca_cert;      // path of the CA certificate (PEM)
  std::string server_cert;  // path of the server certificate (PEM)
  std::string server_key;   // path of its key (PEM)
};
std::optional<TestCerts> MakeTestCerts(const std::string& dir);

}  // namespace connector::testing
