/*
 * Turns the schema of a data source into described tables, stores them in the shared dictionary
 * record and publishes that record to the backend. A start finds or makes the record and hands it
 * to a task, where raw tables are read, redacted, filtered, described in batches and merged back
 * by name. Failures narrow as they go down: a failed batch falls back to the plain conversion, a
 * failed publication is only logged, and whatever else goes wrong ends the task with an error
 * status. The record is shared with other threads, so its fields are touched under
 * `inMemoryConfig.mu`, while separate locks cover the start, the AI flag and the count of running
 * tasks.
 */
#include "connector/dictionary/analysis.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "connector/core/backend_client.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/dictionary/dictionary_exchange.hpp"
#include "connector/dictionary/detail.hpp"
#include "connector/dictionary/pii_redaction.hpp"
#include "connector/dictionary/progress_tracker.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/strings.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"

namespace connector::dictionary {
namespace {

namespace bj = boost::json;
using detail::memberFold;
using detail::sendFailure;
using datasources::RawTableInfo;

// ---- the flag of a running AI stage --------------------------------------------------------------

// AI stages running now; guarded by core::aiAnalysisMu together with the flag it drives.
int aiStagesRunning = 0;

// Sets the flag for the span of one AI stage. With overlapping stages the flag stays set until
// the last one ends.
class AIStage {
 public:
  // The count and the flag change in one critical section, so a reader that holds the mutex cannot
  // find the flag clear while a stage is counted.
  AIStage() {
    {
      std::unique_lock lock(core::aiAnalysisMu);
      ++aiStagesRunning;
      core::aiAnalysisRunning = true;
    }
    LOGF("🔒 AI analysis started — config reloads temporarily blocked");
  }
  // Runs on every way out of analyzeWithAI, the early return without a token included. With two
  // stages overlapping, the first to end takes the count from 2 to 1 and leaves the flag set; the
  // second takes it to 0 and clears it.
  ~AIStage() {
    bool cleared = false;
    {
      std::unique_lock lock(core::aiAnalysisMu);
      cleared = --aiStagesRunning == 0;
      if (cleared) core::aiAnalysisRunning = false;
    }
    if (cleared) LOGF("✅ AI analysis complete — config reloads allowed again");
  }
  // A copy would be counted down by its destructor without having been counted up, which would
  // clear the flag while a stage still runs.
  AIStage(const AIStage&) = delete;
  AIStage& operator=(const AIStage&) = delete;
};

// ---- analyses in flight (tests wait for them) ----------------------------------------------------

struct InFlight {
  // Guards the count and is the mutex that waiters on `cv` hold, so a change of `running` cannot
  // slip in between a waiter's check and its sleep.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;  // guarded by mu
};

// Allocated and never freed, so a task that ends during process shutdown still finds a live mutex
// and condition variable.
InFlight& inFlight() {
  static InFlight* f = new InFlight();  // lives as long as the process
  return *f;
}

// Taken by a start across the lookup of the data source's dictionary and the storing of the
// record, so that two starts at once find or make one record. Taken before `inMemoryConfig.mu`.
std::mutex& startMu() {
  static std::mutex* m = new std::mutex();  // lives as long as the process
  return *m;
}

// Limits arrive as 64-bit values but the schema reader takes int. A limit of 3000000000 becomes
// 2147483647 here, where a bare cast would turn it negative.
int clampToInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

// ---- the AI's reply --------------------------------------------------------------------------------

void eraseFold(bj::object& o, std::string_view key) {
  // erase returns the position to look at next, so the iterator advances only when nothing was
  // removed; advancing after an erase would skip an entry. The loop goes on after a hit because
  // keys that differ in case, such as "Indexes" and "indexes", are separate entries of the object.
  for (auto it = o.begin(); it != o.end();) {
    if (EqualFold(it->key(), key)) {
      it = o.erase(it);
    } else {
      ++it;
    }
  }
}

// The reply {"tables": [{table_name, description, columns: [{name, type, size, nullable,
// description, ai_generated, sample_values}], row_count, ai_generated}]}, read strictly: a member
// of another JSON type fails the whole reply. Members the reply's records do not have are ignored.
Result<std::vector<core::TableMetadata>> decodeAnalysisResponse(std::string_view body) {
  Result<bj::value> parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  std::vector<core::TableMetadata> out;
  // A null reply, a missing "tables" and a null "tables" all decode to an empty list and not to an
  // error, so none of them leads to the plain conversion.
  if (parsed->is_null()) return out;
  const bj::object* reply = parsed->if_object();
  if (reply == nullptr) {
    return Error::Make(Errc::kInvalidInput, fmt::format("json: cannot unmarshal {} into Go value of type "
                                                        "dictionary.AnalysisResponse",
                                                        json::GoKindName(*parsed)));
  }
  const bj::value* tables = memberFold(*reply, "tables");
  if (tables == nullptr || tables->is_null()) return out;
  const bj::array* list = tables->if_array();
  if (list == nullptr) {
    return Error::Make(Errc::kInvalidInput,
                       fmt::format("json: cannot unmarshal {} into Go struct field AnalysisResponse.tables of type "
                                   "[]dictionary.EnrichedTableInfo",
                                   json::GoKindName(*tables)));
  }
  out.reserve(list->size());
  for (const bj::value& item : *list) {
    // A null element becomes a default record, which keeps the number of decoded tables equal to
    // the length of the array.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    const bj::object* table = item.if_object();
    if (table == nullptr) {
      return Error::Make(Errc::kInvalidInput,
                         fmt::format("json: cannot unmarshal {} into Go struct field AnalysisResponse.tables of type "
                                     "dictionary.EnrichedTableInfo",
                                     json::GoKindName(item)));
    }
    // Only the members of the reply's records are read; the dictionary's own ones are not the AI's.
    bj::object copy = *table;
    // These three are fields of TableMetadata, so if they stayed in the copy the decoder would
    // read them, and a value of the wrong type in one of them would fail the reply.
    for (std::string_view key : {"indexes", "last_analyzed", "user_modified"}) eraseFold(copy, key);
    // Loops over the members instead of looking one up, so that every spelling of the key that
    // folds to "columns" is handled. Values that are not arrays and elements that are not objects
    // stay untouched, which leaves the verdict on them to the decoder below.
    for (auto& m : copy) {
      if (!EqualFold(m.key(), "columns")) continue;
      if (bj::array* cols = m.value().if_array()) {
        for (bj::value& c : *cols) {
          if (bj::object* col = c.if_object()) eraseFold(*col, "last_updated");
        }
      }
    }
    Result<core::TableMetadata> decoded = core::FromJsonValue<core::TableMetadata>(bj::value(std::move(copy)));
    if (!decoded.ok()) return decoded.error();
    out.push_back(std::move(*decoded));
  }
  return out;
}

// A sample value's general text form: texts unchanged, integers in decimal, booleans as
// true/false, floats in their shortest form.
std::string sampleText(const bj::value& v) {
  if (const bj::string* s = v.if_string()) return std::string(s->data(), s->size());
  return gofmt::V(v);
}

}  // namespace

// ---- the plain conversion ------------------------------------------------------------------------

core::TableMetadata convertSingleTable(const RawTableInfo& table) {
  // One time is taken for the table and all its columns, so that their stamps agree exactly.
  const core::Timestamp now = core::Timestamp::Now();
  core::TableMetadata t;
  t.TableName = table.TableName;
  t.Description = "Tabela " + table.TableName;
  t.RowCount = table.RowCount;
  t.AIGenerated = false;
  t.LastAnalyzed = now;
  t.Columns = core::NullableList<core::ColumnMetadata>::Empty();
  t.Columns.reserve(table.Columns.size());
  for (const auto& rc : table.Columns) {
    core::ColumnMetadata c;
    c.Name = rc.Name;
    c.Type = rc.Type;
    c.Size = rc.Size;
    c.Nullable = rc.Nullable;
    c.Description = "Campo " + rc.Name;
    c.AIGenerated = false;
    c.LastUpdated = now;
    core::NullableList<std::string> samples;
    if (table.SampleRows) {
      for (const bj::value& row_value : *table.SampleRows) {
        // The limit counts values collected, not rows visited: null and absent values use up none
        // of it. With nine rows of which the first three are null in this column, rows four to
        // eight give the five samples and the loop stops at the ninth.
        if (samples.size() >= kPlainSampleValues) break;
        const bj::object* row = row_value.if_object();
        if (row == nullptr) continue;
        // This lookup is case-sensitive, unlike the folded lookups in the AI reply: a row keyed
        // "ID" gives no sample for a column named "id".
        const bj::value* v = row->if_contains(rc.Name);
        if (v == nullptr || v->is_null()) continue;
        samples.push_back(sampleText(*v));
      }
    }
    // Redaction happens here as well as in analyzeInBackground, because this function can be
    // called directly with rows that have not been through it. The column name is passed along
    // with the values.
    c.SampleValues = redactSamples(rc.Name, std::move(samples));
    t.Columns.push_back(std::move(c));
  }
  t.Indexes = core::NullableList<core::IndexMetadata>::Empty();
  t.Indexes.reserve(table.Indexes.size());
  for (const auto& ri : table.Indexes) {
    core::IndexMetadata i;
    i.Name = ri.Name;
    i.Columns = core::NullableList<std::string>(ri.Columns);
    i.IsUnique = ri.IsUnique;
    i.IsPrimary = ri.IsPrimary;
    i.Type = ri.Type;
    t.Indexes.push_back(std::move(i));
  }
  return t;
}

// Gives exactly one table per input, in input order. It serves as the fallback for a missing
// token, a failed call and a reply that does not decode.
std::vector<core::TableMetadata> convertWithoutAI(std::span<const RawTableInfo> tables) {
  std::vector<core::TableMetadata> out;
  out.reserve(tables.size());
  for (const RawTableInfo& t : tables) out.push_back(convertSingleTable(t));
  return out;
}

// ---- one AI call -------------------------------------------------------------------------------------

Result<std::vector<core::TableMetadata>> analyzeTableBatch(std::span<const RawTableInfo> batch) {
  // Exceptions become an error here so that analyzeWithAI can convert just this batch. Let
  // through, one would unwind the whole AI stage and lose the batches already described.
  try {
    bj::array tables;
    tables.reserve(batch.size());
    for (const RawTableInfo& t : batch) tables.emplace_back(datasources::ToJson(t));
    bj::object request;
    request.emplace("tables", std::move(tables));
    Result<std::string> body = json::Write(request, json::WriteOptions{.sort_keys = false});
    if (!body.ok()) return Wrapf(body.error(), "erro ao serializar dados: {}", body.error().Text());

    LOGF("🤖 Sending {} tables for AI analysis...", batch.size());
    core::BackendCall call;
    call.method = "POST";
    call.path = "/api/data-dictionary/analyze";
    call.json_body = std::move(*body);
    call.timeout = timings().dictionary_ai_batch_timeout;
    Result<http::Response> reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro na requisição ao backend: {}");
    // Only 200 is accepted. The status travels with the error and the reply's body goes into its
    // text.
    if (reply->status != 200) {
      return Errorf("backend retornou erro {}: {}", reply->status, reply->body).WithStatus(static_cast<int>(reply->status));
    }

    Result<std::vector<core::TableMetadata>> decoded = decodeAnalysisResponse(reply->body);
    // A reply that cannot be decoded still counts as success for the caller. analyzeWithAI would
    // end with the same plain tables after an error, but a direct caller gets usable tables this
    // way.
    if (!decoded.ok()) {
      LOGF("⚠️  Error decoding response: {}", decoded.error().Text());
      return convertWithoutAI(batch);
    }
    // Fills the members that decodeAnalysisResponse strips from the reply. The index list is set
    // to null, whereas the plain conversion copies the indexes found by the reader.
    const core::Timestamp now = core::Timestamp::Now();
    for (core::TableMetadata& t : *decoded) {
      t.LastAnalyzed = now;
      t.UserModified = false;
      t.Indexes.SetNull();
      for (core::ColumnMetadata& c : t.Columns) {
        c.LastUpdated = now;
        // The sample values in the reply are the backend's own text, so they go through the same
        // redaction as values read locally.
        c.SampleValues = redactSamples(c.Name, std::move(c.SampleValues));
      }
    }
    LOGF("✅ AI analysis completed successfully!");
    return std::move(*decoded);
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro na requisição ao backend: {}", e.what()));
  }
}

// ---- the AI stage -------------------------------------------------------------------------------

std::vector<core::TableMetadata> analyzeWithAI(const std::string& dictionary_id, const std::vector<RawTableInfo>& tables) {
  // Declared before the token check, so the flag is also set while the tables are merely
  // converted, and stays set until the function returns.
  AIStage stage;
  if (core::getEffectiveToken().empty()) {
    LOGF("⚠️  Token not available, using simple conversion");
    return convertWithoutAI(tables);
  }
  const auto n = static_cast<std::int64_t>(tables.size());
  std::vector<core::TableMetadata> result;
  result.reserve(tables.size());
  // With 23 tables, j takes the values 0, 10 and 20 and e the values 10, 20 and 23, so the last
  // batch holds three tables. With no tables the loop body does not run and the result is empty.
  for (std::size_t j = 0; j < tables.size(); j += kAIBatchSize) {
    const std::size_t e = std::min(j + kAIBatchSize, tables.size());
    // Progress is reported before each batch with the tables already done and the name of the
    // batch's first table, then again after it with e. For 23 tables the counts are 0, 10, 10, 20,
    // 20 and 23.
    UpdateProgress(dictionary_id, n, static_cast<std::int64_t>(j), "Analisando: " + tables[j].TableName);
    // A view into `tables`, not a copy, so the vector must stay unchanged while the batch is in
    // use.
    std::span<const RawTableInfo> batch(tables.data() + j, e - j);
    Result<std::vector<core::TableMetadata>> described = analyzeTableBatch(batch);
    if (described.ok()) {
      // The reply decides how many tables are added, which need not match the batch, so the
      // progress below counts e and not the size of the result.
      for (auto& t : *described) result.push_back(std::move(t));
    } else {
      LOGF("⚠️  Error analyzing batch: {}", described.error().Text());
      for (auto& t : convertWithoutAI(batch)) result.push_back(std::move(t));
    }
    UpdateProgress(dictionary_id, n, static_cast<std::int64_t>(e), fmt::format("Processadas {}/{} tabelas", e, n));
  }
  LOGF("✅ AI analysis complete!");
  return result;
}

// ---- merge and publication -----------------------------------------------------------------------

core::NullableList<core::TableMetadata> mergeTables(const std::vector<core::TableMetadata>& stored,
                                                    const std::vector<core::TableMetadata>& analysed) {
  // The map holds the position of each name in the output. Stored [A, B] merged with analysed [B2
  // named B, C] gives [A, B2, C]. A name repeated within one list keeps its first position and its
  // last content.
  core::NullableList<core::TableMetadata> out = core::NullableList<core::TableMetadata>::Empty();
  out.reserve(stored.size() + analysed.size());
  std::unordered_map<std::string, std::size_t> at;
  auto put = [&](const core::TableMetadata& t) {
    // `out.size()` is read before the push, so it is the index the new element is about to get.
    // For a known name emplace changes nothing and returns the existing entry.
    auto [it, added] = at.emplace(t.TableName, out.size());
    if (added) {
      out.push_back(t);
    } else {
      out[it->second] = t;
    }
  };
  for (const auto& t : stored) put(t);
  for (const auto& t : analysed) put(t);
  return out;
}

// Takes the lock twice for short reads and sends the request with no lock held, which works
// because the body is a finished string by then.
Result<void> sendDictionaryToBackend(const core::DictionaryPtr& dict) {
  try {
    std::string id;
    {
      std::shared_lock lock(core::inMemoryConfig.mu);
      id = dict->ID;
    }
    LOGF("📤 Sending dictionary to backend: {}", id);
    if (core::getEffectiveToken().empty()) return Error::Make(Errc::kAuth, "token de autenticação não disponível");
    std::string body;
    {
      // Both helpers ending in Locked are called with this lock held; std::shared_mutex may not be
      // locked again by the thread that owns it. The data source may have been removed since the
      // analysis began, in which case its type is sent as an empty string.
      std::shared_lock lock(core::inMemoryConfig.mu);
      std::optional<core::DataSource> ds = core::getDataSourceLocked(dict->DataSourceID);
      const std::string type = ds ? ds->Type : std::string();
      body = publicationBodyLocked(*dict, type, dict->DataSourceName,
                                   "Dicionário de dados para " + dict->DataSourceName, /*is_public=*/true);
    }
    // Must come before the body is moved into the call, since the view points into it. The cut
    // counts bytes, and a shorter body is logged whole.
    LOGF("📤 Payload being sent (first 500 chars): {}", std::string_view(body).substr(0, 500));

    core::BackendCall call;
    call.method = "POST";
    call.path = "/api/connector/dictionaries/publish";
    call.json_body = std::move(body);
    call.timeout = timings().dictionary_publish_timeout;
    Result<http::Response> reply = core::callBackend(call);
    if (!reply.ok()) return sendFailure(reply.error(), "erro ao enviar para o backend: {}");
    if (reply->status != 200 && reply->status != 201) {
      return Errorf("backend retornou status {}: {}", reply->status, reply->body).WithStatus(static_cast<int>(reply->status));
    }
    LOGF("✅ Dictionary sent successfully! Status: {}", reply->status);
    LOGF("📋 Backend response: {}", reply->body);
    return Ok();
  } catch (const std::exception& e) {
    return Error::Make(Errc::kInternal, fmt::format("erro ao enviar para o backend: {}", e.what()));
  }
}

// ---- the background analysis ---------------------------------------------------------------------

Result<void> analyzeInBackground(const core::DictionaryPtr& dict, const std::string& dictionary_id,
                                 const core::DataSource& ds, std::int64_t max_tables, std::int64_t sample_rows,
                                 const std::vector<std::string>& selected_tables) {
  datasources::SchemaReaderPtr reader = datasources::GetSchemaReader(ds.Type);
  if (!reader) return Errorf("tipo de banco não suportado: {}", ds.Type);

  UpdateProgress(dictionary_id, 0, 0, "Lendo schema do banco de dados...");
  // The filter runs after the read, so the caller's limit must not cut the read short: with a
  // limit of 10, a selected table that the reader lists fiftieth would never be seen.
  if (!selected_tables.empty()) {
    LOGF("🔍 Specific tables requested ({}), reading ALL tables from database...", selected_tables.size());
    max_tables = kSelectionTableLimit;
  }
  Result<std::vector<RawTableInfo>> read = reader->ReadSchema(ds, clampToInt(max_tables), clampToInt(sample_rows));
  if (!read.ok()) return Wrapf(read.error(), "erro ao ler schema: {}", read.error().Text());
  std::vector<RawTableInfo> tables = std::move(*read);
  LOGF("📊 Schema read: {} tables found", tables.size());

  // Has to come before the AI stage, which sends these tables to the backend.
  redactRawTableSamples(tables);

  if (!selected_tables.empty()) {
    LOGF("📋 Requested tables: [{}]", fmt::join(selected_tables, " "));
    std::vector<RawTableInfo> kept;
    for (RawTableInfo& t : tables) {
      // Names are compared exactly, including case. The kept tables follow the reader's order, not
      // the order of the selection.
      if (std::find(selected_tables.begin(), selected_tables.end(), t.TableName) == selected_tables.end()) continue;
      LOGF("✅ Tabela encontrada: {}", t.TableName);
      kept.push_back(std::move(t));
    }
    // With nothing kept, nothing was moved out of `tables`, so the names are still there to be
    // listed. This is not an error: the analysis goes on with zero tables and the stored ones
    // survive the merge.
    if (kept.empty()) {
      LOGF("⚠️  NO tables found! First 5 available tables in database:");
      for (std::size_t i = 0; i < tables.size() && i < 5; ++i) LOGF("   - {}", tables[i].TableName);
    }
    LOGF("🎯 Filtrando para {} tabelas selecionadas", kept.size());
    tables = std::move(kept);
  }

  const auto n = static_cast<std::int64_t>(tables.size());
  UpdateProgress(dictionary_id, n, 0, "Iniciando análise com IA...");

  std::vector<core::TableMetadata> analysed = analyzeWithAI(dictionary_id, tables);

  std::size_t merged_count = 0;
  {
    // The merge reads the stored tables as they are now, not as they were at the start, so changes
    // made during the AI stage survive for tables outside this result. Tables and status change
    // under one lock, so no reader that holds it sees "completed" with the old tables.
    std::unique_lock lock(core::inMemoryConfig.mu);
    dict->Tables = mergeTables(dict->Tables, analysed);
    dict->Status = std::string(core::kStatusCompleted);
    dict->LastUpdated = core::Timestamp::Now();
    dict->ProcessedTables = n;
    dict->ProgressPercent = 100;
    merged_count = dict->Tables.size();
  }
  (void)core::saveDictionaryToFile(dict);

  // A failed publication does not fail the analysis: the record is already stored as completed and
  // stays so.
  if (Result<void> sent = sendDictionaryToBackend(dict); !sent.ok()) {
    LOGF("⚠️  Error sending dictionary to backend: {}", sent.error().Text());
  } else {
    LOGF("✅ Dictionary sent successfully to backend!");
  }

  UpdateProgress(dictionary_id, n, n, "Análise concluída!");
  LOGF("✅ Analysis complete: {} tables analyzed (total in dictionary: {})", analysed.size(), merged_count);
  return Ok();
}

namespace {

// The background task of one analysis: runs it and, when it fails, stores and publishes the
// failure so that every open progress stream ends.
void runAnalysis(core::DictionaryPtr dict, std::string dictionary_id, core::DataSource ds, std::int64_t max_tables,
                 std::int64_t sample_rows, std::vector<std::string> selected) {
  // Starts as an error, so `done` is ok only when analyzeInBackground itself returned ok.
  Result<void> done = Error::Make(Errc::kInternal, "analysis did not run");
  // An exception that left this function would skip the step in AnalyzeDataSource's task that
  // counts the analysis down, and waiters would never see zero.
  try {
    done = analyzeInBackground(dict, dictionary_id, ds, max_tables, sample_rows, selected);
  } catch (const std::exception& e) {
    done = Error::Make(Errc::kInternal, fmt::format("erro inesperado na análise: {}", e.what()));
  }
  if (!done.ok()) {
    LOGF("❌ Error in analysis: {}", done.error().Text());
    ProgressUpdate failed;
    {
      // The progress figures are copied under the same lock that stores the failure, so the final
      // update shows how far the analysis got and can be published after the lock is released.
      std::unique_lock lock(core::inMemoryConfig.mu);
      dict->Status = std::string(core::kStatusError);
      dict->ErrorMessage = done.error().Text();
      dict->LastUpdated = core::Timestamp::Now();
      failed.TotalTables = dict->TotalTables;
      failed.ProcessedTables = dict->ProcessedTables;
      failed.CurrentTable = dict->CurrentTable;
      failed.ProgressPercent = dict->ProgressPercent;
    }
    (void)core::saveDictionaryToFile(dict);
    // Goes to the tracker directly because the calls to UpdateProgress carry no status, and this
    // update has to say "error".
    progressTracker().Publish(dictionary_id, failed.TotalTables, failed.ProcessedTables, failed.CurrentTable,
                              failed.ProgressPercent, std::string(core::kStatusError), core::Timestamp::Now());
  }
}

}  // namespace

Result<core::DataDictionary> AnalyzeDataSource(const std::string& datasource_id, std::int64_t max_tables,
                                               std::int64_t sample_rows, std::vector<std::string> selected_tables) {
  std::optional<core::DataSource> ds = core::getDataSource(datasource_id);
  if (!ds) return Errorf("datasource não encontrado: {}", datasource_id);
  LOGF("🔍 Starting datasource analysis: {} ({})", ds->Name, ds->Type);
  if (!selected_tables.empty()) LOGF("📋 Selected tables: {}", selected_tables.size());

  std::unique_lock start(startMu());
  core::DictionaryPtr dict = core::getDictionaryByDataSource(datasource_id);
  const core::Timestamp now = core::Timestamp::Now();
  if (dict) {
    LOGF("♻️  Reusing existing dictionary for incremental analysis");
    std::unique_lock lock(core::inMemoryConfig.mu);
    dict->Status = std::string(core::kStatusAnalyzing);
    dict->LastUpdated = now;
  } else {
    // No lock is needed while the fields are filled, since no other thread has this pointer until
    // the record is saved.
    dict = std::make_shared<core::DataDictionary>();
    dict->ID = newDictionaryID();
    dict->DataSourceID = ds->ID;
    dict->DataSourceName = ds->Name;
    dict->Tables = core::NullableList<core::TableMetadata>::Empty();
    dict->Status = std::string(core::kStatusAnalyzing);
    dict->CreatedAt = now;
    dict->LastUpdated = now;
  }
  (void)core::saveDictionaryToFile(dict);
  start.unlock();
  core::DataDictionary copy;
  {
    // Taken before the task starts, so this analysis has not touched it yet; an earlier analysis
    // still running on the same record may have. The shared lock keeps such a writer out during
    // the copy.
    std::shared_lock lock(core::inMemoryConfig.mu);
    copy = *dict;
  }
  {
    // Counted before the task is started, so that a wait begun right after this function returns
    // cannot find zero while the task has yet to run.
    std::lock_guard lock(inFlight().mu);
    ++inFlight().running;
  }
  // The task owns its copies, so later edits of the data source do not reach a running analysis.
  // The ID comes from the local copy because reading it from the record would need the lock.
  // `mutable` allows the captures to be moved on.
  StartTask(
      [dict, id = copy.ID, ds = *ds, max_tables, sample_rows, selected = std::move(selected_tables)]() mutable {
        runAnalysis(std::move(dict), std::move(id), std::move(ds), max_tables, sample_rows, std::move(selected));
        std::lock_guard lock(inFlight().mu);
        --inFlight().running;
        inFlight().cv.notify_all();
      },
      "dictionary analysis");
  return copy;
}

std::string newDictionaryID() {
  // One generator per thread, so no lock is needed; each is seeded once with two draws from the
  // random device.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  std::uint64_t hi = rng();
  std::uint64_t lo = rng();
  // Example: low bits 0xABCD become 0x0BCD after the mask and 0x4BCD after the OR, so the third
  // group prints as "4bcd". On the next line the top two bits of `lo` become 10, so the fourth
  // group starts with 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 10
  // Each half gives 16 hex digits, split 8-4-4 and 4-12. The zero padding keeps the length at 36
  // even when a group has leading zeros.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFull);
}

// The number may be out of date as soon as the lock is released.
std::size_t analysesRunning() {
  std::lock_guard lock(inFlight().mu);
  return inFlight().running;
}

// Returns true at once when nothing runs, and false when the timeout passes with an analysis still
// running. The predicate is checked with the lock held, so early or spurious wake-ups do no harm.
bool waitForAnalysesForTests(std::chrono::milliseconds timeout) {
  std::unique_lock lock(inFlight().mu);
  return inFlight().cv.wait_for(lock, timeout, [] { return inFlight().running == 0; });
}

}  // namespace connector::dictionary
