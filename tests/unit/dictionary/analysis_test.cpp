// The analysis pipeline against a scripted schema reader and the fake backend's AI endpoint:
// progress steps, batches and their fallbacks, selection, merge, failures, publication, the flag
// that holds the configuration refresh back, and two analyses of one data source at once.
#include "tests/unit/dictionary/dictionary_fixture.hpp"

#include <latch>
#include <thread>

#include "connector/dictionary/dictionary_exchange.hpp"

namespace connector::dictionary::test {
namespace {

using connector::testing::LogCapture;
using connector::testing::WaitFor;

// The part of a ProgressUpdate that the tests compare, with a defaulted == so that a whole
// sequence of steps can be checked in one EXPECT_EQ, order included.
struct Step {
  std::int64_t total, processed, percent;
  std::string text, status;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{" << s.total << "," << s.processed << "," << s.percent << ",\"" << s.text << "\"," << s.status << "}";
}

std::vector<Step> StepsOf(const std::vector<ProgressUpdate>& updates) {
  std::vector<Step> out;
  for (const auto& u : updates) out.push_back({u.TotalTables, u.ProcessedTables, u.ProgressPercent, u.CurrentTable, u.Status});
  return out;
}

class Analysis : public DictionaryTest {
 protected:
  // Runs an analysis of "ds1" on the seeded dictionary "dict" and returns its progress updates.
  std::vector<ProgressUpdate> RunOnSeeded(std::vector<std::string> selected = {}, std::int64_t max_tables = 50) {
    // The subscription comes before the start, because the worker could send its first update
    // before AnalyzeDataSource returns.
    auto q = progressTracker().Subscribe("dict");
    // With a selection the schema reader is asked for kSelectionTableLimit tables instead of
    // max_tables; the 5 reaches it unchanged, as the call recorded in the test of the empty
    // selection shows.
    auto started = AnalyzeDataSource("ds1", max_tables, 5, std::move(selected));
    EXPECT_TRUE(started.ok());
    auto updates = Collect(q);
    progressTracker().Unsubscribe("dict", q);
    // Waits for the worker itself, not just for its updates, so that callers can read the stored
    // dictionary and the backend's requests without racing it.
    EXPECT_TRUE(waitForAnalysesForTests(5s));
    return updates;
  }
};

// 23 tables make batches of 10, 10 and 3. A batch reports twice: first with the name of its first
// table and the old counts, then with the new counts. With the two opening steps and the closing
// one that gives 2 + 3 x 2 + 1 = 9 updates.
TEST_F(Analysis, TwentyThreeTablesGoInBatchesOfTenWithTheirProgressSteps) {
  Seed("dict");
  reader_->SetTables(MakeTables(23));
  auto updates = RunOnSeeded();

  const std::string a = "analyzing";
  // The percent is cut, not rounded: 10 x 100 / 23 = 43.4 gives 43, and 20 x 100 / 23 = 86.9 gives
  // 86 where rounding would give 87.
  EXPECT_EQ(StepsOf(updates), (std::vector<Step>{
                                  {0, 0, 0, "Lendo schema do banco de dados...", a},
                                  {23, 0, 0, "Iniciando análise com IA...", a},
                                  {23, 0, 0, "Analisando: t01", a},
                                  {23, 10, 43, "Processadas 10/23 tabelas", a},
                                  {23, 10, 43, "Analisando: t11", a},
                                  {23, 20, 86, "Processadas 20/23 tabelas", a},
                                  {23, 20, 86, "Analisando: t21", a},
                                  {23, 23, 100, "Processadas 23/23 tabelas", a},
                                  {23, 23, 100, "Análise concluída!", "completed"},
                              }));
  auto batches = ai_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 10u);
  EXPECT_EQ(batches[1].front(), "t11");
  EXPECT_EQ(batches[2], (std::vector<std::string>{"t21", "t22", "t23"}));

