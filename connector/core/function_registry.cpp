/*
 * Keeps the process-wide map from function name to handler, lane, optional writer and owner.
 * Registering and removing take the lock exclusively, lookups share it, and results are handed out
 * as shared pointers, so a handler already fetched outlives its removal from the map.
 */
#include "connector/core/function_registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace connector::core {
namespace {

struct Entry {
  FoundFunction found;
  std::string owner;  // functionOwner of the item it serves; empty for none
};

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, Entry> handlers;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void registrarFuncao(const std::string& name, FunctionHandler handler, FunctionLane lane, FunctionWriter writer,
                     std::string owner) {
  // Built before the lock is taken. An empty writer is stored as a null pointer, so callers need
  // only test the pointer.
  Entry entry{FoundFunction{std::make_shared<const FunctionHandler>(std::move(handler)), std::move(lane),
                            writer ? std::make_shared<const FunctionWriter>(std::move(writer)) : nullptr},
              std::move(owner)};
  // Locals are destroyed in reverse order, so declaring this before the lock lets the replaced
  // handler's captures be destroyed after unlocking; a destructor that calls the registry would
  // otherwise deadlock.
  Entry old;  // released after the lock
  std::unique_lock lock(registry().mu);
  auto& slot = registry().handlers[name];
  old = std::move(slot);
  slot = std::move(entry);
}

void removerFuncao(const std::string& name) {
  Entry old;
  std::unique_lock lock(registry().mu);
  auto it = registry().handlers.find(name);
  if (it == registry().handlers.end()) return;
  old = std::move(it->second);
  registry().handlers.erase(it);
}

void removerFuncao(const std::string& name, const std::string& owner) {
  Entry old;
  std::unique_lock lock(registry().mu);
  auto it = registry().handlers.find(name);
  // An owner mismatch is a silent no-op, the same as an unknown name.
  if (it == registry().handlers.end() || it->second.owner != owner) return;
  old = std::move(it->second);
  registry().handlers.erase(it);
}

// Joins the parts with a colon: "script" and "42" give "script:42". The result is never empty, so
// it cannot match an entry registered without an owner.
std::string functionOwner(std::string_view kind, std::string_view id) {
  std::string owner(kind);
  owner += ':';
  owner += id;
  return owner;
}

HandlerPtr buscarFuncao(const std::string& name) {
  std::shared_lock lock(registry().mu);
  auto it = registry().handlers.find(name);
  return it == registry().handlers.end() ? nullptr : it->second.found.handler;
}

FoundFunction lookupFunction(const std::string& name) {
  std::shared_lock lock(registry().mu);
  auto it = registry().handlers.find(name);
  return it == registry().handlers.end() ? FoundFunction{} : it->second.found;
}

std::size_t contarFuncoes() {
  std::shared_lock lock(registry().mu);
  return registry().handlers.size();
}

void clearFunctionsForTests() {
  std::unordered_map<std::string, Entry> old;
  std::unique_lock lock(registry().mu);
  // The swap empties the map under the lock, and the old entries are destroyed after it.
  old.swap(registry().handlers);
}

}  // namespace connector::core
