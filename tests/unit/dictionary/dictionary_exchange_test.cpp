// Dictionaries between the agent and the backend: the backend's copy of one data source's
// dictionary, publication by hand, the backend's list, import, parseTime and the manual sync.
#include "tests/unit/dictionary/dictionary_fixture.hpp"

#include "connector/core/function_registry.hpp"
#include "connector/dictionary/dictionary_exchange.hpp"

namespace connector::dictionary::test {
namespace {

using connector::testing::LogCapture;
using connector::testing::RecordedRequest;

// Both the fetch of one data source's dictionary and the manual sync read this path, so one
// scripted reply serves either and the request counts below cover both.
constexpr const char* kFullConfig = "/api/connector/full-config";

class Exchange : public DictionaryTest {};

// `dictionaries` is pasted in unescaped, so it must already be valid JSON. "datasources" is
// deliberately a string where a list belongs: a fetch that decoded the whole configuration would
// fail on it, so passing shows that the fetch looks at the dictionaries alone.
std::string FullConfigWith(const std::string& dictionaries) {
  return R"({"datasources": "not examined", "dictionaries": )" + dictionaries + "}";
}

// Three entries test the choice: "other" belongs to ds2 and is passed over, "first" is the first
// match for ds1, and "second" matches too but comes too late.
TEST_F(Exchange, FetchTakesTheFirstDictionaryOfTheDataSource) {
  backend_.Reply("GET", kFullConfig, {200, FullConfigWith(R"([
      {"id": "other", "datasource_id": "ds2", "datasource_name": "B"},
      {"id": "first", "datasource_id": "ds1", "datasource_name": "Loja", "is_public": true, "version": 4,
       "created_at": "2026-01-02T03:04:05Z", "updated_at": null,
       "dictionary_data": {"tables": [{"table_name": "a", "row_count": 100.0}, {"table_name": 5}, "x"],
                           "soft_delete": {"enabled": true, "column_name": "deleted_at", "deleted_value": "NOT NULL"},
                           "functions": {"f": {"registered": true}}}},
      {"id": "second", "datasource_id": "ds1"}])")});
  auto r = fetchDictionaryFromBackendByDataSource("ds1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The result has two layers: r.ok() says the exchange worked, *r says a dictionary was found,
  // and **r is the dictionary itself. Dereferencing twice without both checks would be invalid
  // when none is found.
  ASSERT_TRUE(*r);
  const core::DataDictionary& d = **r;
  EXPECT_EQ(d.ID, "first");
  // Status, IsShared and BackendID stay at their defaults although the entry came from the
  // backend. Marking a record as a completed shared copy is left to the import, tested further
  // down.
  EXPECT_EQ(d.Status, "");
  EXPECT_FALSE(d.IsShared);
  EXPECT_TRUE(d.IsPublic);
  EXPECT_EQ(d.Version, 4);
  EXPECT_TRUE(d.BackendID.empty());
  // 1767323045 is 2026-01-02T03:04:05Z in Unix seconds: 1767225600 for the start of 2026, plus
  // 86400 for one day, plus 11045 for 3 h 4 min 5 s.
  EXPECT_EQ(d.CreatedAt, core::Timestamp::FromUnix(1'767'323'045));
  // A null "updated_at" gives the zero time here, whereas parseTime answers a null with the
  // current time.
  EXPECT_TRUE(d.LastUpdated.IsZero());
  ASSERT_EQ(d.Tables.size(), 1u);  // elements that do not decode are skipped
  // The reply writes 100.0; a number with a zero fraction still decodes into the integer count.
  EXPECT_EQ(d.Tables[0].RowCount, 100);
  // The rule has no "column_type" in the reply, so that field is expected to be empty while the
  // other three are filled.
  EXPECT_EQ(d.SoftDelete, (core::SoftDeleteConfig{true, "deleted_at", "", "NOT NULL"}));
  // The reply does hold a "functions" object, yet the fetched dictionary leaves the field null.
  // The import, in contrast, does take functions over.
  EXPECT_TRUE(d.Functions.IsNull());
  // Nothing of it is stored.
  EXPECT_EQ(core::getDictionary("first"), nullptr);
  // The token comes from the identity that the fixture's SetUp installs.
  EXPECT_EQ(backend_.Requests("GET", kFullConfig).at(0).Header("Authorization"), "Bearer bc_dictionary");
}

TEST_F(Exchange, FetchedTablesAndSoftDeleteFollowTheirOwnRules) {
  struct Case {
    const char* name;
    const char* data;
    // "null" and "[]" are different outcomes: a "tables" value that is not an array leaves the
    // list null, while an array whose elements all fail to decode gives an empty list.
    const char* want_tables;  // JSON of the fetched tables
    // True when the column name of the soft-delete rule must arrive. A rule with "enabled": false
    // is still taken, since being switched off is a valid state; a text in "enabled" discards the
    // rule with its column name.
    bool rule_taken;
  };
  const Case cases[] = {
      {"tables_not_array", R"({"tables": {"a": 1}})", "null", false},
      {"tables_none_decode", R"({"tables": [1, {"row_count": "x"}]})", "[]", false},
      {"rule_with_text_enabled_is_dropped_whole", R"({"soft_delete": {"enabled": "yes", "column_name": "c"}})", "null", false},
      {"rule_taken", R"({"soft_delete": {"enabled": false, "column_name": "c"}})", "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Reply("GET", kFullConfig,
                   {200, FullConfigWith(std::string(R"([{"id": "x", "datasource_id": "ds1", "dictionary_data": )") + c.data + "}]")});
    auto r = fetchDictionaryFromBackendByDataSource("ds1");
    ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "none" : r.error().Text());
    // The check goes through the JSON text because a null list and an empty one would both report
    // size 0.
    std::string tables = core::ToJson(**r);
    EXPECT_NE(tables.find(std::string(R"("tables":)") + c.want_tables), std::string::npos) << tables;
    EXPECT_EQ((*r)->SoftDelete.ColumnName, c.rule_taken ? "c" : "");
  }
}

// Each case expects an error, not an empty result, so a caller can tell a broken answer from a
// backend that has no dictionary. Only the start of the message is compared, which leaves the
// decoder's trailing detail free to vary.
TEST_F(Exchange, FetchFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* want_start;
  };
  const Case cases[] = {
      {"status", {500, "boom"}, "backend retornou status 500"},
      {"not_json", {200, "<html>"}, "erro ao decodificar resposta: invalid character '<'"},
      {"dictionaries_not_list", {200, R"({"dictionaries": {}})"}, "erro ao decodificar resposta: json: cannot unmarshal object"},
      {"member_of_wrong_type", {200, R"({"dictionaries": [{"version": "3"}]})"},
       "erro ao decodificar resposta: json: cannot unmarshal string into Go struct field BackendDictionary.dictionaries.version"},
      {"time_not_rfc3339", {200, R"({"dictionaries": [{"created_at": "ontem"}]})"}, "erro ao decodificar resposta: parsing time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Reply("GET", kFullConfig, c.reply);
    auto r = fetchDictionaryFromBackendByDataSource("ds1");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with(c.want_start)) << r.error().Text();
  }
  // A null list is a valid answer: the fetch succeeds, returns no dictionary and logs a warning
  // instead of failing.
  backend_.Reply("GET", kFullConfig, {200, R"({"dictionaries": null})"});
  LogCapture logs;
  auto none = fetchDictionaryFromBackendByDataSource("ds1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(logs.Contains("⚠️  No dictionary found in backend for datasource ds1"));

  // Counted before the token is removed. An unchanged count afterwards proves that the missing
  // token is noticed before any request leaves.
  const std::size_t asked = backend_.Requests("GET", kFullConfig).size();
  core::resetIdentityForTests({});
  auto no_token = fetchDictionaryFromBackendByDataSource("ds1");
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().Text(), "token de autenticação não disponível");
  EXPECT_EQ(backend_.Requests("GET", kFullConfig).size(), asked);
}

TEST_F(Exchange, PublishStoresTheBackendsIDVersionAndSharedFlag) {
  Seed("d1", {StoredTable("a", "x")});
  // The version arrives as 3.9 and is cut to 3, not rounded to 4; the dictionary, its reference
  // and the log line all have to show 3. "action" supplies the word "created" in the log.
  backend_.Reply("POST", kPublish, {201, R"({"id": "b-77", "version": 3.9, "action": "created"})"});
  LogCapture logs;
  // The empty name and description ask for the defaults: the name becomes "Loja" and the
  // description is built around it.
  ASSERT_TRUE(publishDictionaryToBackend("d1", "", "", true).ok());
  const std::string body = backend_.Requests("POST", kPublish).at(0).body;
  bj::value v = bj::parse(body);
  EXPECT_EQ(v.at("name"), "Loja");
  EXPECT_EQ(v.at("description"), "Dicionário de dados para Loja");
  EXPECT_EQ(v.at("datasource_type"), "fakedb");
  EXPECT_EQ(v.at("is_public"), true);
  EXPECT_EQ(v.at("dictionary_data").at("tables").as_array().size(), 1u);
  core::DataDictionary d = Snapshot("d1");
  EXPECT_EQ(d.BackendID, "b-77");
  EXPECT_EQ(d.Version, 3);
  EXPECT_TRUE(d.IsShared);
  EXPECT_TRUE(d.IsPublic);
  // The reference is stored beside the dictionary and is read separately, so it has to receive the
  // same four values. Updating only one of the two would leave them contradicting each other.
  auto ref = core::getDictionaryReference("d1");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->BackendID, "b-77");
  EXPECT_EQ(ref->Version, 3);
  EXPECT_TRUE(ref->IsShared);
  EXPECT_TRUE(ref->IsPublic);
  EXPECT_TRUE(logs.Contains("✅ Dictionary 'Loja' created in backend (ID: b-77, Version: 3, Public: true)"));
}

TEST_F(Exchange, PublishNamesAndTypes) {
  Seed("d1");
  backend_.Reply("POST", kPublish, {200, R"({"id": 5, "version": "x"})"});
  // With the data source gone its type can't be looked up, so the request carries "unknown". The
  // publication itself still goes through, as the stored dictionary is enough for it.
  ASSERT_TRUE(core::deleteDataSource("ds1").ok());
  ASSERT_TRUE(publishDictionaryToBackend("d1", "Meu", "Minha descrição", false).ok());
  bj::value v = bj::parse(backend_.Requests("POST", kPublish).at(0).body);
  EXPECT_EQ(v.at("name"), "Meu");
  EXPECT_EQ(v.at("description"), "Minha descrição");
  EXPECT_EQ(v.at("datasource_type"), "unknown");
  EXPECT_EQ(v.at("is_public"), false);
  // "id" and "version" of other types are ignored.
  core::DataDictionary d = Snapshot("d1");
  // A 200 answer alone does not make the dictionary shared: without a usable text ID, BackendID
  // stays empty and IsShared stays false.
  EXPECT_EQ(d.BackendID, "");
  EXPECT_FALSE(d.IsShared);
  EXPECT_EQ(d.Version, 0);
}

// The backend's answer lands on the record stored when it arrives: an edit made while the
// request was on its way is kept, and a dictionary deleted meanwhile is not brought back.
TEST_F(Exchange, PublishDoesNotUndoAChangeMadeWhileTheBackendAnswers) {
  Seed("d1", {StoredTable("a", "x")});
  // The handler runs while publishDictionaryToBackend is waiting for its answer, which places the
  // edit exactly between request and reply without any sleeping or extra threads in the test.
  backend_.Handle("POST", kPublish, [](const RecordedRequest&) {
    // The edit is made on a copy and then saved, so the record that others may hold through the
    // shared pointer isn't changed under them.
    auto edited = std::make_shared<core::DataDictionary>(core::DataDictionary(*core::getDictionary("d1")));
    edited->Tables = {};
    EXPECT_TRUE(core::saveDictionaryToFile(edited).ok());
    return FakeReply{201, R"({"id": "b-9", "version": 2, "action": "created"})"};
  });
  ASSERT_TRUE(publishDictionaryToBackend("d1", "", "", true).ok());
  core::DataDictionary d = Snapshot("d1");
  EXPECT_TRUE(d.Tables.empty());  // the edit stays
  EXPECT_EQ(d.BackendID, "b-9");
  EXPECT_EQ(d.Version, 2);
  EXPECT_TRUE(d.IsShared);
  EXPECT_TRUE(d.IsPublic);
  EXPECT_EQ(core::getDictionaryReference("d1")->BackendID, "b-9");

  // Second round: this time the dictionary disappears before the answer arrives. Saving a record
  // read before the request would bring it back.
  backend_.Handle("POST", kPublish, [](const RecordedRequest&) {
    EXPECT_TRUE(core::deleteDictionaryFile("d1").ok());
    return FakeReply{201, R"({"id": "b-9", "version": 3, "action": "updated"})"};
  });
  LogCapture logs;
  // The call still reports success, because the backend did accept the publication; the deletion
  // shows only in the log.
  ASSERT_TRUE(publishDictionaryToBackend("d1", "", "", true).ok());
  EXPECT_EQ(core::getDictionary("d1"), nullptr);
  EXPECT_FALSE(core::getDictionaryReference("d1"));
  EXPECT_TRUE(logs.Contains("Dictionary d1 was deleted while it was being published"));
}

TEST_F(Exchange, ARefusedPublicationKeepsTheChosenVisibilityOnly) {
  Seed("d1");
  backend_.Reply("POST", kPublish, {409, "conflito"});
  auto r = publishDictionaryToBackend("d1", "", "", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "erro do backend: conflito (status: 409)");
  core::DataDictionary d = Snapshot("d1");
  // The visibility asked for is kept on the dictionary even after the 409, while IsShared waits
  // for an accepted publication.
  EXPECT_TRUE(d.IsPublic);
  EXPECT_FALSE(d.IsShared);
  EXPECT_FALSE(core::getDictionaryReference("d1")->IsPublic);  // the reference changes only on success
  // A success status isn't enough either: a body that does not decode is reported as an error.
  backend_.Reply("POST", kPublish, {200, "not json"});
  EXPECT_TRUE(publishDictionaryToBackend("d1", "", "", false).error().Text().starts_with("erro ao decodificar resposta: "));
}

TEST_F(Exchange, ListFailures) {
  backend_.Reply("GET", "/api/connector/dictionaries", {200, R"([1])"});
  EXPECT_TRUE(listBackendDictionaries().error().Text().starts_with("erro ao decodificar resposta: json: cannot unmarshal number"));
  // Unlike the number in the first reply, a null element is accepted and stays in the list, and an
  // object with only some members passes without being completed.
  backend_.Reply("GET", "/api/connector/dictionaries", {200, R"([{"version": 2}, null])"});
  auto list = listBackendDictionaries();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->as_array()[0].at("version").is_double());  // numbers as a generic decoding leaves them
  EXPECT_TRUE(list->as_array()[1].is_null());
}

// A reply with one irregularity for each import rule: a foreign "datasource_id", a fractional
// version, no "created_at", an "updated_at" that is no date, a stray 7 among the tables, a text in
// "enabled", a text in a function's "is_public", and a function entry that is a number. The
// members the import insists on are all present with the right type.
constexpr const char* kBackendDict = R"({
  "id": "b-1", "datasource_id": "elsewhere", "datasource_name": "Nome no backend", "is_public": true, "version": 2.7,
  "updated_at": "anteontem",
  "dictionary_data": {
    "tables": [{"table_name": "z", "row_count": 3}, 7, {"table_name": "a", "columns": [{"name": "c"}]}],
    "soft_delete": {"enabled": "sim", "column_name": "apagado", "column_type": "boolean", "deleted_value": "true"},
    "functions": {"execute_sql": {"registered": true, "is_public": "x", "custom_description": "d"}, "bad": 1}}})";

