// Configuration export and import over the console's HTTP routes, in the agent's own process
// with every registration operation wired in and the fake backend: the exact file an export
// writes, which items and data-source references it holds, secrets left out unless asked for,
// and the import's rules (new IDs, mapped data sources, defaults, registration, problems listed,
// bad bodies refused whole), with a round trip from one file back to the same items; lists and maps
// an item does not hold are written as null, empty ones as [] and {}.
#include <algorithm>
#include <ctime>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "tests/support/config_api_fixture.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using testing::ConsoleApiTest;

// Builds an active function with a fixed query. `ds` goes into DataSourceID as given, so a caller
// can pass an ID, a data source's name or an empty string, and Fill uses one of each.
core::QueryFunction Function(const std::string& id, const std::string& name, const std::string& ds) {
  core::QueryFunction f;
  f.ID = id;
  f.Name = name;
  f.DataSourceID = ds;
  f.Query = "SELECT 1";
  f.Active = true;
  return f;
}

// Fill is not run by SetUp: tests that need the sample store call it first, and the others build
// their own items, so their counts start from an empty store. `Call`, `logs_` and `backend_` come
// from the base fixture.
class ConfigExportTest : public ConsoleApiTest {
 protected:
  // The store of the examples: one data source, functions on it, on a name and on nothing, one
  // template script, one API connector holding every kind of secret.
  void Fill() {
    core::DataSource ds;
    ds.ID = "ds1";
    ds.Name = "Vendas";
    // Here to be looked for in the exported text: a data source is written there with its ID and
    // name alone.
    ds.Password = "db-secret";
    // ASSERT macros return from the function they stand in, so Fill has to return void, and a
    // failure here ends Fill and not the test that called it.
    ASSERT_TRUE(core::addDataSource(ds).ok());
    core::QueryFunction qa = Function("qa", "vendas_dia", "ds1");
    qa.Description = "Vendas do dia";
    core::QueryParameter p;
    p.Name = "dia";
    p.Type = "date";
    p.Required = true;
    qa.Parameters = {p};
    qa.CacheMinutes = 5;
    // These ties belong to this installation. The exported file has no key for the backend or
    // template ID and gives is_from_template as false, although the stored function keeps true.
    qa.BackendID = "b-qa";
    qa.TemplateConfigID = "tc-qa";
    qa.IsFromTemplate = true;
    qa.AllowedRoleIDs = {"r1"};
    ASSERT_TRUE(core::addQueryFunction(qa).ok());
    // Shares ds1 with qa, so that a selection of both shows one data-source entry for two
    // functions.
    ASSERT_TRUE(core::addQueryFunction(Function("qb", "vendas_mes", "ds1")).ok());
    // Refers to the data source by its name. The export does not resolve it: the entry listed for
    // this function has "Vendas" as its id and an empty name, beside the ds1 entry that qa brings.
    ASSERT_TRUE(core::addQueryFunction(Function("qc", "por_nome", "Vendas")).ok());
    ASSERT_TRUE(core::addQueryFunction(Function("qd", "sem_fonte", "")).ok());
    core::GoScript s;
    s.ID = "s1";
    s.Name = "calc";
    s.Code = "return 1";
    s.Language = "javascript";
    // Zero stands for no time-out. The export writes it as 0, while an import turns it into 30,
    // which the round-trip tests depend on.
    s.Timeout = 0;
    s.Active = true;
    s.BackendID = "b-s1";
    s.IsFromTemplate = true;
    ASSERT_TRUE(core::addGoScript(s).ok());
    core::APIConnector a;
    a.ID = "a1";
    a.Name = "crm";
    a.BaseURL = "https://crm.example";
    a.Method = "GET";
    a.Path = "/c/{id}";
    a.Headers = {{"X-Env", "prod"}};
    a.AuthType = "basic";
    // One entry that is not secret and three that are. Without include_secrets the three keys stay
    // in the file with empty values and username keeps its value; the file lists the keys in
    // sorted order, not in this one.
    a.AuthConfig = {{"username", "ana"}, {"password", "pw"}, {"token", "tk"}, {"api_key", "ak"}};
    // An inactive connector can still be exported. On import it is stored without being registered
    // as callable, which the round trip checks by name.
    a.Active = false;
    // The half second checks that a fraction is written as short as it can be ("05.5Z"), and the
    // whole second below that none is written at all ("05Z").
    a.CreatedAt = *core::Timestamp::Parse("2026-01-02T03:04:05.5Z");
    a.UpdatedAt = *core::Timestamp::Parse("2026-01-03T03:04:05Z");
    ASSERT_TRUE(core::addAPIConnector(a).ok());
  }
};

