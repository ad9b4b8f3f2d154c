#pragma once
// The backend link: one WebSocket connection to the backend that carries every function call in
// and every answer out, plus the backend's update orders and the agent's replies to them.
//
// Thread model: the link owns one io thread. Each connection has a strand on it, on which its
// reader (always one read pending), writer (send queue + heartbeat pings) and watchdog run as
// asynchronous state machines; nothing blocks there. The backend's requests run on a pool of at
// most 128 threads, in order of arrival; a burst waits in the pool's queue. connectToBackend
// blocks its caller (a task) until a connection runs.
//
// A connect asked for while a connection is open (a login or token activation in the console)
// first closes the open one, quietly: its reader does not reconnect by itself, and none of its
// parts ever acts on the new connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace connector::core {

/// An update order of the backend, handed to the self-update.
struct UpdateMessage {
  std::string Type;
  std::string Version;
  std::string URLWindows;
  std::string Sha256Windows;
  std::string URLLinux;
  std::string Sha256Linux;
  std::string URLMacos;
  std::string Sha256Macos;
};

/// {"type":"update_ack","version":...}
struct UpdateAckMessage {
  std::string Type = "update_ack";
  std::string Version;
};

/// {"type":"update_failed","version":...,"error":...}
struct UpdateFailedMessage {
  std::string Type = "update_failed";
  std::string Version;
  std::string Error;
};

/// Opens a connection and starts its reader, writer and watchdog; returns once they run, or at
/// once when another connect is in progress. Retries the dial every Timings::ws_dial_retry without
/// limit. Call it from a task, never from an io thread.
void connectToBackend();

/// True while a connection is open (between its start and its loss).
bool isLinkConnected();

/// The self-update's entry for "update_available" orders; run in a task of its own per order.
void setUpdateHandler(std::function<void(UpdateMessage)> handler);

/// Offer a message to the current connection's send queue, waiting at most
/// Timings::ws_send_queue_wait for room (and for a connection). False when it was dropped.
bool sendUpdateMessage(const UpdateAckMessage& m);
bool sendUpdateMessage(const UpdateFailedMessage& m);
/// The same for any JSON text (written as one text message as it is).
bool queueOutgoingMessage(std::string json_text);

/// The link's WebSocket address for a backend base URL: its first "http://" made "ws://", then its
/// first "https://" made "wss://", then "/ws/connector?connector_token=" (or "?token=" without a
/// connector token), the token, "&connector_id=", the connector ID, "&version=", the version;
/// joined as they are, unescaped.
std::string webSocketURL(const std::string& backend_url, bool connector_token, const std::string& token,
                         const std::string& connector_id, const std::string& version);

/// Threads of the pool that runs the backend's requests (at most 128 run at once; more wait their
/// turn). For tests and benchmarks.
std::size_t linkRequestThreads();

/// Tests: closes the current connection, stops every pending reconnection and dial retry, and
/// waits until the link is idle. A later connectToBackend starts afresh.
void resetLinkForTests();

}  // namespace connector::core
