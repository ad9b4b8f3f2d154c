/*
 * Holds the process-wide configuration in memory and provides the lookups and changes on it, along
 * with the entry points for the records' JSON form. A public store operation takes
 * inMemoryConfig.mu once, works through helpers that take no lock, and returns before the lock is
 * released, so its result is built while the data is stable. Nothing is persisted: saveConfig just
 * logs. A dictionary lives twice, as a full record in dictionaryStore and as a summary in
 * DictionaryRefs, and the operations here change both under one write lock to keep them in step.
 */
#include "connector/core/config_manager.hpp"

#include <algorithm>
#include <mutex>

#include "connector/core/config_json_traits.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/support/log.hpp"

namespace connector::core {

// These overloads forward to the template writer, so callers need config_manager.hpp alone and not
// the field tables. A new record type needs an overload here and a line in the instantiation list
// below.
void AppendJson(std::string& out, const DataSource& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const QueryParameter& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const QueryFunction& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const GoScript& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const APIParameter& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const APIConnector& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const DictionaryReference& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const TemplateReference& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const Role& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const NullableList<std::string>& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const NullableList<APIParameter>& v) { recjson::WriteValue(out, v); }
void AppendJson(std::string& out, const NullableStringMap& v) { recjson::WriteValue(out, v); }

// The template bodies live in this source file, so other files can link just the types
// instantiated below; FromJson of another type compiles there but fails at link time.
template <class T>
Result<T> FromJson(std::string_view text) {
  return recjson::DecodeText<T>(text);
}
template <class T>
Result<T> FromJsonValue(const boost::json::value& v) {
  return recjson::Decode<T>(v);
}

// Gives one record four instantiations: the single record and a vector of it, each from text and
// from a parsed value. A vector is decoded as a whole, so one bad element fails the entire list.
#define CONNECTOR_RECORD_JSON(T)                                               \
  template Result<T> FromJson<T>(std::string_view);                            \
  template Result<std::vector<T>> FromJson<std::vector<T>>(std::string_view);  \
  template Result<T> FromJsonValue<T>(const boost::json::value&);              \
  template Result<std::vector<T>> FromJsonValue<std::vector<T>>(const boost::json::value&);
CONNECTOR_RECORD_JSON(DataSource)
CONNECTOR_RECORD_JSON(QueryParameter)
CONNECTOR_RECORD_JSON(QueryFunction)
CONNECTOR_RECORD_JSON(GoScript)
CONNECTOR_RECORD_JSON(APIParameter)
CONNECTOR_RECORD_JSON(APIConnector)
CONNECTOR_RECORD_JSON(DictionaryReference)
CONNECTOR_RECORD_JSON(TemplateReference)
CONNECTOR_RECORD_JSON(Role)
#undef CONNECTOR_RECORD_JSON

/// Reads a QueryParameter or APIParameter that went through Go's interface{} (numbers as floats).
template <class T>
Result<T> FromInterfaceValue(const boost::json::value& v) {
  // The flag lets a whole-numbered float fill an integer field, so a "minLength" of 3.0 is read as
  // 3. FromJsonValue decodes without this flag.
  return recjson::Decode<T>(v, /*numbers_as_float=*/true);
}
// There is no vector form here; a caller with an array decodes it element by element.
template Result<QueryParameter> FromInterfaceValue<QueryParameter>(const boost::json::value&);
template Result<APIParameter> FromInterfaceValue<APIParameter>(const boost::json::value&);

// ---- the store -------------------------------------------------------------------------------

InMemoryConfig inMemoryConfig;
DictionaryStore dictionaryStore;
// A plain integer and not an atomic, so even a single read needs mu.
std::int64_t configVersion = 0;

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// Returns a copy of the first match, which stays usable after the caller drops the lock. The scan
// is linear and needs mu held at least for reading.
template <class T, class Pred>
std::optional<T> firstMatch(const std::vector<T>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  if (it == list.end()) return std::nullopt;
  return *it;
}

// The iterator points into the live list: it is good just while the caller keeps the write lock
// and does not add or erase. Returns end() when nothing matches.
template <class T>
typename std::vector<T>::iterator findByIDLocked(std::vector<T>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const T& x) { return x.ID == id; });
}

// Removes the first item with that ID; true when one was removed. Caller holds mu for writing.
template <class T>
bool eraseByIDLocked(std::vector<T>& list, const std::string& id) {
  auto it = findByIDLocked(list, id);
  if (it == list.end()) return false;
  list.erase(it);  // the rest keep their order
  return true;
}

}  // namespace

