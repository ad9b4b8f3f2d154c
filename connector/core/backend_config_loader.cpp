/*
 * Fetches the agent's configuration from the backend and puts it in place of the one in memory.
 * The reply is decoded as a whole into Backend records through the RecordTraits field tables, the
 * records are converted to the agent's own types, and applyLoadedConfig swaps the result in under
 * inMemoryConfig.mu. Fetching, decoding and converting change nothing in the store, so a failure
 * there leaves the current configuration in use. The backend version asked for before the load
 * travels in LoadedConfig and is stored in the same locked step as the lists it belongs to.
 */
#include "connector/core/backend_config_loader.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include <boost/json/value.hpp>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_json_traits.hpp"
#include "connector/core/dictionary_json_traits.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"

namespace connector::core {
namespace {

namespace bj = boost::json;
using recjson::IgnoredString;
using recjson::IgnoredTime;
using recjson::JsonObjectRef;
using recjson::kFloatNumbers;
using recjson::kLenient;
using recjson::kTolerantList;

// ---- the reply's records ---------------------------------------------------------------------
// Members the agent does not keep are still type-checked (IgnoredString, IgnoredTime), because a
// wrong type anywhere makes the whole reply undecodable. JsonObjectRef members point into the
// parsed document and are converted before it goes away.

struct BackendDataSource : DataSource {};
// Like BackendDataSource, a distinct type that can carry its own RecordTraits. Neither adds
// members, so decodeFullConfig can move out the base part without losing anything.
struct BackendRole : Role {};

// FunctionData carries the query, the parameters and the cache time; convertFunction unpacks them
// into fields of QueryFunction.
struct BackendFunction {
  std::string ID, Name, Description, Category, DataSourceID;
  IgnoredString FunctionType;
  JsonObjectRef FunctionData;
  bool Active = false;
  NullableList<std::string> AllowedRoleIDs;
  bool IsFromTemplate = false;
  std::string TemplateID;
  bool IsPublic = false;
  IgnoredTime CreatedAt, UpdatedAt;
};

// The language can arrive in Language or inside ConfigData; convertScript settles which one
// counts.
struct BackendScript {
  std::string ID, Name, Description, Category, ScriptCode, Language;
  JsonObjectRef ConfigData;
  bool Active = false;
  NullableList<std::string> AllowedRoleIDs;
  bool IsFromTemplate = false;
  std::string TemplateID;
  bool IsPublic = false;
  IgnoredTime CreatedAt, UpdatedAt;
};

// Unlike functions and scripts, a connector keeps its creation and update times, so these are real
// Timestamp members and not IgnoredTime.
struct BackendAPIConnector {
  std::string ID, Name, Description, Category, BaseURL, AuthType;
  JsonObjectRef AuthConfig, Headers, ConfigData;
  bool Active = false;
  NullableList<std::string> AllowedRoleIDs;
  bool IsFromTemplate = false;
  std::string TemplateID;
  bool IsPublic = false;
  Timestamp CreatedAt, UpdatedAt;
};

// The members of a backend dictionary's "dictionary_data" that the agent takes. It is read in
// place of Go's map[string]interface{}: members of another kind are ignored, table elements that do
// not decode are dropped, and numbers count as floats (100.0 is a row count of 100).
struct DictionaryDataPart {
  NullableList<core::TableMetadata> Tables;
  core::SoftDeleteConfig SoftDelete;
  NullableMap<core::FunctionConfig> Functions;
};

// Only DictionaryData is read leniently. A wrong type in one of the other members still fails the
// whole reply.
struct BackendDictionary {
  std::string ID;
  IgnoredString Name, Description;
  std::string DataSourceID, DataSourceName;
  IgnoredString DataSourceType;
  DictionaryDataPart DictionaryData;
  bool IsPublic = false;
  std::int64_t Version = 0;
  Timestamp CreatedAt, UpdatedAt;
};

// Only ID, Name and Version reach the agent, as a TemplateReference. The other members are decoded
// for their type check alone.
struct BackendTemplate {
  std::string ID, Name;
  IgnoredString Description, FunctionType;
  JsonObjectRef TemplateConfig, ParameterSchema;
  bool Active = false;
  std::int64_t Version = 0;
  IgnoredTime CreatedAt, UpdatedAt;
};

struct BackendFullConfig {
  std::vector<BackendDataSource> DataSources;
  std::vector<BackendFunction> Functions;
  std::vector<BackendScript> Scripts;
  std::vector<BackendAPIConnector> APIConnectors;
  std::vector<BackendDictionary> Dictionaries;
  std::vector<BackendTemplate> Templates;
  std::vector<BackendRole> Roles;
  IgnoredTime Timestamp;
};

// The reply of GET /api/connector/config-version.
struct VersionReply {
  std::int64_t Version = 0;
};

}  // namespace
}  // namespace connector::core

