/*
 * Talks to the backend about data dictionaries: fetching, publishing, listing and importing them,
 * plus a reload of the configuration on request. A reply goes through a status check, json::Parse
 * and a shape check before its members are used, and failures come back as Error values with the
 * wording built by the helpers at the top. Two reading styles live side by side: the full
 * configuration is read strictly into BackendDictionary records, where one wrong type fails the
 * reply, while the contents of a dictionary are read leniently, dropping what does not fit.
 * Publishing works in two phases around the request: the body is built under inMemoryConfig.mu,
 * and the answer is written later through core::updateStoredDictionary.
 */
#include "connector/dictionary/dictionary_exchange.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/backend_config_loader.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/dictionary/analysis.hpp"
#include "connector/dictionary/detail.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/timings.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;
using detail::memberFold;
using detail::sendFailure;

// The status appears in the text for the reader and is also attached with WithStatus, so a caller
// can act on it without parsing the message.
Error backendError(const http::Response& reply) {
  return Errorf("erro do backend: {} (status: {})", reply.body, reply.status).WithStatus(static_cast<int>(reply.status));
}

// Puts the common prefix before the text of a parse or shape error while keeping that error as the
// cause. Both json::Parse failures and typeMismatch results pass through here.
Error decodeFailure(const Error& e) { return Wrapf(e, "erro ao decodificar resposta: {}", e.Text()); }

// Follows the wording of Go's encoding/json. With what = "value" and go_type =
// "main.BackendFullConfig", the text ends in "into Go value of type main.BackendFullConfig"; for a
// member, what is "struct field ..." and names the path.
Error typeMismatch(std::string_view what, const bj::value& v, std::string_view go_type) {
  return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go {} of type {}",
                                                      json::GoKindName(v), what, go_type));
}

// ---- the full configuration's dictionaries, read as typed records ------------------------------

struct BackendDictionary {
  std::string ID, DataSourceID, DataSourceName;
  // Borrowed from the parsed reply, not owned: the bj::value that was parsed must outlive the
  // record. It stays null when the member is absent or null.
  const bj::object* DictionaryData = nullptr;
  bool IsPublic = false;
  std::int64_t Version = 0;
  core::Timestamp CreatedAt, UpdatedAt;
};

// An absent or null member is no error and leaves *out as it was, so the defaults of the record
// stand. Passing a null out checks the type only, which is how unused members can still make a
// reply invalid.
Result<void> readText(const bj::object& o, std::string_view key, std::string* out) {
  const bj::value* v = memberFold(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  const bj::string* s = v->if_string();
  if (s == nullptr) return typeMismatch(fmt::format("struct field BackendDictionary.dictionaries.{}", key), *v, "string");
  if (out) out->assign(s->data(), s->size());
  return Ok();
}

Result<void> readBool(const bj::object& o, std::string_view key, bool& out) {
  const bj::value* v = memberFold(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_bool()) return typeMismatch(fmt::format("struct field BackendDictionary.dictionaries.{}", key), *v, "bool");
  out = v->get_bool();
  return Ok();
}

// Accepts whole numbers within the signed 64-bit range and refuses other kinds. As with readText,
// an absent or null member leaves out unchanged.
Result<void> readInt(const bj::object& o, std::string_view key, std::int64_t& out) {
  const bj::value* v = memberFold(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return Ok();
  }
  // The bound is checked before the cast: 9223372036854775807 still fits, while one more would not
  // be representable and falls through to the error below.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return Ok();
  }
  const std::string field = fmt::format("struct field BackendDictionary.dictionaries.{}", key);
  // What gets here is a double or an unsigned value above the signed maximum. A double is refused
  // even when it is whole, such as 3.0, and the message quotes the number itself instead of only
  // its kind.
  if (v->is_number()) {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("json: cannot unmarshal number {} into Go {} of type int64", json::Write(*v).value(), field));
  }
  return typeMismatch(field, *v, "int64");
}

