// Loading the whole configuration: the conversion rules on fixture replies, and the request against
// the fake backend (status errors, untouched store on failure).
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/core/backend_config_loader.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

using connector::testing::FakeBackend;
using connector::testing::FakeReply;
using connector::testing::LogCapture;
using connector::testing::ReadFile;

// Builds the path from the source folder set at compile time, so the tests find their fixtures
// from whatever folder they are started in.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/config/" + name);
}

// Decodes and applies a fixture the way a successful load does.
void LoadFixture(const std::string& name) {
  // Decoding yields a separate value and applying it is a second step, so a reply that fails to
  // decode has changed nothing. The ASSERT leaves only this helper; the calling test goes on and
  // fails at its own checks.
  Result<LoadedConfig> loaded = decodeFullConfig(Fixture(name));
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  applyLoadedConfig(std::move(*loaded));
}

// Finds an item by ID, so that tests need not rely on list order. The result refers into `list`,
// which must outlive it; callers therefore keep their snapshot in a variable.
template <class T>
const T& ByID(const std::vector<T>& list, const std::string& id) {
  for (const T& x : list) {
    if (x.ID == id) return x;
  }
  ADD_FAILURE() << "no item " << id;
  // A missing item fails the test but still needs something to refer to. The static empty value,
  // one for each type, outlives the call and lets the remaining checks run.
  static const T kNone{};
  return kNone;
}

std::vector<std::string> NamesOf(const std::vector<QueryParameter>& params) {
  std::vector<std::string> names;
  for (const auto& p : params) names.push_back(p.Name);
  return names;
}

// The configuration store is shared by the whole program. It is emptied before each test, whatever
// ran earlier, and again afterwards, so nothing is left to tests outside this fixture.
class ConfigLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    resetConfigForTests();
  }
  void TearDown() override { resetConfigForTests(); }
};

TEST_F(ConfigLoading, DataSourcesAreCopiedFieldForFieldAndLoggedWithoutSecrets) {
  LogCapture log;
  LoadFixture("full.json");
  ConfigLists c = snapshotConfig();
  ASSERT_EQ(c.DataSources.size(), 2u);
  const DataSource& ds = c.DataSources[0];
  EXPECT_EQ(ds.ID, "ds-1");
  EXPECT_EQ(ds.Port, 5432);
  EXPECT_EQ(ds.Password, "segredo");
  EXPECT_TRUE(ds.SSL && ds.Active && ds.ReadOnly);
  // The map holds the token in full; masking belongs to the log line alone, as the checks below
  // show.
  EXPECT_EQ(ds.Extra, (StringMap{{"api_token", "abc"}, {"schema", "vendas"}}));
  EXPECT_EQ(c.DataSources[1].ID, "ds-2") << "the reply's order is kept";

  EXPECT_TRUE(log.Contains("🔍 [DEBUG] Loading 2 datasources from backend..."));
  // Extra settings are written in the form map[key:value], with the value of "api_token" replaced
  // by asterisks and the harmless "schema" shown.
  EXPECT_TRUE(log.Contains("🔍 [DEBUG] DataSource loaded: ID=ds-1, Name=Vendas, Host=db.local, Port=5432, "
                           "Type=postgres, Extra=map[api_token:**** schema:vendas]"));
  EXPECT_TRUE(log.Contains("Extra=map[]"));
  EXPECT_FALSE(log.Contains("abc")) << "a token in the extra settings is not logged";
  EXPECT_FALSE(log.Contains("segredo"));
}

