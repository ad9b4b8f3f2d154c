#include "connector/agent/feature_wiring.hpp"

#include "connector/console/http_server.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/datasources/query_functions.hpp"

namespace connector {

void wireFeatureHooks() {
  core::startupHooks().startHTTPServer = [] { console::startHTTPServer(); };
  datasources::installQueryFunctionHooks();
}

}  // namespace connector
