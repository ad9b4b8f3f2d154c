/*
 * Turns chosen records of the in-memory configuration into one JSON envelope, and turns such an
 * envelope back into stored and registered items. Both directions decode their body with the same
 * helpers, which word type errors as Go's JSON decoder does. The export copies the chosen records
 * under the configuration's shared lock, strips the copies and encodes them after the lock is
 * released. The import takes functions, then scripts, then API connectors, and each item goes
 * through a fixed order: new ID, edit lock on that ID, store, register. Problems from the three
 * loops gather in one array, returned beside the counts.
 */
#include "connector/console/config_export.hpp"

#include <ctime>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/apiconnectors/api_connector_registration.hpp"
#include "connector/console/config_api.hpp"
#include "connector/console/i18n.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/new_uuid.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/datasources/query_functions.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"

namespace connector::console {
namespace {

namespace bj = boost::json;
using core::APIConnector;
using core::GoScript;
using core::QueryFunction;

// ---- reading the two bodies ------------------------------------------------------------------

std::string typeError(std::string_view value_kind, std::string_view field, std::string_view go_type) {
  // With kind "number", field "exportSelection.function_ids" and type "string" the text reads:
  // json: cannot unmarshal number into Go struct field exportSelection.function_ids of type
  // string.
  return fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", value_kind, field, go_type);
}

// The member `key` of `o`, matched as the JSON decoder does: the exact key first, else one that
// differs in case only. Null when absent.
const bj::value* member(const bj::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  // Reached only when no key matches exactly, so "function_ids" wins over "Function_IDs" wherever
  // each stands in the body. Among several keys that differ only in case, the first one in the
  // object is taken.
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

// The body as a JSON object (an empty body, other JSON or a non-object is an error).
Result<bj::object> bodyObject(const std::string& body, std::string_view go_type) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  // A body of just "null" counts as an object without members: an export then yields empty lists
  // and an import creates nothing, both with 200.
  if (doc->is_null()) return bj::object{};
  if (!doc->is_object()) {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("json: cannot unmarshal {} into Go value of type {}", json::GoKindName(*doc), go_type));
  }
  return std::move(doc->as_object());
}

// A list of texts (null or absent: empty).
Result<std::vector<std::string>> textList(const bj::object& o, std::string_view key, std::string_view owner) {
  std::vector<std::string> out;
  const bj::value* v = member(o, key);
  if (v == nullptr || v->is_null()) return out;
  const std::string field = fmt::format("{}.{}", owner, key);
  if (!v->is_array()) return Error::Make(Errc::kInvalidInput, typeError(json::GoKindName(*v), field, "[]string"));
  for (const bj::value& item : v->as_array()) {
    // A null element becomes an empty text and keeps its place, while an element of another kind
    // fails the whole list, including the texts already read.
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.emplace_back(item.as_string());
    } else {
      return Error::Make(Errc::kInvalidInput, typeError(json::GoKindName(item), field, "string"));
    }
  }
  return out;
}

template <class T>
Result<std::vector<T>> recordList(const bj::object& o, std::string_view key) {
  // An absent or null list is the same as an empty one, so an envelope may carry only the kinds it
  // needs. One record that does not decode fails the whole list.
  const bj::value* v = member(o, key);
  if (v == nullptr || v->is_null()) return std::vector<T>{};
  return core::FromJsonValue<std::vector<T>>(*v);
}

struct ExportSelection {
  std::set<std::string> functions, scripts, api_connectors;  // toIDSet: repeats count once
};

Result<ExportSelection> decodeSelection(const std::string& body) {
  auto o = bodyObject(body, "main.exportSelection");
  if (!o.ok()) return o.error();
  ExportSelection sel;
  // Each JSON key is paired with the set it fills, so the three lists share one loop. The pointers
  // lead into the local sel and are used only before it is returned.
  const std::pair<const char*, std::set<std::string>*> lists[] = {
      {"function_ids", &sel.functions}, {"script_ids", &sel.scripts}, {"api_connector_ids", &sel.api_connectors}};
  for (const auto& [key, set] : lists) {
    auto ids = textList(*o, key, "exportSelection");
    if (!ids.ok()) return ids.error();
    set->insert(ids->begin(), ids->end());
  }
  return sel;
}