// Stricter than parseTime below: text that does not parse is returned as an error, and it is the
// parser's own error without the field name. Absent and null leave the record's default time.
Result<void> readTime(const bj::object& o, std::string_view key, core::Timestamp& out) {
  const bj::value* v = memberFold(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  const bj::string* s = v->if_string();
  if (s == nullptr) {
    return typeMismatch(fmt::format("struct field BackendDictionary.dictionaries.{}", key), *v, "time.Time");
  }
  Result<core::Timestamp> t = core::Timestamp::Parse(std::string_view(s->data(), s->size()));
  if (!t.ok()) return t.error();
  out = *t;
  return Ok();
}

// Members are read in a fixed order and the first bad one ends the reading, so with several wrong
// members the order here decides which one the error names. Calls with nullptr validate members
// whose values are not kept.
Result<BackendDictionary> readBackendDictionary(const bj::object& o) {
  BackendDictionary d;
  if (auto r = readText(o, "id", &d.ID); !r.ok()) return r.error();
  if (auto r = readText(o, "name", nullptr); !r.ok()) return r.error();
  if (auto r = readText(o, "description", nullptr); !r.ok()) return r.error();
  if (auto r = readText(o, "datasource_id", &d.DataSourceID); !r.ok()) return r.error();
  if (auto r = readText(o, "datasource_name", &d.DataSourceName); !r.ok()) return r.error();
  if (auto r = readText(o, "datasource_type", nullptr); !r.ok()) return r.error();
  // A null dictionary_data counts as absent; any other non-object is an error. The pointer kept
  // refers into o, so nothing is copied.
  if (const bj::value* data = memberFold(o, "dictionary_data"); data != nullptr && !data->is_null()) {
    d.DictionaryData = data->if_object();
    if (d.DictionaryData == nullptr) {
      return typeMismatch("struct field BackendDictionary.dictionaries.dictionary_data", *data, "map[string]interface {}");
    }
  }
  if (auto r = readBool(o, "is_public", d.IsPublic); !r.ok()) return r.error();
  if (auto r = readInt(o, "version", d.Version); !r.ok()) return r.error();
  if (auto r = readTime(o, "created_at", d.CreatedAt); !r.ok()) return r.error();
  if (auto r = readTime(o, "updated_at", d.UpdatedAt); !r.ok()) return r.error();
  return d;
}

// The "dictionaries" of a full-configuration reply; nothing else of it is examined.
Result<std::vector<BackendDictionary>> readDictionaries(const bj::value& body) {
  std::vector<BackendDictionary> out;
  // A null body and a missing or null list both give an empty result rather than an error; the
  // caller then reports that no dictionary was found.
  if (body.is_null()) return out;
  const bj::object* reply = body.if_object();
  if (reply == nullptr) return typeMismatch("value", body, "main.BackendFullConfig");
  const bj::value* list = memberFold(*reply, "dictionaries");
  if (list == nullptr || list->is_null()) return out;
  const bj::array* items = list->if_array();
  if (items == nullptr) return typeMismatch("struct field BackendFullConfig.dictionaries", *list, "[]main.BackendDictionary");
  for (const bj::value& item : *items) {
    // A null item becomes a record with default fields and keeps its place in the list, where any
    // other non-object is refused.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    const bj::object* o = item.if_object();
    if (o == nullptr) return typeMismatch("struct field BackendFullConfig.dictionaries", item, "main.BackendDictionary");
    // One invalid record fails the whole list, even if the data source being looked for is
    // described by another, valid one.
    Result<BackendDictionary> d = readBackendDictionary(*o);
    if (!d.ok()) return d.error();
    out.push_back(std::move(*d));
  }
  return out;
}

// A member of a generic object as the configuration loader reads it: the exact key.
const bj::object* objectMember(const bj::object* o, std::string_view key) {
  // Accepting a null object lets callers pass an optional parent, such as
  // BackendDictionary::DictionaryData, without testing it first. A member of another type reads
  // like an absent one.
  if (o == nullptr) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

// The array counterpart of objectMember, with the same treatment of a null parent, an absent key
// and a wrong type: a null pointer. An empty array is still returned as a pointer, so callers can
// tell it from an absent one.
const bj::array* arrayMember(const bj::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_array() : nullptr;
}

// Never fails: an absent member or one that is not a string gives an empty string. Import uses it
// where a bad member should cost only its own value.
std::string textOr(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  const bj::string* s = v ? v->if_string() : nullptr;
  return s ? std::string(s->data(), s->size()) : std::string();
}

// Only a JSON true gives true. The number 1 or the text "true" counts as false, as does an absent
// member.
bool boolOr(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// A float64 with the fraction dropped, held within the 64-bit range.
std::int64_t truncatedInt(double d) {
  // The range tests must come before the cast, because converting NaN or an out-of-range double to
  // an integer is undefined behaviour. The bound is 2^63, the nearest double to the int64 maximum,
  // hence >= rather than >. Examples: 2.9 gives 2, -2.9 gives -2, 1e30 gives the maximum.
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Keeps a null list distinct from an empty one: null is written as the JSON literal, anything else
// goes through the writer for the plain vector, which the cast selects.
void appendTables(std::string& out, const core::NullableList<core::TableMetadata>& tables) {
  if (tables.IsNull()) {
    out += "null";
    return;
  }
  core::AppendJson(out, static_cast<const std::vector<core::TableMetadata>&>(tables));
}

// Null and empty are told apart here too: a null map writes null, an empty one writes {}. Entries
// come out in the map's own iteration order, and the flag puts a comma before each entry but the
// first.
void appendFunctions(std::string& out, const core::NullableMap<core::FunctionConfig>& functions) {
  if (functions.IsNull()) {
    out += "null";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, config] : functions) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, key);
    out.push_back(':');
    core::AppendJson(out, config);
  }
  out.push_back('}');
}

}  // namespace