namespace connector::core::recjson {

// Uses the field table shared through DataSourceFields, instantiated for the derived type, so a
// change to that table also changes what this reply accepts.
template <>
struct RecordTraits<BackendDataSource> {
  static constexpr std::string_view kName = "BackendDataSource";
  static std::span<const FieldDef<BackendDataSource>> Fields() { return DataSourceFields<BackendDataSource>(); }
};

template <>
struct RecordTraits<BackendRole> {
  static constexpr std::string_view kName = "BackendRole";
  static std::span<const FieldDef<BackendRole>> Fields() { return RoleFields<BackendRole>(); }
};

template <>
struct RecordTraits<BackendFunction> {
  static constexpr std::string_view kName = "BackendFunction";
  static std::span<const FieldDef<BackendFunction>> Fields() {
    using T = BackendFunction;
    // The array must be static: the returned span only points at it and would dangle if the array
    // were an ordinary local. The same holds for the other field tables below.
    static const FieldDef<T> f[] = {
        Field<&T::ID>("id"),
        Field<&T::Name>("name"),
        Field<&T::Description>("description"),
        Field<&T::Category>("category"),
        Field<&T::DataSourceID>("datasource_id"),
        Field<&T::FunctionType>("function_type"),
        Field<&T::FunctionData>("function_data"),
        Field<&T::Active>("active"),
        Field<&T::AllowedRoleIDs>("allowed_role_ids"),
        Field<&T::IsFromTemplate>("is_from_template"),
        Field<&T::TemplateID>("template_id"),
        Field<&T::IsPublic>("is_public"),
        Field<&T::CreatedAt>("created_at"),
        Field<&T::UpdatedAt>("updated_at"),
    };
    return f;
  }
};

template <>
struct RecordTraits<BackendScript> {
  static constexpr std::string_view kName = "BackendScript";
  static std::span<const FieldDef<BackendScript>> Fields() {
    using T = BackendScript;
    static const FieldDef<T> f[] = {
        Field<&T::ID>("id"),
        Field<&T::Name>("name"),
        Field<&T::Description>("description"),
        Field<&T::Category>("category"),
        Field<&T::ScriptCode>("script_code"),
        Field<&T::Language>("language"),
        Field<&T::ConfigData>("config_data"),
        Field<&T::Active>("active"),
        Field<&T::AllowedRoleIDs>("allowed_role_ids"),
        Field<&T::IsFromTemplate>("is_from_template"),
        Field<&T::TemplateID>("template_id"),
        Field<&T::IsPublic>("is_public"),
        Field<&T::CreatedAt>("created_at"),
        Field<&T::UpdatedAt>("updated_at"),
    };
    return f;
  }
};

template <>
struct RecordTraits<BackendAPIConnector> {
  static constexpr std::string_view kName = "BackendAPIConnector";
  static std::span<const FieldDef<BackendAPIConnector>> Fields() {
    using T = BackendAPIConnector;
    static const FieldDef<T> f[] = {
        Field<&T::ID>("id"),
        Field<&T::Name>("name"),
        Field<&T::Description>("description"),
        Field<&T::Category>("category"),
        Field<&T::BaseURL>("base_url"),
        Field<&T::AuthType>("auth_type"),
        Field<&T::AuthConfig>("auth_config"),
        Field<&T::Headers>("headers"),
        Field<&T::ConfigData>("config_data"),
        Field<&T::Active>("active"),
        Field<&T::AllowedRoleIDs>("allowed_role_ids"),
        Field<&T::IsFromTemplate>("is_from_template"),
        Field<&T::TemplateID>("template_id"),
        Field<&T::IsPublic>("is_public"),
        Field<&T::CreatedAt>("created_at"),
        Field<&T::UpdatedAt>("updated_at"),
    };
    return f;
  }
};

template <>
struct RecordTraits<DictionaryDataPart> {
  static constexpr std::string_view kName = "DictionaryDataPart";
  static constexpr std::string_view kGoType = "map[string]interface {}";
  static std::span<const FieldDef<DictionaryDataPart>> Fields() {
    using T = DictionaryDataPart;
    // The tolerant-list and float options are set on tables alone. The leniency for the object as
    // a whole is set where BackendDictionary declares its dictionary_data field.
    static const FieldDef<T> f[] = {
        Field<&T::Tables>("tables", false, kTolerantList | kFloatNumbers),
        Field<&T::SoftDelete>("soft_delete"),
        Field<&T::Functions>("functions"),
    };
    return f;
  }
};

template <>
struct RecordTraits<BackendDictionary> {
  static constexpr std::string_view kName = "BackendDictionary";
  static std::span<const FieldDef<BackendDictionary>> Fields() {
    using T = BackendDictionary;
    static const FieldDef<T> f[] = {
        Field<&T::ID>("id"),
        Field<&T::Name>("name"),
        Field<&T::Description>("description"),
        Field<&T::DataSourceID>("datasource_id"),
        Field<&T::DataSourceName>("datasource_name"),
        Field<&T::DataSourceType>("datasource_type"),
        Field<&T::DictionaryData>("dictionary_data", false, kLenient),
        Field<&T::IsPublic>("is_public"),
        Field<&T::Version>("version"),
        Field<&T::CreatedAt>("created_at"),
        Field<&T::UpdatedAt>("updated_at"),
    };
    return f;
  }
};

template <>
struct RecordTraits<BackendTemplate> {
  static constexpr std::string_view kName = "BackendTemplate";
  static std::span<const FieldDef<BackendTemplate>> Fields() {
    using T = BackendTemplate;
    static const FieldDef<T> f[] = {
        Field<&T::ID>("id"),
        Field<&T::Name>("name"),
        Field<&T::Description>("description"),
        Field<&T::FunctionType>("function_type"),
        Field<&T::TemplateConfig>("template_config"),
        Field<&T::ParameterSchema>("parameter_schema"),
        Field<&T::Active>("active"),
        Field<&T::Version>("version"),
        Field<&T::CreatedAt>("created_at"),
        Field<&T::UpdatedAt>("updated_at"),
    };
    return f;
  }
};

template <>
struct RecordTraits<BackendFullConfig> {
  static constexpr std::string_view kName = "BackendFullConfig";
  static std::span<const FieldDef<BackendFullConfig>> Fields() {
    using T = BackendFullConfig;
    static const FieldDef<T> f[] = {
        Field<&T::DataSources>("datasources"),
        Field<&T::Functions>("functions"),
        Field<&T::Scripts>("scripts"),
        Field<&T::APIConnectors>("api_connectors"),
        Field<&T::Dictionaries>("dictionaries"),
        Field<&T::Templates>("templates"),
        Field<&T::Roles>("roles"),
        Field<&T::Timestamp>("timestamp"),
    };
    return f;
  }
};

template <>
struct RecordTraits<VersionReply> {
  static constexpr std::string_view kName = "VersionReply";
  static std::span<const FieldDef<VersionReply>> Fields() {
    static const FieldDef<VersionReply> f[] = {Field<&VersionReply::Version>("version")};
    return f;
  }
};

}  // namespace connector::core::recjson