  core::DataDictionary d = Snapshot("dict");
  EXPECT_EQ(d.Status, "completed");
  EXPECT_EQ(d.ProcessedTables, 23);
  EXPECT_EQ(d.ProgressPercent, 100);
  ASSERT_EQ(d.Tables.size(), 23u);
  for (const auto& t : d.Tables) {
    EXPECT_EQ(t.Description, "IA: " + t.TableName);
    EXPECT_TRUE(t.AIGenerated);
    // A table described by the AI is stored with a null index list; the plain conversion keeps the
    // indexes, and Batches uses that difference to tell the two paths apart.
    EXPECT_TRUE(t.Indexes.IsNull());
    ASSERT_EQ(t.Columns.size(), 3u);
    EXPECT_EQ(t.Columns[1].SampleValues, core::NullableList<std::string>(std::vector<std::string>{"[email]"}));
    // Stored samples are redacted on this path too: the number becomes "[cpf]" here, although the
    // request checked below carries it as a number.
    EXPECT_EQ(t.Columns[2].SampleValues, core::NullableList<std::string>(std::vector<std::string>{"[cpf]"}));
  }
  // The AI sees redacted texts, and numbers as the database gave them.
  const std::string body = ai_.Bodies().front();
  EXPECT_NE(body.find(R"("email":"[email]")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("doc":12345678909)"), std::string::npos) << body;
  EXPECT_EQ(body.find("ana@exemplo"), std::string::npos);
  EXPECT_EQ(ai_.Bodies().size(), 3u);
}

struct BatchCase {
  const char* name;
  // The int is the number of the AI call counted from 1, so {2, kFailing} hits the batch that
  // plain_batches calls 1.
  std::vector<std::pair<int, AIReply>> replies;  // per call
  // The reply for calls that have no entry in replies; an entry wins over it, as
  // last_refused_after_slow needs.
  std::optional<AIReply> always;
  std::vector<int> plain_batches;  // 0-based batches described by the plain conversion
};

class Batches : public Analysis, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batches, AFailedBatchFallsBackToPlainTextsTheOthersKeepTheAIs) {
  const BatchCase& c = GetParam();
  ai_.SetSlowDelay(20ms);
  if (c.always) ai_.Always(*c.always);
  for (const auto& [n, r] : c.replies) ai_.OnCall(n, r);
  Seed("dict");
  reader_->SetTables(MakeTables(23));
  auto updates = RunOnSeeded();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().Status, "completed");
  EXPECT_EQ(ai_.Calls(), 3);  // a failed batch does not stop the next one

  core::DataDictionary d = Snapshot("dict");
  ASSERT_EQ(d.Tables.size(), 23u);
  for (std::size_t i = 0; i < d.Tables.size(); ++i) {
    const auto& t = d.Tables[i];
    SCOPED_TRACE(t.TableName);
    // Tables are stored in the reader's order, so the index gives the batch: 0 to 9 is batch 0, 10
    // to 19 is batch 1, 20 to 22 is batch 2.
    const int batch = static_cast<int>(i / 10);
    const bool plain = std::find(c.plain_batches.begin(), c.plain_batches.end(), batch) != c.plain_batches.end();
    EXPECT_EQ(t.AIGenerated, !plain);
    EXPECT_EQ(t.Description, (plain ? "Tabela " : "IA: ") + t.TableName);
    EXPECT_EQ(t.Columns[0].Description, plain ? "Campo id" : "IA: id");
    EXPECT_EQ(t.Indexes.IsNull(), !plain);
    EXPECT_EQ(t.RowCount, static_cast<std::int64_t>((i + 1) * 10));
    EXPECT_EQ(t.Columns[2].SampleValues, core::NullableList<std::string>(std::vector<std::string>{"[cpf]"}));
  }
}

