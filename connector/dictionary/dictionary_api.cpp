/*
 * Turns data-dictionary requests into finished replies: input is decoded, records are looked up or
 * changed, and the outcome becomes JSON or a plain-text error. Stored records are shared with the
 * rest of the process, so they are read and edited under `inMemoryConfig.mu`, while copies owned
 * by one call are encoded without it. Deletions of tables and columns edit the stored record in
 * place, whereas an update builds a new record and saves that. Operations that exchange
 * dictionaries with the backend on request first check that a token is present.
 */
#include "connector/dictionary/dictionary_api.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/dictionary/analysis.hpp"
#include "connector/dictionary/dictionary_exchange.hpp"
#include "connector/dictionary/detail.hpp"
#include "connector/dictionary/table_lister.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/tasks.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;
using detail::decodeRequest;
using detail::FieldSpec;
using detail::Kind;
using detail::memberFold;

// Defaults are filled in while decoding, but the caps are applied later, in startAnalysisReply, so
// its log line still shows the values as they were requested.
constexpr std::int64_t kDefaultMaxTables = 50;
constexpr std::int64_t kMaxMaxTables = 200;
constexpr std::int64_t kDefaultSampleRows = 5;
constexpr std::int64_t kMaxSampleRows = 50;

const char* kNotFound = "Dicionário não encontrado";
const char* kNoBackendToken = "Connector not authenticated with backend";

// The stored record as a JSON reply, encoded under `mu` held for reading.
ApiReply recordReply(const core::DataDictionary& dict) {
  std::string out;
  {
    // The inner block limits the lock to the encoding; the reply is put together after its
    // release.
    std::shared_lock lock(core::inMemoryConfig.mu);
    core::AppendJson(out, dict);
  }
  return ApiReply::Json(200, std::move(out));
}

ApiReply messageReply(std::string_view message, bool with_success) {
  bj::object o;
  o["message"] = message;
  // Without `with_success` the key is left out altogether; it is never sent as false.
  if (with_success) o["success"] = true;
  return ApiReply::Json(200, json::Write(o).value());
}

// Accepts only values held as integers: a double or a string such as "10" gives none, which leaves
// the caller's default standing. An unsigned value above INT64_MAX is refused too, since the cast
// could not represent it.
std::optional<std::int64_t> wholeNumber(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

// Go's printed form of a string slice: "a" and "b" give [a b], and an empty list gives [].
std::string goList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// The analysis parameters over their defaults, as a decoder fills a record: members of another
// type are left at their defaults, and a body that is not JSON leaves every default.
struct AnalysisParams {
  std::int64_t MaxTables = kDefaultMaxTables;
  std::int64_t SampleRows = kDefaultSampleRows;
  std::vector<std::string> SelectedTables;
};

// Never fails. Each member is judged by itself, so one bad value does not spoil the others:
// {"max_tables": "80", "sample_rows": 10} gives 50 tables, because the text is refused, and 10
// sample rows.
AnalysisParams decodeAnalysisParams(std::string_view body) {
  AnalysisParams p;
  Result<bj::value> parsed = json::Parse(body);
  if (!parsed.ok()) return p;
  const bj::object* o = parsed->if_object();
  if (o == nullptr) return p;
  if (const bj::value* v = memberFold(*o, "max_tables")) {
    if (auto n = wholeNumber(*v)) p.MaxTables = *n;
  }
  if (const bj::value* v = memberFold(*o, "sample_rows")) {
    if (auto n = wholeNumber(*v)) p.SampleRows = *n;
  }
  if (const bj::value* v = memberFold(*o, "selected_tables")) {
    if (const bj::array* names = v->if_array()) {
      for (const bj::value& name : *names) {
        const bj::string* s = name.if_string();
        // An entry that is not a string becomes an empty name instead of being skipped, so the
        // list keeps its length and order: ["a", 1] gives "a" and "".
        p.SelectedTables.emplace_back(s ? std::string(s->data(), s->size()) : std::string());
      }
    }
  }
  return p;
}

// For objects made by decodeRequest, and only with a key listed there as kText. That function
// presets every listed field, so the member exists and is a string even when the body omitted it
// or sent null.
std::string text(const bj::object& o, const char* key) { return std::string(o.at(key).get_string()); }

}  // namespace

ApiReply ApiReply::Json(int status, std::string json) {
  json += '\n';
  return ApiReply{status, "application/json", std::move(json)};
}

