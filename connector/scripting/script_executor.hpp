#pragma once
// Scripts as functions: running a stored script of any language, and registering it in the
// function registry and with the backend.
//
// Locking: registerGoScriptLocal, registerGoScript and registerGoScriptToBackend take no lock of
// the configuration (they work on their own copy of the script) and may be called while `mu` is
// held. unregisterGoScript takes `mu` for reading (and the registry's lock inside it): never call
// it while holding `mu`.
#include <string>

#include <boost/json/object.hpp>

#include "connector/core/config_manager.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/support/error.hpp"

namespace connector::scripting {

/// Runs a stored script with the call's arguments: the engine of its language ("go" when empty;
/// unknown: "erro ao obter engine para linguagem '%s': %v"), logging "🚀 Executing script ..."
/// before and "✅ Script '%s' executed successfully" or "❌ Error in script '%s': %v" after.
Result<ScriptResult> executeGoScript(const core::GoScript& script, const boost::json::object& args);

/// Registers the script's function handler (over a private copy of the record) under its name;
/// logs "🔵 registerGoScriptLocal - name=%s, id=%s".
void registerGoScriptLocal(const core::GoScript& script);
/// Registers locally (without the log line), then with the backend when a token, the current
/// connector and the current group are all known. A backend failure is logged ("⚠️ Error
/// registering script in backend: %v") and returned as "script salvo localmente, mas falhou ao
/// registrar no backend: %w"; the local registration stays.
Result<void> registerGoScript(const core::GoScript& script);
/// Sends the backend registration of one script (POST /api/functions).
Result<void> registerGoScriptToBackend(const core::GoScript& script);
/// The registration body: ten members, keys in ascending order.
Result<std::string> scriptRegistrationBody(const core::GoScript& script);
/// Removes the function of the configured script with that ID (found in the configuration), when
/// the entry under its name is the script's own (another item of the same name keeps its entry);
/// an unknown ID changes nothing; the backend is not told.
void unregisterGoScript(const std::string& id);

/// Puts the script operations into the core's registration hooks (start-up calls it once).
void installScriptHooks();

}  // namespace connector::scripting