// The lock-free core of getDataSource. Code already holding mu must call this form, because taking
// the shared_mutex a second time on one thread is undefined and may deadlock.
std::optional<DataSource> getDataSourceLocked(const std::string& id) {
  return firstMatch(inMemoryConfig.DataSources, [&](const DataSource& d) { return d.ID == id; });
}
std::optional<DataSource> getDataSourceByNameLocked(const std::string& name) {
  return firstMatch(inMemoryConfig.DataSources, [&](const DataSource& d) { return d.Name == name; });
}
std::optional<APIConnector> getAPIConnectorLocked(const std::string& id) {
  return firstMatch(inMemoryConfig.APIConnectors, [&](const APIConnector& c) { return c.ID == id; });
}
std::optional<APIConnector> getAPIConnectorByNameLocked(const std::string& name_or_id) {
  // A name match beats an ID match whatever the list order. If the first connector has ID "x" and
  // a later one has Name "x", asking for "x" returns the later one.
  if (auto byName = firstMatch(inMemoryConfig.APIConnectors,
                               [&](const APIConnector& c) { return c.Name == name_or_id; })) {
    return byName;
  }
  return getAPIConnectorLocked(name_or_id);
}

// Copies values, so the summary does not follow later changes of the record; whoever changes the
// record must build and store a new one, as updateStoredDictionary does.
DictionaryReference dictionaryReferenceOfLocked(const core::DataDictionary& dict) {
  DictionaryReference ref;
  ref.ID = dict.ID;
  ref.DataSourceID = dict.DataSourceID;
  ref.DataSourceName = dict.DataSourceName;
  ref.Status = dict.Status;
  ref.IsShared = dict.IsShared;
  ref.IsPublic = dict.IsPublic;
  ref.BackendID = dict.BackendID;
  ref.Version = dict.Version;
  ref.LastUpdated = dict.LastUpdated;
  return ref;
}

// The returned copy is built before the lock's destructor runs, so no writer can change the record
// halfway through the copy.
std::optional<DataSource> getDataSource(const std::string& id) {
  ReadLock lock(inMemoryConfig.mu);
  return getDataSourceLocked(id);
}

std::optional<DataSource> getDataSourceByName(const std::string& name) {
  ReadLock lock(inMemoryConfig.mu);
  return getDataSourceByNameLocked(name);
}

std::optional<APIConnector> getAPIConnector(const std::string& id) {
  ReadLock lock(inMemoryConfig.mu);
  return getAPIConnectorLocked(id);
}

std::optional<APIConnector> getAPIConnectorByName(const std::string& name_or_id) {
  ReadLock lock(inMemoryConfig.mu);
  return getAPIConnectorByNameLocked(name_or_id);
}

std::optional<DictionaryReference> getDictionaryReference(const std::string& dictionary_id) {
  ReadLock lock(inMemoryConfig.mu);
  return firstMatch(inMemoryConfig.DictionaryRefs,
                    [&](const DictionaryReference& r) { return r.ID == dictionary_id; });
}

std::optional<DictionaryReference> getDictionaryReferenceByDataSource(const std::string& datasource_id) {
  ReadLock lock(inMemoryConfig.mu);
  const auto& refs = inMemoryConfig.DictionaryRefs;
  LOGF("🔍 Looking up reference for datasource {} among {} references", datasource_id, refs.size());
  // Logs entries up to and including the match, so a match at index 1 of three prints refs 0 and
  // 1. The logging happens under the read lock and holds writers up for that long.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const DictionaryReference& r = refs[i];
    LOGF("   - Ref {}: ID={}, DataSourceID={}, Name={}", i, r.ID, r.DataSourceID, r.DataSourceName);
    if (r.DataSourceID == datasource_id) {
      LOGF("✅ Match found!");
      return r;
    }
  }
  LOGF("❌ No match found");
  return std::nullopt;
}

std::vector<DictionaryReference> getAllDictionaryReferences() {
  ReadLock lock(inMemoryConfig.mu);
  return inMemoryConfig.DictionaryRefs;
}

// Just the pointer is copied under the lock. The caller must take mu again before touching the
// record's fields, and the record stays alive through the pointer even if it is deleted from the
// store meanwhile.
Result<std::shared_ptr<core::DataDictionary>> loadDictionaryFromFile(const std::string& id) {
  ReadLock lock(inMemoryConfig.mu);
  auto it = dictionaryStore.find(id);
  if (it == dictionaryStore.end()) {
    return Error::Make(Errc::kNotFound,
                       fmt::format("dicionário {} não encontrado em memória - será carregado do backend", id));
  }
  return it->second;
}