// The object is written piece by piece, so the key order is exactly the order of these statements;
// a new key has to be inserted at its sorted place. Name, description and visibility come from the
// arguments, with defaults already resolved by the caller, while the data source's ID and name
// come from the record.
std::string publicationBodyLocked(const core::DataDictionary& dict, std::string_view datasource_type,
                                  std::string_view name, std::string_view description, bool is_public) {
  std::string out;
  out.reserve(512);
  out += "{\"datasource_id\":";
  json::AppendString(out, dict.DataSourceID);
  out += ",\"datasource_name\":";
  json::AppendString(out, dict.DataSourceName);
  out += ",\"datasource_type\":";
  json::AppendString(out, datasource_type);
  out += ",\"description\":";
  json::AppendString(out, description);
  out += ",\"dictionary_data\":{\"functions\":";
  appendFunctions(out, dict.Functions);
  out += ",\"soft_delete\":";
  core::AppendJson(out, dict.SoftDelete);
  out += ",\"tables\":";
  appendTables(out, dict.Tables);
  out += "},\"is_public\":";
  out += is_public ? "true" : "false";
  out += ",\"name\":";
  json::AppendString(out, name);
  out += '}';
  return out;
}

// Unlike readTime, this cannot report an error, which suits import: a missing or odd time does not
// stop a dictionary from being stored. Text that fails to parse and a member that is not text
// deliberately give different results.
core::Timestamp parseTime(const bj::value* v) {
  const bj::string* s = v ? v->if_string() : nullptr;
  if (s == nullptr) return core::Timestamp::Now();
  Result<core::Timestamp> t = core::Timestamp::Parse(std::string_view(s->data(), s->size()));
  return t.ok() ? *t : core::Timestamp{};
}

// ---- the backend's copy of one data source's dictionary ------------------------------------------