TEST_F(ConfigLoading, FunctionsTakeQueryParametersAndCacheFromFunctionData) {
  LoadFixture("full.json");
  ConfigLists c = snapshotConfig();
  ASSERT_EQ(c.QueryFunctions.size(), 4u) << "every backend function becomes a query function";

  const QueryFunction& schema = ByID(c.QueryFunctions, "fn-schema");
  EXPECT_EQ(schema.Query, "SELECT * FROM clientes WHERE id = :a");
  EXPECT_EQ(schema.CacheMinutes, 2);
  EXPECT_EQ(schema.TemplateConfigID, "tpl-9");
  EXPECT_TRUE(schema.IsFromTemplate && schema.IsPublic && schema.Active);
  EXPECT_EQ(schema.AllowedRoleIDs, std::vector<std::string>{"r1"});
  EXPECT_EQ(schema.BackendID, "");
  ASSERT_EQ(schema.Parameters.size(), 2u) << "a property that is not an object is skipped";
  // The parameters come from the properties of an object, so their order is not assumed. The loop
  // sorts them by name: "a" goes to one variable and anything else to the other, whose name is
  // then checked to be "c".
  QueryParameter a, cparam;
  for (const auto& p : schema.Parameters) (p.Name == "a" ? a : cparam) = p;
  EXPECT_EQ(a.Type, "string");
  EXPECT_TRUE(a.Required);
  EXPECT_EQ(a.DefaultValue, "") << "a default that is not text is dropped";
  EXPECT_EQ(cparam.Name, "c");
  EXPECT_EQ(cparam.Type, "integer");
  EXPECT_EQ(cparam.Description, "limite");
  EXPECT_EQ(cparam.DefaultValue, "10");
  EXPECT_TRUE(cparam.Required);

  // Here the parameters are given as an array, so their order is kept and can be checked by index.
  const QueryFunction& array = ByID(c.QueryFunctions, "fn-array");
  EXPECT_EQ(array.Query, "") << "a query that is not text is ignored";
  EXPECT_EQ(NamesOf(array.Parameters), (std::vector<std::string>{"de", "ate"}))
      << "elements that are not objects or do not decode are skipped";
  EXPECT_EQ(array.Parameters[0].MinLength, 10) << "10.0 went through a float and reads as an integer";
  EXPECT_EQ(array.Parameters[1].DefaultValue, "hoje");

  const QueryFunction& other = ByID(c.QueryFunctions, "fn-other-kind");
  EXPECT_EQ(other.Query, "SELECT 1");
  EXPECT_FALSE(other.Active);
  EXPECT_TRUE(other.Parameters.empty());
  // Empty and null lists are different values because they are written differently. An empty array
  // in the reply must come back as [] and not as null.
  EXPECT_FALSE(other.Parameters.IsNull()) << "an empty array gives an empty list, written []";

  const QueryFunction& none = ByID(c.QueryFunctions, "fn-no-data");
  EXPECT_EQ(none.Query, "");
  EXPECT_TRUE(none.Parameters.IsNull()) << "no function data: no list, written null";
  EXPECT_EQ(none.CacheMinutes, 0);
}

TEST_F(ConfigLoading, ScriptsFallBackToTheConfiguredLanguageThenGo) {
  LoadFixture("full.json");
  ConfigLists c = snapshotConfig();
  ASSERT_EQ(c.Scripts.size(), 3u);
  struct Want {
    std::string id, language;
    std::int64_t timeout, cache;
    std::size_t params;
  };
  // The language is taken from the entry, then from its config data, then "go". A fractional
  // time-out is cut, not rounded: 12.9 gives 12. One that is missing or is text gives 0.
  const Want wants[] = {
      {"sc-js", "javascript", 12, 3, 1},  // empty language: config_data's; 12.9 -> 12
      {"sc-go", "go", 0, 0, 0},           // neither: "go"; no config_data: no time-out default
      {"sc-py", "python", 0, 0, 0},       // the entry's own language wins; a text time-out is ignored
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    const GoScript& s = ByID(c.Scripts, w.id);
    EXPECT_EQ(s.Language, w.language);
    EXPECT_EQ(s.Timeout, w.timeout);
    EXPECT_EQ(s.CacheMinutes, w.cache);
    EXPECT_EQ(s.Parameters.size(), w.params);
    // A script without parameters has a null list here, so null is expected exactly where the
    // count is zero.
    EXPECT_EQ(s.Parameters.IsNull(), w.params == 0) << "config data without parameters: no list";
  }
  EXPECT_EQ(ByID(c.Scripts, "sc-js").Code, "return 1");
}

