#pragma once
// The agent's one local HTTP server: the router with the console's routes (setupWebRoutes) and
// then the provisioning routes, served on LOCAL_PORT (default 8081) on every interface.
//
// Start-up calls startHTTPServer() once (it returns at once; the server runs on I/O threads of
// its own until the process ends). Tests pass options (loopback, port 0) and stop it again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connector/console/router.hpp"

namespace connector::console {

struct HttpServerOptions {
  std::string address = "::";          // every interface; tests use "127.0.0.1"
  std::optional<std::uint16_t> port;   // unset: LOCAL_PORT, or 8081 when that is unset or empty
  int io_threads = 4;
};

/// The router of the whole agent: the console's routes, then the provisioning routes, behind the
/// host check (IsOwnHost with this machine's names) that answers any other Host 403.
std::shared_ptr<Router> buildAgentRouter();

/// Logs "🌐 Local HTTP on port <port>" and where to open the console, builds the router and
/// starts serving. False when listening fails (the port is taken, LOCAL_PORT is not a port):
/// nothing more is logged and the agent runs on without a local server. A second call while a
/// server runs does nothing and returns true.
bool startHTTPServer(const HttpServerOptions& opts = {});

/// The port the running server listens on; 0 when none runs.
std::uint16_t httpServerPort();

/// Stops the running server (tests and benchmarks).
void stopHTTPServer();

}  // namespace connector::console
