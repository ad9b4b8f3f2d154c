#pragma once
// The connect sequence: turns a stored identity into a loaded configuration, registered functions,
// the periodic refresh, the renewal of a session token and the backend link, retrying the load
// with growing pauses until it succeeds or a session token is rejected.
#include <functional>

#include "connector/support/error.hpp"

namespace connector::core {

/// The steps the sequence runs after the identity checks: the core's own operations unless a test
/// replaces them.
struct ConnectSteps {
  std::function<Result<void>()> loadConfig;  // loadConfigFromBackend
  std::function<void()> registerAll;         // registerAllFunctions
  std::function<void()> startRefreshLoop;    // startConfigRefreshLoop
  std::function<void()> startRenewalLoop;    // tokenRenewalLoop in a task of its own
  std::function<void()> connect;             // connectToBackend
};
void setConnectSteps(ConnectSteps steps);
/// Back to the core's own operations.
void resetConnectSteps();

/// True when the backend refused the credentials (the error carries status 401 or 403).
bool isRejection(const Error& err);

/// Runs the sequence in the calling thread; returns once the link's tasks run or a session token
/// was rejected (or the background loops were stopped, in tests).
void startupConnect();
/// Runs startupConnect in a task of its own.
void startConnectSequenceInBackground();

}  // namespace connector::core