namespace connector::core {
namespace {

// The backend's version reported before the configuration now in the store was loaded. Guarded by
// inMemoryConfig.mu, so it always goes with the rebuild that won.
std::optional<std::int64_t>& versionAtLoad() {
  // Empty until a load that knew the backend's version has been applied, and empty again after one
  // that did not. The caller gets a reference, so it must hold the lock for as long as it uses it.
  static std::optional<std::int64_t> v;
  return v;
}

// ---- reading the free JSON objects -----------------------------------------------------------
// function_data, config_data, headers, auth_config and dictionary_data may hold anything: only
// values of the expected kind are taken, everything else is ignored.

const bj::value* member(const bj::object* o, std::string_view key) {
  // Accepting a null object lets callers pass on the result of object() unchecked. A null return
  // therefore means either no object or no such key.
  if (!o) return nullptr;
  return o->if_contains(key);
}

// The result points into the parsed document, so it must be copied before the document goes away.
// Null stands for a missing member as well as for one that is not text.
const bj::string* memberText(const bj::object* o, std::string_view key) {
  const bj::value* v = member(o, key);
  return v ? v->if_string() : nullptr;
}

// A number of a free object as an integer: read as a float64, fraction dropped.
std::optional<std::int64_t> memberWholeNumber(const bj::object* o, std::string_view key) {
  // Text that looks like a number does not count: "timeout": "30" gives nullopt, which the
  // converters turn into 0.
  const bj::value* v = member(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->is_double() ? v->get_double()
                            : (v->is_int64() ? static_cast<double>(v->get_int64())
                                             : static_cast<double>(v->get_uint64()));
  // Truncation goes toward zero, so 2.9 becomes 2 and -2.9 becomes -2. Integers take the same
  // route through double, so above 2^53 they can be rounded: 9007199254740993 comes back as
  // 9007199254740992.
  d = std::trunc(d);
  // Out-of-range values saturate instead of being undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // The two range checks above must come first, because converting a double that does not fit the
  // integer type is undefined behaviour.
  return static_cast<std::int64_t>(d);
}

// Leaves out as it was when the member is missing or not text, so a default already in the target
// field survives.
void copyText(const bj::object* o, std::string_view key, std::string& out) {
  if (const bj::string* s = memberText(o, key)) out.assign(s->data(), s->size());
}

// The text members of a free object; non-text members are dropped.
StringMap textMembers(const bj::object& o) {
  StringMap m;
  for (const auto& kv : o) {
    // For example, {"X-A": "1", "X-B": 2} gives a map with X-A only; the number is not turned into
    // text.
    if (const bj::string* s = kv.value().if_string()) m[std::string(kv.key())] = std::string(*s);
  }
  return m;
}

// The parameter rule for query functions and scripts, on the member "parameters". An array or a
// schema with properties gives a list (empty when nothing in it qualifies); anything else none.
NullableList<QueryParameter> parametersFrom(const bj::value* p) {
  NullableList<QueryParameter> out;
  if (!p) return out;
  if (const bj::array* list = p->if_array()) {
    // Marked before the loop, so an array without a single usable element still comes back as an
    // empty list and not as none.
    out.MarkMade();
    for (const bj::value& e : *list) {
      if (!e.is_object()) continue;
      Result<QueryParameter> qp = FromInterfaceValue<QueryParameter>(e);
      if (qp.ok()) out.push_back(std::move(*qp));  // an element that does not decode is skipped
    }
    return out;
  }
  // From here on the value is taken as a schema object, where each entry of "properties" describes
  // one parameter and "required" lists names.
  const bj::object* schema = p->if_object();
  if (!schema) return out;
  const bj::value* props_value = schema->if_contains("properties");
  const bj::object* props = props_value ? props_value->if_object() : nullptr;
  if (!props) return out;
  out.MarkMade();
  // The set holds views into the parsed document, which is safe only because it does not outlive
  // this function. Names in it that match no property have no effect.
  std::unordered_set<std::string_view> required;
  if (const bj::value* req = schema->if_contains("required"); req && req->is_array()) {
    for (const bj::value& r : req->get_array()) {
      if (const bj::string* s = r.if_string()) required.insert(std::string_view(*s));
    }
  }
  // For example, properties {"id": {"type": "integer"}, "note": {}} with required ["id"] gives two
  // parameters: id with Type "integer" and Required true, and note with its texts left at their
  // defaults and Required false. A property whose value is not an object is skipped.
  for (const auto& kv : *props) {
    const bj::object* prop = kv.value().if_object();
    if (!prop) continue;
    QueryParameter qp;
    qp.Name = std::string(kv.key());
    copyText(prop, "type", qp.Type);
    copyText(prop, "description", qp.Description);
    copyText(prop, "default", qp.DefaultValue);  // a default that is not text is dropped
    qp.Required = required.count(kv.key()) > 0;
    out.push_back(std::move(qp));
  }
  return out;
}

// An array member gives a list (empty when no element decodes); anything else none.
NullableList<APIParameter> apiParametersFrom(const bj::object* config, std::string_view key) {
  // Takes only the array form; unlike parametersFrom, a schema object gives none here.
  NullableList<APIParameter> out;
  const bj::value* v = member(config, key);
  const bj::array* list = v ? v->if_array() : nullptr;
  if (!list) return out;
  out.MarkMade();
  for (const bj::value& e : *list) {
    // One bad element costs only itself: elements that are not objects, or do not decode as an
    // APIParameter, are left out and the rest keep their order.
    if (!e.is_object()) continue;
    Result<APIParameter> ap = FromInterfaceValue<APIParameter>(e);
    if (ap.ok()) out.push_back(std::move(*ap));
  }
  return out;
}

// Empties the record it is given. FunctionData still points into the parsed document, so this must
// run while that document is alive.
QueryFunction convertFunction(BackendFunction&& b) {
  QueryFunction fn;
  fn.ID = std::move(b.ID);
  fn.Name = std::move(b.Name);
  fn.Description = std::move(b.Description);
  fn.Category = std::move(b.Category);
  fn.DataSourceID = std::move(b.DataSourceID);
  fn.Active = b.Active;
  fn.IsPublic = b.IsPublic;
  fn.AllowedRoleIDs = std::move(b.AllowedRoleIDs);
  fn.IsFromTemplate = b.IsFromTemplate;
  fn.TemplateConfigID = std::move(b.TemplateID);
  const bj::object* data = b.FunctionData.object();
  // Needs no null check, because copyText accepts a null object; the block below is then skipped
  // and leaves Parameters and CacheMinutes at their defaults.
  copyText(data, "query", fn.Query);
  if (data) {
    fn.Parameters = parametersFrom(member(data, "parameters"));
    // A missing or non-numeric cache_minutes gives 0, and 7.8 gives 7.
    fn.CacheMinutes = memberWholeNumber(data, "cache_minutes").value_or(0);
  }
  return fn;
}

// Follows the same pattern as convertFunction, but the code comes from a member of its own and
// only the settings come from ConfigData.
GoScript convertScript(BackendScript&& b) {
  GoScript s;
  s.ID = std::move(b.ID);
  s.Name = std::move(b.Name);
  s.Description = std::move(b.Description);
  s.Category = std::move(b.Category);
  s.Code = std::move(b.ScriptCode);
  const bj::object* config = b.ConfigData.object();
  // The record's own language wins, then a non-empty "language" text in config_data, then "go".
  // With Language empty and config_data {"language": "js"} the result is "js"; with {"language":
  // ""} it is "go".
  if (!b.Language.empty()) {
    s.Language = std::move(b.Language);
  } else if (const bj::string* lang = memberText(config, "language"); lang && !lang->empty()) {
    s.Language = std::string(*lang);
  } else {
    s.Language = "go";
  }
  s.Active = b.Active;
  s.IsPublic = b.IsPublic;
  s.AllowedRoleIDs = std::move(b.AllowedRoleIDs);
  s.IsFromTemplate = b.IsFromTemplate;
  s.TemplateConfigID = std::move(b.TemplateID);
  if (config) {
    s.Parameters = parametersFrom(member(config, "parameters"));
    s.Timeout = memberWholeNumber(config, "timeout").value_or(0);
    s.CacheMinutes = memberWholeNumber(config, "cache_minutes").value_or(0);
  }
  return s;
}

APIConnector convertAPIConnector(BackendAPIConnector&& b) {
  APIConnector c;
  c.ID = std::move(b.ID);
  c.Name = std::move(b.Name);
  c.Description = std::move(b.Description);
  c.Category = std::move(b.Category);
  c.BaseURL = std::move(b.BaseURL);
  c.AuthType = std::move(b.AuthType);
  c.Active = b.Active;
  c.IsPublic = b.IsPublic;
  c.AllowedRoleIDs = std::move(b.AllowedRoleIDs);
  c.IsFromTemplate = b.IsFromTemplate;
  c.CreatedAt = b.CreatedAt;
  c.UpdatedAt = b.UpdatedAt;
  c.TemplateConfigID = std::move(b.TemplateID);
  // Without a config_data object, the request settings and the three parameter lists keep the
  // defaults of APIConnector.
  if (const bj::object* config = b.ConfigData.object()) {
    copyText(config, "method", c.Method);
    copyText(config, "path", c.Path);
    copyText(config, "body_type", c.BodyType);
    copyText(config, "body_format", c.BodyFormat);
    copyText(config, "body_template", c.BodyTemplate);
    c.Timeout = memberWholeNumber(config, "timeout").value_or(0);
    c.QueryParams = apiParametersFrom(config, "query_params");
    c.PathParams = apiParametersFrom(config, "path_params");
    c.BodyParams = apiParametersFrom(config, "body_params");
  }
  // Headers and credentials are members of their own beside config_data, so they are taken even
  // when config_data is absent. Values that are not text are dropped.
  if (const bj::object* h = b.Headers.object()) c.Headers = textMembers(*h);
  if (const bj::object* a = b.AuthConfig.object()) c.AuthConfig = textMembers(*a);
  return c;
}

std::shared_ptr<core::DataDictionary> convertDictionary(BackendDictionary&& b) {
  auto d = std::make_shared<core::DataDictionary>();
  // The status and the shared flag are not read from the reply: every dictionary that comes from
  // the backend is marked completed and shared.
  d->Status = std::string(core::kStatusCompleted);
  d->IsShared = true;
  // ID has to be copied before the next line moves the same string into BackendID; in the other
  // order ID would be read from a moved-from string.
  d->ID = b.ID;
  d->BackendID = std::move(b.ID);
  d->DataSourceID = std::move(b.DataSourceID);
  d->DataSourceName = std::move(b.DataSourceName);
  d->IsPublic = b.IsPublic;
  d->Version = b.Version;
  d->CreatedAt = b.CreatedAt;
  d->LastUpdated = b.UpdatedAt;
  DictionaryDataPart& data = b.DictionaryData;
  d->Tables = std::move(data.Tables);
  if (d->Tables.empty()) d->Tables.SetNull();  // tables are appended one by one: none gives null
  d->SoftDelete = std::move(data.SoftDelete);
  d->Functions = std::move(data.Functions);
  return d;
}

// Keys of a data source's extra settings whose values are not written to the log.
bool looksSecret(std::string_view key) {
  std::string lower(key);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes outside ASCII give where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The words match anywhere in the lowercased key, so "ApiKey" and "keyspace" are both masked
  // while "sslmode" is not. Masking too much costs only log detail, so a new kind of secret
  // setting needs a matching word here.
  for (std::string_view word : {"password", "passwd", "pwd", "secret", "token", "key", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// %v of the extra map: "map[k1:v1 k2:v2]", keys sorted; secret-looking values masked.
std::string extraForLog(const StringMap& extra) {
  // For example, ssl=on and db_password=x come out as "map[db_password:**** ssl:on]".
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : extra) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += looksSecret(k) ? std::string("****") : v;
  }
  out += ']';
  return out;
}

std::int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Works on the reply text alone and takes no lock, so the slow part of a load does not hold up
// readers. It returns either a complete LoadedConfig or an error, not a partly converted one.
Result<LoadedConfig> decodeFullConfig(std::string_view body) {
  Result<BackendFullConfig> decoded = recjson::DecodeText<BackendFullConfig>(body);
  if (!decoded.ok()) return decoded.error();
  // Turns an exception from the conversions, such as a failed allocation, into an ordinary error
  // result.
  try {
    BackendFullConfig& reply = *decoded;
    LoadedConfig out;
    ConfigLists& lists = out.lists;
    lists.DataSources.reserve(reply.DataSources.size());
    // The cast picks the DataSource part of the record, which is the type the list holds.
    for (auto& ds : reply.DataSources) lists.DataSources.push_back(std::move(static_cast<DataSource&>(ds)));
    lists.QueryFunctions.reserve(reply.Functions.size());
    for (auto& f : reply.Functions) lists.QueryFunctions.push_back(convertFunction(std::move(f)));
    lists.Scripts.reserve(reply.Scripts.size());
    for (auto& s : reply.Scripts) lists.Scripts.push_back(convertScript(std::move(s)));
    lists.APIConnectors.reserve(reply.APIConnectors.size());
    for (auto& c : reply.APIConnectors) lists.APIConnectors.push_back(convertAPIConnector(std::move(c)));
    out.dictionaries.reserve(reply.Dictionaries.size());
    for (auto& d : reply.Dictionaries) out.dictionaries.push_back(convertDictionary(std::move(d)));
    // Read once, so all template references of one load carry the same time.
    const Timestamp synced = Timestamp::Now();
    lists.TemplateRefs.reserve(reply.Templates.size());
    for (auto& t : reply.Templates) {
      lists.TemplateRefs.push_back(TemplateReference{std::move(t.ID), std::move(t.Name), t.Version, synced});
    }
    lists.Roles.reserve(reply.Roles.size());
    for (auto& r : reply.Roles) lists.Roles.push_back(std::move(static_cast<Role&>(r)));
    return out;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("converting configuration: ") + e.what());
  }
}

// Replaces the lists in one locked step, so a reader holding the lock sees either the old
// configuration or the new one. The dictionary store is merged, not replaced: entries whose ID is
// not in the reply stay.
void applyLoadedConfig(LoadedConfig loaded) {
  // What the swap takes out is freed after the lock is released: readers wait only for the swap.
  ConfigLists previous;
  // Each incoming dictionary displaces at most one record, so this reserve is enough and push_back
  // does not allocate while the lock is held.
  std::vector<std::shared_ptr<core::DataDictionary>> replaced;
  replaced.reserve(loaded.dictionaries.size());
  {
    std::unique_lock lock(inMemoryConfig.mu);
    // Binds only the ConfigLists part of inMemoryConfig, so the swap leaves the mutex and
    // configVersion alone.
    ConfigLists& lists = inMemoryConfig;
    previous = std::move(lists);
    // A moved-from object has no guaranteed content; assigning a fresh one makes sure the lists
    // start out empty.
    lists = ConfigLists{};
    LOGF("🔍 [DEBUG] Loading {} datasources from backend...", loaded.lists.DataSources.size());
    lists.DataSources = std::move(loaded.lists.DataSources);
    // Goes over the stored list, because loaded.lists.DataSources has just been moved from.
    for (const DataSource& ds : lists.DataSources) {
      LOGF("🔍 [DEBUG] DataSource loaded: ID={}, Name={}, Host={}, Port={}, Type={}, Extra={}", ds.ID, ds.Name,
           ds.Host, ds.Port, ds.Type, extraForLog(ds.Extra));
    }
    lists.QueryFunctions = std::move(loaded.lists.QueryFunctions);
    lists.Scripts = std::move(loaded.lists.Scripts);
    lists.APIConnectors = std::move(loaded.lists.APIConnectors);
    lists.DictionaryRefs.reserve(loaded.dictionaries.size());
    for (auto& dict : loaded.dictionaries) {
      // The reference must be made before dict is moved into the store below, since the pointer is
      // null afterwards.
      lists.DictionaryRefs.push_back(dictionaryReferenceOfLocked(*dict));
      auto& slot = dictionaryStore[dict->ID];  // replaces a local record with the same ID
      // A null slot is one that operator[] has just created. If one reply holds the same ID twice,
      // the second dictionary displaces the first here, while both references stay in
      // DictionaryRefs.
      if (slot) replaced.push_back(std::move(slot));
      slot = std::move(dict);
    }
    lists.TemplateRefs = std::move(loaded.lists.TemplateRefs);
    lists.Roles = std::move(loaded.lists.Roles);
    LOGF("✅ Config carregado do backend: {} datasources, {} functions, {} scripts, {} api_connectors, {} "
         "dictionaries, {} templates, {} roles",
         lists.DataSources.size(), lists.QueryFunctions.size(), lists.Scripts.size(), lists.APIConnectors.size(),
         dictionaryStore.size(), lists.TemplateRefs.size(), lists.Roles.size());
    // This number is the agent's own clock in seconds, whereas versionAtLoad holds the backend's
    // number; the two must not be compared with each other.
    configVersion = nowUnixSeconds();
    versionAtLoad() = loaded.version_before;
  }
}

// Copies the value out under a shared lock. An empty result means that the version behind the
// loaded configuration is unknown.
std::optional<std::int64_t> versionOfLoadedConfig() {
  std::shared_lock lock(inMemoryConfig.mu);
  return versionAtLoad();
}

Result<std::int64_t> fetchConfigVersion() {
  try {
    BackendCall call;
    call.method = "GET";
    call.path = "/api/connector/config-version";
    call.timeout = timings().config_version_timeout;
    Result<http::Response> reply = callBackend(call);
    if (!reply.ok()) return reply.error();
    // callBackend reports any HTTP status as a result, so a refusal has to be turned into an error
    // here, before the body is decoded.
    if (reply->status != 200) {
      return Error::Make(fmt::format("backend retornou status {}: {}", reply->status, reply->body))
          .WithStatus(static_cast<int>(reply->status));
    }
    Result<VersionReply> decoded = recjson::DecodeText<VersionReply>(reply->body);
    if (!decoded.ok()) return decoded.error();
    return decoded->Version;
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("config version: ") + e.what());
  }
}

Result<void> loadConfigFromBackend() {
  // The version is asked before the configuration, so a change made in between shows at the next
  // check. Without it (no token, an older backend, a failure) the next check reloads.
  std::optional<std::int64_t> version_before;
  if (!getEffectiveToken().empty()) {
    // An error is dropped on purpose: not knowing the version must not stop the configuration from
    // loading.
    if (Result<std::int64_t> v = fetchConfigVersion(); v.ok()) version_before = *v;
  }
  return loadConfigFromBackendAt(version_before);
}

// The caller must have obtained version_before ahead of this call. A version read after the fetch
// could already cover a change that the fetched configuration lacks, and that change would then go
// unnoticed.
Result<void> loadConfigFromBackendAt(std::optional<std::int64_t> version_before) {
  try {
    LOGF("📥 Loading configuration from backend (Source of Truth)...");
    BackendCall call;
    call.method = "GET";
    call.path = "/api/connector/full-config";
    call.timeout = timings().config_load_timeout;
    Result<http::Response> reply = callBackend(call);
    if (!reply.ok()) {
      // A request that cannot be built comes back as is; anything else failed on the way.
      if (reply.error().Kind() == Errc::kInvalidInput) return reply.error();
      return Wrapf(reply.error(), "erro ao buscar config: {}", reply.error().Text());
    }
    if (reply->status != 200) {
      const int status = static_cast<int>(reply->status);
      // Sets 401 and 403 apart as kAuth, so a caller can tell refused credentials from other
      // failures by the kind, without reading the text.
      const Errc kind = (status == 401 || status == 403) ? Errc::kAuth : Errc::kGeneric;
      return Error::Make(kind, fmt::format("backend retornou status {}: {}", status, reply->body))
          .WithStatus(status);
    }
    Result<LoadedConfig> loaded = decodeFullConfig(reply->body);
    if (!loaded.ok()) return Wrapf(loaded.error(), "erro ao decodificar config: {}", loaded.error().Text());
    // Attached before the move, so that applyLoadedConfig stores the version together with the
    // lists.
    loaded->version_before = version_before;
    applyLoadedConfig(std::move(*loaded));
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, std::string("erro ao carregar config: ") + e.what());
  }
}

}  // namespace connector::core
