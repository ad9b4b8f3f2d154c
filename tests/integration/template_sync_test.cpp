// Function template passes in the agent's own process, with every folder's registration operations
// wired in, against the fake backend: what the store holds, what the function registry answers to,
// and what the backend was told (registrations, confirmations).
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/agent/feature_wiring.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/template_sync.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using connector::testing::FakeBackend;
using connector::testing::FakeReply;
using connector::testing::LogCapture;
using connector::testing::WaitFor;

// Runs template passes against a fake backend and compares three views afterwards: the stored
// items from snapshotConfig, the names buscarFuncao finds, and the requests the backend recorded.
// A test builds its template list with the JSON helpers, hands it to Serve as the answer to the
// list request, and calls checkAndSyncTemplates, which returns when the pass is over. Store,
// registry, identity and hooks belong to the process and not to the fixture, so SetUp resets them
// before each test. Tests that loop over cases must clear what they count themselves.
constexpr const char* kList = "/api/connector/function-templates/sync";

// SetUp prepares answers for t1 and t2 only; a test with another template ID has to add its own.
std::string Confirm(const std::string& id) { return "/api/connector/function-templates/" + id + "/confirm-sync"; }

// cfg_id is the outer ID, by which a later pass finds the stored item again. config_data carries
// no ID of its own, so the item gets a generated one unless a test adds it.
bj::object QueryConfig(const std::string& cfg_id, const std::string& name, bool active = true) {
  return {{"id", cfg_id},
          {"config_type", "query_function"},
          {"config_data", {{"name", name}, {"query", "SELECT 1"}, {"datasource_id", "ds1"}, {"active", active}}}};
}
// timeout is a JSON value and not an int, so that a test can pass the wrong type, such as the
// string "ten", and make decoding fail.
bj::object ScriptConfig(const std::string& cfg_id, const std::string& name, bj::value timeout = 5) {
  return {{"id", cfg_id},
          {"config_type", "go_script"},
          {"config_data",
           {{"name", name}, {"code", "return 1"}, {"language", "javascript"}, {"timeout", timeout}, {"active", true}}}};
}
bj::object ApiConfig(const std::string& cfg_id, const std::string& name, const std::string& base_url) {
  return {{"id", cfg_id},
          {"config_type", "api_connector"},
          {"config_data", {{"name", name}, {"base_url", base_url}, {"method", "GET"}, {"path", "/t"}, {"active", true}}}};
}
// local_version is one behind version even when needs_update is false. Template("t1", 3, false,
// ...) says local version 2 and is still reported as up to date, so the flag decides and not the
// two numbers.
bj::object Template(const std::string& id, std::int64_t version, bool needs_update, bj::array configs) {
  return {{"id", id},           {"name", "Template " + id}, {"version", version}, {"local_version", version - 1},
          {"needs_update", needs_update}, {"configs", std::move(configs)}};
}

class TemplateSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    resetConfigForTests();
    clearFunctionsForTests();
    resetTemplateSyncForTests();
    resetRegistrationHooksForTests();
    // Has to follow resetRegistrationHooksForTests, which would otherwise take the hooks off
    // again; without them stored items would not reach the registry or the backend.
    wireFeatureHooks();
    setBackendURL(backend_.BaseUrl());
    ConnectorConfig id;
    id.ConnectorToken = "bc_templates";
    id.GroupID = "g1";
    id.ConnectorID = "c1";
    resetIdentityForTests(id);
    setCurrentConnectorID("c1");
    setCurrentGroupID("g1");
    backend_.Reply("POST", "/api/functions", {201, R"({"id":"f"})"});
    backend_.Reply("POST", Confirm("t1"), {200, ""});
    backend_.Reply("POST", Confirm("t2"), {200, ""});
  }
  // The hooks outlive the fixture, so they are taken off here before other tests in the same
  // program run.
  void TearDown() override { resetRegistrationHooksForTests(); }

  // A second call replaces the list for the next pass, which is how the tests move a template from
  // one version to the next.
  void Serve(const bj::array& templates) { backend_.Reply("GET", kList, {200, bj::serialize(templates)}); }

  // Names announced to the backend by registrations since the last clear.
  std::vector<std::string> Announced() {
    std::vector<std::string> names;
    for (const auto& r : backend_.Requests("POST", "/api/functions"))
      names.emplace_back(bj::parse(r.body).at("name").as_string());
    // Sorted so that a test can compare the whole list without depending on the order of
    // registration.
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeBackend backend_;
};