// The decoded import body. datasource_map leads from a data source ID as written in the file to
// the ID to use here; an empty value means that no replacement was chosen.
struct ImportRequest {
  std::vector<QueryFunction> functions;
  std::vector<GoScript> scripts;
  std::vector<APIConnector> api_connectors;
  std::map<std::string, std::string> datasource_map;
};

Result<ImportRequest> decodeImport(const std::string& body) {
  auto o = bodyObject(body, "main.importRequest");
  if (!o.ok()) return o.error();
  ImportRequest req;
  // Decoding stops at the first error, in the order functions, scripts, connectors, map, so the
  // caller is told of one problem at a time.
  auto functions = recordList<QueryFunction>(*o, "functions");
  if (!functions.ok()) return functions.error();
  auto scripts = recordList<GoScript>(*o, "scripts");
  if (!scripts.ok()) return scripts.error();
  auto connectors = recordList<APIConnector>(*o, "api_connectors");
  if (!connectors.ok()) return connectors.error();
  req.functions = std::move(*functions);
  req.scripts = std::move(*scripts);
  req.api_connectors = std::move(*connectors);
  if (const bj::value* map = member(*o, "datasource_map"); map != nullptr && !map->is_null()) {
    if (!map->is_object()) {
      return Error::Make(Errc::kInvalidInput,
                         typeError(json::GoKindName(*map), "importRequest.datasource_map", "map[string]string"));
    }
    for (const auto& kv : map->as_object()) {
      if (kv.value().is_null()) {
        // The bare index expression creates the entry with an empty text, so a null is kept as
        // "not mapped" instead of being refused.
        req.datasource_map[std::string(kv.key())];
      } else if (kv.value().is_string()) {
        req.datasource_map[std::string(kv.key())] = std::string(kv.value().as_string());
      } else {
        return Error::Make(Errc::kInvalidInput,
                           typeError(json::GoKindName(kv.value()), "importRequest.datasource_map", "string"));
      }
    }
  }
  return req;
}

// ---- writing the envelope --------------------------------------------------------------------

// Items leave this agent without their ties to its backend and templates.
template <class T>
void cleanInternalFields(T& item) {
  // Used in both directions: the export strips what it writes, and the import strips again because
  // a file may have been edited or come from elsewhere. The item's own ID is left alone here.
  item.BackendID.clear();
  item.TemplateConfigID.clear();
  item.IsFromTemplate = false;
}

// Readies an imported item: its ties to the other agent's backend and templates cleared, a new
// ID. False (with the problem noted under `what` and the item's name) when no ID can be made.
template <class T>
bool prepareImported(T& item, std::string_view what, bj::array& errors) {
  cleanInternalFields(item);
  // The ID must exist before the caller takes the edit lock, since the lock is chosen by kind and
  // ID. On failure the caller skips the item before it is stored.
  auto id = core::NewUUID();
  if (!id.ok()) {
    errors.emplace_back(fmt::format("{} {}: {}", what, gofmt::Quote(item.Name), id.error()));
    return false;
  }
  item.ID = std::move(*id);
  return true;
}

template <class T>
Result<bj::value> recordValue(const T& record) {
  // The record goes through its own serializer and is parsed back into a JSON value, so the export
  // has the same field names and order as the record's other JSON, without a second list of fields
  // to maintain.
  std::string text;
  core::AppendJson(text, record);
  return json::Parse(text);  // keys stay in the record's order
}