TEST_F(ConfigExportTest, WritesTheEnvelopeAsADownload) {
  Fill();
  // The clock is read on both sides of the request, because the file name and exported_at are
  // stamped somewhere between. Both checks accept the range from `before` to `after` and so do not
  // fail when a second passes during the call.
  const std::time_t before = std::time(nullptr);
  auto r = Call("POST", "/api/config/export", R"({"function_ids":["qa"],"script_ids":["s1"],"api_connector_ids":["a1"]})");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  std::smatch name;
  // Kept in a variable because the match results hold iterators into this string; matching on a
  // temporary would leave them pointing at freed text.
  const std::string disposition = r.Header("Content-Disposition");
  ASSERT_TRUE(std::regex_match(disposition, name,
                               std::regex(R"re(attachment; filename="brevandor-config-(\d{8}-\d{6})\.json")re")))
      << disposition;
  // The file name carries local time. Its digits have fixed widths from year down to second, so
  // comparing the strings compares the times: "20260102-030405" sorts before "20260102-030406".
  char local[32];
  std::tm tm{};
  localtime_r(&before, &tm);
  std::strftime(local, sizeof local, "%Y%m%d-%H%M%S", &tm);
  // Copied out before the buffer is filled again with the upper bound.
  std::string lo = local;
  localtime_r(&after, &tm);
  std::strftime(local, sizeof local, "%Y%m%d-%H%M%S", &tm);
  EXPECT_TRUE(name[1].str() >= lo && name[1].str() <= std::string(local)) << name[1];

  std::smatch at;
  ASSERT_TRUE(std::regex_search(r.body, at, std::regex(R"re("exported_at": "([^"]*)")re")));
  // Unlike the file name, exported_at is in UTC with whole seconds and a final Z. The same two
  // bounds are formatted again with gmtime_r.
  char utc[32];
  gmtime_r(&before, &tm);
  std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string first = utc;
  gmtime_r(&after, &tm);
  std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &tm);
  EXPECT_TRUE(at[1].str() >= first && at[1].str() <= std::string(utc)) << at[1];

  // The whole text is compared, so key order, the two-space indentation and the newline after the
  // last brace count too. The time just checked is spliced in, being the one part that varies.
  // Empty strings and zeros are written out, and the lists the script and the connector were not
  // given appear as null. The functions qb, qc and qd are absent because the selection did not
  // name them.
  const std::string expected = R"({
  "version": "1",
  "exported_at": ")" + at[1].str() + R"(",
  "datasources": [
    {
      "id": "ds1",
      "name": "Vendas"
    }
  ],
  "functions": [
    {
      "id": "qa",
      "name": "vendas_dia",
      "description": "Vendas do dia",
      "datasource_id": "ds1",
      "query": "SELECT 1",
      "parameters": [
        {
          "name": "dia",
          "type": "date",
          "required": true
        }
      ],
      "cache_minutes": 5,
      "active": true,
      "is_public": false,
      "is_from_template": false,
      "allowed_role_ids": [
        "r1"
      ]
    }
  ],
  "scripts": [
    {
      "id": "s1",
      "name": "calc",
      "description": "",
      "code": "return 1",
      "language": "javascript",
      "parameters": null,
      "timeout": 0,
      "cache_minutes": 0,
      "active": true,
      "is_public": false,
      "is_from_template": false
    }
  ],
  "api_connectors": [
    {
      "id": "a1",
      "name": "crm",
      "description": "",
      "base_url": "https://crm.example",
      "method": "GET",
      "path": "/c/{id}",
      "headers": {
        "X-Env": "prod"
      },
      "query_params": null,
      "path_params": null,
      "body_type": "",
      "body_format": "",
      "body_params": null,
      "body_template": "",
      "auth_type": "basic",
      "auth_config": {
        "api_key": "",
        "password": "",
        "token": "",
        "username": "ana"
      },
      "timeout": 0,
      "active": false,
      "is_public": false,
      "is_from_template": false,
      "created_at": "2026-01-02T03:04:05.5Z",
      "updated_at": "2026-01-03T03:04:05Z"
    }
  ]
}
)";
  EXPECT_EQ(r.body, expected);
  // The store keeps its secrets and template ties.
  EXPECT_EQ(core::getAPIConnector("a1")->AuthConfig.at("token"), "tk");
  // Index 0 is qa, the function Fill adds first; snapshots keep the order of adding.
  EXPECT_TRUE(core::snapshotConfig().QueryFunctions.at(0).IsFromTemplate);
  EXPECT_TRUE(logs_.Contains("📤 Export: 1 funções, 1 scripts, 1 api connectors"));
  // The two-letter values are searched with their JSON quotes, since the bare letters could turn
  // up inside some longer word of the file.
  for (const char* secret : {"db-secret", "\"pw\"", "\"tk\"", "\"ak\""}) EXPECT_EQ(r.body.find(secret), std::string::npos);
}

// The items of one kind in an export, without what an import changes (IDs, connector times).
bj::array ItemsAsImported(const bj::value& file, const char* kind) {
  // Works on a copy, so the parsed file can be compared again for another kind. Erasing a key that
  // is not there does nothing, which lets the same three keys serve functions and scripts, which
  // have no times.
  bj::array out = file.at(kind).as_array();
  for (bj::value& item : out) {
    for (const char* key : {"id", "created_at", "updated_at"}) item.as_object().erase(key);
  }
  return out;
}

// Runs in two halves: first the exact text of an export of items without lists and with empty
// ones, then an import of that same text and a second export, compared with the first.
TEST_F(ConfigExportTest, ListsTheItemDoesNotHoldAreWrittenAsNullEmptyOnesAsEmpty) {
  // Each kind twice, as the console or a file gives it: without its lists and maps (absent or
  // null), and with them empty.
  auto function = core::FromJson<core::QueryFunction>(R"({"id":"f-absent","name":"sem_listas"})");
  // Items are decoded from JSON and not filled in as structs, because the difference under test
  // arises there. This one leaves its lists out, while the script and connector below give null;
  // both ways must end up as null in the file.
  auto function_empty = core::FromJson<core::QueryFunction>(
      R"({"id":"f-empty","name":"listas_vazias","parameters":[],"allowed_role_ids":[]})");
  auto script = core::FromJson<core::GoScript>(R"({"id":"s-absent","name":"s_sem","parameters":null})");
  auto script_empty = core::FromJson<core::GoScript>(R"({"id":"s-empty","name":"s_vazio","parameters":[]})");
  auto connector = core::FromJson<core::APIConnector>(R"({"id":"a-absent","name":"a_sem","headers":null})");
  auto connector_empty = core::FromJson<core::APIConnector>(
      R"({"id":"a-empty","name":"a_vazio","headers":{},"query_params":[],"path_params":[],"body_params":[],)"
      R"("auth_config":{}})");
  // Checked before the results are dereferenced below.
  ASSERT_TRUE(function.ok() && function_empty.ok() && script.ok() && script_empty.ok() && connector.ok() &&
              connector_empty.ok());
  for (const auto& f : {*function, *function_empty}) ASSERT_TRUE(core::addQueryFunction(f).ok());
  for (const auto& g : {*script, *script_empty}) ASSERT_TRUE(core::addGoScript(g).ok());
  for (const auto& c : {*connector, *connector_empty}) ASSERT_TRUE(core::addAPIConnector(c).ok());

  const std::string selection =
      R"({"function_ids":["f-absent","f-empty"],"script_ids":["s-absent","s-empty"],)"
      R"("api_connector_ids":["a-absent","a-empty"]})";
  auto r = Call("POST", "/api/config/export", selection);
  ASSERT_EQ(r.status, 200) << r.body;
  // The time is replaced in a copy, so the rest can be compared as one text. r.body stays as
  // received and is what gets imported later. In the expected text allowed_role_ids is missing
  // from both functions: unlike parameters, that key is left out whether the list is absent or
  // empty.
  const std::string body = std::regex_replace(r.body, std::regex(R"re("exported_at": "[^"]*")re"),
                                              R"("exported_at": "T")");
  // The connectors were given no times, and an unset time is written as the first second of year 1
  // and not as null or an empty string.
  const std::string zero = R"("0001-01-01T00:00:00Z")";
  const std::string expected = R"({
  "version": "1",
  "exported_at": "T",
  "datasources": [],
  "functions": [
    {
      "id": "f-absent",
      "name": "sem_listas",
      "description": "",
      "datasource_id": "",
      "query": "",
      "parameters": null,
      "cache_minutes": 0,
      "active": false,
      "is_public": false,
      "is_from_template": false
    },
    {
      "id": "f-empty",
      "name": "listas_vazias",
      "description": "",
      "datasource_id": "",
      "query": "",
      "parameters": [],
      "cache_minutes": 0,
      "active": false,
      "is_public": false,
      "is_from_template": false
    }
  ],
  "scripts": [
    {
      "id": "s-absent",
      "name": "s_sem",
      "description": "",
      "code": "",
      "language": "",
      "parameters": null,
      "timeout": 0,
      "cache_minutes": 0,
      "active": false,
      "is_public": false,
      "is_from_template": false
    },
    {
      "id": "s-empty",
      "name": "s_vazio",
      "description": "",
      "code": "",
      "language": "",
      "parameters": [],
      "timeout": 0,
      "cache_minutes": 0,
      "active": false,
      "is_public": false,
      "is_from_template": false
    }
  ],
  "api_connectors": [
    {
      "id": "a-absent",
      "name": "a_sem",
      "description": "",
      "base_url": "",
      "method": "",
      "path": "",
      "headers": null,
      "query_params": null,
      "path_params": null,
      "body_type": "",
      "body_format": "",
      "body_params": null,
      "body_template": "",
      "auth_type": "",
      "auth_config": null,
      "timeout": 0,
      "active": false,
      "is_public": false,
      "is_from_template": false,
      "created_at": )" + zero + R"(,
      "updated_at": )" + zero + R"(
    },
    {
      "id": "a-empty",
      "name": "a_vazio",
      "description": "",
      "base_url": "",
      "method": "",
      "path": "",
      "headers": {},
      "query_params": [],
      "path_params": [],
      "body_type": "",
      "body_format": "",
      "body_params": [],
      "body_template": "",
      "auth_type": "",
      "auth_config": {},
      "timeout": 0,
      "active": false,
      "is_public": false,
      "is_from_template": false,
      "created_at": )" + zero + R"(,
      "updated_at": )" + zero + R"(
    }
  ]
}
)";
  EXPECT_EQ(body, expected);

  // Export -> import -> export: the new items are written as the file held them, null and empty
  // alike (only the IDs, a script's default time-out and the connectors' times differ).
  const bj::value file = bj::parse(r.body);
  // Taken before the import, to show at the end that the two functions already stored were left as
  // they were.
  const core::ConfigLists before = core::snapshotConfig();
  auto imported = Call("POST", "/api/config/import", r.body);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // With nothing to report the reply still holds an empty list, not null.
  EXPECT_EQ(bj::parse(imported.body).at("errors"), bj::array{});
  const core::ConfigLists after = core::snapshotConfig();
  // Two items per kind were there and two more came in under the same names. The sizes are
  // asserted because indexes 2 and 3 are read next.
  ASSERT_EQ(after.QueryFunctions.size(), 4u);
  ASSERT_EQ(after.Scripts.size(), 4u);
  ASSERT_EQ(after.APIConnectors.size(), 4u);
  bj::object again_selection;
  // Imported items are appended in file order, so index 2 is the copy of the one without lists and
  // index 3 the copy of the empty one. Their new IDs can be learned from the snapshot alone, as
  // the reply gives just counts.
  const std::pair<const char*, std::vector<std::string>> kinds[] = {
      {"function_ids", {after.QueryFunctions[2].ID, after.QueryFunctions[3].ID}},
      {"script_ids", {after.Scripts[2].ID, after.Scripts[3].ID}},
      {"api_connector_ids", {after.APIConnectors[2].ID, after.APIConnectors[3].ID}}};
  for (const auto& [key, ids] : kinds) again_selection[key] = bj::array{bj::string(ids[0]), bj::string(ids[1])};
  auto again = Call("POST", "/api/config/export", bj::serialize(again_selection));
  ASSERT_EQ(again.status, 200) << again.body;
  bj::value second = bj::parse(again.body);
  // The default time-out is checked and then set back to 0, so that the comparison below can take
  // the scripts whole. Without this step both scripts would differ from the file by 30 against 0.
  for (bj::value& s : second.at("scripts").as_array()) {
    EXPECT_EQ(s.at("timeout"), bj::value(30)) << "an import gives a script without time-out the default";
    s.as_object()["timeout"] = 0;
  }
  for (const char* kind : {"functions", "scripts", "api_connectors"}) {
    // Compares arrays, so the order of the items counts as well as their fields.
    EXPECT_EQ(ItemsAsImported(second, kind), ItemsAsImported(file, kind)) << kind;
  }
  // The first two functions of the new snapshot are the ones stored before the import.
  EXPECT_EQ(before.QueryFunctions, std::vector<core::QueryFunction>(after.QueryFunctions.begin(),
                                                                     after.QueryFunctions.begin() + 2));
}