TEST_F(ConfigLoading, ApiConnectorsKeepOnlyTextHeadersAndSettings) {
  LoadFixture("full.json");
  ConfigLists c = snapshotConfig();
  ASSERT_EQ(c.APIConnectors.size(), 2u);
  const APIConnector& api = ByID(c.APIConnectors, "api-1");
  // Header and setting values must be text; an entry of another type is left out of the map and
  // does not fail the whole load.
  EXPECT_EQ(api.Headers, (StringMap{{"X-Text", "1"}}));
  EXPECT_EQ(api.AuthConfig, (StringMap{{"token", "t0k"}}));
  EXPECT_EQ(api.Method, "GET");
  EXPECT_EQ(api.Path, "/ws/{cep}/json");
  EXPECT_EQ(api.BodyType, "none");
  EXPECT_EQ(api.BodyFormat, "") << "a number is not taken as text";
  EXPECT_EQ(api.Timeout, 15);
  ASSERT_EQ(api.QueryParams.size(), 1u);
  EXPECT_EQ(api.QueryParams[0].DefaultValue, "${REGIAO}");
  ASSERT_EQ(api.PathParams.size(), 1u);
  EXPECT_TRUE(api.PathParams[0].Required);
  EXPECT_TRUE(api.BodyParams.IsNull()) << "a member that is not an array gives no list";
  EXPECT_EQ(api.TemplateConfigID, "tpl-1");
  // The fraction is kept without padding, and the next line shows that an offset of -03:00 stays
  // as sent and is not turned into UTC.
  EXPECT_EQ(api.CreatedAt.ToRFC3339Nano(), "2026-03-04T05:06:07.25Z");
  EXPECT_EQ(api.UpdatedAt.ToRFC3339Nano(), "2026-03-05T05:06:07-03:00");

  const APIConnector& bare = ByID(c.APIConnectors, "api-2");
  // A map or list absent from the reply stays null, which is distinct from an empty one, so it is
  // not written back as if the backend had sent it.
  EXPECT_TRUE(bare.Headers.IsNull() && bare.AuthConfig.IsNull());
  EXPECT_TRUE(bare.QueryParams.IsNull() && bare.PathParams.IsNull() && bare.BodyParams.IsNull());
  EXPECT_EQ(bare.Timeout, 0);
  EXPECT_EQ(bare.Method, "");
}

TEST_F(ConfigLoading, DictionariesReplaceSameIdAndLeaveLocalOnesWithoutReference) {
  // Shares its ID with a dictionary in the reply but has another status, so "completed" below can
  // only come from the backend's record. The second one exists locally alone and shows what a load
  // leaves in place.
  auto local_same = std::make_shared<DataDictionary>();
  local_same->ID = "dict-shared";
  local_same->Status = "analyzing";
  auto local_other = std::make_shared<DataDictionary>();
  local_other->ID = "dict-local";
  local_other->DataSourceID = "ds-2";
  ASSERT_TRUE(saveDictionaryToFile(local_same).ok());
  ASSERT_TRUE(saveDictionaryToFile(local_other).ok());

  LogCapture log;
  LoadFixture("full.json");
  // The count of 3 is dict-shared, replaced and so counted once, plus dict-2 from the reply and
  // the local dict-local. The reference list below has only the reply's two.
  EXPECT_TRUE(log.Contains("✅ Config carregado do backend: 2 datasources, 4 functions, 3 scripts, "
                           "2 api_connectors, 3 dictionaries, 1 templates, 2 roles"))
      << "the dictionaries number counts the whole store";

  std::vector<DictionaryReference> refs = getAllDictionaryReferences();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].ID, "dict-shared");
  EXPECT_EQ(refs[0].Status, "completed");
  EXPECT_TRUE(refs[0].IsShared && refs[0].IsPublic);
  EXPECT_EQ(refs[0].BackendID, "dict-shared");
  EXPECT_EQ(refs[0].Version, 3);
  EXPECT_EQ(refs[1].ID, "dict-2");

  ASSERT_TRUE(loadDictionaryFromFile("dict-local").ok()) << "a local dictionary stays in the store";
  // Store and reference list are separate: a load rebuilds the references from the reply but
  // removes no record, so dict-local can be loaded by ID and yet is not listed.
  EXPECT_FALSE(getDictionaryReference("dict-local"));

  Result<std::shared_ptr<DataDictionary>> shared = loadDictionaryFromFile("dict-shared");
  ASSERT_TRUE(shared.ok());
  // The record is shared with the store and is read through a pointer, so the lock is held for the
  // checks that follow. It is taken after the calls above, which use the store themselves; calling
  // them under this lock could block.
  std::shared_lock lock(inMemoryConfig.mu);
  const DataDictionary& d = **shared;
  // The load puts a new object in place of the old one and does not edit it, so whoever still
  // holds the local pointer keeps the old contents.
  EXPECT_NE(shared->get(), local_same.get()) << "the backend's record replaced the local one";
  EXPECT_EQ(d.DataSourceName, "Vendas");
  EXPECT_EQ(d.CreatedAt.ToRFC3339Nano(), "2026-02-01T10:00:00Z");
  EXPECT_EQ(d.LastUpdated.ToRFC3339Nano(), "2026-02-02T10:00:00.5Z");
  ASSERT_EQ(d.Tables.size(), 1u) << "elements that are not tables or do not decode are skipped";
  EXPECT_EQ(d.Tables[0].TableName, "clientes");
  EXPECT_EQ(d.Tables[0].RowCount, 100);
  EXPECT_TRUE(d.Tables[0].Indexes.IsNull());
  ASSERT_EQ(d.Tables[0].Columns.size(), 1u);
  EXPECT_EQ(d.Tables[0].Columns[0].SampleValues, (NullableList<std::string>{"1", "2"}));
  EXPECT_TRUE(d.SoftDelete.Enabled);
  EXPECT_EQ(d.SoftDelete.ColumnName, "deleted_at");
  EXPECT_EQ(d.SoftDelete.ColumnType, "");
  EXPECT_EQ(d.SoftDelete.DeletedValue, "NOT NULL");
  ASSERT_EQ(d.Functions.size(), 1u);
  EXPECT_TRUE(d.Functions.at("query").Registered);
  EXPECT_FALSE(d.Functions.at("query").IsPublic);
  EXPECT_EQ(d.Functions.at("query").CustomDescription, "Consulta");

  // Read straight from the store, under the lock taken above. Lists, functions and times missing
  // from the reply stay null or zero, while the status is "completed" as in a full record.
  const DataDictionary& bare = *dictionaryStore.at("dict-2");
  EXPECT_TRUE(bare.Tables.IsNull());
  EXPECT_TRUE(bare.Functions.IsNull());
  EXPECT_TRUE(bare.CreatedAt.IsZero());
  EXPECT_EQ(bare.Status, "completed");
}

