/*
 * Brings the in-memory configuration and the function registry into line with the templates the
 * backend lists. checkAndSyncTemplates fetches the list, notes in `owners` which template lists
 * which configuration, then hands the flagged templates to syncTemplate. That one runs every
 * configuration through applyFromTemplate, which Kind adapts to the item's type, then cleans up,
 * records the version and confirms it. The item lists change under the write lock of
 * inMemoryConfig.mu, and registry work starts only after that lock is released. templateSyncMu is
 * held for the whole pass.
 */
#include "connector/core/template_sync.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_json_traits.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/new_uuid.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"

namespace connector::core::recjson {

template <>
struct RecordTraits<TemplateSyncConfig> {
  static constexpr std::string_view kName = "TemplateSyncConfig";
  static std::span<const FieldDef<TemplateSyncConfig>> Fields() {
    using T = TemplateSyncConfig;
    // Static, because the returned span only points at the array and does not keep it alive.
    static const FieldDef<T> f[] = {
        Field<&T::ID>("id"),
        Field<&T::ConfigType>("config_type"),
        Field<&T::ConfigData>("config_data"),
    };
    return f;
  }
};

template <>
struct RecordTraits<TemplateSync> {
  static constexpr std::string_view kName = "TemplateSync";
  static std::span<const FieldDef<TemplateSync>> Fields() {
    using T = TemplateSync;
    static const FieldDef<T> f[] = {
        Field<&T::ID>("id"),
        Field<&T::Name>("name"),
        Field<&T::Version>("version"),
        Field<&T::LocalVersion>("local_version"),
        Field<&T::NeedsUpdate>("needs_update"),
        Field<&T::Configs>("configs"),
    };
    return f;
  }
};

}  // namespace connector::core::recjson