Result<std::optional<core::DataDictionary>> fetchDictionaryFromBackendByDataSource(const std::string& datasource_id) {
  try {
    LOGF("🔍 Fetching dictionary from backend for datasource: {}", datasource_id);
    // Tested before the request is built, so a missing token is reported as kAuth with its own
    // message instead of as a failed request.
    if (core::getEffectiveToken().empty()) return Error::Make(Errc::kAuth, "token de autenticação não disponível");
    core::BackendCall call;
    call.path = "/api/connector/full-config";
    call.timeout = timings().dictionary_fetch_timeout;
    Result<http::Response> reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro ao buscar config do backend: {}");
    if (reply->status != 200) {
      return Errorf("backend retornou status {}", reply->status).WithStatus(static_cast<int>(reply->status));
    }
    // This value has to stay alive until the end of the function: the records read from it below
    // hold pointers into it through DictionaryData.
    Result<bj::value> parsed = json::Parse(reply->body);
    if (!parsed.ok()) return decodeFailure(parsed.error());
    Result<std::vector<BackendDictionary>> dictionaries = readDictionaries(*parsed);
    if (!dictionaries.ok()) return decodeFailure(dictionaries.error());

    // Points into the vector, which is not changed afterwards. The loop stops at the first match,
    // so later records with the same data source ID are ignored.
    const BackendDictionary* found = nullptr;
    for (const BackendDictionary& d : *dictionaries) {
      if (d.DataSourceID == datasource_id) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) {
      LOGF("⚠️  No dictionary found in backend for datasource {}", datasource_id);
      // An empty optional is a successful answer meaning "the backend has none"; callers can tell
      // it apart from an Error, which means the question could not be answered.
      return std::optional<core::DataDictionary>();
    }
    LOGF("✅ Dictionary found in backend: ID={}, DataSourceID={}, Name={}", found->ID, found->DataSourceID,
         found->DataSourceName);
    core::DataDictionary d;
    // The backend's ID is used directly as the ID of this copy. Import differs: there the record
    // gets a new local ID and the backend's one goes to BackendID.
    d.ID = found->ID;
    d.DataSourceID = found->DataSourceID;
    d.DataSourceName = found->DataSourceName;
    d.IsPublic = found->IsPublic;
    d.Version = found->Version;
    d.CreatedAt = found->CreatedAt;
    d.LastUpdated = found->UpdatedAt;
    if (const bj::array* tables = arrayMember(found->DictionaryData, "tables")) {
      // Makes the list empty instead of null before filling it, so a reply with "tables": [] gives
      // a different result from a reply without tables.
      d.Tables = core::NullableList<core::TableMetadata>::Empty();
      for (const bj::value& t : *tables) {
        Result<core::TableMetadata> table = core::FromInterfaceValue<core::TableMetadata>(t);
        // Tolerant item by item: a table that is not an object or does not convert is left out,
        // and the others are kept in order.
        if (table.ok() && t.is_object()) d.Tables.push_back(std::move(*table));
      }
    }
    if (const bj::object* rule = objectMember(found->DictionaryData, "soft_delete")) {
      // The rule converts as a whole or not at all; if it does not convert, the default SoftDelete
      // stays. FromInterfaceValue takes a value, hence the copy of the object.
      Result<core::SoftDeleteConfig> soft = core::FromInterfaceValue<core::SoftDeleteConfig>(bj::value(*rule));
      if (soft.ok()) d.SoftDelete = std::move(*soft);
    }
    return std::optional<core::DataDictionary>(std::move(d));
  } catch (const std::exception& e) {
    // Exceptions derived from std::exception end here and become a kInternal error, so callers
    // have a single failure path to handle.
    return Error::Make(Errc::kInternal, fmt::format("erro ao buscar config do backend: {}", e.what()));
  }
}

// ---- publication by hand ----------------------------------------------------------------------------