TEST_F(TemplateSyncTest, PassesThatChangeNothing) {
  struct Case {
    const char* name;
    bool token;
    std::optional<FakeReply> list;
    const char* log;
  };
  // The case without a token has no list reply because the pass must stop before it sends a
  // request. In the undecodable list, version is a string where an integer is needed. The last
  // case lists a valid configuration, yet nothing may be stored, as its template needs no update.
  const std::vector<Case> cases = {
      {"no token", false, std::nullopt, "❌ Erro ao buscar templates: no auth token available"},
      {"empty list", true, FakeReply{200, "[]"}, "ℹ️  Nenhum template associado a este grupo"},
      {"list refused", true, FakeReply{503, "busy"}, "❌ Erro ao buscar templates: status 503"},
      {"undecodable list", true, FakeReply{200, R"([{"version":"3"}])"},
       "❌ Erro ao buscar templates: json: cannot unmarshal string into Go struct field TemplateSync.version of type int64"},
      {"unchanged template", true,
       FakeReply{200, bj::serialize(bj::array{Template("t1", 3, false, {QueryConfig("cfg1", "q_one")})})},
       "✅ All templates are up to date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend serves all the cases, so without this the count of list requests would include
    // those of earlier cases.
    backend_.ClearRequests();
    ConnectorConfig id;
    if (c.token) id.ConnectorToken = "bc_templates";
    resetIdentityForTests(id);
    if (c.list) backend_.Reply("GET", kList, *c.list);
    LogCapture logs;
    checkAndSyncTemplates();
    EXPECT_TRUE(logs.Contains(c.log)) << ::testing::PrintToString(logs.Lines());
    EXPECT_EQ(backend_.Requests("GET", kList).size(), c.token ? 1u : 0u);
    if (c.token) EXPECT_EQ(backend_.Requests("GET", kList).at(0).Header("Authorization"), "Bearer bc_templates");
    const ConfigLists now = snapshotConfig();
    // The store is not reset between cases: each one must leave it empty, so anything left behind
    // also fails the cases after it.
    EXPECT_TRUE(now.QueryFunctions.empty() && now.Scripts.empty() && now.APIConnectors.empty() && now.TemplateRefs.empty());
    EXPECT_EQ(contarFuncoes(), 0u);
    EXPECT_TRUE(backend_.Requests("POST", Confirm("t1")).empty());
  }
}

TEST_F(TemplateSyncTest, ChangedTemplatesCreateItemsRegisterThemAndConfirm) {
  // Covers each outcome for a configuration: three active items are stored and registered, the
  // inactive one is stored only, and the unknown type "dashboard" is passed over without ending
  // the template, which is still confirmed.
  bj::array t1_configs = {QueryConfig("cfg-q", "q_sales"), ScriptConfig("cfg-s", "s_total"),
                          ApiConfig("cfg-a", "a_weather", "https://api.invalid"),
                          QueryConfig("cfg-off", "q_inactive", false),
                          bj::object{{"id", "cfg-x"}, {"config_type", "dashboard"}, {"config_data", {{"name", "x"}}}}};
  // A configuration with its own ID keeps it; the others get new UUIDs.
  t1_configs[0].as_object()["config_data"].as_object()["id"] = "qf-fixed";
  Serve({Template("t1", 3, true, t1_configs), Template("t2", 1, false, {QueryConfig("cfg-t2", "q_other")})});
  LogCapture logs;
  checkAndSyncTemplates();

  const ConfigLists now = snapshotConfig();
  // q_sales and q_inactive, in the order of the template's configurations.
  ASSERT_EQ(now.QueryFunctions.size(), 2u);
  EXPECT_EQ(now.QueryFunctions[0].ID, "qf-fixed");
  EXPECT_EQ(now.QueryFunctions[0].TemplateConfigID, "cfg-q");
  EXPECT_TRUE(now.QueryFunctions[0].IsFromTemplate);
  EXPECT_FALSE(now.QueryFunctions[1].Active);
  ASSERT_EQ(now.Scripts.size(), 1u);
  // A UUID in text form has 36 characters; the version digit follows the groups of 8 and 4 and
  // their two dashes, so it stands at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(now.Scripts[0].ID.size(), 36u);
  EXPECT_EQ(now.Scripts[0].ID[14], '4');  // a version 4 UUID
  ASSERT_EQ(now.APIConnectors.size(), 1u);
  EXPECT_FALSE(now.APIConnectors[0].CreatedAt.IsZero());
  ASSERT_EQ(now.TemplateRefs.size(), 1u);
  EXPECT_EQ(now.TemplateRefs[0].TemplateID, "t1");
  EXPECT_EQ(now.TemplateRefs[0].Version, 3);

  for (const char* name : {"q_sales", "s_total", "a_weather"}) EXPECT_NE(buscarFuncao(name), nullptr) << name;
  EXPECT_EQ(buscarFuncao("q_inactive"), nullptr);
  EXPECT_EQ(buscarFuncao("q_other"), nullptr);  // t2 did not need an update
  EXPECT_EQ(Announced(), (std::vector<std::string>{"a_weather", "q_sales", "s_total"}));
  ASSERT_EQ(backend_.Requests("POST", Confirm("t1")).size(), 1u);
  // The confirmation names the version that was applied, the same number the stored reference
  // holds.
  EXPECT_EQ(backend_.Requests("POST", Confirm("t1"))[0].body, R"({"version":3})");
  EXPECT_TRUE(backend_.Requests("POST", Confirm("t2")).empty());
  EXPECT_TRUE(logs.Contains("✅ Sync complete: 1 template(s) updated"));
  EXPECT_TRUE(logs.Contains("✅ Template 'Template t1' sincronizado com sucesso (v3)"));
}

TEST_F(TemplateSyncTest, UpdatesRenamesAndRemovalsKeepIdsAndNames) {
  // A console item (no template) carries the name that a template item also uses.
  QueryFunction console;
  console.ID = "console-1";
  console.Name = "shared";
  console.Query = "SELECT 2";
  console.Active = true;
  // Added before the first pass, so the console item stays at index 0 and the template items
  // follow it.
  ASSERT_TRUE(addQueryFunction(console).ok());
  Serve({Template("t1", 1, true, {QueryConfig("cfg-a", "q_a"), ScriptConfig("cfg-b", "shared"),
                                  QueryConfig("cfg-c", "q_c")}),
         Template("t2", 1, true, {QueryConfig("cfg-t2", "q_t2")})});
  checkAndSyncTemplates();
  const ConfigLists first = snapshotConfig();
  // The console item plus q_a, q_c and q_t2, at positions 0 to 3; the script named "shared" is in
  // the list of scripts.
  ASSERT_EQ(first.QueryFunctions.size(), 4u);
  const std::string id_a = first.QueryFunctions[1].ID;

  // Version 2: cfg-a renamed, cfg-b (the shared name) and cfg-c gone; t2 unchanged but listed.
  Serve({Template("t1", 2, true, {QueryConfig("cfg-a", "q_a_renamed")}),
         Template("t2", 1, false, {QueryConfig("cfg-t2", "q_t2")})});
  LogCapture logs;
  checkAndSyncTemplates();
  const ConfigLists now = snapshotConfig();
  std::vector<std::string> names;
  for (const auto& f : now.QueryFunctions) names.push_back(f.Name + "#" + f.ID);
  // q_a_renamed keeps the ID that q_a had, since the match goes by cfg-a and not by name. q_t2
  // stays although t2 is not applied in this pass: removal looks only at items of the template
  // being updated.
  EXPECT_EQ(names, (std::vector<std::string>{"shared#console-1", "q_a_renamed#" + id_a,
                                             "q_t2#" + first.QueryFunctions[3].ID}));
  EXPECT_TRUE(now.Scripts.empty());
  EXPECT_EQ(buscarFuncao("q_a"), nullptr);  // the old name no longer answers
  EXPECT_NE(buscarFuncao("q_a_renamed"), nullptr);
  EXPECT_EQ(buscarFuncao("q_c"), nullptr);
  EXPECT_NE(buscarFuncao("q_t2"), nullptr);  // another template's item
  // Removing the template's script must not take the name out of the registry while a console item
  // still uses it.
  EXPECT_NE(buscarFuncao("shared"), nullptr);  // still the console item's name
  EXPECT_TRUE(logs.Contains("🗑️  Go script 'shared' removed (no longer in template)"));
  EXPECT_TRUE(logs.Contains("🗑️  Query function 'q_c' removed (no longer in template)"));
  EXPECT_TRUE(logs.Contains("🔄 Query function 'q_a_renamed' atualizada do template"));
  // Still one reference for each template: that of t1 is updated in place from version 1 to 2, not
  // added again.
  ASSERT_EQ(snapshotConfig().TemplateRefs.size(), 2u);
  EXPECT_EQ(snapshotConfig().TemplateRefs[0].Version, 2);
}

TEST_F(TemplateSyncTest, AnItemThatTurnsInactiveLeavesTheRegistry) {
  Serve({Template("t1", 1, true, {QueryConfig("cfg-a", "q_a")})});
  checkAndSyncTemplates();
  // Shows that the first pass registered the name; without it the null result below would prove
  // nothing.
  ASSERT_NE(buscarFuncao("q_a"), nullptr);
  Serve({Template("t1", 2, true, {QueryConfig("cfg-a", "q_a", false)})});
  checkAndSyncTemplates();
  EXPECT_EQ(buscarFuncao("q_a"), nullptr);
  ASSERT_EQ(snapshotConfig().QueryFunctions.size(), 1u);
  EXPECT_FALSE(snapshotConfig().QueryFunctions[0].Active);
}

TEST_F(TemplateSyncTest, FailuresEndOneTemplateAndTheRestGoesOn) {
  // Replaces the 200 from SetUp, so t2 is applied locally and fails only at its last step.
  backend_.Reply("POST", Confirm("t2"), {500, "boom"});
  // The configurations of t1 are applied in order: q_before is stored, s_bad fails to decode
  // because of its timeout, and q_after is never reached.
  Serve({Template("t1", 4, true, {QueryConfig("cfg-1", "q_before"), ScriptConfig("cfg-2", "s_bad", "ten"),
                                  QueryConfig("cfg-3", "q_after")}),
         Template("t2", 7, true, {QueryConfig("cfg-4", "q_t2")})});
  LogCapture logs;
  checkAndSyncTemplates();
  EXPECT_TRUE(logs.Contains("❌ Erro ao sincronizar template 'Template t1': erro ao aplicar go script: json: cannot "
                            "unmarshal string into Go struct field GoScript.timeout of type int64"))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(logs.Contains("❌ Erro ao sincronizar template 'Template t2': erro ao confirmar sync: status 500"));
  // The count takes in both templates that needed an update, although each of them ended with an
  // error.
  EXPECT_TRUE(logs.Contains("✅ Sync complete: 2 template(s) updated"));
  // What was applied before a failure stays; nothing after it; no confirmation for t1.
  std::vector<std::string> names;
  for (const auto& f : snapshotConfig().QueryFunctions) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"q_before", "q_t2"}));
  EXPECT_TRUE(backend_.Requests("POST", Confirm("t1")).empty());
  // t2's local changes and reference stay although the backend refused the confirmation.
  ASSERT_EQ(snapshotConfig().TemplateRefs.size(), 1u);
  // t1 has no reference because it failed before that step.
  EXPECT_EQ(snapshotConfig().TemplateRefs[0].TemplateID, "t2");
  EXPECT_NE(buscarFuncao("q_t2"), nullptr);
}

