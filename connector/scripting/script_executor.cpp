/*
 * Turns stored scripts into callable functions and announces them to the backend. Registration
 * wraps a private copy of the record in a handler; a later call goes through it to
 * executeGoScript, which finds the engine for the language and passes back its result or error.
 * registerGoScript does the local part first and contacts the backend only when token, connector
 * and group are known, so a failed backend call leaves the function usable. Removal uses the same
 * owner key as registration, which ties an entry to its script and not just to its name.
 */
#include "connector/scripting/script_executor.hpp"

#include <memory>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/core/config.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/function_registration.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::scripting {

namespace bj = boost::json;

namespace {

// Shared by engine lookup and the registration body, so a script without a language runs as Go and
// is also reported as "go".
std::string languageOf(const core::GoScript& script) { return script.Language.empty() ? "go" : script.Language; }

void registerHandler(const core::GoScript& script) {
  // An unknown language does not stop registration: the warm-up is skipped, the function is still
  // entered, and each call then returns the lookup error from executeGoScript.
  if (auto engine = GetScriptEngine(languageOf(script)); engine.ok()) (*engine)->WarmUp();
  auto own = std::make_shared<const core::GoScript>(script);  // the handler's private copy
  core::registrarFuncao(script.Name, [own](const bj::object& args) -> Result<bj::object> {
    auto r = executeGoScript(*own, args);
    if (!r.ok()) return r.error();
    // A script that returns no object answers with an empty one: the registry's handlers always
    // produce an object.
    if (!*r) return bj::object();
    return std::move(**r);
  }, {}, {}, core::functionOwner("script", script.ID));
}

}  // namespace

Result<ScriptResult> executeGoScript(const core::GoScript& script, const bj::object& args) {
  const std::string language = languageOf(script);
  auto engine = GetScriptEngine(language);
  if (!engine.ok())
    return Wrapf(engine.error(), "erro ao obter engine para linguagem '{}': {}", language, engine.error().Text());
  LOGF("🚀 Executing script '{}' (language: {}, timeout: {}s)", script.Name, language, script.Timeout);
  auto r = (*engine)->Execute(script.Code, args, script.Timeout);
  // A failed run is logged here and returned unchanged; only a failed engine lookup gets extra
  // context around its error.
  if (!r.ok()) {
    LOGF("❌ Error in script '{}': {}", script.Name, r.error().Text());
    return r.error();
  }
  LOGF("✅ Script '{}' executed successfully", script.Name);
  return r;
}

void registerGoScriptLocal(const core::GoScript& script) {
  LOGF("🔵 registerGoScriptLocal - name={}, id={}", script.Name, script.ID);
  registerHandler(script);
}

Result<void> registerGoScript(const core::GoScript& script) {
  registerHandler(script);
  // Without a complete identity there is nothing to register against, so staying local counts as
  // success and not as an error.
  if (core::getEffectiveToken().empty() || core::currentConnectorID().empty() || core::currentGroupID().empty())
    return Ok();
  if (auto r = registerGoScriptToBackend(script); !r.ok()) {
    LOGF("⚠️ Error registering script in backend: {}", r.error().Text());
    return Wrapf(r.error(), "script salvo localmente, mas falhou ao registrar no backend: {}", r.error().Text());
  }
  return Ok();
}

Result<std::string> scriptRegistrationBody(const core::GoScript& script) {
  // The schema and the endpoint are built once and used twice, at the top level and inside
  // config_json, so the two places cannot disagree.
  const bj::object schema = datasources::buildParameterSchema(script.Parameters);
  const std::string endpoint = datasources::callbackEndpoint("/execute-script/" + script.ID);
  bj::object config{
      {"type", "go_script"},
      {"description", script.Description},
      {"category", script.Category},
      {"code", script.Code},
      {"language", languageOf(script)},
      {"timeout", script.Timeout},
      {"parameters", schema},
      {"endpoint", endpoint},
  };
  bj::object body{
      {"name", script.Name},
      {"description", script.Description},
      {"endpoint", endpoint},
      {"connector_id", core::currentConnectorID()},
      {"connector_function_id", script.ID},
      {"group_id", core::currentGroupID()},
      {"parameters", schema},
      {"active", script.Active},
      {"is_public", script.IsPublic},
      {"config_json", std::move(config)},
  };
  auto text = json::Write(body);
  if (!text.ok()) return Wrapf(text.error(), "erro ao serializar dados: {}", text.error().Text());
  return text;
}

Result<void> registerGoScriptToBackend(const core::GoScript& script) {
  auto body = scriptRegistrationBody(script);
  if (!body.ok()) return body.error();
  auto status = datasources::PostFunctionRegistration(*body);
  if (!status.ok()) return status.error();
  LOGF("✅ Go Script registrado no backend: {}", script.Name);
  return Ok();
}

void unregisterGoScript(const std::string& id) {
  // Held until the removal is done, because s refers to an element of the shared list and its name
  // and ID are still being read.
  std::shared_lock lock(core::inMemoryConfig.mu);
  for (const core::GoScript& s : core::inMemoryConfig.Scripts) {
    if (s.ID == id) {
      // Only its own entry: another item of the same name keeps its own. The registry's lock is
      // taken inside the configuration's.
      core::removerFuncao(s.Name, core::functionOwner("script", s.ID));
      return;
    }
  }
}

void installScriptHooks() {
  core::updateRegistrationHooks([](core::RegistrationHooks& h) {
    h.registerGoScriptLocal = [](core::GoScript s) { scripting::registerGoScriptLocal(s); };
    h.registerGoScript = [](core::GoScript s) { return scripting::registerGoScript(s); };
    h.unregisterGoScript = [](const std::string& id) { scripting::unregisterGoScript(id); };
  });
}

}  // namespace connector::scripting
