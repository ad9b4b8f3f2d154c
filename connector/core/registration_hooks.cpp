/*
 * Keeps one process-wide set of callbacks behind a mutex and forwards registration calls to them.
 * Edits change the set in place under the lock, while a wrapper copies its slot under the lock and
 * calls the copy after release. A slow callback therefore holds up no edit, and a call begun with
 * an old copy may still be running after its slot is replaced.
 */
#include "connector/core/registration_hooks.hpp"

#include <mutex>

namespace connector::core {
namespace {

// Built on first use, so an edit made during another file's static initialisation still finds a
// live mutex.
std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}

RegistrationHooks& hooks() {  // guarded by hooksMu()
  static RegistrationHooks h;
  return h;
}

// A copy of one slot, taken under the lock, so the call runs without it.
template <class F>
F slot(F RegistrationHooks::*member) {
  std::lock_guard lock(hooksMu());
  return hooks().*member;
}

// Calls the slot if it is set; true when it was.
template <class Sig, class... A>
bool callSlot(std::function<Sig> RegistrationHooks::*member, A&&... args) {
  // The test and the call use the same copy, so a reset between them cannot leave an empty
  // function to call.
  auto f = slot(member);
  if (!f) return false;
  f(std::forward<A>(args)...);
  return true;
}

}  // namespace

void updateRegistrationHooks(const std::function<void(RegistrationHooks&)>& edit) {
  std::lock_guard lock(hooksMu());
  // The mutex is not recursive, so an edit must not call back into this file. If it throws, the
  // lock is released but assignments already made stay.
  edit(hooks());
}

RegistrationHooks registrationHooks() {
  std::lock_guard lock(hooksMu());
  return hooks();
}

void resetRegistrationHooksForTests() {
  std::lock_guard lock(hooksMu());
  hooks() = RegistrationHooks{};
}

bool registerGoScriptLocal(GoScript script) {
  return callSlot(&RegistrationHooks::registerGoScriptLocal, std::move(script));
}

bool registerAPIConnectorLocal(APIConnector connector) {
  return callSlot(&RegistrationHooks::registerAPIConnectorLocal, std::move(connector));
}

bool registerDynamicFunctionLocal(QueryFunction fn) {
  return callSlot(&RegistrationHooks::registerDynamicFunctionLocal, std::move(fn));
}

bool registerSchemaDiscoveryHandler(const DataSource& ds) {
  return callSlot(&RegistrationHooks::registerSchemaDiscoveryHandler, ds);
}

bool registerGenericQueryHandler(const DataSource& ds) {
  return callSlot(&RegistrationHooks::registerGenericQueryHandler, ds);
}

bool registerExecuteSQLHandler(const DataSource& ds) {
  return callSlot(&RegistrationHooks::registerExecuteSQLHandler, ds);
}

bool registerAPIConnector(APIConnector connector) {
  return callSlot(&RegistrationHooks::registerAPIConnector, std::move(connector));
}

void unregisterAPIConnector(const std::string& id) { callSlot(&RegistrationHooks::unregisterAPIConnector, id); }

Result<void> registerGoScript(GoScript script) {
  // Does not use callSlot, which would drop the returned Result. An empty slot gives Ok, which the
  // caller cannot tell from a real registration.
  if (auto f = slot(&RegistrationHooks::registerGoScript)) return f(std::move(script));
  return Ok();
}

void unregisterGoScript(const std::string& id) { callSlot(&RegistrationHooks::unregisterGoScript, id); }

bool registerDynamicFunctionHook(QueryFunction fn) {
  return callSlot(&RegistrationHooks::registerDynamicFunction, std::move(fn));
}

}  // namespace connector::core
