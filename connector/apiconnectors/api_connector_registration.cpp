/*
 * Makes stored API connectors callable by name and announces them to the backend. Registering puts
 * a handler for the connector into the function registry; the full form then builds the
 * announcement and posts it, while the local form stops at the registry. Each entry carries an
 * owner made from the connector's ID, and removal passes the same owner. The core reaches these
 * operations through the hooks installed at the end.
 */
#include "connector/apiconnectors/api_connector_registration.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/apiconnectors/api_connector_executor.hpp"
#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::apiconnectors {

namespace bj = boost::json;

namespace {

// The copy is shared by the handler's own copies and never changes, so running calls are not
// affected by edits to the configuration; a changed connector takes effect only when it is
// registered again.
void registerHandler(const core::APIConnector& connector) {
  auto own = std::make_shared<const core::APIConnector>(connector);  // the handler's private copy
  core::registrarFuncao(connector.Name, [own](const bj::object& args) -> Result<bj::object> {
    // The registry hands over constant arguments, but the executor takes "__vars" out and converts
    // numbers, so it gets a copy of its own.
    bj::object call_args = args;
    return executeAPIConnector(*own, call_args);
  }, {}, {}, core::functionOwner("api_connector", connector.ID));
}

// A stored list or map as the announcement carries it: the record's own JSON form, null when the
// connector does not hold it.
template <class T>
bj::value StoredJson(const T& stored) {
  std::string text;
  core::AppendJson(text, stored);
  auto value = json::Parse(text);
  // Text that does not parse also becomes null, so one field does not stop the announcement.
  return value.ok() ? std::move(*value) : bj::value(nullptr);
}

}  // namespace

datasources::FunctionRegistration apiConnectorRegistration(const core::APIConnector& c) {
  // One schema from the three lists, path parameters first; a repeated name keeps its last entry.
  std::vector<core::QueryParameter> params;
  for (const auto* list : {&c.PathParams, &c.QueryParams, &c.BodyParams}) {
    for (const core::APIParameter& p : *list) {
      core::QueryParameter q;
      q.Name = p.Name;
      q.Type = p.Type;
      q.Description = p.Description;
      q.Required = p.Required;
      q.DefaultValue = p.DefaultValue;
      params.push_back(std::move(q));
    }
  }
  bj::object schema = datasources::buildParameterSchema(params);
  // A reference into `schema`: the duplicates must be gone before the schema is copied into the
  // registration below.
  bj::array& required = schema["required"].as_array();
  bj::array unique;
  for (const bj::value& name : required) {
    // A name required in two lists would appear twice; "id", "q", "id" becomes "id", "q", in order
    // of first appearance.
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  }
  required = std::move(unique);

  datasources::FunctionRegistration reg;
  reg.name = c.Name;
  reg.description = c.Description;
  reg.endpoint = datasources::callbackEndpoint("/execute-api-connector/" + c.ID);
  reg.connector_id = core::currentConnectorID();
  reg.connector_function_id = c.ID;
  reg.group_id = core::currentGroupID();
  // Copied here because the same schema is moved into config_json further down.
  reg.parameters = schema;
  reg.active = c.Active;
  reg.is_public = c.IsPublic;
  bj::object& cfg = reg.config_json;
  cfg["type"] = "api_connector";
  cfg["description"] = c.Description;
  cfg["category"] = c.Category;
  cfg["base_url"] = c.BaseURL;
  cfg["path"] = c.Path;
  cfg["method"] = c.Method;
  cfg["auth_type"] = c.AuthType;
  cfg["body_type"] = c.BodyType;
  cfg["body_format"] = c.BodyFormat;
  cfg["body_template"] = c.BodyTemplate;
  cfg["headers"] = StoredJson(c.Headers);
  cfg["auth_config"] = StoredJson(c.AuthConfig);  // to the backend that holds the configuration
  cfg["timeout"] = c.Timeout;
  cfg["path_params"] = StoredJson(c.PathParams);
  cfg["query_params"] = StoredJson(c.QueryParams);
  cfg["body_params"] = StoredJson(c.BodyParams);
  cfg["parameters"] = std::move(schema);
  cfg["endpoint"] = reg.endpoint;
  return reg;
}

void registerAPIConnectorLocal(const core::APIConnector& connector) {
  LOGF("🔵 registerAPIConnectorLocal - name={}, id={}", connector.Name, connector.ID);
  registerHandler(connector);
}

void registerAPIConnector(const core::APIConnector& connector) {
  // The handler goes in first, so the connector can be called locally even when the announcement
  // is skipped or fails.
  registerHandler(connector);
  // Without a token, a connector ID and a group ID the announcement is left out silently. A failed
  // one is only logged, so the caller learns of neither.
  if (core::getEffectiveToken().empty() || core::currentConnectorID().empty() || core::currentGroupID().empty()) return;
  if (auto r = registerAPIConnectorToBackend(connector); !r.ok()) {
    LOGF("⚠️ Erro ao registrar API Connector no backend: {}", r.error().Text());
  }
}

Result<void> registerAPIConnectorToBackend(const core::APIConnector& connector) {
  try {
    auto body = datasources::FunctionRegistrationJson(apiConnectorRegistration(connector));
    if (!body.ok()) return body.error();
    auto status = datasources::PostFunctionRegistration(*body);
    if (!status.ok()) return status.error();
    LOGF("✅ API Connector registrado no backend: {}", connector.Name);
    return Ok();
  } catch (const std::exception& e) {
    // Catches what building the announcement may throw, such as as_array on a value that is not an
    // array.
    return Error::Make(Errc::kInternal, fmt::format("erro ao registrar API Connector: {}", e.what()));
  }
}

void unregisterAPIConnector(const std::string& id) {
  // The name is looked up by ID, so the connector must still be in the configuration at this
  // point; an unknown ID does nothing. The caller must not already hold this mutex.
  std::shared_lock lock(core::inMemoryConfig.mu);
  for (const core::APIConnector& c : core::inMemoryConfig.APIConnectors) {
    if (c.ID == id) {
      // Only its own entry: another item of the same name keeps its own. The registry's lock
      // inside the configuration's.
      core::removerFuncao(c.Name, core::functionOwner("api_connector", c.ID));
      return;
    }
  }
}

void installAPIConnectorHooks() {
  // Sets only these three entries, leaving the hooks that other features have installed.
  core::updateRegistrationHooks([](core::RegistrationHooks& h) {
    h.registerAPIConnectorLocal = [](core::APIConnector c) { apiconnectors::registerAPIConnectorLocal(c); };
    h.registerAPIConnector = [](core::APIConnector c) { apiconnectors::registerAPIConnector(c); };
    h.unregisterAPIConnector = [](const std::string& id) { apiconnectors::unregisterAPIConnector(id); };
  });
}

}  // namespace connector::apiconnectors