namespace connector::core {
namespace {

namespace bj = boost::json;

// One pass at a time; the pass that holds it also owns `owners`.
std::mutex templateSyncMu;
// Configuration ID -> the template that listed it. Guarded by templateSyncMu.
std::map<std::string, std::string> owners;

// Aborts the process when no UUID can be made, so the caller stores the result without an error
// path.
std::string newUUID() {
  auto id = NewUUID();
  if (!id.ok()) {
    LOGF("❌ Falha ao gerar UUID: gerador aleatório indisponível");
    std::abort();
  }
  return *id;
}

// Under `mu` (read or write): the first active item of any kind, other than the one given by kind
// and ID, whose name is `name`; registered again locally so the name leads to it. False when none.
bool reRegisterOtherHolderLocked(const std::string& name, int skip_kind, const std::string& skip_id) {
  // Query functions are tried first, then scripts, then connectors, and the first match wins. The
  // numbers 0, 1 and 2 are the kIndex values of Kind, so the two must change together. An ID is
  // skipped only within its own kind: with skip_kind 1 and ID "a", a query function with ID "a"
  // can still take the name.
  for (const QueryFunction& f : inMemoryConfig.QueryFunctions)
    if (f.Active && f.Name == name && !(skip_kind == 0 && f.ID == skip_id)) return registerDynamicFunctionLocal(f), true;
  for (const GoScript& s : inMemoryConfig.Scripts)
    if (s.Active && s.Name == name && !(skip_kind == 1 && s.ID == skip_id)) return registerGoScriptLocal(s), true;
  for (const APIConnector& c : inMemoryConfig.APIConnectors)
    if (c.Active && c.Name == name && !(skip_kind == 2 && c.ID == skip_id)) return registerAPIConnectorLocal(c), true;
  return false;
}

// Frees a registry name that an item gave up: it goes to another active item that still carries
// it, else it leaves the registry. Takes `mu` for reading (then the registry's lock).
void releaseName(const std::string& name, int skip_kind = -1, const std::string& skip_id = {}) {
  if (name.empty()) return;
  // Search and removal share one read lock, so no writer can give the name to another item in
  // between. Callers must have released their write lock first, or this would wait on their own
  // thread.
  std::shared_lock lock(inMemoryConfig.mu);
  if (!reRegisterOtherHolderLocked(name, skip_kind, skip_id)) removerFuncao(name);
}

// What differs between the three kinds of item.
template <class T>
struct Kind;

// Kind is the compile-time table that applyFromTemplate and removeGoneLocked work from: the list
// that holds the items, how one is registered, the texts to log. Each text has one {} for the
// item's name or the error.
template <>
struct Kind<QueryFunction> {
  static constexpr int kIndex = 0;
  static constexpr const char* kApplyError = "erro ao aplicar query function: {}";
  static constexpr const char* kUpdated = "🔄 Query function '{}' atualizada do template";
  static constexpr const char* kAdded = "📥 Query function '{}' added from template";
  static constexpr const char* kRemoved = "🗑️  Query function '{}' removed (no longer in template)";
  static std::vector<QueryFunction>& List() { return inMemoryConfig.QueryFunctions; }
  static void Register(const QueryFunction& f) { registerDynamicFunctionHook(f); }
  // Empty, but required: the shared applier calls Stamp whatever the kind.
  static void Stamp(QueryFunction&, const QueryFunction*) {}
};

template <>
struct Kind<GoScript> {
  static constexpr int kIndex = 1;
  static constexpr const char* kApplyError = "erro ao aplicar go script: {}";
  static constexpr const char* kUpdated = "🔄 Go script '{}' atualizado do template";
  static constexpr const char* kAdded = "📥 Go script '{}' added from template";
  static constexpr const char* kRemoved = "🗑️  Go script '{}' removed (no longer in template)";
  static std::vector<GoScript>& List() { return inMemoryConfig.Scripts; }
  // A failed registration is logged and not returned, so the script stays in the configuration and
  // the template's sync goes on.
  static void Register(const GoScript& s) {
    if (auto r = registerGoScript(s); !r.ok())
      LOGF("⚠️ Template sync: script '{}' registered locally but failed in backend: {}", s.Name, r.error());
  }
  static void Stamp(GoScript&, const GoScript*) {}
};

template <>
struct Kind<APIConnector> {
  static constexpr int kIndex = 2;
  static constexpr const char* kApplyError = "erro ao aplicar API connector: {}";
  static constexpr const char* kUpdated = "🔄 API connector '{}' atualizado do template";
  static constexpr const char* kAdded = "📥 API connector '{}' added from template";
  static constexpr const char* kRemoved = "🗑️  API connector '{}' removed (no longer in template)";
  static std::vector<APIConnector>& List() { return inMemoryConfig.APIConnectors; }
  static void Register(const APIConnector& c) { registerAPIConnector(c); }
  // Has to run before the stored record is overwritten, while `found` still holds the old creation
  // time. A null `found` means a new connector, whose two times are then equal.
  static void Stamp(APIConnector& c, const APIConnector* found) {
    const Timestamp now = Timestamp::Now();
    c.CreatedAt = found != nullptr ? found->CreatedAt : now;
    c.UpdatedAt = now;
  }
};

// The applier of every kind: config_data read into a new record, then created or updated in place.
template <class T>
Result<void> applyFromTemplate(const std::string& config_id, const bj::value& config_data) {
  // Items are found again by their configuration's ID: one made without it would be added anew at
  // every pass, and neither the console nor a clean-up could ever remove it.
  if (config_id.empty()) return Error::Make(Errc::kInvalidInput, "id da configuracao vazio");
  // A record that does not decode ends the call before anything is changed, so an existing item
  // and its registration stay as they were.
  auto decoded = FromJsonValue<T>(config_data);
  if (!decoded.ok()) return decoded.error();
  T item = std::move(*decoded);
  // Set after decoding, so these two win over whatever config_data carries for them.
  item.TemplateConfigID = config_id;
  item.IsFromTemplate = true;
  if (const bj::object* o = config_data.if_object()) {
    // When the key holds an array, the roles are rebuilt from its strings alone: ["a", 5, "b"]
    // gives a and b, and [] leaves no role. When the key is absent or holds something else, the
    // decoded list stands.
    if (const bj::value* roles = o->if_contains("allowed_role_ids"); roles != nullptr && roles->is_array()) {
      item.AllowedRoleIDs.clear();
      for (const bj::value& r : roles->get_array())
        if (r.is_string()) item.AllowedRoleIDs.emplace_back(r.get_string());
    }
  }

  std::optional<std::string> old_name;  // set when an item was updated
  {
    // Search and change share one write lock, because `found` points into the vector and another
    // thread's insertion could move the items.
    std::unique_lock lock(inMemoryConfig.mu);
    auto& list = Kind<T>::List();
    T* found = nullptr;
    if (!config_id.empty()) {
      for (T& existing : list) {
        if (existing.TemplateConfigID == config_id) {
          found = &existing;
          break;
        }
      }
    }
    Kind<T>::Stamp(item, found);
    if (found != nullptr) {
      // The local ID survives an update; apart from what Stamp carries over, the rest of the
      // record is replaced by the template's. The old name is saved here because the assignment
      // below overwrites it.
      item.ID = found->ID;
      old_name = found->Name;
      *found = item;
    } else {
      if (item.ID.empty()) item.ID = newUUID();
      list.push_back(item);
    }
  }

  // The registry after the configuration's lock: the operations below take it themselves.
  if (old_name && *old_name != item.Name) releaseName(*old_name, Kind<T>::kIndex, item.ID);
  // An active item is registered, be it new, renamed or enabled again. An updated item that is now
  // inactive gives up its name: renamed from A to B and switched off, it has released A above and
  // releases B here. A new inactive item has no entry of its own, so nothing is done.
  if (item.Active) {
    Kind<T>::Register(item);
  } else if (old_name) {
    releaseName(item.Name, Kind<T>::kIndex, item.ID);
  }
  LOGF(fmt::runtime(old_name ? Kind<T>::kUpdated : Kind<T>::kAdded), item.Name);
  return saveConfig();
}

// Under the write lock: removes from the list the items tied to `template_id` whose configuration
// is not in `keep`; their names are added to `names`.
template <class T>
void removeGoneLocked(const std::string& template_id, const std::set<std::string>& keep,
                      std::vector<std::string>& names) {
  auto& list = Kind<T>::List();
  // Walks from the back, because erasing at i shifts only the items behind it, which were already
  // looked at. The test i-- > 0 lets the unsigned index stop after 0 and skips an empty list.
  for (std::size_t i = list.size(); i-- > 0;) {
    const std::string& cfg = list[i].TemplateConfigID;
    if (cfg.empty() || keep.count(cfg) != 0) continue;
    const auto owner = owners.find(cfg);
    // A remembered owner decides. If template A once listed c1 and B lists it now, owners[c1] is B
    // and A's clean-up leaves the item alone. With no owner on record, the item's reference must
    // equal the template's own ID.
    const bool ours = owner != owners.end() ? owner->second == template_id : cfg == template_id;
    if (!ours) continue;
    LOGF(fmt::runtime(Kind<T>::kRemoved), list[i].Name);
    // The name is copied before the erase destroys the item; `cfg` also refers into it and must
    // not be used afterwards.
    names.push_back(list[i].Name);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace

TemplateSyncReply manualTemplateSyncHandler() {
  // The task captures nothing, so it can outlive this call. The reply promises only a start: if
  // another pass holds the lock, the task ends without syncing.
  StartTask([] { checkAndSyncTemplates(); }, "template sync");
  TemplateSyncReply r;
  r.body = "{\"message\":\"Sincronização de templates iniciada\",\"success\":true}\n";
  return r;
}

void checkAndSyncTemplates() {
  // try_to_lock makes a second caller leave at once instead of queueing. The lock also covers the
  // backend calls, so it may be held for as long as they take.
  std::unique_lock lock(templateSyncMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    LOGF("⏭️  Template sync already in progress, skipping this run");
    return;
  }
  LOGF("🔒 Starting template sync");
  auto list = fetchTemplateSyncInfo();
  if (!list.ok()) {
    LOGF("❌ Erro ao buscar templates: {}", list.error());
    return;
  }
  // An empty list, like a failed fetch, ends the pass before any clean-up, so items from earlier
  // templates stay.
  if (list->empty()) {
    LOGF("ℹ️  Nenhum template associado a este grupo");
    return;
  }
  // Whoever lists a configuration now owns it; configurations that left every template keep the
  // owner they had, so their template's clean-up still finds them.
  for (const TemplateSync& t : *list)
    for (const TemplateSyncConfig& c : t.Configs)
      if (!c.ID.empty()) owners[c.ID] = t.ID;

  LOGF("📚 Checking {} template(s) for sync...", list->size());
  int updated = 0;
  // Runs only once ownership is noted for the whole list, including templates that need no update:
  // a configuration moved from A to B must belong to B before A's clean-up looks at it.
  for (const TemplateSync& t : *list) {
    // The backend's flag alone decides; the two version numbers are not compared here.
    if (!t.NeedsUpdate) continue;
    LOGF("🔄 Template '{}' needs update: v{} (backend) > v{} (local)", t.Name, t.Version, t.LocalVersion);
    // A template that fails is logged and the next one still gets its turn.
    if (auto r = syncTemplate(t); !r.ok()) {
      LOGF("❌ Erro ao sincronizar template '{}': {}", t.Name, r.error());
    } else {
      LOGF("✅ Template '{}' sincronizado com sucesso (v{})", t.Name, t.Version);
    }
    ++updated;
  }
  if (updated > 0) {
    LOGF("✅ Sync complete: {} template(s) updated", updated);
  } else {
    LOGF("✅ All templates are up to date");
  }
}

Result<std::vector<TemplateSync>> fetchTemplateSyncInfo() {
  if (getEffectiveToken().empty()) return Error::Make(Errc::kAuth, "no auth token available");
  BackendCall call;
  call.method = "GET";
  call.path = "/api/connector/function-templates/sync";
  call.timeout = timings().template_list_timeout;
  auto reply = callBackend(call);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) return Error::Make(Errc::kUnavailable, fmt::format("status {}", reply->status));
  auto doc = recjson::ParseDocument(reply->body);
  if (!doc.ok()) return doc.error();
  return recjson::Decode<std::vector<TemplateSync>>(*doc);
}

Result<void> syncTemplate(const TemplateSync& t) {
  LOGF("🔍 [DEBUG] Starting syncTemplate for '{}'", t.Name);
  LOGF("🔍 [DEBUG] Applying {} configurations", t.Configs.size());
  // A JSON null, passed on when config_data is not an object. It lives outside the loop because
  // `data` is a reference to it.
  const bj::value no_data;
  for (std::size_t i = 0; i < t.Configs.size(); ++i) {
    const TemplateSyncConfig& c = t.Configs[i];
    LOGF("🔍 [DEBUG] Config {}/{}: type={}", i + 1, t.Configs.size(), c.ConfigType);
    const bj::value& data = c.ConfigData.object() != nullptr ? c.ConfigData.value : no_data;
    // A type that matches no branch leaves `r` Ok and `wrap` null, so that configuration is passed
    // over. `wrap` is read only on an error, which can come only from a branch that also sets it.
    Result<void> r = Ok();
    const char* wrap = nullptr;
    if (c.ConfigType == "query_function") {
      r = applyQueryFunctionFromTemplate(c.ID, data);
      wrap = Kind<QueryFunction>::kApplyError;
    } else if (c.ConfigType == "go_script") {
      r = applyGoScriptFromTemplate(c.ID, data);
      wrap = Kind<GoScript>::kApplyError;
    } else if (c.ConfigType == "api_connector") {
      r = applyAPIConnectorFromTemplate(c.ID, data);
      wrap = Kind<APIConnector>::kApplyError;
    }
    // The first failure skips the clean-up, the reference and the confirmation. Configurations
    // applied earlier in the loop stay, and a later pass finds them by ID and updates them in
    // place.
    if (!r.ok()) return Wrapf(r.error(), fmt::runtime(wrap), r.error().Text());
  }
  LOGF("🔍 [DEBUG] Configurations applied successfully");
  LOGF("🔍 [DEBUG] Cleaning removed configurations");
  // A failed clean-up is only logged, so the version is still recorded and confirmed.
  if (auto r = cleanupRemovedTemplateConfigs(t.ID, t.Configs); !r.ok())
    LOGF("⚠️  Error clearing removed configurations: {}", r.error());
  LOGF("🔍 [DEBUG] Updating template reference");
  updateTemplateReference(t.ID, t.Name, t.Version);
  LOGF("🔍 [DEBUG] Confirming sync with backend");
  // Comes last, so the backend hears of a version only after its configurations are in. When this
  // fails, the local reference already holds the new version.
  if (auto r = confirmTemplateSync(t.ID, t.Version); !r.ok())
    return Wrapf(r.error(), "erro ao confirmar sync: {}", r.error().Text());
  LOGF("🔍 [DEBUG] Sync confirmed successfully");
  return Ok();
}

Result<void> applyQueryFunctionFromTemplate(const std::string& config_id, const bj::value& config_data) {
  return applyFromTemplate<QueryFunction>(config_id, config_data);
}

Result<void> applyGoScriptFromTemplate(const std::string& config_id, const bj::value& config_data) {
  return applyFromTemplate<GoScript>(config_id, config_data);
}

Result<void> applyAPIConnectorFromTemplate(const std::string& config_id, const bj::value& config_data) {
  return applyFromTemplate<APIConnector>(config_id, config_data);
}

Result<void> cleanupRemovedTemplateConfigs(const std::string& template_id,
                                           const std::vector<TemplateSyncConfig>& configs) {
  std::set<std::string> keep;
  for (const TemplateSyncConfig& c : configs) keep.insert(c.ID);
  std::vector<std::string> names;
  {
    // One write lock spans the three kinds, so readers under the lock see the clean-up either not
    // begun or finished.
    std::unique_lock lock(inMemoryConfig.mu);
    removeGoneLocked<QueryFunction>(template_id, keep, names);
    removeGoneLocked<GoScript>(template_id, keep, names);
    removeGoneLocked<APIConnector>(template_id, keep, names);
  }
  // The items have left the lists by now, so no ID has to be skipped when looking for another
  // holder of the name.
  for (const std::string& name : names) releaseName(name);
  return saveConfig();
}

void updateTemplateReference(const std::string& template_id, const std::string& name, std::int64_t version) {
  {
    std::unique_lock lock(inMemoryConfig.mu);
    auto& refs = inMemoryConfig.TemplateRefs;
    auto it = std::find_if(refs.begin(), refs.end(), [&](const TemplateReference& r) { return r.TemplateID == template_id; });
    if (it != refs.end()) {
      it->Version = version;
      it->LastSyncedAt = Timestamp::Now();
    } else {
      refs.push_back(TemplateReference{template_id, name, version, Timestamp::Now()});
    }
  }
  (void)saveConfig();
}

Result<void> confirmTemplateSync(const std::string& template_id, std::int64_t version) {
  BackendCall call;
  call.method = "POST";
  call.path = "/api/connector/function-templates/" + PathSegmentEscape(template_id) + "/confirm-sync";
  // Doubled braces are fmt's escape for literal ones: version 7 gives {"version":7}.
  call.json_body = fmt::format("{{\"version\":{}}}", version);
  call.timeout = timings().template_confirm_timeout;
  auto reply = callBackend(call);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) return Error::Make(Errc::kUnavailable, fmt::format("status {}", reply->status));
  return Ok();
}

void resetTemplateSyncForTests() {
  // Waits for a running pass to end, since the pass reads and writes `owners` under this lock.
  std::lock_guard lock(templateSyncMu);
  owners.clear();
}

}  // namespace connector::core