template <class T>
Result<bj::array> recordArray(const std::vector<T>& records) {
  bj::array out;
  for (const T& r : records) {
    auto v = recordValue(r);
    if (!v.ok()) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

// "brevandor-config-YYYYMMDD-HHMMSS.json" in the local time.
std::string exportFileName(std::time_t now) {
  std::tm local{};
  // localtime_r fills the local struct instead of a buffer shared between threads. tm_year counts
  // from 1900 and tm_mon from 0, so year 125, month 2, day 7 at 09:05:02 gives a name ending in
  // -20250307-090502.json.
  localtime_r(&now, &local);
  return fmt::format("brevandor-config-{:04}{:02}{:02}-{:02}{:02}{:02}.json", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

HttpResponse exportConfigHandler(const HttpRequest& req) {
  auto sel = decodeSelection(req.body);
  if (!sel.ok()) return HttpResponse::Text(400, sel.error().Text());
  // Only the exact text "true" includes the secrets; "1", "TRUE" or a missing parameter leaves
  // them emptied.
  const bool include_secrets = req.QueryValue("include_secrets") == "true";
  const std::time_t now = std::time(nullptr);

  std::vector<QueryFunction> functions;
  std::vector<GoScript> scripts;
  std::vector<APIConnector> connectors;
  std::map<std::string, std::string> datasources;  // datasource_id value -> name ("" when none)
  {
    // The lock covers the copying only. Encoding works on the copies afterwards, so a large export
    // does not hold up writers while its JSON is built.
    std::shared_lock lock(core::inMemoryConfig.mu);
    std::map<std::string, std::string> names;
    for (const auto& ds : core::inMemoryConfig.DataSources) names.emplace(ds.ID, ds.Name);
    for (const auto& fn : core::inMemoryConfig.QueryFunctions) {
      if (!sel->functions.contains(fn.ID)) continue;
      functions.push_back(fn);
      // Cleaning works on the copy just pushed, never on the stored record, which is held here
      // under a shared lock and must not change.
      cleanInternalFields(functions.back());
      if (fn.DataSourceID.empty()) continue;
      auto name = names.find(fn.DataSourceID);
      // emplace keeps one entry per data source, however many functions use it. An ID that matches
      // no stored data source is still listed, with an empty name, so the importing side can map
      // it.
      datasources.emplace(fn.DataSourceID, name == names.end() ? std::string() : name->second);
    }
    for (const auto& s : core::inMemoryConfig.Scripts) {
      if (!sel->scripts.contains(s.ID)) continue;
      scripts.push_back(s);
      cleanInternalFields(scripts.back());
    }
    for (const auto& c : core::inMemoryConfig.APIConnectors) {
      if (!sel->api_connectors.contains(c.ID)) continue;
      // withoutSecrets keeps the keys and empties the values, and nothing in the import fills them
      // in again, so they have to be entered on the importing side.
      connectors.push_back(include_secrets ? c : withoutSecrets(c));
      cleanInternalFields(connectors.back());
    }
  }

  bj::object envelope;
  envelope["version"] = "1";
  envelope["exported_at"] = core::Timestamp::FromUnix(now).ToRFC3339Nano();
  bj::array ds_list;
  for (const auto& [id, name] : datasources) ds_list.push_back(bj::object{{"id", id}, {"name", name}});
  envelope["datasources"] = std::move(ds_list);
  auto fn_list = recordArray(functions);
  auto script_list = recordArray(scripts);
  auto connector_list = recordArray(connectors);
  // The three lists are checked before any is moved into the envelope, so a record that cannot be
  // encoded gives a 500 and never a file with a part missing.
  for (const Result<bj::array>* r : {&fn_list, &script_list, &connector_list}) {
    if (!r->ok()) {
      LOGF("❌ Erro ao codificar export: {}", r->error());
      return HttpResponse::Text(500, r->error().Text());
    }
  }
  envelope["functions"] = std::move(*fn_list);
  envelope["scripts"] = std::move(*script_list);
  envelope["api_connectors"] = std::move(*connector_list);

  json::WriteOptions opts;
  opts.sort_keys = false;  // records keep their field order; their maps are sorted already
  auto text = json::WriteIndented(envelope, opts);
  if (!text.ok()) {
    LOGF("❌ Erro ao codificar export: {}", text.error());
    return HttpResponse::Text(500, text.error().Text());
  }
  HttpResponse r;
  r.status = 200;
  r.body = std::move(*text);
  r.body += '\n';
  r.headers.emplace_back("Content-Type", "application/json");
  // The file name and exported_at come from the same reading of the clock, taken before the
  // records were copied.
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + exportFileName(now) + "\"");
  LOGF("📤 Export: {} funções, {} scripts, {} api connectors", functions.size(), scripts.size(), connectors.size());
  return r;
}

HttpResponse importConfigHandler(const HttpRequest& req) {
  auto in = decodeImport(req.body);
  if (!in.ok()) return HttpResponse::Text(400, in.error().Text());
  const std::string locale = GetLocaleFromRequest(req);
  std::int64_t created_functions = 0, created_scripts = 0, created_connectors = 0;
  bj::array errors;
  auto problem = [&](std::string text) { errors.emplace_back(std::move(text)); };

  // The loop variable is a copy, which takes the new ID and data source before it is stored and
  // registered. The edit lock ends with each turn, also on continue, so this request never holds
  // two item locks at once.
  for (QueryFunction fn : in->functions) {
    if (!prepareImported(fn, "função", errors)) continue;
    // Held until registered: a delete made meanwhile reaches the backend after the announcement.
    auto edit = lockItem(ItemKind::kFunction, fn.ID);
    // With the map {"a": "b"}, a function on "a" is stored on "b". Without an entry, or with an
    // empty one, the function keeps the ID from the file.
    if (auto mapped = in->datasource_map.find(fn.DataSourceID);
        mapped != in->datasource_map.end() && !mapped->second.empty()) {
      fn.DataSourceID = mapped->second;
    }
    if (auto added = core::addQueryFunction(fn); !added.ok()) {
      problem(fmt::format("função {}: {}", gofmt::Quote(fn.Name), added.error()));
      continue;
    }
    datasources::registerDynamicFunction(fn);
    ++created_functions;
    LOGF("📥 Import: função {} criada (id={})", gofmt::Quote(fn.Name), fn.ID);
  }

  for (GoScript script : in->scripts) {
    if (!prepareImported(script, "script", errors)) continue;
    auto edit = lockItem(ItemKind::kScript, script.ID);
    // A script whose timeout is zero or was left out gets 30 before it is stored, so the store and
    // the registration see the same value.
    if (script.Timeout == 0) script.Timeout = 30;
    if (auto added = core::addGoScript(script); !added.ok()) {
      problem(fmt::format("script {}: {}", gofmt::Quote(script.Name), added.error()));
      continue;
    }
    // Unlike a failure to store, a failed registration does not skip the item: the script is
    // already stored, so it counts as created and also appears in the errors.
    if (auto registered = core::registerGoScript(script); !registered.ok()) {
      problem(fmt::format("script {} (backend): {}", gofmt::Quote(script.Name),
                          core::avisoDoRegistro(locale, registered.error())));
    }
    ++created_scripts;
    LOGF("📥 Import: script {} criado (id={})", gofmt::Quote(script.Name), script.ID);
  }

  for (APIConnector connector : in->api_connectors) {
    if (!prepareImported(connector, "api connector", errors)) continue;
    auto edit = lockItem(ItemKind::kConnector, connector.ID);
    // Both times are those of the import; the values from the file are dropped.
    connector.CreatedAt = core::Timestamp::Now();
    connector.UpdatedAt = core::Timestamp::Now();
    if (auto added = core::addAPIConnector(connector); !added.ok()) {
      problem(fmt::format("api connector {}: {}", gofmt::Quote(connector.Name), added.error()));
      continue;
    }
    // An inactive connector is stored and counted but not registered.
    if (connector.Active) apiconnectors::registerAPIConnector(connector);
    ++created_connectors;
    LOGF("📥 Import: api connector {} criado (id={})", gofmt::Quote(connector.Name), connector.ID);
  }

  bj::object created;
  created["functions"] = created_functions;
  created["scripts"] = created_scripts;
  created["api_connectors"] = created_connectors;
  bj::object result;
  result["created"] = std::move(created);
  result["errors"] = std::move(errors);
  // Keys stay in insertion order, so "created" comes before "errors".
  return JsonReply(200, result, /*sort_keys=*/false);
}

}  // namespace connector::console