TEST_F(Exchange, ImportStoresACompletedSharedCopyUnderANewID) {
  backend_.Reply("GET", "/api/connector/dictionaries/b-1", {200, kBackendDict});
  // Taken before the import so that a creation time filled in with the current time can be checked
  // by a lower bound.
  const core::Timestamp before = core::Timestamp::Now();
  ASSERT_TRUE(importDictionaryFromBackend("b-1", "ds9").ok());
  // The import picks the new ID itself, so the test finds the record through the data source it
  // was imported for.
  auto ref = core::getDictionaryReferenceByDataSource("ds9");
  ASSERT_TRUE(ref);
  core::DataDictionary d = Snapshot(ref->ID);
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(d.ID.size(), 36u);
  EXPECT_NE(d.ID, "b-1");
  EXPECT_EQ(d.BackendID, "b-1");
  // The data source named by the caller wins over the "elsewhere" of the reply, while the display
  // name is taken from the reply.
  EXPECT_EQ(d.DataSourceID, "ds9");
  EXPECT_EQ(d.DataSourceName, "Nome no backend");
  EXPECT_EQ(d.Status, "completed");
  EXPECT_TRUE(d.IsShared);
  EXPECT_TRUE(d.IsPublic);
  EXPECT_EQ(d.Version, 2);
  EXPECT_GE(d.CreatedAt, before);  // missing: now
  EXPECT_TRUE(d.LastUpdated.IsZero());  // not RFC 3339: the zero time
  EXPECT_NE(core::ToJson(d).find(R"("last_updated":"0001-01-01T00:00:00Z")"), std::string::npos);
  ASSERT_EQ(d.Tables.size(), 2u);
  EXPECT_EQ(d.Tables[0].TableName, "z");
  EXPECT_EQ(d.Tables[1].TableName, "a");
  // Here a text in "enabled" counts as false and the rest of the rule is kept; the fetch drops the
  // whole rule in the same situation.
  EXPECT_EQ(d.SoftDelete, (core::SoftDeleteConfig{false, "apagado", "boolean", "true"}));
  // Only "execute_sql" remains, since the value of "bad" is not an object. Within the kept entry,
  // the text "x" in "is_public" reads as false.
  ASSERT_EQ(d.Functions.size(), 1u);
  EXPECT_EQ(d.Functions.at("execute_sql"), (core::FunctionConfig{true, false, "d"}));
}

