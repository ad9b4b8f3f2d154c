// Connects the operations of the folders built on the core to the core's hooks. Only this file
// (part of connector_agent) knows every folder.
#include "connector/core/startup_hooks.hpp"

#include "connector/console/http_server.hpp"

namespace connector::core {

void wireFeatureHooks(ConnectSteps& steps) {
  (void)steps;
  startupHooks().startHTTPServer = [] { console::startHTTPServer(); };
}

}  // namespace connector::core