// Slowness alone is no reason to fall back: slow_replies expects no plain batch, and
// last_refused_after_slow expects one only for the refused third call.
INSTANTIATE_TEST_SUITE_P(
    Dictionary, Batches,
    ::testing::Values(BatchCase{"second_refused", {{2, AIReply::kFailing}}, std::nullopt, {1}},
                      BatchCase{"first_malformed", {{1, AIReply::kMalformed}}, std::nullopt, {0}},
                      BatchCase{"all_refused", {}, AIReply::kFailing, {0, 1, 2}},
                      BatchCase{"all_malformed", {}, AIReply::kMalformed, {0, 1, 2}},
                      BatchCase{"slow_replies", {}, AIReply::kSlow, {}},
                      BatchCase{"last_refused_after_slow", {{3, AIReply::kFailing}}, AIReply::kSlow, {2}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Analysis, WithoutATokenEveryTableGetsPlainTextsAndTheAnalysisStillCompletes) {
  // An identity without a token. The 12 tables would make two batches, but the batch steps are
  // left out: only the opening and closing texts are sent.
  core::resetIdentityForTests({});
  LogCapture logs;
  Seed("dict");
  reader_->SetTables(MakeTables(12));
  auto updates = RunOnSeeded();
  std::vector<std::string> texts;
  for (const auto& u : updates) texts.push_back(u.CurrentTable);
  EXPECT_EQ(texts, (std::vector<std::string>{"Lendo schema do banco de dados...", "Iniciando análise com IA...",
                                             "Análise concluída!"}));
  EXPECT_EQ(updates.back().Status, "completed");
  EXPECT_EQ(ai_.Calls(), 0);
  // Publishing needs the token as well. Its failure is only logged, so the status stays
  // "completed" although nothing reached the backend.
  EXPECT_TRUE(backend_.Requests("POST", kPublish).empty());
  EXPECT_TRUE(logs.Contains("⚠️  Token not available, using simple conversion"));
  EXPECT_TRUE(logs.Contains("⚠️  Error sending dictionary to backend: token de autenticação não disponível"));
  core::DataDictionary d = Snapshot("dict");
  ASSERT_EQ(d.Tables.size(), 12u);
  for (const auto& t : d.Tables) {
    EXPECT_EQ(t.Description, "Tabela " + t.TableName);
    for (const auto& c : t.Columns) EXPECT_EQ(c.Description, "Campo " + c.Name);
  }
}

TEST_F(Analysis, ASelectionThatMatchesNothingKeepsTheTablesAndCompletesEmpty) {
  Seed("dict", {StoredTable("antiga", "minha")});
  reader_->SetTables(MakeTables(3));
  LogCapture logs;
  auto updates = RunOnSeeded({"nao_existe"});
  // The selection is applied after reading: the reader is asked for up to kSelectionTableLimit
  // tables, and the call carries no names. That is why the log can list tables that do exist, here
  // all three since it stops at five.
  EXPECT_EQ(reader_->Calls(), (std::vector<std::pair<int, int>>{{kSelectionTableLimit, 5}}));
  EXPECT_TRUE(logs.Contains("⚠️  NO tables found! First 5 available tables in database:"));
  EXPECT_TRUE(logs.Contains("   - t03"));
  EXPECT_EQ(ai_.Calls(), 0);
  ASSERT_FALSE(updates.empty());
  // With a total of 0 there is nothing to divide, so the percent stays 0 even in the completed
  // update.
  EXPECT_EQ(StepsOf({updates.back()}), (std::vector<Step>{{0, 0, 0, "Análise concluída!", "completed"}}));
  core::DataDictionary d = Snapshot("dict");
  ASSERT_EQ(d.Tables.size(), 1u);
  EXPECT_EQ(d.Tables[0].Description, "minha");
  EXPECT_EQ(backend_.Requests("POST", kPublish).size(), 1u);
}

TEST_F(Analysis, AReanalysisOfSelectedTablesReplacesOnlyThose) {
  Seed("dict", {StoredTable("t01", "editada 1"), StoredTable("t02", "editada 2"), StoredTable("velha", "fica")});
  reader_->SetTables(MakeTables(4));
  RunOnSeeded({"t02", "t04", "T01"});  // names compare exactly: "T01" selects nothing
  core::DataDictionary d = Snapshot("dict");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : d.Tables) got.emplace_back(t.TableName, t.Description);
  // Stored tables keep their places and t04, new to the dictionary, goes to the end. t01 keeps its
  // edited text although the reader offers it, because it was not selected.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"t01", "editada 1"}, {"t02", "IA: t02"}, {"velha", "fica"}, {"t04", "IA: t04"}}));
  EXPECT_EQ(ai_.Batches(), (std::vector<std::vector<std::string>>{{"t02", "t04"}}));
}

TEST_F(Analysis, ASchemaFailureEndsInErrorWithOneErrorUpdate) {
  Seed("dict", {StoredTable("t01", "fica")});
  reader_->Fail(Error::Make(Errc::kUnavailable, "dial tcp 10.0.0.1:5432: connection refused"));
  LogCapture logs;
  auto updates = RunOnSeeded();
  // The error update repeats the text of the step that failed and changes only the status, so the
  // cause has to be read from the record's ErrorMessage.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(StepsOf(updates), (std::vector<Step>{{0, 0, 0, "Lendo schema do banco de dados...", "analyzing"},
                                                 {0, 0, 0, "Lendo schema do banco de dados...", "error"}}));
  core::DataDictionary d = Snapshot("dict");
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.ErrorMessage, "erro ao ler schema: dial tcp 10.0.0.1:5432: connection refused");
  ASSERT_EQ(d.Tables.size(), 1u);
  EXPECT_EQ(d.Tables[0].Description, "fica");
  EXPECT_TRUE(logs.Contains("❌ Error in analysis: erro ao ler schema: dial tcp"));
  EXPECT_EQ(ai_.Calls(), 0);
  EXPECT_TRUE(backend_.Requests("POST", kPublish).empty());
  // The error text stays after a later successful analysis.
  reader_ = std::make_shared<FakeReader>();
  reader_->SetTables(MakeTables(1));
  // reader_ now points to a new object while the registry still holds the failing one, so the new
  // reader must be registered under the same kind.
  datasources::RegisterSchemaReader("fakedb", reader_);
  RunOnSeeded();
  d = Snapshot("dict");
  EXPECT_EQ(d.Status, "completed");
  EXPECT_EQ(d.ErrorMessage, "erro ao ler schema: dial tcp 10.0.0.1:5432: connection refused");
}

