/*
 * Keeps at most one running web server for the process. Starting, stopping and asking for the port
 * all go through one mutex-guarded slot, so different threads may call them. A start turns the
 * options or the environment into a port number, builds the router and fills the slot only after
 * the server has started; a failed start leaves it empty, so a later call can try again.
 */
#include "connector/console/http_server.hpp"

#include <cstdlib>
#include <mutex>

#include "connector/console/host_check.hpp"
#include "connector/console/provisioning.hpp"
#include "connector/console/web_routes.hpp"
#include "connector/console/web_server.hpp"
#include "connector/support/log.hpp"

namespace connector::console {
namespace {

struct Running {
  std::mutex mu;
  std::unique_ptr<WebServer> server;  // guarded by mu
};

Running& running() {
  // Never deleted, so no destructor takes the mutex away from a thread that still uses it at exit.
  static Running* r = new Running();  // lives as long as the process
  return *r;
}

std::string portSetting() {
  const char* p = std::getenv("LOCAL_PORT");
  return (p != nullptr && *p != '\0') ? std::string(p) : std::string("8081");
}

// The five-digit limit keeps v at 99999 or less, so the sum cannot overflow. "70000" passes the
// loop and fails the range check, "+80" fails at its sign, and "0" is accepted.
std::optional<std::uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::shared_ptr<Router> buildAgentRouter() {
  auto router = std::make_shared<Router>();
  router->SetHostCheck([names = OwnHostNames()](std::string_view host) { return IsOwnHost(host, names); });
  setupWebRoutes(*router);
  addProvisioningRoutes(*router);
  return router;
}

bool startHTTPServer(const HttpServerOptions& opts) {
  // Held through the whole start, so a second caller waits and then finds the server instead of
  // starting another.
  std::lock_guard lock(running().mu);
  if (running().server) return true;

  std::string port_text = opts.port ? std::to_string(*opts.port) : portSetting();
  auto port = parsePort(port_text);
  auto announce = [](const std::string& p) {
    log::Logf("🌐 Local HTTP on port {}", p);
    log::Logf("👉 Open http://localhost:{}/config to use the console", p);
  };
  // Port 0 (tests) is announced once the system has chosen the port.
  if (!port || *port != 0) announce(port_text);
  if (!port) return false;
  ServerOptions so;
  so.address = opts.address;
  so.port = *port;
  so.io_threads = opts.io_threads;
  auto server = WebServer::Start(buildAgentRouter(), so);
  if (!server.ok()) return false;
  if (*port == 0) announce(std::to_string((*server)->Port()));
  running().server = std::move(*server);
  return true;
}

std::uint16_t httpServerPort() {
  std::lock_guard lock(running().mu);
  return running().server ? running().server->Port() : 0;
}

void stopHTTPServer() {
  std::unique_ptr<WebServer> server;
  {
    std::lock_guard lock(running().mu);
    server = std::move(running().server);
  }
  // Runs after the lock is released, so httpServerPort() need not wait for the shutdown.
  if (server) server->Stop();
}

}  // namespace connector::console
