#pragma once
// API connectors in the function registry and at the backend.
//
// The registry entry owns a copy of the connector taken at registration; later changes of the
// configuration do not reach it (an edit unregisters and registers again). A second registration
// under the same name replaces the first. Callers decide whether a connector is registered at all
// (only active ones).
//
// Locking: registerAPIConnector, registerAPIConnectorLocal and registerAPIConnectorToBackend take
// no lock of the configuration (the local one may run while `inMemoryConfig.mu` is held);
// unregisterAPIConnector takes `mu` for reading itself and the registry's lock inside it, so it is
// never called while `mu` is held.
#include <string>

#include "connector/core/config_manager.hpp"
#include "connector/datasources/function_registration.hpp"
#include "connector/support/error.hpp"

namespace connector::apiconnectors {

/// Logs "🔵 registerAPIConnectorLocal - name=%s, id=%s" and puts the connector's handler into the
/// registry. No backend call.
void registerAPIConnectorLocal(const core::APIConnector& connector);

/// Puts the handler into the registry, then, when a backend token, the current connector ID and
/// group ID are all set, announces it to the backend; a failed announcement is only logged
/// ("⚠️ Erro ao registrar API Connector no backend: %v").
void registerAPIConnector(const core::APIConnector& connector);

/// Sends the announcement (POST /api/functions). A taken name gives an error that
/// Is(core::ErrFunctionNameTaken()).
Result<void> registerAPIConnectorToBackend(const core::APIConnector& connector);

/// Removes the registry entry of the configured connector with that ID (its name is taken from
/// the configuration), when the entry under that name is the connector's own (another item of the
/// same name keeps its entry); an unknown ID changes nothing; the backend is not told.
void unregisterAPIConnector(const std::string& id);

/// The announcement of a connector: parameter schema from the path, query and body parameters
/// (a repeated name keeps its last entry; "required" names each required name once), endpoint
/// "http://<callback host>:8081/execute-api-connector/<ID>", and "config_json" with the stored
/// (unresolved) configuration.
datasources::FunctionRegistration apiConnectorRegistration(const core::APIConnector& connector);

/// Fills the core's registration hooks for API connectors (start-up calls it once).
void installAPIConnectorHooks();

}  // namespace connector::apiconnectors