TEST_F(Analysis, AKindWithoutSchemaReaderFails) {
  core::DataSource ds = *core::getDataSource("ds1");
  ds.Type = "nosuchdb";
  ASSERT_TRUE(core::updateDataSource(ds).ok());
  Seed("dict");
  auto updates = RunOnSeeded();
  // The kind is checked before the first step is sent, so the error is the only update, and its
  // text lacks the "erro ao ler schema: " prefix of a failed read.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Status, "error");
  EXPECT_EQ(Snapshot("dict").ErrorMessage, "tipo de banco não suportado: nosuchdb");
}

TEST_F(Analysis, AnUnknownDataSourceStartsNothing) {
  auto r = AnalyzeDataSource("nope", 50, 5, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "datasource não encontrado: nope");
  EXPECT_TRUE(core::getAllDictionaryReferences().empty());
  EXPECT_EQ(analysesRunning(), 0u);
}

TEST_F(Analysis, ANewDictionaryStartsAnalyzingEmptyAndGetsAReference) {
  reader_->SetTables(MakeTables(2));
  auto started = AnalyzeDataSource("ds1", 50, 5, {});
  ASSERT_TRUE(started.ok());
  // The worker may already be busy while these lines run, so the result has to hold the state at
  // the start and not follow the worker.
  const core::DataDictionary& d = *started;
  // A UUID in text form: 32 hexadecimal digits and 4 hyphens. Index 14 is the first digit of the
  // third group, after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(d.ID.size(), 36u);
  EXPECT_EQ(d.ID[14], '4');  // version 4
  EXPECT_EQ(d.Status, "analyzing");
  EXPECT_EQ(d.DataSourceName, "Loja");
  const std::string json = core::ToJson(d);
  // An empty list is written as [] and a null one as null. Tables must start out empty and not
  // null; error_message and backend_id are left out while they have no value.
  EXPECT_NE(json.find(R"("tables":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("functions":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("soft_delete":{"enabled":false,"column_name":"","column_type":"","deleted_value":""})"),
            std::string::npos);
  EXPECT_EQ(json.find("error_message"), std::string::npos);
  EXPECT_EQ(json.find("backend_id"), std::string::npos);
  ASSERT_TRUE(waitForAnalysesForTests(5s));
  auto ref = core::getDictionaryReferenceByDataSource("ds1");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->ID, d.ID);
  EXPECT_EQ(Snapshot(d.ID).Status, "completed");
  EXPECT_NE(newDictionaryID(), newDictionaryID());
}

TEST_F(Analysis, ThePublicationSendsTheDictionaryAsPublicWithTheDataSourcesType) {
  Seed("dict");
  reader_->SetTables(MakeTables(1));
  RunOnSeeded();
  auto sent = backend_.Requests("POST", kPublish);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer bc_dictionary");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  const std::string& body = sent[0].body;
  // The body is checked as text because the order of keys counts: the outer object and
  // dictionary_data have sorted keys, while soft_delete and the tables keep their record order
  // ("enabled" before "column_name"). Only both ends are compared; the columns in between are left
  // out.
  EXPECT_TRUE(body.starts_with(R"({"datasource_id":"ds1","datasource_name":"Loja","datasource_type":"fakedb",)"
                               R"("description":"Dicionário de dados para Loja","dictionary_data":{"functions":null,)"
                               R"("soft_delete":{"enabled":false,"column_name":"","column_type":"","deleted_value":""},)"
                               R"("tables":[{"table_name":"t01","description":"IA: t01",)"))
      << body;
  EXPECT_TRUE(body.ends_with(R"(}]},"is_public":true,"name":"Loja"})")) << body;
}