TEST_F(ConfigLoading, DictionaryDroppedByTheBackendStaysInTheStoreWithoutReference) {
  // The order matters: the first load brings the dictionaries in, and the second, whose lists are
  // null, takes their references away but leaves the records.
  LoadFixture("full.json");
  LoadFixture("null_lists.json");
  EXPECT_TRUE(getAllDictionaryReferences().empty());
  EXPECT_TRUE(loadDictionaryFromFile("dict-shared").ok());
  EXPECT_NE(core::getDictionary("dict-shared"), nullptr) << "still found by ID";
}

TEST_F(ConfigLoading, TemplatesAndRoles) {
  // Taken before the load, so the sync time can be bounded from below. The comparison uses whole
  // seconds; both moments may fall in the same one, hence "greater or equal".
  const Timestamp before = Timestamp::Now();
  LoadFixture("full.json");
  ConfigLists c = snapshotConfig();
  ASSERT_EQ(c.TemplateRefs.size(), 1u) << "inactive templates are listed too";
  EXPECT_EQ(c.TemplateRefs[0].TemplateID, "tpl-1");
  EXPECT_EQ(c.TemplateRefs[0].TemplateName, "Geo");
  EXPECT_EQ(c.TemplateRefs[0].Version, 4);
  EXPECT_GE(c.TemplateRefs[0].LastSyncedAt.unix_seconds, before.unix_seconds);
  ASSERT_EQ(c.Roles.size(), 2u);
  EXPECT_EQ(c.Roles[0], (Role{"r1", "Gerente", "Gerência", "c1"}));
  // A successful load gives the configuration a version; the failure tests further down rely on it
  // staying as it was.
  EXPECT_GT(getConfigVersion(), 0);
}

TEST_F(ConfigLoading, NullOrMissingListsLeaveTheListsEmpty) {
  // Without an item to begin with, empty lists would prove nothing. Its absence afterwards shows
  // that a load replaces the lists and does not merge into them.
  ASSERT_TRUE(addDataSource(DataSource{.ID = "old"}).ok());
  LoadFixture("null_lists.json");
  ConfigLists c = snapshotConfig();
  EXPECT_TRUE(c.DataSources.empty() && c.QueryFunctions.empty() && c.Scripts.empty() && c.APIConnectors.empty() &&
              c.DictionaryRefs.empty() && c.TemplateRefs.empty() && c.Roles.empty());
}

