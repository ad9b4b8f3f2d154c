#include "connector/agent/feature_wiring.hpp"

#include "connector/apiconnectors/api_connector_registration.hpp"
#include "connector/console/http_server.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_executor.hpp"

namespace connector {

void wireFeatureHooks() {
  core::startupHooks().startHTTPServer = [] { console::startHTTPServer(); };
  core::startupHooks().initScriptEngines = [] { scripting::InitScriptEngines(); };
  datasources::installQueryFunctionHooks();
  scripting::installScriptHooks();
  apiconnectors::installAPIConnectorHooks();
}

}  // namespace connector