ApiReply ApiReply::Text(int status, std::string_view text) {
  std::string body(text);
  body += '\n';
  return ApiReply{status, "text/plain; charset=utf-8", std::move(body)};
}

ApiReply ApiReply::Empty(int status) { return ApiReply{status, "", ""}; }

// ---- tables -----------------------------------------------------------------------------------------

ApiReply listTablesReply(const std::string& datasource_id) {
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return ApiReply::Text(404, "DataSource não encontrado");
  LOGF("📋 Listing tables for datasource: {} ({})", ds->Name, ds->Type);
  // The table list is read before the dictionary is looked up and with no lock held here, so a
  // slow data source does not block writers of the configuration.
  Result<std::vector<TableInfo>> tables = getTablesList(*ds);
  if (!tables.ok()) {
    LOGF("❌ Error listing tables: {}", tables.error().Text());
    return ApiReply::Text(500, tables.error().Text());
  }
  // Holds the marks copied out of the dictionary, so that the matching below runs without the
  // lock.
  std::map<std::string, std::pair<bool, std::string>> described;  // name -> AI flag, time
  if (core::DictionaryPtr dict = core::getDictionaryByDataSource(ds->ID)) {
    std::shared_lock lock(core::inMemoryConfig.mu);
    for (const core::TableMetadata& t : dict->Tables) {
      // Assignment by name: if the dictionary held two tables of one name, the later one would
      // win.
      described[t.TableName] = {t.AIGenerated, formatLocalDateTime(t.LastAnalyzed)};
    }
  }
  for (TableInfo& t : *tables) {
    auto it = described.find(t.Name);
    // Names must match exactly, case included. A table the dictionary does not know keeps its
    // fields as getTablesList set them.
    if (it == described.end()) continue;
    t.AIAnalyzed = it->second.first;
    t.LastAnalyzed = it->second.second;
  }
  LOGF("✅ Listed {} tables ({} already analyzed)", tables->size(), described.size());
  return ApiReply::Json(200, ToJson(*tables));
}

// ---- analysis ---------------------------------------------------------------------------------------

ApiReply startAnalysisReply(const std::string& datasource_id, std::string_view body) {
  AnalysisParams p = decodeAnalysisParams(body);
  LOGF("🔍 DEBUG - Parameters received: MaxTables={}, SampleRows={}, SelectedTables={} (count={})", p.MaxTables,
       p.SampleRows, goList(p.SelectedTables), p.SelectedTables.size());
  // Limits from above only: a request for 500 tables becomes 200, while 30 stays 30.
  p.MaxTables = std::min(p.MaxTables, kMaxMaxTables);
  p.SampleRows = std::min(p.SampleRows, kMaxSampleRows);
  Result<core::DataDictionary> started = AnalyzeDataSource(datasource_id, p.MaxTables, p.SampleRows, std::move(p.SelectedTables));
  if (!started.ok()) return ApiReply::Text(400, started.error().Text());
  std::string out;
  core::AppendJson(out, *started);  // our own copy: no lock needed
  return ApiReply::Json(200, std::move(out));
}

// ---- reading ------------------------------------------------------------------------------------------

ApiReply getDictionaryReply(const std::string& id) {
  core::DictionaryPtr dict = core::getDictionary(id);
  if (!dict) return ApiReply::Text(404, kNotFound);
  return recordReply(*dict);
}

ApiReply getDictionaryByDataSourceReply(const std::string& datasource_id) {
  LOGF("🌐 API Request: GET /api/data-dictionary/datasource/{}", datasource_id);
  // The result has two layers: an error means the fetch failed and answers 500, while a successful
  // fetch holding no dictionary answers 404.
  Result<std::optional<core::DataDictionary>> fetched = fetchDictionaryFromBackendByDataSource(datasource_id);
  if (!fetched.ok()) {
    LOGF("❌ Error fetching dictionary from backend: {}", fetched.error().Text());
    return ApiReply::Text(500, "Erro ao buscar dicionário: " + fetched.error().Text());
  }
  if (!*fetched) {
    LOGF("❌ Dictionary not found for datasource {}", datasource_id);
    return ApiReply::Text(404, "Dicionário não encontrado para este datasource");
  }
  // Refers into this call's own `fetched`, which outlives the encoding, so no lock is needed.
  const core::DataDictionary& d = **fetched;
  LOGF("✅ Dictionary found! ID={}, Name={}, Tables={}", d.ID, d.DataSourceName, d.Tables.size());
  std::string out;
  core::AppendJson(out, d);
  return ApiReply::Json(200, std::move(out));
}