struct UndecodableCase {
  std::string name;
  std::string fixture;
  std::string want_error;
};
// GoogleTest finds this by the type's namespace and prints the case name in its messages; without
// it a parameter is shown as raw bytes.
void PrintTo(const UndecodableCase& c, std::ostream* os) { *os << c.name; }

class UndecodableReply : public ::testing::TestWithParam<UndecodableCase> {};

// Stays at the decoding step, so neither backend nor store is involved. One bad field fails the
// whole reply: there is no partly loaded configuration to apply.
TEST_P(UndecodableReply, FailsWholeAndNamesTheCause) {
  Result<LoadedConfig> loaded = decodeFullConfig(Fixture(GetParam().fixture));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Text(), GetParam().want_error);
}

// The messages are compared word for word, since they name the field path and the expected type.
// Each fixture has a single kind of fault, so the text can point to one cause.
const UndecodableCase kUndecodable[] = {
    {"WrongTypeInDataSource", "wrong_type.json",
     "json: cannot unmarshal string into Go struct field BackendDataSource.datasources.port of type int64"},
    {"TimestampNotRfc3339", "bad_time.json",
     R"(parsing time "\"17/12/2026 10:00\"" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "17/12/2026 10:00\"" as "2006")"},
    {"NonTextInDataSourceExtra", "extra_not_text.json",
     "json: cannot unmarshal number into Go struct field BackendDataSource.datasources.extra of type string"},
    {"FunctionDataNotAnObject", "function_data_not_object.json",
     "json: cannot unmarshal string into Go struct field BackendFunction.functions.function_data of type "
     "map[string]interface {}"},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, UndecodableReply, ::testing::ValuesIn(kUndecodable),
                         [](const auto& info) { return info.param.name; });

// ---- against the fake backend -----------------------------------------------------------------

class ConfigLoadingFromBackend : public ConfigLoading {
 protected:
  void SetUp() override {
    // The base part runs first and sets the timings and the empty store; the backend address and
    // the identity come on top. TearDown undoes this in reverse.
    ConfigLoading::SetUp();
    setBackendURL(backend_.BaseUrl());
    ConnectorConfig id;
    id.ConnectorToken = "bc_test_token";
    id.GroupID = "g1";
    resetIdentityForTests(id);
  }
  void TearDown() override {
    resetIdentityForTests();
    ConfigLoading::TearDown();
  }

  // A store with one data source, one dictionary and a known version.
  void SeedStore() {
    ASSERT_TRUE(addDataSource(DataSource{.ID = "kept"}).ok());
    auto d = std::make_shared<DataDictionary>();
    d->ID = "dict-kept";
    ASSERT_TRUE(saveDictionaryToFile(d).ok());
    std::unique_lock lock(inMemoryConfig.mu);
    // Written last and under the write lock, so the two additions above cannot alter it
    // afterwards. 77 is just a recognisable mark: any other value later means that a load touched
    // the store.
    configVersion = 77;
  }
  // Checks the lists, the references, the version and the record count separately, because a load
  // changes each of them. The lock is taken only for the direct look at the store, after the calls
  // that fetch their own data.
  void ExpectStoreUntouched() {
    ConfigLists c = snapshotConfig();
    ASSERT_EQ(c.DataSources.size(), 1u);
    EXPECT_EQ(c.DataSources[0].ID, "kept");
    EXPECT_EQ(c.DictionaryRefs.size(), 1u);
    EXPECT_EQ(getConfigVersion(), 77);
    std::shared_lock lock(inMemoryConfig.mu);
    EXPECT_EQ(dictionaryStore.size(), 1u);
  }

  FakeBackend backend_;
};

TEST_F(ConfigLoadingFromBackend, LoadsWithTheBearerToken) {
  backend_.Reply("GET", "/api/connector/full-config", {200, Fixture("full.json")});
  // Set up before the call, because the line announcing the load is written at its very start.
  LogCapture log;
  Result<void> r = loadConfigFromBackend();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(log.Contains("📥 Loading configuration from backend (Source of Truth)..."));
  auto requests = backend_.Requests("GET", "/api/connector/full-config");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer bc_test_token");
  EXPECT_EQ(snapshotConfig().QueryFunctions.size(), 4u);
}

