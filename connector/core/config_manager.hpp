#pragma once
// The in-memory configuration: the records the backend holds for the connector's group (data
// sources, query functions, scripts, API connectors, dictionary and template references, roles),
// the process-wide store `inMemoryConfig` with its read-write lock `mu`, the dictionary store and
// the store operations. Nothing here is written to disk: the backend is the source of truth and a
// full load (backend_config_loader.hpp) replaces the lists.
//
// Locking: `inMemoryConfig.mu` guards the seven lists, `dictionaryStore`, every field of every
// dictionary record in it, and `configVersion`. It is NOT re-entrant: a thread holding it (read or
// write) must call nothing that takes it again. Every public operation below takes it itself; the
// `...Locked` helpers expect the caller to hold it already. Where both are held, `mu` is taken
// before the function registry's lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "connector/core/record_containers.hpp"
#include "connector/core/timestamp.hpp"
#include "connector/support/error.hpp"

namespace connector::core {
struct DataDictionary;
}  // namespace connector::core

namespace connector::core {

/// Text to text, written with sorted keys.
using StringMap = std::map<std::string, std::string>;
/// The same, for a field that may be absent from the record (written as null then).
using NullableStringMap = NullableMap<std::string>;

// ---------------------------------------------------------------------------------------------
// Records. Field names are the configuration's own; the comment gives the JSON key. "omitempty"
// keys are left out when the value is empty text, false, zero, absent or an empty list/map.
// Lists and maps that are not omitempty tell an absent value from an empty one (NullableList,
// NullableMap): one the record does not hold is written as null, one it holds as [] or {}.

/// One configured database connection.
struct DataSource {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Type;      // "type": mysql, postgres|postgresql, sqlserver|mssql, clickhouse, ...
  std::string Host;      // "host"
  std::int64_t Port = 0; // "port"
  std::string Database;  // "database"
  std::string Username;  // "username"
  std::string Password;  // "password" (never log it)
  bool SSL = false;      // "ssl"
  StringMap Extra;       // "extra", omitempty: driver-specific options
  bool Active = false;   // "active"
  bool ReadOnly = false; // "read_only", omitempty

  friend bool operator==(const DataSource&, const DataSource&) = default;
};

/// One parameter of a query function or script, in JSON-Schema terms. Nests: `Items` describes
/// an array's elements, `Properties` an object's members.
struct QueryParameter {
  std::string Name;                       // "name"
  std::string Type;                       // "type"
  std::string Description;                // "description", omitempty
  bool Required = false;                  // "required"
  std::string DefaultValue;               // "default_value", omitempty
  std::vector<std::string> Enum;          // "enum", omitempty
  std::optional<double> Minimum;          // "minimum", omitted when absent
  std::optional<double> Maximum;          // "maximum", omitted when absent
  std::optional<std::int64_t> MinLength;  // "minLength", omitted when absent
  std::optional<std::int64_t> MaxLength;  // "maxLength", omitted when absent
  std::string Pattern;                    // "pattern", omitempty
  std::optional<std::int64_t> MinItems;   // "minItems", omitted when absent
  std::optional<std::int64_t> MaxItems;   // "maxItems", omitted when absent
  Boxed<QueryParameter> Items;            // "items", omitted when absent
  std::map<std::string, QueryParameter> Properties;  // "properties", omitempty

  friend bool operator==(const QueryParameter&, const QueryParameter&) = default;
};

/// A named SQL query on one data source, callable by the backend.
struct QueryFunction {
  std::string ID;                            // "id"
  std::string Name;                          // "name": registry key
  std::string Description;                   // "description"
  std::string Category;                      // "category", omitempty
  std::string DataSourceID;                  // "datasource_id": a data source's ID or Name
  std::string Query;                         // "query": SQL with :name parameters
  NullableList<QueryParameter> Parameters;   // "parameters"
  std::int64_t CacheMinutes = 0;             // "cache_minutes"
  bool Active = false;                       // "active"
  bool IsPublic = false;                     // "is_public"
  std::string BackendID;                     // "backend_id", omitempty
  std::string TemplateConfigID;              // "template_config_id", omitempty
  bool IsFromTemplate = false;               // "is_from_template"
  NullableList<std::string> AllowedRoleIDs;  // "allowed_role_ids", omitempty

