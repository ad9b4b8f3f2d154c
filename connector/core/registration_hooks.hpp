#pragma once
// Registration operations that live in other folders (query functions, scripts, API connectors,
// database tools) but are called from the core's registration passes and template
// synchronisation. Each folder fills its slots at start-up with updateRegistrationHooks; an empty
// slot does nothing, and the passes log no success for it.
//
// Rules for the functions put in the slots:
//  - the *Local and tool operations are called while the caller holds `inMemoryConfig.mu` for
//    reading: they must not take `mu` (they may take the function registry's lock);
//  - the other registrations and the unregister operations take `mu` for reading themselves,
//    so they are never called while `mu` is held;
//  - none may throw (the callers catch and log, but a slot should handle its own failures).
// The core calls the slots through the wrappers below, which copy the slot first: no lock of this
// file is held during the call.
#include <functional>
#include <string>

#include "connector/core/config_manager.hpp"
#include "connector/support/error.hpp"

namespace connector::core {

struct RegistrationHooks {
  // Local registration in the function registry (no backend call, no `mu`).
  std::function<void(GoScript)> registerGoScriptLocal;
  std::function<void(APIConnector)> registerAPIConnectorLocal;
  std::function<void(QueryFunction)> registerDynamicFunctionLocal;
  // The three database tools of a data source (they keep its name and ID only).
  std::function<void(const DataSource&)> registerSchemaDiscoveryHandler;
  std::function<void(const DataSource&)> registerGenericQueryHandler;
  std::function<void(const DataSource&)> registerExecuteSQLHandler;
  // Registration with the backend as well, and removal, for template synchronisation.
  std::function<void(APIConnector)> registerAPIConnector;
  std::function<void(const std::string& id)> unregisterAPIConnector;
  std::function<Result<void>(GoScript)> registerGoScript;
  std::function<void(const std::string& id)> unregisterGoScript;
  std::function<void(QueryFunction)> registerDynamicFunction;
};

/// Lets a folder fill or change its slots: `edit` runs on the current hooks under this file's
/// lock (it must not call the wrappers below).
void updateRegistrationHooks(const std::function<void(RegistrationHooks&)>& edit);
/// A copy of the current hooks.
RegistrationHooks registrationHooks();
/// Empties every slot (tests).
void resetRegistrationHooksForTests();

// Wrappers: call the slot if set. The registrations answer whether a slot was there to call, so
// a pass logs a success only for what was really registered.
bool registerGoScriptLocal(GoScript script);
bool registerAPIConnectorLocal(APIConnector connector);
bool registerDynamicFunctionLocal(QueryFunction fn);
bool registerSchemaDiscoveryHandler(const DataSource& ds);
bool registerGenericQueryHandler(const DataSource& ds);
bool registerExecuteSQLHandler(const DataSource& ds);
bool registerAPIConnector(APIConnector connector);
void unregisterAPIConnector(const std::string& id);
Result<void> registerGoScript(GoScript script);
void unregisterGoScript(const std::string& id);
/// The registerDynamicFunction slot (named apart from the data sources' own operation).
bool registerDynamicFunctionHook(QueryFunction fn);

}  // namespace connector::core