TEST_F(Analysis, AFailedPublicationIsLoggedAndTheAnalysisCompletes) {
  backend_.Reply("POST", kPublish, {500, "indisponível"});
  Seed("dict");
  reader_->SetTables(MakeTables(1));
  LogCapture logs;
  auto updates = RunOnSeeded();
  EXPECT_EQ(updates.back().Status, "completed");
  EXPECT_TRUE(logs.Contains("⚠️  Error sending dictionary to backend: backend retornou status 500: indisponível"));
  EXPECT_EQ(Snapshot("dict").Status, "completed");
}

TEST_F(Analysis, TheRefreshAndTheManualSyncSkipTheirTurnDuringTheAIStage) {
  backend_.Reply("GET", "/api/connector/config-version", {200, R"({"version": 7})"});
  backend_.Reply("GET", "/api/connector/full-config", {200, "{}"});
  Seed("dict");
  reader_->SetTables(MakeTables(3));
  // The held reply keeps the worker inside its AI stage, so the flag stays set for as long as the
  // test needs. WaitForCalls then makes sure that the stage has been reached before the flag is
  // read.
  ai_.Hold();
  LogCapture logs;
  ASSERT_TRUE(AnalyzeDataSource("ds1", 50, 5, {}).ok());
  ASSERT_TRUE(ai_.WaitForCalls(1));
  EXPECT_TRUE(core::isAIAnalysisRunning());

  core::startConfigRefreshLoop();
  ASSERT_TRUE(WaitFor([&] { return logs.Matching("⏸️  Config reload deferred — AI analysis in progress").size() >= 2; }));
  // The manual sync adds a deferral of its own. The check is for at least three because the loop
  // may log more in the meantime.
  checkAndSyncDictionaries();
  EXPECT_GE(logs.Matching("⏸️  Config reload deferred — AI analysis in progress").size(), 3u);
  EXPECT_TRUE(backend_.Requests("GET", "/api/connector/config-version").empty());
  EXPECT_TRUE(backend_.Requests("GET", "/api/connector/full-config").empty());

  ai_.Release();
  ASSERT_TRUE(waitForAnalysesForTests(5s));
  EXPECT_FALSE(core::isAIAnalysisRunning());
  // Once the stage is over the refresh takes its turns again.
  EXPECT_TRUE(backend_.WaitForRequests("GET", "/api/connector/config-version", 1));
  core::stopConfigRefreshLoopsForTests();
  EXPECT_TRUE(logs.Contains("🔒 AI analysis started — config reloads temporarily blocked"));
  EXPECT_TRUE(logs.Contains("✅ AI analysis complete — config reloads allowed again"));
}

TEST_F(Analysis, TwoAnalysesOfOneDataSourceRunOnTheSameRecord) {
  reader_->SetTables(MakeTables(4));
  ai_.Hold();
  LogCapture logs;
  auto first = AnalyzeDataSource("ds1", 50, 5, {});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(ai_.WaitForCalls(1));
  auto second = AnalyzeDataSource("ds1", 50, 5, {});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->ID, second->ID);
  EXPECT_EQ(second->Status, "analyzing");
  EXPECT_TRUE(logs.Contains("♻️  Reusing existing dictionary for incremental analysis"));
  ASSERT_TRUE(ai_.WaitForCalls(2));
  EXPECT_EQ(analysesRunning(), 2u);

  // The first ends; the second's AI stage still runs, so the refresh must still wait.
  ai_.ReleaseCall(1);
  ASSERT_TRUE(logs.WaitFor("✅ Analysis complete: 4 tables analyzed (total in dictionary: 4)"));
  // One analysis ending must not lift the hold of another, so a plain flag cleared by whichever
  // ends first would fail here.
  EXPECT_TRUE(core::isAIAnalysisRunning());
  EXPECT_EQ(Snapshot(first->ID).Status, "completed");

  ai_.Release();
  ASSERT_TRUE(waitForAnalysesForTests(5s));
  EXPECT_FALSE(core::isAIAnalysisRunning());
  // Both results merge by table name, so the second run replaces the four tables of the first and
  // the total stays 4, not 8.
  EXPECT_EQ(logs.Matching("✅ Analysis complete: 4 tables analyzed (total in dictionary: 4)").size(), 2u);
  EXPECT_EQ(core::getAllDictionaryReferences().size(), 1u);
  core::DataDictionary d = Snapshot(first->ID);
  EXPECT_EQ(d.Status, "completed");
  EXPECT_EQ(d.Tables.size(), 4u);
}

