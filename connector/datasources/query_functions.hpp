#pragma once
// Query functions in the function registry and at the backend.
//
// Locking: registerDynamicFunction, registerQueryFunctionToBackend and unregisterDynamicFunction
// take the configuration's lock `mu` themselves (the last one while it takes the registry's
// lock): never call them while holding `mu`. registerDynamicFunctionLocal takes no lock of the
// configuration and may be called while `mu` is held (the registration pass does).
#include <string>

#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/datasources/function_registration.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

/// Registers, under the function's name, a handler that runs executeQuery on its own copy of the
/// function (an entry of the same name is replaced). Reads the configuration (the function's data
/// source, for its lane) without taking `mu`: the caller holds it, or no thread changes the
/// configuration meanwhile. Logs
/// "🔵 registerDynamicFunctionLocal - name=%s, id=%s". Cannot fail; does not look at Active.
void registerDynamicFunctionLocal(const core::QueryFunction& fn);

/// The same local registration (logged "🟢 registerDynamicFunction CALLED - ..."), then, when a
/// token, currentConnectorID and currentGroupID are all set, registerQueryFunctionToBackend; a
/// backend failure is only logged ("⚠️ Error registering Query Function in backend: %v").
void registerDynamicFunction(const core::QueryFunction& fn);

/// Removes the registry entry of the configured query function with that ID (its name is found in
/// the configuration), when the entry under that name is the function's own (another item of the
/// same name keeps its entry); an unknown ID does nothing; the backend is not told.
void unregisterDynamicFunction(const std::string& id);

/// Puts both registrations into the core's registration hooks (start-up calls it once),
/// so the configuration load and refresh register query functions and templates apply them.
void installQueryFunctionHooks();

/// The lane the calls of a pooled SQL data source share: at most as many at once as its pool has
/// connections, the rest queued without holding a thread. None (an empty key) for other kinds.
core::FunctionLane SqlDataSourceLane(const core::DataSource& ds);

/// The FunctionRegistration of a query function (its data source looked up by ID, then by name).
FunctionRegistration queryFunctionRegistration(const core::QueryFunction& fn);

/// Sends the function's FunctionRegistration. 409 with "function_name_taken" gives an error that
/// Is(core::ErrFunctionNameTaken()).
Result<void> registerQueryFunctionToBackend(const core::QueryFunction& fn);

}  // namespace connector::datasources