TEST_F(ConfigExportTest, SelectionDecidesTheItemsAndTheirDataSources) {
  Fill();
  struct Case {
    const char* selection;
    std::vector<std::string> functions, scripts, connectors;
    bj::value datasources;  // sorted by id
  };
  // Items come out in store order and once: qd, qb, qa, qb gives qa, qb, qd. A missing or null
  // list selects nothing, and an ID that is not stored is passed over without an error. Functions
  // qa and qb give a single ds1 entry and qd adds none. The last row repeats s1 and has no data
  // sources, as scripts and connectors refer to none.
  const std::vector<Case> cases = {
      {"{}", {}, {}, {}, bj::array{}},
      {R"({"function_ids":null,"script_ids":["nope"],"api_connector_ids":[]})", {}, {}, {}, bj::array{}},
      {R"({"function_ids":["qd","qb","qa","qb"]})", {"qa", "qb", "qd"}, {}, {},
       bj::parse(R"([{"id":"ds1","name":"Vendas"}])")},
      {R"({"function_ids":["qc","qa"]})", {"qa", "qc"}, {}, {},
       bj::parse(R"([{"id":"Vendas","name":""},{"id":"ds1","name":"Vendas"}])")},
      {R"({"script_ids":["s1","s1"],"api_connector_ids":["a1"]})", {}, {"s1"}, {"a1"}, bj::array{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    auto r = Call("POST", "/api/config/export", c.selection);
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::value v = bj::parse(r.body);
    // Reads the IDs in the order of the file, so the comparisons below check order and repeats
    // too.
    auto ids = [&](const char* key) {
      std::vector<std::string> out;
      for (const auto& item : v.at(key).as_array()) out.emplace_back(item.at("id").as_string());
      return out;
    };
    EXPECT_EQ(ids("functions"), c.functions);
    EXPECT_EQ(ids("scripts"), c.scripts);
    EXPECT_EQ(ids("api_connectors"), c.connectors);
    // Sorted before comparing, so the test does not fix an order for the data sources. The
    // comparison goes by bytes, which puts "Vendas" before "ds1" because capitals come first.
    bj::array ds = v.at("datasources").as_array();
    std::sort(ds.begin(), ds.end(), [](const bj::value& a, const bj::value& b) {
      return a.at("id").as_string() < b.at("id").as_string();
    });
    EXPECT_EQ(bj::value(ds), c.datasources);
  }
  // Secrets only when asked for, exactly so.
  struct Secrets {
    const char* query;
    const char* token;
  };
  // The value has to be the word true; with 1 the token is blanked just as with no query at all. A
  // blanked token is an empty string under its key, so `at` finds it in the three cases.
  for (const Secrets& s : std::vector<Secrets>{{"", ""}, {"?include_secrets=1", ""}, {"?include_secrets=true", "tk"}}) {
    auto r = Call("POST", std::string("/api/config/export") + s.query, R"({"api_connector_ids":["a1"]})");
    EXPECT_EQ(bj::parse(r.body).at("api_connectors").at(0).at("auth_config").at("token"), s.token) << s.query;
  }
  // A body that is not the selection is refused.
  for (const char* bad : {"", "[]", R"({"function_ids":"qa"})", R"({"function_ids":[1]})"}) {
    auto r = Call("POST", "/api/config/export", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("unexpected end of JSON input") || r.body.starts_with("json: cannot unmarshal"))
        << r.body;
  }
}

TEST_F(ConfigExportTest, ARoundTripGivesTheSameItemsUnderNewIDs) {
  Fill();
  // Secrets are asked for because the copy's AuthConfig is compared with the original's below;
  // without them password, token and api_key would come back empty.
  auto exported = Call("POST", "/api/config/export?include_secrets=true",
                       R"({"function_ids":["qa","qb"],"script_ids":["s1"],"api_connector_ids":["a1"]})");
  ASSERT_EQ(exported.status, 200);
  bj::object file = bj::parse(exported.body).as_object();
  // The export does not write this key; it is added to the file before importing. No data source
  // ds-local is stored, and the import reports no error for it: the mapped ID is taken as given.
  file["datasource_map"] = bj::object{{"ds1", "ds-local"}};
  const core::ConfigLists before = core::snapshotConfig();

  auto imported = Call("POST", "/api/config/import", bj::serialize(file));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.Header("Content-Type"), "application/json");
  // Compared as text, which also fixes the key order and the newline at the end.
  EXPECT_EQ(imported.body, R"({"created":{"functions":2,"scripts":1,"api_connectors":1},"errors":[]})" "\n");

  const core::ConfigLists after = core::snapshotConfig();
  ASSERT_EQ(after.QueryFunctions.size(), before.QueryFunctions.size() + 2);
  ASSERT_EQ(after.Scripts.size(), 2u);
  ASSERT_EQ(after.APIConnectors.size(), 2u);
  // Pairs originals with copies by position. With four functions stored before, i = 0 compares
  // index 0 with index 4 (qa) and i = 1 compares index 1 with index 5 (qb).
  for (std::size_t i = 0; i < 2; ++i) {
    core::QueryFunction original = before.QueryFunctions.at(i);
    core::QueryFunction copy = after.QueryFunctions.at(before.QueryFunctions.size() + i);
    // The IDs have to be compared before the copy's ID is written over the original's a few lines
    // down.
    EXPECT_NE(copy.ID, original.ID);
    EXPECT_EQ(copy.DataSourceID, "ds-local");
    EXPECT_NE(core::buscarFuncao(copy.Name), nullptr);
    // The fields an import is meant to change are set on the original first, and then the structs
    // are compared whole. A field added to QueryFunction and lost on the way is thus noticed
    // without a check of its own, provided Fill gives it a value.
    original.ID = copy.ID;
    original.DataSourceID = copy.DataSourceID;
    original.BackendID.clear();
    original.TemplateConfigID.clear();
    original.IsFromTemplate = false;
    EXPECT_EQ(copy, original);
  }
  core::GoScript script = after.Scripts.at(1);
  EXPECT_NE(script.ID, "s1");
  EXPECT_EQ(script.Timeout, 30) << "a script without time-out gets the default";
  EXPECT_FALSE(script.IsFromTemplate);
  EXPECT_TRUE(script.BackendID.empty());
  core::APIConnector api = after.APIConnectors.at(1);
  EXPECT_NE(api.ID, "a1");
  EXPECT_EQ(api.AuthConfig, before.APIConnectors.at(0).AuthConfig);
  EXPECT_EQ(api.Headers, before.APIConnectors.at(0).Headers);
  // The default time-out is for scripts; a connector keeps its 0.
  EXPECT_EQ(api.Timeout, 0);
  // The import stamps its own time and does not take the one in the file.
  EXPECT_GT(api.CreatedAt, before.APIConnectors.at(0).CreatedAt);
  EXPECT_EQ(core::buscarFuncao("crm"), nullptr) << "an inactive connector is added, not registered";

  // The same file again: every item once more, under other IDs.
  auto twice = Call("POST", "/api/config/import", bj::serialize(file));
  EXPECT_EQ(twice.body, R"({"created":{"functions":2,"scripts":1,"api_connectors":1},"errors":[]})" "\n");
  std::set<std::string> ids;
  for (const auto& f : core::snapshotConfig().QueryFunctions) ids.insert(f.ID);
  EXPECT_EQ(ids.size(), before.QueryFunctions.size() + 4);
}

TEST_F(ConfigExportTest, ImportRulesPerItem) {
  backend_.Reply("POST", "/api/functions", {201, "{}"});
  // The map is tried four ways: "old" becomes "new", "blank" maps to an empty string and so stays
  // "blank", "other" is not in the map and stays, and "nobody" is used by no function. The listed
  // data source x is used by none either, which is no error. The first function brings an ID and
  // template ties that must not be stored.
  const std::string body = R"({
    "version": "1", "exported_at": "2026-01-01T00:00:00Z", "datasources": [{"id": "x", "name": "X"}],
    "functions": [
      {"id": "keep-me-not", "name": "mapped", "datasource_id": "old", "backend_id": "b", "template_config_id": "t",
       "is_from_template": true, "active": false},
      {"name": "empty_map", "datasource_id": "blank"},
      {"name": "unmapped", "datasource_id": "other"}
    ],
    "scripts": [
      {"name": "t15", "timeout": 15, "active": false},
      {"name": "dup\"name", "timeout": 0}
    ],
    "api_connectors": [{"name": "live", "active": true, "timeout": 0}],
    "datasource_map": {"old": "new", "blank": "", "nobody": "x"}
  })";
  // The backend refuses the second script's name.
  backend_.Handle("POST", "/api/functions", [](const testing::RecordedRequest& r) {
    if (r.body.find(R"("name":"dup\"name")") != std::string::npos) {
      return testing::FakeReply{409, R"({"code":"function_name_taken"})"};
    }
    return testing::FakeReply{201, "{}"};
  });
  // The language goes with the request, and the error text in the reply must be in it.
  auto r = Call("POST", "/api/config/import", body, "es-ES");
  ASSERT_EQ(r.status, 200) << r.body;
  const bj::value result = bj::parse(r.body);
  // The refused script is counted as created too. A backend refusal is listed in errors but does
  // not undo the local item, so there are two scripts and one error.
  EXPECT_EQ(result.at("created"), bj::parse(R"({"functions":3,"scripts":2,"api_connectors":1})"));
  // The item's name is quoted with its own quote escaped, so the text reads: script "dup\"name"
  // (backend): and then the translated reason.
  EXPECT_EQ(result.at("errors"),
            bj::array({bj::string("script \"dup\\\"name\" (backend): " + console::Translate("es-ES", "functions.name_taken"))}));

  const core::ConfigLists c = core::snapshotConfig();
  std::vector<std::string> sources;
  for (const auto& f : c.QueryFunctions) {
    sources.push_back(f.DataSourceID);
    EXPECT_NE(f.ID, "keep-me-not");
    EXPECT_TRUE(f.BackendID.empty() && f.TemplateConfigID.empty() && !f.IsFromTemplate) << f.Name;
    EXPECT_NE(core::buscarFuncao(f.Name), nullptr) << "registered whether active or not: " << f.Name;
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"new", "blank", "other"}));
  EXPECT_EQ(c.Scripts.at(0).Timeout, 15);
  EXPECT_EQ(c.Scripts.at(1).Timeout, 30);
  EXPECT_NE(core::buscarFuncao("dup\"name"), nullptr) << "stored and callable here despite the backend";
  // Active, and therefore registered, unlike the inactive connector of the round trip.
  EXPECT_NE(core::buscarFuncao("live"), nullptr);
  EXPECT_TRUE(logs_.Contains("📥 Import: script \"dup\\\"name\" criado (id="));
}

TEST_F(ConfigExportTest, AnImportBodyThatDoesNotDecodeCreatesNothing) {
  struct Case {
    const char* body;
    const char* text;
  };
  // In the second half of the list a valid function named ok stands before or beside the part that
  // does not decode. It must not be stored either: the body is decoded whole before the first item
  // is created.
  for (const Case& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"[]", "json: cannot unmarshal array into Go value of type"},
           {R"({"functions":[{"name":"ok"}],"scripts":[{"name":5}]})", "json: cannot unmarshal number"},
           {R"({"functions":[{"name":"ok"}],"datasource_map":{"a":1}})", "json: cannot unmarshal number"},
           {R"({"functions":{"name":"ok"}})", "json: cannot unmarshal object"},
       }) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/api/config/import", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
  }
  const core::ConfigLists after = core::snapshotConfig();
  EXPECT_TRUE(after.QueryFunctions.empty());
  EXPECT_TRUE(after.Scripts.empty());
  EXPECT_EQ(core::buscarFuncao("ok"), nullptr);
  // Nothing was sent for registration, so the backend does not learn of a function that is not
  // stored here.
  EXPECT_TRUE(backend_.Requests().empty());
}

}  // namespace
}  // namespace connector
