#include "connector/core/registration_hooks.hpp"

#include <mutex>

namespace connector::core {
namespace {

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

}  // namespace

void updateRegistrationHooks(const std::function<void(RegistrationHooks&)>& edit) {
  std::lock_guard lock(hooksMu());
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

void registerGoScriptLocal(GoScript script) {
  if (auto f = slot(&RegistrationHooks::registerGoScriptLocal)) f(std::move(script));
}

void registerAPIConnectorLocal(APIConnector connector) {
  if (auto f = slot(&RegistrationHooks::registerAPIConnectorLocal)) f(std::move(connector));
}

void registerDynamicFunctionLocal(QueryFunction fn) {
  if (auto f = slot(&RegistrationHooks::registerDynamicFunctionLocal)) f(std::move(fn));
}

void registerSchemaDiscoveryHandler(const DataSource& ds) {
  if (auto f = slot(&RegistrationHooks::registerSchemaDiscoveryHandler)) f(ds);
}

void registerGenericQueryHandler(const DataSource& ds) {
  if (auto f = slot(&RegistrationHooks::registerGenericQueryHandler)) f(ds);
}

void registerExecuteSQLHandler(const DataSource& ds) {
  if (auto f = slot(&RegistrationHooks::registerExecuteSQLHandler)) f(ds);
}

void registerAPIConnector(APIConnector connector) {
  if (auto f = slot(&RegistrationHooks::registerAPIConnector)) f(std::move(connector));
}

void unregisterAPIConnector(const std::string& id) {
  if (auto f = slot(&RegistrationHooks::unregisterAPIConnector)) f(id);
}

Result<void> registerGoScript(GoScript script) {
  if (auto f = slot(&RegistrationHooks::registerGoScript)) return f(std::move(script));
  return Ok();
}

void unregisterGoScript(const std::string& id) {
  if (auto f = slot(&RegistrationHooks::unregisterGoScript)) f(id);
}

}  // namespace connector::core
