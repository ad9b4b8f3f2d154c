/*
 * Runs the connector process from start to stop on the main thread. RunAgent first settles
 * process-wide state (signals, descriptor limit, allocator), then environment, TLS and hooks, and
 * only then loads the configuration and starts the local server as a task. With a configuration
 * present it also starts the backend connection in the background; without one it logs where to
 * log in. Either way the main thread then waits for a stop signal and ends the process itself.
 */
#include "connector/agent/agent.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "connector/agent/feature_wiring.hpp"
#include "connector/core/config.hpp"
#include "connector/core/connect_sequence.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/self_update.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/core/tls_config.hpp"
#include "connector/support/allocator.hpp"
#include "connector/support/env_file.hpp"
#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"

namespace connector {
namespace {

using namespace connector::core;

void logBanner() {
  log::Logf("🚀 BREVANDOR CONNECTOR v{} (build: {})", ConnectorVersion, ConnectorBuildDate);
  for (const char* line : {"🔐 Token renewal via /api/auth/refresh endpoint (no credentials needed)",
                           "🔍 This version includes:",
                           "   - PingHandler to respond to backend Pings",
                           "   - Write deadline detection (10s)",
                           "   - Read deadline detection (90s)",
                           "   - Pong watchdog monitoring",
                           "   - 🔒 Mutex to prevent concurrent reconnections",
                           "   - ✅ Single reconnection path (only handleBackendMessages reconnects)",
                           "   - 🔐 Automatic token renewal every 12 hours (prevents token expiration)",
                           "   - Automatic reconnection on connection loss"})
    log::Line(line);
}

// The local server sizes its connection cap from the descriptor limit: take the hard limit as the
// soft one, as the common soft default (1,024) would leave room for fewer than 800 connections.
void raiseDescriptorLimit() {
  // Does nothing if the limit can't be read or already equals the hard one; a failed setrlimit is
  // ignored, so startup goes on with the old limit.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// An unset and an empty LOCAL_PORT both give 8081. The text is not checked to be a number; here it
// only fills the login hint in the log.
std::string localPort() {
  const char* p = std::getenv("LOCAL_PORT");
  return (p != nullptr && *p != '\0') ? std::string(p) : std::string("8081");
}

}  // namespace

int RunAgent() {
  // Signals are taken by sigwait below: block them before any thread starts so none inherits them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // By default, writing to a socket whose peer has closed would kill the process; ignored, the
  // write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  TuneAllocatorForServing();

  logBanner();
  LoadEnvFile(".env");
  installCustomTLSConfig();
  wireFeatureHooks();
  startupHooks().initWebUI();
  startupHooks().initScriptEngines();

  // A failed load is only logged: isConfigured() below decides which way startup goes.
  if (auto loaded = loadConnectorConfig(); !loaded.ok())
    log::Logf("⚠️  Error loading config: {}", loaded.error());

  log::Logf("🌐 Backend URL: {}", initBackendURL());
  registerFunctions();
  StartTask(startupHooks().startHTTPServer, "local server");

  if (isConfigured()) {
    log::Logf("✅ Configuration found, starting connection...");
    makeIdentityCurrent();
    log::Logf("📋 Connector ID: {}", currentConnectorID());
    log::Logf("📂 Group ID: {}", currentGroupID());
    if (hasConnectorToken()) log::Logf("🔑 Using permanent connector token");
    else log::Logf("🔐 Using JWT token (legacy)");
    log::Logf("📥 Validating token and loading configuration from backend...");
    startConnectSequenceInBackground();
  } else {
    log::Logf("⚠️  Connector not configured");
    log::Logf("👉 Open http://localhost:{} in your browser to log in or activate a connector token", localPort());
    log::Logf("💡 Connector ID will be automatically generated based on the group after login");
  }

  int sig = 0;
  // A SIGINT or SIGTERM that arrived during startup has stayed pending since the mask was set, so
  // it is taken here at once.
  sigwait(&stop_signals, &sig);
  log::Logf("🛑 Shutting down...");
  // A download of a new version that has not finished would stay behind as a partial file.
  discardUpdateDownload();
  log::Flush();
  // _Exit runs no static destructors or atexit handlers while other threads may still be working,
  // and flushes nothing, so the log must be flushed before it. RunAgent therefore never returns to
  // its caller.
  std::_Exit(0);
}

}  // namespace connector