ApiReply listDictionariesReply() {
  std::string out;
  core::AppendJson(out, core::getAllDictionaryReferences());
  return ApiReply::Json(200, std::move(out));
}

// ---- changes ----------------------------------------------------------------------------------------

ApiReply updateDictionaryReply(const std::string& id, std::string_view body) {
  // A blank body is caught before the decoder runs, so that its reply reads "Dados inválidos:
  // EOF".
  Result<core::DataDictionary> decoded =
      body.find_first_not_of(" \t\r\n") == std::string_view::npos
          ? Result<core::DataDictionary>(Error::Make(Errc::kInvalidInput, "EOF"))
          : core::FromJson<core::DataDictionary>(body);
  if (!decoded.ok()) return ApiReply::Text(400, "Dados inválidos: " + decoded.error().Text());
  core::DictionaryPtr stored = core::getDictionary(id);
  // An update never creates: an unknown ID ends here, before anything is saved or sent.
  if (!stored) return ApiReply::Text(404, kNotFound);

  // The edit goes into a new record instead of the stored one. Until it is passed to the save
  // below nobody else can see it, so its fields are set without the lock.
  auto edited = std::make_shared<core::DataDictionary>(std::move(*decoded));
  // The ID from the path wins over whatever ID the body carried.
  edited->ID = id;
  {
    // Needed for reading `stored`, which other threads may share, not for writing `edited`.
    std::shared_lock lock(core::inMemoryConfig.mu);
    edited->CreatedAt = stored->CreatedAt;
  }
  edited->UserModified = true;
  // Nothing is compared with the stored version: every table in the body is marked as edited, and
  // every column loses its AI flag, even where the user changed nothing.
  for (core::TableMetadata& t : edited->Tables) {
    t.UserModified = true;
    for (core::ColumnMetadata& c : t.Columns) c.AIGenerated = false;
  }
  (void)core::saveDictionaryToFile(edited);
  // Sending comes after the local save, and its failure is only logged: the client still gets 200
  // with the edited record.
  if (Result<void> sent = sendDictionaryToBackend(edited); !sent.ok()) {
    LOGF("⚠️  Error sending updated dictionary to backend: {}", sent.error().Text());
  } else {
    LOGF("✅ Updated dictionary sent to backend");
  }
  // Uses the locking encoder because the record has been handed to the save and may be shared by
  // now.
  return recordReply(*edited);
}

ApiReply deleteDictionaryReply(const std::string& id) {
  if (!core::getDictionaryReference(id)) return ApiReply::Text(404, kNotFound);
  (void)core::deleteDictionaryFile(id);
  return ApiReply::Empty(204);
}

ApiReply deleteTableReply(const std::string& dictionary_id, const std::string& table_name) {
  Result<core::DictionaryPtr> loaded = core::loadDictionaryFromFile(dictionary_id);
  // Any failure to load answers 404, whatever its cause.
  if (!loaded.ok()) return ApiReply::Text(404, kNotFound);
  core::DictionaryPtr dict = *loaded;
  {
    // Held exclusively because the list is changed. Search and removal share one lock, as a change
    // to the list in between could invalidate the iterator. The early 404 return also releases it,
    // with nothing altered or saved.
    std::unique_lock lock(core::inMemoryConfig.mu);
    auto& tables = dict->Tables;
    auto it = std::find_if(tables.begin(), tables.end(), [&](const core::TableMetadata& t) { return t.TableName == table_name; });
    if (it == tables.end()) return ApiReply::Text(404, "Tabela não encontrada no dicionário");
    tables.erase(it);
    dict->LastUpdated = core::Timestamp::Now();
  }
  (void)core::saveDictionaryToFile(dict);
  LOGF("✅ Table {} removed from dictionary {}", table_name, dictionary_id);
  return messageReply("Tabela removida com sucesso", false);
}