TEST_F(Exchange, ImportRefusals) {
  Seed("d1");
  backend_.Reply("GET", "/api/connector/dictionaries/b-1", {200, kBackendDict});
  auto taken = importDictionaryFromBackend("b-1", "ds1");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Text(), "já existe um dicionário para o datasource ds1");
  EXPECT_EQ(backend_.Requests("GET", "/api/connector/dictionaries/b-1").size(), 1u);  // the test follows the download

  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // Required members must be present and of the right type: a version "1" in quotes is refused,
  // not converted. The message names the member at fault.
  const Case cases[] = {
      {"no_data", R"({"id": "b", "datasource_name": "n", "is_public": true, "version": 1})",
       "dicionário do backend incompleto: \"dictionary_data\" ausente ou de outro tipo"},
      {"version_text", R"({"id": "b", "datasource_name": "n", "is_public": true, "version": "1", "dictionary_data": {}})",
       "dicionário do backend incompleto: \"version\" ausente ou de outro tipo"},
      {"public_missing", R"({"id": "b", "datasource_name": "n", "version": 1, "dictionary_data": {}})",
       "dicionário do backend incompleto: \"is_public\" ausente ou de outro tipo"},
      {"not_an_object", R"([1])", "erro ao decodificar resposta: json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Reply("GET", "/api/connector/dictionaries/b-2", {200, c.body});
    auto r = importDictionaryFromBackend("b-2", "ds7");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    // A refused import must leave no reference behind, or the next attempt for ds7 would be turned
    // away as already taken.
    EXPECT_FALSE(core::getDictionaryReferenceByDataSource("ds7"));
  }
  EXPECT_EQ(core::dictionaryStore.size(), 1u);

  // The backend dictionary's ID stays one path segment.
  backend_.Reply("GET", "/api/connector/dictionaries/..%2Fadmin%3Fx", {200, kBackendDict});
  ASSERT_TRUE(importDictionaryFromBackend("../admin?x", "ds8").ok());
}