  friend bool operator==(const QueryFunction&, const QueryFunction&) = default;
};

/// A script function ("go", "javascript" or "python" = Starlark; empty means "go").
struct GoScript {
  std::string ID;                            // "id"
  std::string Name;                          // "name"
  std::string Description;                   // "description"
  std::string Category;                      // "category", omitempty
  std::string Code;                          // "code"
  std::string Language;                      // "language"
  NullableList<QueryParameter> Parameters;   // "parameters"
  std::int64_t Timeout = 0;                  // "timeout": whole seconds
  std::int64_t CacheMinutes = 0;             // "cache_minutes"
  bool Active = false;                       // "active"
  bool IsPublic = false;                     // "is_public"
  std::string BackendID;                     // "backend_id", omitempty
  std::string TemplateConfigID;              // "template_config_id", omitempty
  bool IsFromTemplate = false;               // "is_from_template"
  NullableList<std::string> AllowedRoleIDs;  // "allowed_role_ids", omitempty

  friend bool operator==(const GoScript&, const GoScript&) = default;
};

/// One parameter of an API connector. `DefaultValue` may hold ${NAME} group-variable references.
struct APIParameter {
  std::string Name;          // "name"
  std::string Type;          // "type": string, number, boolean
  std::string Description;   // "description"
  bool Required = false;     // "required"
  std::string DefaultValue;  // "default_value"

  friend bool operator==(const APIParameter&, const APIParameter&) = default;
};

/// A configured call of an outside HTTP API, callable as a function.
struct APIConnector {
  std::string ID;                            // "id"
  std::string Name;                          // "name"
  std::string Description;                   // "description"
  std::string Category;                      // "category", omitempty
  std::string BaseURL;                       // "base_url"
  std::string Method;                        // "method"
  std::string Path;                          // "path": with {name} placeholders
  NullableStringMap Headers;                 // "headers"
  NullableList<APIParameter> QueryParams;    // "query_params"
  NullableList<APIParameter> PathParams;     // "path_params"
  std::string BodyType;                      // "body_type"
  std::string BodyFormat;                    // "body_format"
  NullableList<APIParameter> BodyParams;     // "body_params"
  std::string BodyTemplate;                  // "body_template"
  std::string AuthType;                      // "auth_type": none|"", basic, bearer, api_key
  NullableStringMap AuthConfig;              // "auth_config" (secrets: never log)
  std::int64_t Timeout = 0;                  // "timeout": whole seconds
  bool Active = false;                       // "active"
  bool IsPublic = false;                     // "is_public"
  std::string BackendID;                     // "backend_id", omitempty
  std::string TemplateConfigID;              // "template_config_id", omitempty
  bool IsFromTemplate = false;               // "is_from_template"
  NullableList<std::string> AllowedRoleIDs;  // "allowed_role_ids", omitempty
  Timestamp CreatedAt;                       // "created_at"
  Timestamp UpdatedAt;                       // "updated_at"

  friend bool operator==(const APIConnector&, const APIConnector&) = default;
};

/// The configuration's summary of one data dictionary held in `dictionaryStore`.
struct DictionaryReference {
  std::string ID;              // "id": key in dictionaryStore
  std::string DataSourceID;    // "datasource_id"
  std::string DataSourceName;  // "datasource_name"
  std::string Status;          // "status": analyzing, completed, error
  bool IsShared = false;       // "is_shared"
  bool IsPublic = false;       // "is_public"
  std::string BackendID;       // "backend_id", omitempty
  std::int64_t Version = 0;    // "version"
  Timestamp LastUpdated;       // "last_updated"

  friend bool operator==(const DictionaryReference&, const DictionaryReference&) = default;
};

/// One function template known to the connector.
struct TemplateReference {
  std::string TemplateID;    // "template_id"
  std::string TemplateName;  // "template_name"
  std::int64_t Version = 0;  // "version"
  Timestamp LastSyncedAt;    // "last_synced_at"

  friend bool operator==(const TemplateReference&, const TemplateReference&) = default;
};

/// One role of the group's client.
struct Role {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string ClientID;     // "client_id"

