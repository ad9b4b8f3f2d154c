// The operations behind the console's data-dictionary routes: statuses, texts and what each
// changes (or leaves alone on bad input).
#include "tests/unit/dictionary/dictionary_fixture.hpp"

#include "connector/dictionary/dictionary_api.hpp"
#include "connector/dictionary/table_lister.hpp"

namespace connector::dictionary::test {
namespace {

using connector::testing::LogCapture;

// Checks the data-dictionary operations by calling their reply functions directly and comparing
// status, content type and body, then looking at what changed behind them. State comes from the
// fixture: a table reader that records the limits it was asked for, a backend that records
// requests and returns prepared replies, and the shared dictionary store that Seed fills. Refusal
// cases also look at the store or the recorded requests, so a correct error text alone is not
// enough to pass. Replies and failures have to be set up before the call that uses them, and work
// that goes on after a reply is waited for before its result is checked.
class Api : public DictionaryTest {};

// Checks the JSON content type and the closing newline, then parses the body. Parsing accepts the
// newline as trailing whitespace but throws on text that is not JSON. The status is left to the
// caller.
bj::value JsonOf(const ApiReply& r) {
  EXPECT_EQ(r.content_type, "application/json") << r.body;
  EXPECT_TRUE(r.body.ends_with("\n"));
  return bj::parse(r.body);
}

// Adds the newline that plain-text replies end with, so callers pass the bare message. The
// comparison is exact, so a changed accent or capital fails the test.
void ExpectText(const ApiReply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, text + "\n");
}

core::ColumnMetadata Column(const char* name) {
  core::ColumnMetadata c;
  c.Name = name;
  c.AIGenerated = true;
  return c;
}

TEST_F(Api, AnalysisParametersAreCappedAndDefaulted) {
  struct Case {
    const char* name;
    const char* body;
    // What the reader should be asked for, as table limit then sample rows. Values above 200 and
    // 50 are cut down, and missing or unreadable ones become 50 and 5. Each field falls back by
    // itself: a string "3" for max_tables gives 50 while sample_rows keeps its 2. Negative and
    // zero values pass through, and a table selection replaces the requested limit of 3 with
    // kSelectionTableLimit.
    std::pair<int, int> asked;
  };
  const Case cases[] = {
      {"caps", R"({"max_tables": 500, "sample_rows": 100})", {200, 50}},
      {"no_body", "", {50, 5}},
      {"not_json", "max_tables=3", {50, 5}},
      {"wrong_type_keeps_default", R"({"max_tables": "3", "sample_rows": 2})", {50, 2}},
      {"no_lower_bound", R"({"max_tables": -1, "sample_rows": 0})", {-1, 0}},
      {"selection_reads_everything", R"({"max_tables": 3, "selected_tables": ["t01"]})", {kSelectionTableLimit, 5}},
  };
  reader_->SetTables(MakeTables(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls pile up across the cases, so each case compares against the count taken
    // just before it.
    const std::size_t before = reader_->Calls().size();
    ApiReply r = startAnalysisReply("ds1", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    bj::value v = JsonOf(r);
    EXPECT_EQ(v.at("status"), "analyzing");
    EXPECT_EQ(v.at("datasource_id"), "ds1");
    // The reply says "analyzing" before the work is known to be done. Without this wait the
    // reader's call might not be recorded yet, and one case's analysis could run into the next.
    ASSERT_TRUE(waitForAnalysesForTests(5s));
    ASSERT_EQ(reader_->Calls().size(), before + 1);
    EXPECT_EQ(reader_->Calls().back(), c.asked);
  }
}

TEST_F(Api, AnalysisOfAnUnknownDataSourceIs400AndStoresNothing) {
  ExpectText(startAnalysisReply("nope", "{}"), 400, "datasource não encontrado: nope");
  EXPECT_TRUE(core::dictionaryStore.empty());
}

TEST_F(Api, GetByIdAndList) {
  ExpectText(getDictionaryReply("none"), 404, "Dicionário não encontrado");
  EXPECT_EQ(listDictionariesReply().body, "[]\n");
  Seed("d1", {StoredTable("a", "x")});
  ApiReply r = getDictionaryReply("d1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(JsonOf(r).at("tables").as_array().size(), 1u);
  bj::value list = JsonOf(listDictionariesReply());
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].at("id"), "d1");
  EXPECT_EQ(list.as_array()[0].at("datasource_id"), "ds1");
}

TEST_F(Api, UpdateReplacesTheRecordMarksItEditedAndPublishesIt) {
  auto stored = Seed("d1");
  {
    // The record is already in the store, so its field is changed under the configuration lock.
    // The inner scope releases the lock before the update is called.
    std::unique_lock lock(core::inMemoryConfig.mu);
    stored->CreatedAt = core::Timestamp::FromUnix(1'600'000'000);
  }
  // The body disagrees with the stored record on purpose. The id from the route and the stored
  // creation time win over "other" and 2030, while last_updated is taken from the body. The edit
  // flags are forced: user_modified false becomes true on the table, and ai_generated true becomes
  // false on the column.
  const std::string body = R"({"id": "other", "datasource_id": "ds1", "datasource_name": "Loja",
      "created_at": "2030-01-01T00:00:00Z", "last_updated": "2031-02-03T04:05:06Z",
      "tables": [{"table_name": "a", "description": "minha", "user_modified": false,
                  "columns": [{"name": "c", "ai_generated": true, "description": "d"}]}]})";
  ApiReply r = updateDictionaryReply("d1", body);
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value v = JsonOf(r);
  EXPECT_EQ(v.at("id"), "d1");
  EXPECT_EQ(v.at("user_modified"), true);
  // This is Unix time 1,600,000,000, set on the stored record above, written in UTC.
  EXPECT_EQ(v.at("created_at"), "2020-09-13T12:26:40Z");
  EXPECT_EQ(v.at("last_updated"), "2031-02-03T04:05:06Z");
  EXPECT_EQ(v.at("status"), "");  // a body without status leaves it empty
  EXPECT_EQ(v.at("tables").at(0).at("user_modified"), true);
  EXPECT_EQ(v.at("tables").at(0).at("columns").at(0).at("ai_generated"), false);
  // The store holds the edited record in place of the old one, and the backend got it.
  EXPECT_NE(core::getDictionary("d1"), stored);
  EXPECT_EQ(Snapshot("d1").Tables.at(0).Description, "minha");
  auto sent = backend_.Requests("POST", kPublish);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("description":"minha")"), std::string::npos);
}

// The first case pairs a broken body with an unknown id and expects 400, which fixes the order:
// the body is parsed before the id is looked up. Only a readable body can lead to 404.
TEST_F(Api, UpdateRefusesBadBodiesFirstAndUnknownIDsAndChangesNothing) {
  auto stored = Seed("d1", {StoredTable("a", "x")});
  struct Case {
    const char* name;
    const char* id;
    const char* body;
    int status;
    const char* text_start;
  };
  const Case cases[] = {
      {"not_json_unknown_id", "nope", "{nope", 400, "Dados inválidos: invalid character 'n'"},
      {"not_json_known_id", "d1", "[1,2", 400, "Dados inválidos: "},
      {"empty_body", "d1", "", 400, "Dados inválidos: EOF"},
      {"wrong_type", "d1", R"({"tables": "x"})", 400, "Dados inválidos: json: cannot unmarshal string"},
      {"valid_unknown_id", "nope", R"({"tables": []})", 404, "Dicionário não encontrado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply r = updateDictionaryReply(c.id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.text_start)) << r.body;
    // Compares pointers, not contents: the store must still hold the very same object. The next
    // check makes sure that a refused update does not create a record under the unknown id.
    EXPECT_EQ(core::getDictionary("d1"), stored);
    EXPECT_EQ(core::getDictionary("nope"), nullptr);
  }
  EXPECT_TRUE(backend_.Requests("POST", kPublish).empty());
}

TEST_F(Api, DeleteDictionaryNeedsAReference) {
  Seed("d1");
  // A record in the store without a reference (left by a configuration load) is not deleted.
  auto local = std::make_shared<core::DataDictionary>();
  local->ID = "local";
  // Put straight into the store, bypassing Seed, so that no reference exists for it. Deletion goes
  // by the reference, hence the 404 although the record can be found.
  core::dictionaryStore["local"] = local;
  ExpectText(deleteDictionaryReply("local"), 404, "Dicionário não encontrado");
  EXPECT_NE(core::getDictionary("local"), nullptr);
  ApiReply r = deleteDictionaryReply("d1");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(core::getDictionary("d1"), nullptr);
  EXPECT_TRUE(core::getAllDictionaryReferences().empty());
  ExpectText(deleteDictionaryReply("d1"), 404, "Dicionário não encontrado");
}

// Two tables share the name "a". Deleting it once removes the one described "1" and leaves "2" and
// "3" in their order. Names match by exact case, so "A" is not found.
TEST_F(Api, DeleteTableRemovesTheFirstOfThatName) {
  Seed("d1", {StoredTable("a", "1"), StoredTable("b", "2"), StoredTable("a", "3")});
  {
    core::DictionaryPtr d = core::getDictionary("d1");
    std::unique_lock lock(core::inMemoryConfig.mu);
    // Cleared first so that the later check proves that removing a table does not mark the
    // dictionary as edited.
    d->UserModified = false;
  }
  ExpectText(deleteTableReply("nope", "a"), 404, "Dicionário não encontrado");
  ExpectText(deleteTableReply("d1", "A"), 404, "Tabela não encontrada no dicionário");
  ApiReply r = deleteTableReply("d1", "a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Tabela removida com sucesso\"}\n");
  core::DataDictionary d = Snapshot("d1");
  ASSERT_EQ(d.Tables.size(), 2u);
  EXPECT_EQ(d.Tables[0].Description, "2");
  EXPECT_EQ(d.Tables[1].Description, "3");
  EXPECT_FALSE(d.UserModified);
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(Api, DeleteColumnMarksItsTableEdited) {
  core::TableMetadata t = StoredTable("a", "1");
  t.UserModified = false;
  // The duplicate "x" shows that one call removes only the first match: x, y, x becomes y, x.
  t.Columns = core::NullableList<core::ColumnMetadata>(std::vector<core::ColumnMetadata>{Column("x"), Column("y"), Column("x")});
  Seed("d1", {t});
  const core::Timestamp before = Snapshot("d1").LastUpdated;
  ExpectText(deleteColumnReply("nope", "a", "x"), 404, "Dicionário não encontrado");
  ExpectText(deleteColumnReply("d1", "b", "x"), 404, "Tabela não encontrada");
  ExpectText(deleteColumnReply("d1", "a", "z"), 404, "Coluna não encontrada");
  EXPECT_FALSE(Snapshot("d1").Tables[0].UserModified);  // refusals change nothing
  ApiReply r = deleteColumnReply("d1", "a", "x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Coluna removida com sucesso\"}\n");
  core::DataDictionary d = Snapshot("d1");
  ASSERT_EQ(d.Tables[0].Columns.size(), 2u);
  EXPECT_EQ(d.Tables[0].Columns[0].Name, "y");
  // The edit mark goes on the table that lost the column, not on the dictionary, whose update time
  // still moves forward. Nothing is sent to the backend.
  EXPECT_TRUE(d.Tables[0].UserModified);
  EXPECT_FALSE(d.UserModified);
  EXPECT_GT(d.LastUpdated, before);
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(Api, TablesListMarksWhatTheDictionaryKnows) {
  reader_->SetTables(MakeTables(4));
  ExpectText(listTablesReply("nope"), 404, "DataSource não encontrado");

  // No dictionary: nothing marked.
  bj::value none = JsonOf(listTablesReply("ds1"));
  ASSERT_EQ(none.as_array().size(), 4u);
  EXPECT_EQ(core::ToJson(core::DataDictionary{}).empty(), false);
  EXPECT_EQ(bj::serialize(none.as_array()[0]), R"({"name":"t01","row_count":10,"ai_analyzed":false,"last_analyzed":""})");
  // Listing asks for zero sample rows, since only names and row counts are needed.
  EXPECT_EQ(reader_->Calls().back(), (std::pair<int, int>{kTableListLimit, 0}));

  core::TableMetadata ai = StoredTable("t01", "ia");
  ai.AIGenerated = true;
  // The instant is 14:05:09 in UTC. The list prints it in the stored offset, three hours behind,
  // so 11:05:09 is expected, while the UTC timestamp of t02 prints as 14:05:09.
  ai.LastAnalyzed = core::Timestamp{1'772'892'309, 0, -3 * 3600};  // 2026-03-07 14:05:09 at -03:00
  core::TableMetadata plain = StoredTable("t02", "plain");
  plain.LastAnalyzed = core::Timestamp::FromUnix(1'772'892'309);
  core::TableMetadata never = StoredTable("t03", "zero");
  // Names match by exact case, so "T04" does not mark t04. A known table that was never analyzed
  // prints the zero date, whereas an unknown one gets an empty string.
  Seed("d1", {ai, plain, never, StoredTable("T04", "other case"), StoredTable("gone", "not listed")});
  LogCapture logs;
  bj::value marked = JsonOf(listTablesReply("ds1"));
  auto entry = [&](int i) { return bj::serialize(marked.as_array()[i]); };
  EXPECT_EQ(entry(0), R"({"name":"t01","row_count":10,"ai_analyzed":true,"last_analyzed":"2026-03-07 11:05:09"})");
  EXPECT_EQ(entry(1), R"({"name":"t02","row_count":20,"ai_analyzed":false,"last_analyzed":"2026-03-07 14:05:09"})");
  EXPECT_EQ(entry(2), R"({"name":"t03","row_count":30,"ai_analyzed":false,"last_analyzed":"0001-01-01 00:00:00"})");
  EXPECT_EQ(entry(3), R"({"name":"t04","row_count":40,"ai_analyzed":false,"last_analyzed":""})");
  // The second number counts the dictionary's tables, not the matches: five are stored, though
  // only three of them match a listed name.
  EXPECT_TRUE(logs.Contains("✅ Listed 4 tables (5 already analyzed)"));

  reader_->Fail(Error::Make("sem conexão"));
  ExpectText(listTablesReply("ds1"), 500, "erro ao ler schema: sem conexão");
}

TEST_F(Api, ExchangeRoutesReadTheBodyBeforeTheTokenTest) {
  // Must come before the array below, because the replies are computed while it is being built.
  core::resetIdentityForTests({});
  struct Case {
    const char* name;
    ApiReply reply;
    int status;
    const char* text;
  };
  // Without a token, a body that cannot be read still gives 400. Only a readable one, even an
  // empty object, gets as far as the 401.
  const Case cases[] = {
      {"publish_malformed", publishDictionaryReply("d1", "{"), 400, "unexpected end of JSON input"},
      {"publish_empty", publishDictionaryReply("d1", ""), 400, "EOF"},
      {"publish_wrong_type", publishDictionaryReply("d1", R"({"is_public": "yes"})"), 400,
       "json: cannot unmarshal string into Go struct field PublishRequest.is_public of type bool"},
      {"publish_no_token", publishDictionaryReply("d1", R"({"name": "x"})"), 401, "Connector not authenticated with backend"},
      {"import_malformed", importBackendDictionaryReply("[1"), 400, "unexpected end of JSON input"},
      {"import_no_token", importBackendDictionaryReply("{}"), 401, "Connector not authenticated with backend"},
      {"list_no_token", listBackendDictionariesReply(), 401, "Connector not authenticated with backend"},
      {"sync_no_token", manualSyncReply(), 401, "Connector not authenticated with backend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectText(c.reply, c.status, c.text);
  }
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(Api, ExchangeRoutesAnswerTheOperationsOutcome) {
  Seed("d1");
  // The backend's 201 becomes a 200 with a fixed message; its id, version and action are not
  // passed on.
  backend_.Reply("POST", kPublish, {201, R"({"id":"b9","version":3,"action":"updated"})"});
  ApiReply published = publishDictionaryReply("d1", R"({"name":"N","description":"D","is_public":true})");
  EXPECT_EQ(published.status, 200);
  EXPECT_EQ(published.body, "{\"message\":\"Dicionário publicado com sucesso\",\"success\":true}\n");
  ExpectText(publishDictionaryReply("nope", "{}"), 500,
             "erro ao carregar dicionário: dicionário nope não encontrado em memória - será carregado do backend");

  // The keys come back in sorted order and the null member is kept. A bare null from the backend
  // also stays null and does not turn into an empty list.
  backend_.Reply("GET", "/api/connector/dictionaries", {200, R"([{"id":"b1","version":2,"b":null,"a":1}])"});
  ApiReply list = listBackendDictionariesReply();
  EXPECT_EQ(list.body, "[{\"a\":1,\"b\":null,\"id\":\"b1\",\"version\":2}]\n");
  backend_.Reply("GET", "/api/connector/dictionaries", {200, "null"});
  EXPECT_EQ(listBackendDictionariesReply().body, "null\n");
  // A backend failure becomes a 500 here, with the original status and body carried in the text.
  backend_.Reply("GET", "/api/connector/dictionaries", {502, "bad gateway"});
  ExpectText(listBackendDictionariesReply(), 500, "erro do backend: bad gateway (status: 502)");

  ExpectText(importBackendDictionaryReply(R"({"backend_dict_id":"b1","target_datasource_id":"ds1"})"), 500,
             "erro do backend: not found (status: 404)");

  // Capture starts before the sync is requested so that no line is missed. The reply reports
  // success even though the configuration request fails; the failure shows up only in the log,
  // possibly later, so the test waits for it.
  LogCapture logs;
  backend_.Reply("GET", "/api/connector/full-config", {500, "x"});
  ApiReply sync = manualSyncReply();
  EXPECT_EQ(sync.body,
            "{\"message\":\"Sincronização iniciada. Verifique os logs para acompanhar o progresso.\",\"success\":true}\n");
  EXPECT_TRUE(logs.WaitFor("❌ Error reloading configuration: "));
}

}  // namespace
}  // namespace connector::dictionary::test