ApiReply deleteColumnReply(const std::string& dictionary_id, const std::string& table_name,
                           const std::string& column_name) {
  Result<core::DictionaryPtr> loaded = core::loadDictionaryFromFile(dictionary_id);
  if (!loaded.ok()) return ApiReply::Text(404, kNotFound);
  core::DictionaryPtr dict = *loaded;
  {
    // Covers both searches and the removal, since `t` and `c` point into vectors that another
    // writer could reallocate. Either 404 leaves the record untouched.
    std::unique_lock lock(core::inMemoryConfig.mu);
    auto& tables = dict->Tables;
    auto t = std::find_if(tables.begin(), tables.end(), [&](const core::TableMetadata& x) { return x.TableName == table_name; });
    if (t == tables.end()) return ApiReply::Text(404, "Tabela não encontrada");
    auto& columns = t->Columns;
    auto c = std::find_if(columns.begin(), columns.end(), [&](const core::ColumnMetadata& x) { return x.Name == column_name; });
    if (c == columns.end()) return ApiReply::Text(404, "Coluna não encontrada");
    columns.erase(c);
    // `t` is still valid here because only the table's inner column list shrank. The mark goes on
    // the table, as the removed column can no longer carry one.
    t->UserModified = true;
    dict->LastUpdated = core::Timestamp::Now();
  }
  (void)core::saveDictionaryToFile(dict);
  LOGF("✅ Column {}.{} removed from dictionary {}", table_name, column_name, dictionary_id);
  return messageReply("Coluna removida com sucesso", false);
}

// ---- exchange with the backend ------------------------------------------------------------------------

ApiReply publishDictionaryReply(const std::string& id, std::string_view body) {
  Result<bj::object> req = decodeRequest(body, "PublishRequest",
                                         {{"name", Kind::kText}, {"description", Kind::kText}, {"is_public", Kind::kBool}});
  if (!req.ok()) return ApiReply::Text(400, req.error().Text());
  if (core::getEffectiveToken().empty()) return ApiReply::Text(401, kNoBackendToken);
  // Fields missing from the body arrive as decodeRequest's presets: {"name": "Sales"} publishes
  // with an empty description and `is_public` false.
  Result<void> published = publishDictionaryToBackend(id, text(*req, "name"), text(*req, "description"),
                                                      req->at("is_public").get_bool());
  if (!published.ok()) {
    LOGF("❌ Error publishing dictionary: {}", published.error().Text());
    return ApiReply::Text(500, published.error().Text());
  }
  return messageReply("Dicionário publicado com sucesso", true);
}

ApiReply listBackendDictionariesReply() {
  if (core::getEffectiveToken().empty()) return ApiReply::Text(401, kNoBackendToken);
  Result<bj::value> list = listBackendDictionaries();
  if (!list.ok()) {
    LOGF("❌ Error listing dictionaries from backend: {}", list.error().Text());
    return ApiReply::Text(500, list.error().Text());
  }
  // The list was received as a parsed value, so it is encoded again here; a failure to do so is a
  // 500 of its own, apart from a failed fetch.
  Result<std::string> out = json::Write(*list);
  if (!out.ok()) return ApiReply::Text(500, out.error().Text());
  return ApiReply::Json(200, std::move(*out));
}

ApiReply importBackendDictionaryReply(std::string_view body) {
  Result<bj::object> req =
      decodeRequest(body, "ImportRequest", {{"backend_dict_id", Kind::kText}, {"target_datasource_id", Kind::kText}});
  if (!req.ok()) return ApiReply::Text(400, req.error().Text());
  if (core::getEffectiveToken().empty()) return ApiReply::Text(401, kNoBackendToken);
  // Runs within the request, unlike the manual sync, so the success message is sent only after the
  // import has returned without an error.
  Result<void> imported = importDictionaryFromBackend(text(*req, "backend_dict_id"), text(*req, "target_datasource_id"));
  if (!imported.ok()) {
    LOGF("❌ Error importing dictionary: {}", imported.error().Text());
    return ApiReply::Text(500, imported.error().Text());
  }
  return messageReply("Dicionário importado com sucesso", true);
}

ApiReply manualSyncReply() {
  // Checked before the task starts because this is the last point at which a missing token can
  // still be reported to the client.
  if (core::getEffectiveToken().empty()) return ApiReply::Text(401, kNoBackendToken);
  LOGF("🔄 Manual sync triggered by user");
  // The task's outcome never reaches the reply: "success" here means that the synchronisation was
  // started, not that it finished.
  StartTask(checkAndSyncDictionaries, "dictionary sync");
  return messageReply("Sincronização iniciada. Verifique os logs para acompanhar o progresso.", true);
}

}  // namespace connector::dictionary