// Called with the write lock held, so it must not take mu itself.
Result<void> saveConfig() {
  LOGF("📋 In-memory config updated (backend is source of truth)");
  return Ok();
}

// Does not check for an existing ID. With two records of the same ID, lookups, replacements and
// deletes reach the first; once that is deleted, the second comes into view.
Result<void> addDataSource(DataSource ds) {
  WriteLock lock(inMemoryConfig.mu);
  inMemoryConfig.DataSources.push_back(std::move(ds));
  return saveConfig();
}

std::optional<DataSource> replaceDataSource(DataSource ds, const RecordMerge<DataSource>& merge) {
  WriteLock lock(inMemoryConfig.mu);
  // The search uses the incoming ID before the merge runs, so a merge cannot redirect the
  // replacement to another record.
  auto it = findByIDLocked(inMemoryConfig.DataSources, ds.ID);
  if (it == inMemoryConfig.DataSources.end()) return std::nullopt;
  // Must come before the assignment, while the stored record still holds its old values. An empty
  // std::function tests false and is skipped.
  if (merge) merge(ds, *it);
  *it = std::move(ds);
  (void)saveConfig();
  // Copies from the list, since ds has been moved from.
  return *it;
}

// Drops the replacement's result, so an unknown ID also gives Ok; use replaceDataSource when the
// caller must know whether the record existed.
Result<void> updateDataSource(DataSource ds) {
  replaceDataSource(std::move(ds));
  return Ok();
}

// Deleting an unknown ID counts as success, so a repeated delete is harmless.
Result<void> deleteDataSource(const std::string& id) {
  WriteLock lock(inMemoryConfig.mu);
  if (!eraseByIDLocked(inMemoryConfig.DataSources, id)) return Ok();
  return saveConfig();
}

Result<void> addQueryFunction(QueryFunction fn) {
  WriteLock lock(inMemoryConfig.mu);
  inMemoryConfig.QueryFunctions.push_back(std::move(fn));
  return saveConfig();
}

std::optional<QueryFunction> replaceQueryFunction(QueryFunction fn, const RecordMerge<QueryFunction>& merge) {
  WriteLock lock(inMemoryConfig.mu);
  auto it = findByIDLocked(inMemoryConfig.QueryFunctions, fn.ID);
  if (it == inMemoryConfig.QueryFunctions.end()) return std::nullopt;
  if (merge) merge(fn, *it);
  // These fallbacks run after the merge and fill what it left empty: a stored Name "sales"
  // survives an incoming "". An update therefore cannot clear these three fields, while other
  // empty fields, such as Description, do overwrite the stored text.
  if (fn.Name.empty()) fn.Name = it->Name;
  if (fn.DataSourceID.empty()) fn.DataSourceID = it->DataSourceID;
  if (fn.TemplateConfigID.empty()) fn.TemplateConfigID = it->TemplateConfigID;
  *it = std::move(fn);
  (void)saveConfig();
  return *it;
}

Result<void> updateQueryFunction(QueryFunction fn) {
  replaceQueryFunction(std::move(fn));
  return Ok();
}

Result<void> deleteQueryFunction(const std::string& id) {
  WriteLock lock(inMemoryConfig.mu);
  if (!eraseByIDLocked(inMemoryConfig.QueryFunctions, id)) return Ok();
  return saveConfig();
}

Result<void> addGoScript(GoScript script) {
  WriteLock lock(inMemoryConfig.mu);
  inMemoryConfig.Scripts.push_back(std::move(script));
  return saveConfig();
}

// Has no fallback for empty fields, unlike replaceQueryFunction: an incoming script with an empty
// Name stores an empty Name unless the merge fills it.
std::optional<GoScript> replaceGoScript(GoScript script, const RecordMerge<GoScript>& merge) {
  WriteLock lock(inMemoryConfig.mu);
  auto it = findByIDLocked(inMemoryConfig.Scripts, script.ID);
  if (it == inMemoryConfig.Scripts.end()) return std::nullopt;
  if (merge) merge(script, *it);
  *it = std::move(script);
  (void)saveConfig();
  return *it;
}

Result<void> updateGoScript(GoScript script) {
  replaceGoScript(std::move(script));
  return Ok();
}

Result<void> deleteGoScript(const std::string& id) {
  WriteLock lock(inMemoryConfig.mu);
  if (!eraseByIDLocked(inMemoryConfig.Scripts, id)) return Ok();
  return saveConfig();
}