Result<void> publishDictionaryToBackend(const std::string& dictionary_id, const std::string& name,
                                        const std::string& description, bool is_public) {
  try {
    Result<core::DictionaryPtr> loaded = core::loadDictionaryFromFile(dictionary_id);
    if (!loaded.ok()) return Wrapf(loaded.error(), "erro ao carregar dicionário: {}", loaded.error().Text());
    // A shared pointer to the loaded record, not a copy of it, which is why its fields are touched
    // only under the lock taken below.
    core::DictionaryPtr dict = *loaded;
    std::string body;
    {
      // An exclusive lock, since IsPublic is written in this block; getDataSourceLocked and
      // publicationBodyLocked also count on it being held. The block ends before the request, so a
      // slow backend does not hold up other users of the configuration.
      std::unique_lock lock(core::inMemoryConfig.mu);
      // Set before the outcome is known and not undone below, so the chosen visibility remains in
      // the record even if the request fails.
      dict->IsPublic = is_public;
      std::optional<core::DataSource> ds = core::getDataSourceLocked(dict->DataSourceID);
      // The dictionary may name a data source that is no longer configured; publishing goes on
      // with a placeholder type instead of failing.
      const std::string type = ds ? ds->Type : std::string("unknown");
      const std::string chosen_name = name.empty() ? dict->DataSourceName : name;
      const std::string chosen_description =
          description.empty() ? "Dicionário de dados para " + dict->DataSourceName : description;
      // The body is finished text, independent of the record, so it can be sent after the lock is
      // released even if the record changes meanwhile.
      body = publicationBodyLocked(*dict, type, chosen_name, chosen_description, is_public);
    }

    core::BackendCall call;
    call.method = "POST";
    call.path = "/api/connector/dictionaries/publish";
    call.json_body = std::move(body);
    Result<http::Response> reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro ao enviar requisição: {}");
    if (reply->status != 200 && reply->status != 201) return backendError(*reply);
    Result<bj::value> parsed = json::Parse(reply->body);
    if (!parsed.ok()) return decodeFailure(parsed.error());
    // A null answer is accepted and simply brings no ID or version to store. Any other non-object
    // is reported as a decoding error, although the status already said success.
    const bj::object* answer = parsed->if_object();
    if (answer == nullptr && !parsed->is_null()) {
      return decodeFailure(typeMismatch("value", *parsed, "map[string]interface {}"));
    }

    // These are filled for the log line after the update. "<nil>" is how Go prints a missing
    // value, and it stays when the answer has no action.
    std::string backend_id, datasource_name, action = "<nil>";
    std::int64_t version = 0;
    if (answer != nullptr) {
      if (const bj::value* a = answer->if_contains("action")) action = gofmt::V(*a);
    }
    // The backend's answer goes to the record stored now: an edit made while the request was on
    // its way replaced the one published, and a record deleted meanwhile stays deleted.
    const bool stored = core::updateStoredDictionary(dictionary_id, [&](core::DataDictionary& d) {
      d.IsPublic = is_public;
      if (answer != nullptr) {
        // BackendID and IsShared change together: without a string "id" in the answer both keep
        // what the record had.
        if (const bj::value* id = answer->if_contains("id"); id && id->is_string()) {
          d.BackendID = std::string(id->get_string());
          d.IsShared = true;
        }
        // The number is read as a double whatever form it was parsed in, then cut to an integer: 7
        // and 7.0 both store version 7.
        if (const bj::value* v = answer->if_contains("version"); v && v->is_number()) {
          d.Version = truncatedInt(v->to_number<double>());
        }
      }
      // Copied out inside the callback so that the log line below needs no further access to the
      // stored record.
      backend_id = d.BackendID;
      version = d.Version;
      datasource_name = d.DataSourceName;
    });
    // Still a success: the backend accepted the publication, and only the local record to note it
    // on is gone.
    if (!stored) {
      LOGF("⚠️  Dictionary {} was deleted while it was being published; it is not stored again", dictionary_id);
      return Ok();
    }
    LOGF("✅ Dictionary '{}' {} in backend (ID: {}, Version: {}, Public: {})", datasource_name, action, backend_id,
         version, is_public);
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao enviar requisição: {}", e.what()));
  }
}