TEST_F(Exchange, ParseTime) {
  const core::Timestamp before = core::Timestamp::Now();
  bj::value text = "2026-03-07T14:05:09.25-03:00";
  // 14:05:09 at offset -03:00 is 17:05:09 UTC, which is 1772903109 in Unix seconds; the fraction
  // .25 becomes 250000000 nanoseconds.
  EXPECT_EQ(parseTime(&text), (core::Timestamp{1'772'903'109, 250'000'000, 0}));
  // With a blank for the "T" and no offset, the text does not parse and gives the zero time, not
  // the current one.
  bj::value bad = "2026-03-07 14:05:09";
  EXPECT_TRUE(parseTime(&bad).IsZero());
  bj::value number = 5;
  bj::value null = nullptr;
  // A value that is not text, a JSON null and a null pointer all count as "no time given" and
  // yield the current time.
  for (const bj::value* v : std::initializer_list<const bj::value*>{&number, &null, nullptr}) EXPECT_GE(parseTime(v), before);
}

TEST_F(Exchange, ManualSyncLoadsAndRegistersWhenNoAnalysisRuns) {
  backend_.Reply("GET", kFullConfig, {200, R"({"datasources": [{"id": "n1", "name": "Nova", "type": "postgres"}]})"});
  LogCapture logs;
  checkAndSyncDictionaries();
  EXPECT_TRUE(logs.Contains("🔄 Manual sync: reloading configuration from backend..."));
  EXPECT_TRUE(logs.Contains("✅ Configuration reloaded and updated in memory"));
  EXPECT_TRUE(core::getDataSource("n1"));
  // The flag stands in for a running analysis; no analysis is started. It is cleared right after
  // the call so that it can't hold back later reloads.
  core::setAIAnalysisRunning(true);
  checkAndSyncDictionaries();
  core::setAIAnalysisRunning(false);
  EXPECT_TRUE(logs.Contains("⏸️  Config reload deferred — AI analysis in progress"));
  // Still one request: the deferred sync returned without contacting the backend.
  EXPECT_EQ(backend_.Requests("GET", kFullConfig).size(), 1u);
}

}  // namespace
}  // namespace connector::dictionary::test