Result<void> addAPIConnector(APIConnector connector) {
  WriteLock lock(inMemoryConfig.mu);
  inMemoryConfig.APIConnectors.push_back(std::move(connector));
  return saveConfig();
}

std::optional<APIConnector> replaceAPIConnector(APIConnector connector, const RecordMerge<APIConnector>& merge) {
  WriteLock lock(inMemoryConfig.mu);
  auto it = findByIDLocked(inMemoryConfig.APIConnectors, connector.ID);
  if (it == inMemoryConfig.APIConnectors.end()) return std::nullopt;
  if (merge) merge(connector, *it);
  // Set after the merge, so neither the caller nor the merge can alter the creation time.
  // UpdatedAt gets no such treatment and comes from the incoming record.
  connector.CreatedAt = it->CreatedAt;
  *it = std::move(connector);
  (void)saveConfig();
  return *it;
}

Result<void> updateAPIConnector(APIConnector connector) {
  replaceAPIConnector(std::move(connector));
  return Ok();
}

Result<void> deleteAPIConnector(const std::string& id) {
  WriteLock lock(inMemoryConfig.mu);
  if (!eraseByIDLocked(inMemoryConfig.APIConnectors, id)) return Ok();
  return saveConfig();
}

namespace {

// Puts the reference of the stored record `dict` in place of the first one with its ID, or
// appends it. Under the write lock.
void storeDictionaryReferenceLocked(const core::DataDictionary& dict) {
  DictionaryReference ref = dictionaryReferenceOfLocked(dict);
  auto& refs = inMemoryConfig.DictionaryRefs;
  // Replacing in place keeps the reference's position in the list: saving b in [a, b, c] leaves it
  // second.
  auto it = findByIDLocked(refs, dict.ID);
  if (it != refs.end()) {
    *it = std::move(ref);
  } else {
    refs.push_back(std::move(ref));
  }
  LOGF("📋 Dictionary {} saved in memory (backend is source of truth)", dict.ID);
}

}  // namespace

Result<void> saveDictionaryToFile(std::shared_ptr<core::DataDictionary> dict) {
  // Checked first because the next steps read dict->ID.
  if (!dict) return Error::Make(Errc::kInvalidInput, "dicionário vazio");
  WriteLock lock(inMemoryConfig.mu);
  // Reading dict->ID beside std::move(dict) is sound: std::move is just a cast, and the pointer is
  // taken inside the assignment, after the key has been evaluated. The parameter is null
  // afterwards, hence the reference through the store entry. Holders of a previously stored record
  // keep that object, but it is no longer the one in the store.
  const core::DataDictionary& stored = *(dictionaryStore[dict->ID] = std::move(dict));
  storeDictionaryReferenceLocked(stored);
  return Ok();
}

bool updateStoredDictionary(const std::string& id, const std::function<void(core::DataDictionary&)>& change) {
  WriteLock lock(inMemoryConfig.mu);
  auto it = dictionaryStore.find(id);
  // An entry with a null pointer is treated like a missing one.
  if (it == dictionaryStore.end() || !it->second) return false;
  // Runs with mu held for writing, so calling a public store operation from it would deadlock. It
  // should leave the ID alone: the store key stays `id`, while the reference is matched by the
  // record's own ID.
  change(*it->second);
  storeDictionaryReferenceLocked(*it->second);
  return true;
}

Result<void> deleteDictionaryFile(const std::string& id) {
  WriteLock lock(inMemoryConfig.mu);
  // The two erasures are independent, and either may find nothing. Pointers handed out earlier
  // keep the record itself alive.
  dictionaryStore.erase(id);
  eraseByIDLocked(inMemoryConfig.DictionaryRefs, id);
  LOGF("📋 Dictionary {} removed from memory", id);
  return Ok();
}

std::int64_t getConfigVersion() {
  ReadLock lock(inMemoryConfig.mu);
  return configVersion;
}

ConfigLists snapshotConfig() {
  ReadLock lock(inMemoryConfig.mu);
  // The cast copies just the base part, because the shared_mutex in InMemoryConfig cannot be
  // copied. Dictionary records and the version are not in the snapshot.
  return static_cast<const ConfigLists&>(inMemoryConfig);
}

void resetConfigForTests() {
  WriteLock lock(inMemoryConfig.mu);
  // Assigns the base part alone, leaving the mutex, which is locked at this moment, untouched.
  static_cast<ConfigLists&>(inMemoryConfig) = ConfigLists{};
  dictionaryStore.clear();
  configVersion = 0;
}

}  // namespace connector::core