// ---- the backend's list ---------------------------------------------------------------------------

Result<bj::value> listBackendDictionaries() {
  try {
    core::BackendCall call;
    call.path = "/api/connector/dictionaries";
    Result<http::Response> reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro ao enviar requisição: {}");
    if (reply->status != 200) return backendError(*reply);
    Result<bj::value> parsed = json::Parse(reply->body);
    if (!parsed.ok()) return decodeFailure(parsed.error());
    if (parsed->is_null()) return bj::value(nullptr);
    bj::array* list = parsed->if_array();
    if (list == nullptr) return decodeFailure(typeMismatch("value", *parsed, "[]map[string]interface {}"));
    // The element check comes before the conversion, so a reply with one wrong item is refused
    // whole. Null items are let through and stay null in the result.
    for (const bj::value& item : *list) {
      if (!item.is_object() && !item.is_null()) {
        return decodeFailure(typeMismatch("value", item, "map[string]interface {}"));
      }
    }
    // Works in place on the parsed value and runs last, after the checks that hold a pointer into
    // it.
    json::NumbersToDouble(*parsed);
    return std::move(*parsed);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao enviar requisição: {}", e.what()));
  }
}

// ---- import ---------------------------------------------------------------------------------------

Result<void> importDictionaryFromBackend(const std::string& backend_dictionary_id, const std::string& target_datasource_id) {
  try {
    core::BackendCall call;
    // The ID stays one path segment whatever it holds: the call names no other endpoint.
    call.path = "/api/connector/dictionaries/" + PathSegmentEscape(backend_dictionary_id);
    Result<http::Response> reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro ao enviar requisição: {}");
    if (reply->status != 200) return backendError(*reply);
    Result<bj::value> parsed = json::Parse(reply->body);
    if (!parsed.ok()) return decodeFailure(parsed.error());
    if (!parsed->is_object() && !parsed->is_null()) {
      return decodeFailure(typeMismatch("value", *parsed, "map[string]interface {}"));
    }

    // Tested after the reply has arrived and parsed, so a backend error is reported ahead of an
    // existing local dictionary. Nothing has been stored at this point.
    if (core::getDictionaryReferenceByDataSource(target_datasource_id)) {
      return Errorf("já existe um dicionário para o datasource {}", target_datasource_id);
    }

    // Stands in for a null reply, so that case needs no branch of its own: the checks below report
    // dictionary_data as missing. It is static because b is a reference.
    static const bj::object kEmpty;
    const bj::object& b = parsed->is_object() ? parsed->get_object() : kEmpty;
    auto require = [&](std::string_view key, bool ok) -> Result<void> {
      if (ok) return Ok();
      return Errorf("dicionário do backend incompleto: \"{}\" ausente ou de outro tipo", key);
    };
    // Takes the type test as a pointer to a member function of bj::value, so presence and type are
    // checked in one place. A null member fails each of the tests passed below.
    auto has = [&](std::string_view key, bool (bj::value::*is)() const noexcept) {
      const bj::value* v = b.if_contains(key);
      return v != nullptr && (v->*is)();
    };
    // Braced initialisation evaluates the checks from left to right, all of them, and the loop
    // returns the first failure: a reply lacking both "id" and "version" names "id". After the
    // loop, the at() and get_...() calls on these five members cannot throw for a missing or
    // mistyped member.
    for (auto r : {require("dictionary_data", has("dictionary_data", &bj::value::is_object)),
                   require("id", has("id", &bj::value::is_string)),
                   require("datasource_name", has("datasource_name", &bj::value::is_string)),
                   require("is_public", has("is_public", &bj::value::is_bool)),
                   require("version", has("version", &bj::value::is_number))}) {
      if (!r.ok()) return r.error();
    }
    const bj::object& data = b.at("dictionary_data").get_object();

    // The record is private to this function until it is saved, so its fields are filled without
    // taking the lock.
    auto dict = std::make_shared<core::DataDictionary>();
    dict->ID = newDictionaryID();
    dict->DataSourceID = target_datasource_id;
    dict->DataSourceName = std::string(b.at("datasource_name").get_string());
    dict->Status = std::string(core::kStatusCompleted);
    dict->IsShared = true;
    dict->IsPublic = b.at("is_public").get_bool();
    // The backend's ID is kept beside the new local ID, and IsShared is set with it, the same
    // pairing publishDictionaryToBackend makes.
    dict->BackendID = std::string(b.at("id").get_string());
    dict->Version = truncatedInt(b.at("version").to_number<double>());
    dict->CreatedAt = parseTime(b.if_contains("created_at"));
    dict->LastUpdated = parseTime(b.if_contains("updated_at"));
    if (const bj::array* tables = arrayMember(&data, "tables")) {
      for (const bj::value& t : *tables) {
        // Items that are not objects, or that do not convert, are skipped without failing the
        // import.
        if (!t.is_object()) continue;
        Result<core::TableMetadata> table = core::FromInterfaceValue<core::TableMetadata>(t);
        if (table.ok()) dict->Tables.push_back(std::move(*table));
      }
    }
    if (const bj::object* rule = objectMember(&data, "soft_delete")) {
      // Read member by member instead of through FromInterfaceValue, so one mistyped member falls
      // back to its own default and the rest of the rule survives.
      dict->SoftDelete.Enabled = boolOr(*rule, "enabled");
      dict->SoftDelete.ColumnName = textOr(*rule, "column_name");
      dict->SoftDelete.ColumnType = textOr(*rule, "column_type");
      dict->SoftDelete.DeletedValue = textOr(*rule, "deleted_value");
    }
    if (const bj::object* functions = objectMember(&data, "functions")) {
      // Replaces the initial map with an empty, non-null one, so "functions": {} is written back
      // as {} by appendFunctions rather than as null.
      dict->Functions = core::NullableMap<core::FunctionConfig>::Empty();
      for (const auto& m : *functions) {
        const bj::object* f = m.value().if_object();
        // An entry whose configuration is not an object is left out; within an object, members of
        // the wrong type read as false or empty text.
        if (f == nullptr) continue;
        dict->Functions[std::string(m.key())] =
            core::FunctionConfig{boolOr(*f, "registered"), boolOr(*f, "is_public"), textOr(*f, "custom_description")};
      }
    }
    // Once stored the record is shared: what the log shows is taken before.
    const std::string logged = fmt::format("✅ Dictionary '{}' imported from backend (local ID: {}, backend ID: {})",
                                           dict->DataSourceName, dict->ID, dict->BackendID);
    (void)core::saveDictionaryToFile(dict);
    log::Line(logged);
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao importar dicionário: {}", e.what()));
  }
}

// ---- manual synchronisation ---------------------------------------------------------------------

void checkAndSyncDictionaries() {
  // The call returns at once and nothing here schedules another attempt, so the caller has to ask
  // again once the analysis is over.
  if (core::isAIAnalysisRunning()) {
    LOGF("⏸️  Config reload deferred — AI analysis in progress");
    return;
  }
  LOGF("🔄 Manual sync: reloading configuration from backend...");
  Result<void> loaded = core::loadConfigFromBackend();
  if (!loaded.ok()) {
    LOGF("❌ Error reloading configuration: {}", loaded.error().Text());
    return;
  }
  // Must follow a successful load, because registration is meant to reflect the new configuration.
  // After a failed load the function has already returned and registrations are left alone.
  core::registerAllFunctions();
  LOGF("✅ Configuration reloaded and updated in memory");
}

}  // namespace connector::dictionary