// Two starts at the same moment for a data source without a dictionary (a double click, two
// tabs) make one dictionary, not one each.
TEST_F(Analysis, TwoFirstStartsAtOnceMakeOneDictionary) {
  reader_->SetTables(MakeTables(1));
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    for (const auto& ref : core::getAllDictionaryReferences()) ASSERT_TRUE(core::deleteDictionaryFile(ref.ID).ok());
    std::latch go(2);
    std::string ids[2];
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop changes it while the thread runs. Each thread
      // writes its own slot and the slots are read only after join, so they need no lock.
      starts.emplace_back([&, i] {
        go.arrive_and_wait();
        auto started = AnalyzeDataSource("ds1", 50, 5, {});
        if (started.ok()) ids[i] = started->ID;
      });
    }
    for (auto& t : starts) t.join();
    ASSERT_TRUE(waitForAnalysesForTests(5s));
    // Needed beside the comparison: two failed starts would leave two equal, empty IDs.
    EXPECT_FALSE(ids[0].empty());
    EXPECT_EQ(ids[0], ids[1]);
    ASSERT_EQ(core::getAllDictionaryReferences().size(), 1u);
  }
}

TEST(PlainConversion, SamplesIndexesAndTexts) {
  // Unsets the variable for this test, so that a setting in the environment does not change the
  // expected samples.
  testing::ScopedEnv on("CONNECTOR_PII_REDACTION_DISABLED", std::nullopt);
  datasources::RawTableInfo t;
  t.TableName = "pedidos";
  t.RowCount = 7;
  t.Columns = {{"n", "int", 0, false}, {"flag", "bool", 0, true}, {"v", "float8", 0, true}, {"senha", "text", 10, true},
               {"vazia", "text", 0, true}};
  t.Indexes = {{"pedidos_pkey", {"n"}, true, true, "btree"}};
  t.SampleRows = bj::parse(R"([{"n": 12345678909, "flag": true, "v": 1.5, "senha": "x", "vazia": null},
                               {"n": 2, "flag": false, "v": 1e21, "senha": null},
                               {"n": 3}, {"n": 4}, {"n": 5}, {"n": 6}, "not a row"])").as_array();
  core::TableMetadata m = convertSingleTable(t);
  EXPECT_EQ(m.Description, "Tabela pedidos");
  EXPECT_EQ(m.RowCount, 7);
  EXPECT_FALSE(m.AIGenerated);
  ASSERT_EQ(m.Columns.size(), 5u);
  using L = std::vector<std::string>;
  // At most five values are kept, so the 6 of the sixth row is missing. Numbers are redacted like
  // texts: the eleven digits of the first row give "[cpf]".
  EXPECT_EQ(m.Columns[0].SampleValues, core::NullableList<std::string>(L{"[cpf]", "2", "3", "4", "5"}));
  EXPECT_EQ(m.Columns[1].SampleValues, core::NullableList<std::string>(L{"true", "false"}));
  EXPECT_EQ(m.Columns[2].SampleValues, core::NullableList<std::string>(L{"1.5", "1e+21"}));
  // The column's name decides here, as even the value "x" is replaced; the null in the second row
  // adds no entry.
  EXPECT_EQ(m.Columns[3].SampleValues, core::NullableList<std::string>(L{"[redacted]"}));
  EXPECT_TRUE(m.Columns[4].SampleValues.IsNull());
  EXPECT_EQ(m.Columns[3].Size, 10);
  EXPECT_EQ(m.Columns[0].Description, "Campo n");
  ASSERT_EQ(m.Indexes.size(), 1u);
  EXPECT_EQ(m.Indexes[0], (core::IndexMetadata{"pedidos_pkey", core::NullableList<std::string>(L{"n"}), true, true, "btree"}));
}

TEST(Merge, AnalysedTablesReplaceStoredOnesInTheirPlace) {
  auto named = [](const char* n, const char* d) { return StoredTable(n, d); };
  // The first list is the stored one, the second the new analysis. b is replaced in its place and
  // c, which is new, goes to the end. The stored duplicate of a collapses: it keeps the place of
  // the first entry and the text of the last, hence a=3.
  auto merged = mergeTables({named("a", "1"), named("b", "2"), named("a", "3")}, {named("b", "novo"), named("c", "4")});
  std::vector<std::string> got;
  for (const auto& t : merged) got.push_back(t.TableName + "=" + t.Description);
  EXPECT_EQ(got, (std::vector<std::string>{"a=3", "b=novo", "c=4"}));
  EXPECT_FALSE(mergeTables({}, {}).IsNull());
}

}  // namespace
}  // namespace connector::dictionary::test
