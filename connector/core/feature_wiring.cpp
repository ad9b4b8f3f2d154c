// Connects the operations of the folders built on the core to the core's hooks. Only this file
// (part of connector_agent) knows every folder.
#include "connector/core/startup_hooks.hpp"

#include "connector/console/http_server.hpp"
#include "connector/datasources/query_functions.hpp"

namespace connector::core {

void wireFeatureHooks() {
  startupHooks().startHTTPServer = [] { console::startHTTPServer(); };
  datasources::installQueryFunctionHooks();
}

}  // namespace connector::core