  friend bool operator==(const Role&, const Role&) = default;
};

/// The seven lists of the configuration, as plain copyable values.
struct ConfigLists {
  std::vector<DataSource> DataSources;
  std::vector<QueryFunction> QueryFunctions;
  std::vector<GoScript> Scripts;
  std::vector<APIConnector> APIConnectors;
  std::vector<DictionaryReference> DictionaryRefs;
  std::vector<TemplateReference> TemplateRefs;
  std::vector<Role> Roles;
};

/// The single configuration record. Read any list under `mu` held for reading (std::shared_lock),
/// change one under `mu` held for writing (std::unique_lock); copy what you need, never keep a
/// reference into a list after releasing the lock.
struct InMemoryConfig : ConfigLists {
  mutable std::shared_mutex mu;
};

/// Dictionary ID -> the shared dictionary record. Records are shared with the analysis and the
/// tools; their fields are read only under `mu` (read) and changed only under `mu` (write).
using DictionaryStore = std::unordered_map<std::string, std::shared_ptr<core::DataDictionary>>;

/// The process-wide configuration (lives as long as the process).
extern InMemoryConfig inMemoryConfig;
/// The process-wide dictionary store; guarded by `inMemoryConfig.mu`.
extern DictionaryStore dictionaryStore;
/// Unix seconds of the last successful full load (0 before the first); guarded by `inMemoryConfig.mu`.
extern std::int64_t configVersion;

// ---------------------------------------------------------------------------------------------
// Store operations. Each takes `mu` for its own span; none may be called while holding `mu`.
// Lookups return a copy (taken under the read lock) or nothing. First match wins, exact compare.

std::optional<DataSource> getDataSource(const std::string& id);
std::optional<DataSource> getDataSourceByName(const std::string& name);
std::optional<APIConnector> getAPIConnector(const std::string& id);
/// First connector whose Name equals `name_or_id`; when none, the first whose ID equals it.
std::optional<APIConnector> getAPIConnectorByName(const std::string& name_or_id);
std::optional<DictionaryReference> getDictionaryReference(const std::string& dictionary_id);
/// Logs its search line by line.
std::optional<DictionaryReference> getDictionaryReferenceByDataSource(const std::string& datasource_id);
std::vector<DictionaryReference> getAllDictionaryReferences();
/// The shared record stored under `id` (not a copy), or the error
/// "dicionário <id> não encontrado em memória - será carregado do backend". Reads no file.
Result<std::shared_ptr<core::DataDictionary>> loadDictionaryFromFile(const std::string& id);

// Changes: store a copy, call saveConfig under the write lock, always succeed. An update or delete
// whose ID matches nothing changes nothing (and does not call saveConfig).
Result<void> addDataSource(DataSource ds);
Result<void> updateDataSource(DataSource ds);
Result<void> deleteDataSource(const std::string& id);
Result<void> addQueryFunction(QueryFunction fn);
/// Keeps the stored Name, DataSourceID and TemplateConfigID where the new value's are empty.
Result<void> updateQueryFunction(QueryFunction fn);
Result<void> deleteQueryFunction(const std::string& id);
Result<void> addGoScript(GoScript script);
Result<void> updateGoScript(GoScript script);
Result<void> deleteGoScript(const std::string& id);
Result<void> addAPIConnector(APIConnector connector);
/// Keeps the stored CreatedAt.
Result<void> updateAPIConnector(APIConnector connector);
Result<void> deleteAPIConnector(const std::string& id);

/// Completes an incoming record from the stored one (secrets an edit left empty, for example).
/// Runs under the write lock: it must only read and change the two records.
template <class T>
using RecordMerge = std::function<void(T& incoming, const T& stored)>;

// Replacements that tell whether the ID was stored. Under one write lock each finds the first
// record with the incoming ID, runs `merge` (when given), applies its kind's rules (the update
// operations above are these replacements) and stores the result, which it returns. nullopt: no
// record has that ID and nothing changed. The merge and the replacement are one step, so edits
// of one record from several threads never mix two versions of it.
std::optional<DataSource> replaceDataSource(DataSource ds, const RecordMerge<DataSource>& merge = {});
std::optional<QueryFunction> replaceQueryFunction(QueryFunction fn, const RecordMerge<QueryFunction>& merge = {});
std::optional<GoScript> replaceGoScript(GoScript script, const RecordMerge<GoScript>& merge = {});
std::optional<APIConnector> replaceAPIConnector(APIConnector connector, const RecordMerge<APIConnector>& merge = {});

/// Logs "📋 In-memory config updated (backend is source of truth)". Writes nothing, takes no lock.
Result<void> saveConfig();

/// Stores the record under its ID (replacing any) and puts its reference in place of the first
/// one with the same ID, or appends it. Takes `mu` for writing: call it after releasing `mu`.
Result<void> saveDictionaryToFile(std::shared_ptr<core::DataDictionary> dict);
/// Under one write lock: runs `change` on the record stored under `id` and refreshes its
/// reference, as saveDictionaryToFile does. False, with nothing changed, when no record is stored
/// under `id` (it was deleted meanwhile). `change` must only change the record.
bool updateStoredDictionary(const std::string& id, const std::function<void(core::DataDictionary&)>& change);
/// Removes the store entry and the first reference with that ID. Takes `mu` for writing.
Result<void> deleteDictionaryFile(const std::string& id);

/// Under the read lock: the configuration version (Unix seconds of the last successful load).
std::int64_t getConfigVersion();
/// A copy of the seven lists, taken under the read lock.
ConfigLists snapshotConfig();

// ---------------------------------------------------------------------------------------------
// The same lookups for a caller that already holds `mu` (read or write). They take no lock.

std::optional<DataSource> getDataSourceLocked(const std::string& id);
std::optional<DataSource> getDataSourceByNameLocked(const std::string& name);
std::optional<APIConnector> getAPIConnectorLocked(const std::string& id);
std::optional<APIConnector> getAPIConnectorByNameLocked(const std::string& name_or_id);
/// Builds the reference of a dictionary record. Caller holds `mu` (the record's fields are guarded).
DictionaryReference dictionaryReferenceOfLocked(const core::DataDictionary& dict);

/// Empties the configuration, the dictionary store and the version (tests).
void resetConfigForTests();

// ---------------------------------------------------------------------------------------------
// JSON form of the records, written the way Go's encoding/json writes them: keys in field order,
// omitempty keys left out, maps with sorted keys, times as RFC 3339 with trimmed fraction. A list
// or map that is not omitempty is written as null when the record does not hold it (absent or null
// in the JSON it was read from, never filled by code) and as [] or {} when it holds it empty.
//
// Reading is strict like Go's: a member of the wrong JSON type fails the whole read with Go's text
// ("json: cannot unmarshal string into Go struct field DataSource.port of type int64"); `null` and
// missing keys leave the field empty; unknown keys are ignored; keys match case-insensitively,
// an exact match first.

void AppendJson(std::string& out, const DataSource& v);
void AppendJson(std::string& out, const QueryParameter& v);
void AppendJson(std::string& out, const QueryFunction& v);
void AppendJson(std::string& out, const GoScript& v);
void AppendJson(std::string& out, const APIParameter& v);
void AppendJson(std::string& out, const APIConnector& v);
void AppendJson(std::string& out, const DictionaryReference& v);
void AppendJson(std::string& out, const TemplateReference& v);
void AppendJson(std::string& out, const Role& v);
/// The lists and maps of the records by the same rule, for messages that carry them outside a
/// record: null when absent, else an array or an object.
void AppendJson(std::string& out, const NullableList<std::string>& v);
void AppendJson(std::string& out, const NullableList<APIParameter>& v);
void AppendJson(std::string& out, const NullableStringMap& v);

/// Decodes a record (or a std::vector of records) from JSON text or from a parsed value. Defined
/// for every record above and std::vector of each.
template <class T>
Result<T> FromJson(std::string_view text);
template <class T>
Result<T> FromJsonValue(const boost::json::value& v);
/// Reads a value that went through Go's interface{} (every number a float64): integral floats
/// such as 3.0 are accepted for integer fields. For QueryParameter and APIParameter only.
template <class T>
Result<T> FromInterfaceValue(const boost::json::value& v);

}  // namespace connector::core