struct FailedLoadCase {
  std::string name;
  FakeReply reply;
  std::string want_text;  // the whole text, or a part of it when `partial`
  int want_status;
  // Used where the text ends in a network error with wording of its own; only the fixed beginning
  // can then be compared.
  bool partial = false;
};
void PrintTo(const FailedLoadCase& c, std::ostream* os) { *os << c.name; }

// The base fixture is already a GoogleTest class, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class FailedLoad : public ConfigLoadingFromBackend, public ::testing::WithParamInterface<FailedLoadCase> {};

TEST_P(FailedLoad, LeavesTheStoreUntouched) {
  SeedStore();
  backend_.Reply("GET", "/api/connector/full-config", GetParam().reply);
  LogCapture log;
  Result<void> r = loadConfigFromBackend();
  ASSERT_FALSE(r.ok());
  if (GetParam().partial) {
    EXPECT_NE(r.error().Text().find(GetParam().want_text), std::string::npos) << r.error().Text();
  } else {
    EXPECT_EQ(r.error().Text(), GetParam().want_text);
  }
  EXPECT_EQ(r.error().HttpStatus(), GetParam().want_status);
  ExpectStoreUntouched();
  // A failed load must not log its own error, or it would appear twice once the caller has logged
  // it.
  EXPECT_EQ(log.Lines().size(), 1u) << "only the start line; the caller logs the error";
}

// `want_status` is the backend's status when the reply was refused for it, and 0 otherwise:
// WrongType and NotJson arrive with 200 and fail in decoding, and a dropped connection has no
// status.
const FailedLoadCase kFailedLoads[] = {
    {"Unauthorized", {401, "invalid token"}, "backend retornou status 401: invalid token", 401},
    {"Forbidden", {403, R"({"error":"forbidden"})"}, R"(backend retornou status 403: {"error":"forbidden"})", 403},
    {"ServerError", {500, "boom"}, "backend retornou status 500: boom", 500},
    {"WrongType", {200, R"({"datasources":[{"port":"x"}]})"},
     "erro ao decodificar config: json: cannot unmarshal string into Go struct field "
     "BackendDataSource.datasources.port of type int64",
     0},
    {"NotJson", {200, "<html>"}, "erro ao decodificar config: invalid character '<' looking for beginning of value",
     0},
    {"DroppedConnection", {.drop_connection = true}, "erro ao buscar config: ", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Backend, FailedLoad, ::testing::ValuesIn(kFailedLoads),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConfigLoadingFromBackend, RejectionIsRecognisedByStatusNotByText) {
  backend_.Reply("GET", "/api/connector/full-config", {401, "nope"});
  Result<void> r = loadConfigFromBackend();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kAuth));
  // The text holds both "invalid" and "401", yet the status is 500. Taking this for a rejection
  // would cost the agent its credential over a backend fault.
  backend_.Reply("GET", "/api/connector/full-config", {500, "invalid 401 in the text"});
  r = loadConfigFromBackend();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(Errc::kAuth));
  EXPECT_EQ(r.error().HttpStatus(), 500);
}

TEST_F(ConfigLoadingFromBackend, TimeOutIsATransportFailure) {
  Timings t = Timings::ForTests();
  // The limit is a tenth of the reply's delay of 1,000 ms, so the call ends by the limit even on a
  // slow machine. The next SetUp puts the usual timings back.
  t.config_load_timeout = Millis(100);
  SetTimings(t);
  SeedStore();
  backend_.Reply("GET", "/api/connector/full-config", {.status = 200, .body = "{}", .delay = Millis(1'000)});
  Result<void> r = loadConfigFromBackend();
  ASSERT_FALSE(r.ok());
  // A time-out gets the same prefix as a dropped connection, "erro ao buscar config", and not the
  // decoding one: no reply was there to decode.
  EXPECT_EQ(r.error().Text().rfind("erro ao buscar config: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(r.error().Cause().has_value()) << "the cause stays attached";
  ExpectStoreUntouched();
}

}  // namespace
}  // namespace connector::core
