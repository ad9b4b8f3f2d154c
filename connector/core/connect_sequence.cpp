/*
 * Drives a stored identity through loading, registration, background loops and the backend link,
 * in that order, in the calling thread. The steps come from a replaceable table guarded by a
 * mutex, and each run works on its own copy. A failed load leads to a pause and another try,
 * except that a refused session token ends the run.
 */
#include "connector/core/connect_sequence.hpp"

#include <mutex>

#include "connector/core/backend_config_loader.hpp"
#include "connector/core/backend_link.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/token_service.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/log.hpp"
#include "connector/support/loops.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"

namespace connector::core {
namespace {

std::mutex steps_mu;
ConnectSteps defaultSteps() {
  ConnectSteps s;
  s.loadConfig = loadConfigFromBackend;
  s.registerAll = registerAllFunctions;
  s.startRefreshLoop = startConfigRefreshLoop;
  s.startRenewalLoop = [] { StartTask(tokenRenewalLoop, "token renewal"); };
  s.connect = connectToBackend;
  return s;
}

ConnectSteps& steps() {
  static ConnectSteps* s = new ConnectSteps(defaultSteps());
  return *s;
}

// Returns a copy, so no step runs with steps_mu held and a replacement made meanwhile affects only
// later runs.
ConnectSteps currentSteps() {
  std::lock_guard lock(steps_mu);
  return steps();
}

// An empty step that returns nothing is skipped, while an empty loader yields an error, so the
// sequence never takes a missing loader for a successful load.
template <class F, class... A>
auto callStep(const F& f, A&&... args) {
  if constexpr (std::is_same_v<decltype(f(std::forward<A>(args)...)), void>) {
    if (f) f(std::forward<A>(args)...);
  } else {
    return f ? f(std::forward<A>(args)...) : Result<void>(Error::Make("configuration loader not installed"));
  }
}

// Expects failures to be at least 1. With three pauses in the table, failure 1 takes index 0,
// failure 3 index 2, and failure 7 stays at index 2; an empty table means no pause.
std::chrono::milliseconds pauseAfter(int failures) {
  const auto& table = timings().connect_pauses;
  if (table.empty()) return std::chrono::milliseconds(0);
  std::size_t i = static_cast<std::size_t>(failures - 1);
  return table[std::min(i, table.size() - 1)];
}

}  // namespace

void setConnectSteps(ConnectSteps s) {
  std::lock_guard lock(steps_mu);
  steps() = std::move(s);
}

void resetConnectSteps() { setConnectSteps(defaultSteps()); }

bool isRejection(const Error& err) {
  int status = err.HttpStatus();
  return status == 401 || status == 403;
}

void startupConnect() {
  const std::uint64_t generation = LoopGeneration();
  const ConnectSteps s = currentSteps();

  if (hasConnectorToken() && getGroupID().empty()) {
    log::Logf("🔑 Connector token present but missing group_id. Revalidating...");
    if (auto r = revalidateConnectorToken(); !r.ok()) log::Logf("⚠️ Error revalidating token: {}", r.error());
  }

  for (int failures = 0;;) {
    // Read anew before each load: read afterwards, it could be a newer session's token, and the
    // clearing below would drop a session that was not the one refused.
    const std::string session = getAuthToken();  // the session token this load is sent with
    auto loaded = callStep(s.loadConfig);
    if (loaded.ok()) {
      makeIdentityCurrent();
      log::Logf("✅ Valid token, configuration loaded successfully (group: {}, connector: {})", currentGroupID(),
                currentConnectorID());
      // Registration reads the configuration just loaded, so it must follow the load; connecting
      // comes last, after the functions are registered.
      callStep(s.registerAll);
      callStep(s.startRefreshLoop);
      if (hasConnectorToken()) {
        log::Logf("🔑 Permanent token - auto-renewal not needed");
      } else {
        callStep(s.startRenewalLoop);
        log::Logf("🔐 Token auto-renewal started (12h)");
      }
      callStep(s.connect);
      return;
    }

    log::Logf("❌ Error loading config from backend: {}", loaded.error());
    ++failures;
    const auto pause = pauseAfter(failures);
    if (isRejection(loaded.error())) {
      if (hasConnectorToken()) {
        log::Logf("🔑 Connector token rejected (attempt {}). Keeping token and retrying in {}...", failures,
                  gofmt::Duration(pause));
        log::Logf("   (To revoke the token, use /api/logout)");
      } else {
        log::Logf("🔒 JWT rejected. Clearing session...");
        // Only the rejected session goes: one signed in (or a token activated) while the load ran
        // stays.
        (void)commitIdentity([&](ConnectorConfig& r) {
          if (r.ConnectorToken.empty() && r.AuthToken == session) r.AuthToken.clear();
          return false;
        });
        return;
      }
    } else {
      log::Logf("🌐 Network error (attempt {}). Retrying in {}...", failures, gofmt::Duration(pause));
    }
    // False ends the sequence without connecting; otherwise the next round loads again with the
    // failure count kept.
    if (!SleepInLoop(pause, generation)) return;
  }
}

void startConnectSequenceInBackground() { StartTask(startupConnect, "connect sequence"); }

}  // namespace connector::core