// An item made from a configuration without an ID could never be found again: every pass would add
// one more, which neither the console (a template item) nor a later clean-up could remove.
TEST_F(TemplateSyncTest, AConfigurationWithoutAnIdEndsTheTemplateInsteadOfAddingAnItemAtEveryPass) {
  for (const char* type : {"query_function", "go_script", "api_connector"}) {
    SCOPED_TRACE(type);
    // Only the store and the recorded requests start afresh for each type; the registry keeps q_a
    // from the round before, so the checks below do not look at it.
    resetConfigForTests();
    backend_.ClearRequests();
    bj::object no_id = std::string(type) == "go_script"      ? ScriptConfig("", "no_id")
                       : std::string(type) == "api_connector" ? ApiConfig("", "no_id", "https://api.invalid")
                                                              : QueryConfig("", "no_id");
    // The valid configuration comes first, so q_a shows that the pass got as far as the one
    // without an ID.
    Serve({Template("t1", 2, true, {QueryConfig("cfg-a", "q_a"), no_id})});
    LogCapture logs;
    checkAndSyncTemplates();
    // The second pass gets the same list: q_a must be found again and updated, not added twice,
    // and the other configuration must again add nothing.
    checkAndSyncTemplates();
    const ConfigLists now = snapshotConfig();
    // Joins the names from all three lists, so an extra item shows up whichever kind it is.
    std::vector<std::string> names;
    for (const auto& f : now.QueryFunctions) names.push_back(f.Name);
    for (const auto& s : now.Scripts) names.push_back(s.Name);
    for (const auto& c : now.APIConnectors) names.push_back(c.Name);
    EXPECT_EQ(names, std::vector<std::string>{"q_a"});
    // One error for each of the two passes.
    EXPECT_EQ(logs.Matching("❌ Erro ao sincronizar template 'Template t1': erro ao aplicar ").size(), 2u)
        << ::testing::PrintToString(logs.Lines());
    EXPECT_EQ(logs.Matching("id da configuracao vazio").size(), 2u);
    EXPECT_TRUE(backend_.Requests("POST", Confirm("t1")).empty());
  }
}

