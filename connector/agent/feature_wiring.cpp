#include "connector/agent/feature_wiring.hpp"

#include <boost/json/object.hpp>

#include "connector/apiconnectors/api_connector_executor.hpp"
#include "connector/apiconnectors/api_connector_registration.hpp"
#include "connector/console/http_server.hpp"
#include "connector/console/i18n.hpp"
#include "connector/console/web_ui.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/self_update.hpp"
#include "connector/core/startup_hooks.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/dictionary/generic_query_tool.hpp"
#include "connector/dictionary/schema_discovery_tool.hpp"
#include "connector/dictionary/execute_sql_tool.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_executor.hpp"
#include "connector/scripting/script_host.hpp"

namespace connector {

void wireFeatureHooks() {
  core::startupHooks().initWebUI = [] { console::initWebUI(); };
  core::startupHooks().startHTTPServer = [] { console::startHTTPServer(); };
  core::startupHooks().initScriptEngines = [] { scripting::InitScriptEngines(); };
  // The message for a function name the backend refuses is shown in the console's language.
  core::setTranslator([](const std::string& locale, const std::string& key) { return console::Translate(locale, key); });
  datasources::installQueryFunctionHooks();
  scripting::installScriptHooks();
  apiconnectors::installAPIConnectorHooks();
  // The database tools of every data source with a completed dictionary.
  core::updateRegistrationHooks([](core::RegistrationHooks& h) {
    h.registerSchemaDiscoveryHandler = [](const core::DataSource& ds) { dictionary::registerSchemaDiscoveryHandler(ds); };
    h.registerGenericQueryHandler = [](const core::DataSource& ds) { dictionary::registerGenericQueryHandler(ds); };
    h.registerExecuteSQLHandler = [](const core::DataSource& ds) { dictionary::registerExecuteSQLHandler(ds); };
  });
  // The backend's update orders go to the self-update.
  core::installSelfUpdate();
  // A script's call of an API connector that is not in the registry runs it directly.
  scripting::SetAPIConnectorCaller([](const core::APIConnector& c, const boost::json::object& args) {
    boost::json::object call_args = args;
    return apiconnectors::executeAPIConnector(c, call_args);
  });
}

}  // namespace connector
