#pragma once
// The agent's local server with its whole route table, inside the test's own process, on a free
// loopback port (for tests that link the agent's folders).
#include <memory>

#include "connector/console/http_server.hpp"
#include "connector/console/web_server.hpp"
#include "connector/support/error.hpp"

namespace connector::testing {

inline Result<std::unique_ptr<console::WebServer>> StartLocalConsole() {
  console::ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = 0;
  return console::WebServer::Start(console::buildAgentRouter(), opts);
}

}  // namespace connector::testing