TEST_F(TemplateSyncTest, OnePassAtATimeAndTheRouteAnswersAtOnce) {
  FakeReply slow{200, bj::serialize(bj::array{Template("t1", 1, true, {QueryConfig("cfg-a", "q_a")})})};
  // Holds the first pass at its list request long enough for the second call to meet it.
  slow.delay = 300ms;
  backend_.Reply("GET", kList, slow);
  LogCapture logs;
  // The handler replies while the pass it started is still running in the background, so the reply
  // says only that the pass has begun.
  const TemplateSyncReply reply = manualTemplateSyncHandler();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"message\":\"Sincronização de templates iniciada\",\"success\":true}\n");
  // Proves that the background pass is under way. Without this wait the direct call below could
  // come first and run as the real pass, and the skip message would not be logged by it.
  ASSERT_TRUE(backend_.WaitForRequests("GET", kList, 1));
  checkAndSyncTemplates();  // while the first pass waits for its list
  EXPECT_TRUE(logs.Contains("⏭️  Template sync already in progress, skipping this run"));
  // The background pass has to finish before the test ends, since it still uses the fake backend,
  // which goes away with the fixture.
  ASSERT_TRUE(logs.WaitFor("✅ Sync complete: 1 template(s) updated"));
  // The skipped run returned before it asked for the list.
  EXPECT_EQ(backend_.Requests("GET", kList).size(), 1u);
}

}  // namespace
}  // namespace connector::core
