// Registration passes, the periodic refresh and the forced reload, against the fake backend with
// shrunk timings. The registration hooks put real entries in the function registry, tagged with
// the kind of item that registered them.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/core/backend_config_loader.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/support/tasks.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

using namespace std::chrono_literals;
using connector::testing::FakeBackend;
using connector::testing::FakeReply;
using connector::testing::LogCapture;
using connector::testing::ReadFile;
using connector::testing::WaitFor;

// Replies are scripted and requests counted under these exact paths, so they have to match what
// the refresh code asks for; an unscripted path answers 404.
constexpr const char* kFullConfig = "/api/connector/full-config";
constexpr const char* kVersion = "/api/connector/config-version";

// The path starts at the source folder given by the build, so the tests do not depend on the
// working directory.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(CONNECTOR_SOURCE_DIR) + "/tests/fixtures/config/" + name);
}

// The kind tag of the handler registered under `name`, or "" when none.
std::string KindOf(const std::string& name) {
  // The handler is called with no arguments, and its answer tells who registered it. "other"
  // covers a handler that fails or answers without a kind, so only a name with no handler at all
  // gives "".
  HandlerPtr h = buscarFuncao(name);
  if (!h) return "";
  Result<boost::json::object> r = (*h)(boost::json::object{});
  if (!r.ok() || !r->contains("kind")) return "other";
  return std::string(r->at("kind").as_string());
}

// The kind is captured by value: the handler lives on in the registry after the hook that created
// it has returned.
FunctionHandler Tagged(std::string kind) {
  return [kind](const boost::json::object&) -> Result<boost::json::object> {
    return boost::json::object{{"kind", kind}};
  };
}

// Each test starts from reset process-wide state, with a fake backend and hooks that register
// tagged handlers. A test then runs a pass directly or through the refresh loop, and reads the
// outcome back through KindOf, ToolCalls and the captured log.
class ConfigRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    resetConfigForTests();
    resetConfigVersionCheckForTests();
    clearFunctionsForTests();
    setAIAnalysisRunning(false);
    setBackendURL(backend_.BaseUrl());
    ConnectorConfig id;
    id.ConnectorToken = "bc_refresh";
    id.GroupID = "g1";
    // The token set here is the one the version check sends as its bearer header; without it no
    // check request goes out at all, as the NoToken case shows.
    resetIdentityForTests(id);
    // Several of these hooks capture the fixture itself, so none may run once it is destroyed.
    // TearDown therefore drains the refresh tasks before it resets the hooks.
    updateRegistrationHooks([this](RegistrationHooks& h) {
      h.registerGoScriptLocal = [](GoScript s) { registrarFuncao(s.Name, Tagged("script")); };
      h.registerAPIConnectorLocal = [](APIConnector c) { registrarFuncao(c.Name, Tagged("api")); };
      h.registerDynamicFunctionLocal = [](QueryFunction f) { registrarFuncao(f.Name, Tagged("query")); };
      // Of the three data source hooks only this one adds a function; the other two just record
      // their call. The recorded strings show both which data sources were chosen and the order of
      // the calls.
      h.registerSchemaDiscoveryHandler = [this](const DataSource& ds) {
        Record("schema:" + ds.ID);
        registrarFuncao("get_database_schema_" + ds.Name, Tagged("tool"));
      };
      h.registerGenericQueryHandler = [this](const DataSource& ds) { Record("generic:" + ds.ID); };
      h.registerExecuteSQLHandler = [this](const DataSource& ds) {
        // The pass holds mu for reading: a writer cannot get in meanwhile.
        if (inMemoryConfig.mu.try_lock()) {
          inMemoryConfig.mu.unlock();
          // The extra entry makes the exact list comparison in the full pass test fail, which is
          // how a pass that runs without the lock is noticed.
          Record("mu-not-held");
        }
        Record("sql:" + ds.ID);
      };
    });
  }

  // The order matters: the loops are stopped first so that no new refresh starts, then a running
  // one is waited for. Resetting earlier would let a late task register functions or load
  // configuration into the next test.
  void TearDown() override {
    stopConfigRefreshLoopsForTests();
    EXPECT_TRUE(WaitFor([] { return configRefreshRunning.load() == 0; }, 5s));
    resetRegistrationHooksForTests();
    clearFunctionsForTests();
    resetIdentityForTests();
    setAIAnalysisRunning(false);
    resetConfigForTests();
  }

  // A refresh runs the hooks on a task thread while the test thread may read the list, so both
  // sides take the mutex and ToolCalls hands out a copy.
  void Record(std::string what) {
    std::lock_guard lock(calls_mu_);
    tool_calls_.push_back(std::move(what));
  }
  std::vector<std::string> ToolCalls() {
    std::lock_guard lock(calls_mu_);
    return tool_calls_;
  }

  // Fills the configuration without any backend request, so request counts stay at zero.
  // ASSERT_TRUE only returns from this helper: after a failed decode the test is marked failed,
  // but its body still goes on.
  void LoadFullFixture() {
    Result<LoadedConfig> loaded = decodeFullConfig(Fixture("full.json"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    applyLoadedConfig(std::move(*loaded));
  }

  FakeBackend backend_;
  std::mutex calls_mu_;
  std::vector<std::string> tool_calls_;
};

TEST_F(ConfigRefresh, FullPassRegistersActiveItemsAndToolsOfCompletedDictionaries) {
  LoadFullFixture();
  // A local dictionary still analysing gets no tools.
  auto analysing = std::make_shared<core::DataDictionary>();
  // The record is complete except for its status, so the status alone must keep ds-2 out of the
  // tool calls.
  analysing->ID = "local";
  analysing->DataSourceID = "ds-2";
  analysing->Status = "analyzing";
  ASSERT_TRUE(saveDictionaryToFile(analysing).ok());

  LogCapture log;
  registerAllFunctions();

  // The demonstration function answers without a kind tag, hence "other" and not "", which would
  // mean that it is missing.
  EXPECT_EQ(KindOf("get_daily_sales"), "other") << "demonstration functions registered";
  EXPECT_EQ(KindOf("calc_js"), "script");
  EXPECT_EQ(KindOf("calc_go"), "script");
  EXPECT_EQ(KindOf("cep"), "api");
  EXPECT_EQ(KindOf("sem_config"), "") << "inactive connector";
  EXPECT_EQ(KindOf("clientes"), "query");
  EXPECT_EQ(KindOf("outro"), "") << "inactive function";
  // The whole list is compared, so a call for another data source, a second call for ds-1 or a
  // changed order fails here too.
  EXPECT_EQ(ToolCalls(), (std::vector<std::string>{"schema:ds-1", "generic:ds-1", "sql:ds-1"}))
      << "dict-2's data source is gone and 'local' is not completed";

  const std::vector<std::string> want_in_order = {
      "🔧 Registering all functions from backend...",
      "✅ Script carregado: calc_js (params: 1)",
      "✅ Script carregado: calc_go (params: 0)",
      "✅ API Connector registrado: cep (query_params: 1, path_params: 1, body_params: 0)",
      "✅ Query function carregada: clientes (params: 2)",
      "✅ Query function carregada: pedidos (params: 2)",
      "✅ Schema discovery registrado: get_database_schema_Vendas",
      "✅ Generic query registrado: query_Vendas",
      "✅ Execute SQL registrado: execute_sql_Vendas",
      "✅ Todas as functions foram registradas com sucesso",
  };
  std::vector<std::string> lines = log.Lines();
  auto at = lines.begin();
  // Each search starts where the previous one matched, so other lines may stand between the
  // expected ones but their order is fixed. After a miss the position is the end of the log and
  // all later searches fail as well: only the first reported line is informative.
  for (const std::string& want : want_in_order) {
    at = std::find(at, lines.end(), want);
    EXPECT_NE(at, lines.end()) << "missing or out of order: " << want;
  }
}

// Registration operations that no folder has installed register nothing, so the passes claim no
// success for them; the installed ones still log theirs.
TEST_F(ConfigRefresh, EmptyHooksLogNoSuccess) {
  LoadFullFixture();
  // The update edits the hooks that SetUp installed. The one for query functions is left alone, so
  // clientes is still registered and its success line still logged.
  updateRegistrationHooks([](RegistrationHooks& h) {
    h.registerGoScriptLocal = nullptr;
    h.registerAPIConnectorLocal = nullptr;
    h.registerSchemaDiscoveryHandler = nullptr;
    h.registerGenericQueryHandler = nullptr;
    h.registerExecuteSQLHandler = nullptr;
  });
  LogCapture log;
  registerAllFunctions();
  EXPECT_EQ(KindOf("calc_js"), "");
  EXPECT_EQ(KindOf("clientes"), "query");
  for (const char* absent : {"Script carregado", "API Connector registrado", "Schema discovery registrado",
                             "Generic query registrado", "Execute SQL registrado"}) {
    EXPECT_FALSE(log.Contains(absent)) << absent;
  }
  EXPECT_TRUE(log.Contains("✅ Query function carregada: clientes (params: 2)"));
  // The closing line reports the end of the pass and appears even though most hooks were empty.
  EXPECT_TRUE(log.Contains("✅ Todas as functions foram registradas com sucesso"));

  log.Clear();
  // The reload pass has its own wording for generic queries, so the empty hook has to be checked
  // on this path separately.
  reloadFunctions();
  EXPECT_FALSE(log.Contains("Generic Query re-registrado"));
}

TEST_F(ConfigRefresh, ReloadPassLogsLessAndSkipsDemonstrationFunctions) {
  LoadFullFixture();
  LogCapture log;
  reloadFunctions();
  // SetUp cleared the registry and only the reload pass has run, so an empty kind proves that this
  // pass does not add the demonstration functions.
  EXPECT_EQ(KindOf("get_daily_sales"), "");
  EXPECT_EQ(KindOf("clientes"), "query");
  EXPECT_EQ(log.Lines().front(), "🔄 Re-registering functions after update...");
  EXPECT_EQ(log.Lines().back(), "✅ Functions re-registradas com sucesso");
  EXPECT_TRUE(log.Contains("✅ Generic Query re-registrado: Vendas"));
  EXPECT_FALSE(log.Contains("Script carregado"));
  EXPECT_FALSE(log.Contains("Schema discovery registrado"));
}

// Registering a name again replaces its handler, so the order of the kinds within a pass decides
// who wins: scripts, then API connectors, then query functions.
TEST_F(ConfigRefresh, LaterKindsWinForTheSameNameAndNothingIsRemoved) {
  {
    LoadedConfig c;
    GoScript s;
    s.Name = "shared";
    s.Active = true;
    c.lists.Scripts.push_back(s);
    // The list holds its own copy of the first script, so changing only the name gives a second
    // entry that is active as well.
    s.Name = "script_and_api";
    c.lists.Scripts.push_back(s);
    APIConnector a;
    a.Name = "shared";
    a.Active = true;
    c.lists.APIConnectors.push_back(a);
    a.Name = "script_and_api";
    c.lists.APIConnectors.push_back(a);
    QueryFunction f;
    f.Name = "shared";
    f.Active = true;
    c.lists.QueryFunctions.push_back(f);
    f.Name = "get_daily_sales";
    c.lists.QueryFunctions.push_back(f);
    applyLoadedConfig(std::move(c));
  }
  registerAllFunctions();
  // "shared" is registered three times and ends as the query function; "script_and_api" has no
  // query function, so the API connector registered after the script stays.
  EXPECT_EQ(KindOf("shared"), "query");
  EXPECT_EQ(KindOf("script_and_api"), "api");
  EXPECT_EQ(KindOf("get_daily_sales"), "query") << "a configured item replaces a demonstration function";

  applyLoadedConfig(LoadedConfig{});  // everything dropped from the configuration
  // The pass now has no items to register. It only adds or replaces handlers, so the one from the
  // earlier pass remains.
  reloadFunctions();
  EXPECT_EQ(KindOf("shared"), "query") << "handlers of dropped items stay callable";
}

TEST_F(ConfigRefresh, LoopChecksFirstAfterOnePeriodThenReloadsOncePerVersion) {
  backend_.Reply("GET", kVersion, {200, R"({"version": 5})"});
  backend_.Reply("GET", kFullConfig, {200, Fixture("full.json")});
  LogCapture log;
  // Taken before the loop starts, so the measured wait can only be longer than the real one: a
  // loop that waits a full interval cannot fail the comparison through slow scheduling.
  const auto started = std::chrono::steady_clock::now();
  startConfigRefreshLoop();

  ASSERT_TRUE(backend_.WaitForRequests("GET", kVersion, 1));
  EXPECT_GE(backend_.Requests("GET", kVersion)[0].at - started, timings().config_refresh_interval)
      << "no check before the first tick";
  // The reload runs on another thread and this is its last line. Waiting for it makes the registry
  // and the other log lines ready to be examined.
  ASSERT_TRUE(log.WaitFor("✅ Functions re-registradas com sucesso"));
  EXPECT_TRUE(log.Contains("🔄 Config version changed: 0 -> 5"));
  EXPECT_TRUE(log.Contains("🔄 Updating configuration from backend..."));
  EXPECT_TRUE(log.Contains("✅ Configuration updated successfully"));
  EXPECT_EQ(KindOf("clientes"), "query");
  EXPECT_EQ(backend_.Requests("GET", kVersion)[0].Header("Authorization"), "Bearer bc_refresh");

  // The same version on the next ticks: no further load.
  ASSERT_TRUE(backend_.WaitForRequests("GET", kVersion, 3));
  EXPECT_EQ(backend_.Requests("GET", kFullConfig).size(), 1u);

  // A new version: one more load.
  backend_.Reply("GET", kVersion, {200, R"({"version": 6})"});
  ASSERT_TRUE(backend_.WaitForRequests("GET", kFullConfig, 2));
  EXPECT_TRUE(log.WaitFor("🔄 Config version changed: 5 -> 6"));
}

// A load made anywhere (start-up, sign-in, activation, forced reload) remembers the backend's
// version too: the refresh after it reloads only once the version moves.
TEST_F(ConfigRefresh, TheFirstTickAfterAnyLoadReloadsOnlyOnAChange) {
  backend_.Reply("GET", kVersion, {200, R"({"version": 7})"});
  backend_.Reply("GET", kFullConfig, {200, Fixture("full.json")});
  struct Case {
    const char* name;
    std::function<Result<void>()> load;
  };
  const Case cases[] = {
      {"plain_load", [] { return loadConfigFromBackend(); }},
      {"forced_reload", [] { return forceConfigReload(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetConfigForTests();
    // Counts start again for each case: the expected three version requests and one load must not
    // include those of the case before.
    backend_.ClearRequests();
    ASSERT_TRUE(c.load().ok());
    // The capture starts after the load, so only lines written by the loop's ticks can break the
    // check for a changed version.
    LogCapture log;
    startConfigRefreshLoop();
    ASSERT_TRUE(backend_.WaitForRequests("GET", kVersion, 3));  // the load's own and two ticks
    EXPECT_EQ(backend_.Requests("GET", kFullConfig).size(), 1u);
    EXPECT_FALSE(log.Contains("Config version changed"));
    // The loop has to be stopped and its last refresh finished before the next case, or a late
    // tick could add requests to the counts of that case.
    stopConfigRefreshLoopsForTests();
    ASSERT_TRUE(WaitFor([] { return configRefreshRunning.load() == 0; }));
  }
  // The version moves: the next tick reloads.
  backend_.ClearRequests();
  LogCapture log;
  startConfigRefreshLoop();
  backend_.Reply("GET", kVersion, {200, R"({"version": 8})"});
  ASSERT_TRUE(backend_.WaitForRequests("GET", kFullConfig, 1));
  EXPECT_TRUE(log.WaitFor("🔄 Config version changed: 7 -> 8"));
}

TEST_F(ConfigRefresh, TicksDuringAnAnalysisAreSkipped) {
  backend_.Reply("GET", kVersion, {200, R"({"version": 1})"});
  backend_.Reply("GET", kFullConfig, {200, Fixture("full.json")});
  setAIAnalysisRunning(true);
  LogCapture log;
  startConfigRefreshLoop();
  // Waiting for two deferrals shows that a skipped tick does not end the loop. Neither route may
  // have been asked by then, so the flag is looked at before the version check.
  ASSERT_TRUE(WaitFor([&] { return log.Matching("⏸️  Config reload deferred — AI analysis in progress").size() >= 2; }));
  EXPECT_TRUE(backend_.Requests("GET", kVersion).empty());
  EXPECT_TRUE(backend_.Requests("GET", kFullConfig).empty());

  setAIAnalysisRunning(false);
  ASSERT_TRUE(backend_.WaitForRequests("GET", kFullConfig, 1)) << "the tick after the analysis checks again";
}

TEST_F(ConfigRefresh, ScheduledRefreshRunsOneAtATime) {
  // The delayed answer keeps the first task busy while the next two calls are made; with an
  // instant answer it could end in between and a second one would rightly start.
  backend_.Reply("GET", kVersion, {.status = 200, .body = R"({"version": 1})", .delay = 300ms});
  backend_.Reply("GET", kFullConfig, {200, Fixture("null_lists.json")});
  agendarRefreshDeConfig();
  agendarRefreshDeConfig();
  agendarRefreshDeConfig();
  // Read without waiting: the count must be up when the first call returns, and the two calls
  // after it must not raise it to 2 or 3.
  EXPECT_EQ(configRefreshRunning.load(), 1);
  ASSERT_TRUE(WaitFor([] { return configRefreshRunning.load() == 0; }));
  EXPECT_EQ(backend_.Requests("GET", kVersion).size(), 1u);

  agendarRefreshDeConfig();  // the previous task has ended: a new one starts
  ASSERT_TRUE(backend_.WaitForRequests("GET", kVersion, 2));
  ASSERT_TRUE(WaitFor([] { return configRefreshRunning.load() == 0; }));
}

// A refresh loop whose task cannot start (no thread to be had, as under a process limit) neither
// throws at its caller (start-up, a sign-in or activation, which go on to open the link) nor
// counts as running: the next start runs the loop.
TEST_F(ConfigRefresh, ARefreshLoopThatCannotStartIsStartedByTheNextCall) {
  backend_.Reply("GET", kVersion, {200, R"({"version": 1})"});
  backend_.Reply("GET", kFullConfig, {200, Fixture("null_lists.json")});
  // An idle task thread could take over the work without a new thread being started, and the
  // forced failure would then never be met.
  ASSERT_TRUE(WaitFor([] { return TaskThreadCount() == 0; })) << "idle task threads end";
  LogCapture log;
  FailThreadStartsForTests(1'000'000);
  EXPECT_NO_THROW(startConfigRefreshLoop());
  // Failures are switched off again before the next start, which has to get a thread.
  FailThreadStartsForTests(0);
  EXPECT_TRUE(log.Contains("❌ Could not start the configuration refresh loop"));

  startConfigRefreshLoop();
  ASSERT_TRUE(backend_.WaitForRequests("GET", kVersion, 1)) << "the loop's first tick checks the version";
}

// A refresh whose task cannot start (no thread to be had, as under a process limit) neither
// throws at its caller (the refresh loop, a console page) nor leaves the running flag set: the
// next one runs.
TEST_F(ConfigRefresh, ARefreshThatCannotStartLeavesTheNextOneFree) {
  backend_.Reply("GET", kVersion, {200, R"({"version": 1})"});
  backend_.Reply("GET", kFullConfig, {200, Fixture("null_lists.json")});
  // As in the loop's test, no idle thread may be left to run the refresh in place of a new one.
  ASSERT_TRUE(WaitFor([] { return TaskThreadCount() == 0; })) << "idle task threads end";
  LogCapture log;
  FailThreadStartsForTests(1'000'000);
  EXPECT_NO_THROW(agendarRefreshDeConfig());
  FailThreadStartsForTests(0);
  // If the count stayed at 1, the next call would be taken for a second refresh beside a running
  // one and do nothing.
  EXPECT_EQ(configRefreshRunning.load(), 0);
  EXPECT_TRUE(log.Contains("❌ Could not start the configuration refresh"));

  agendarRefreshDeConfig();
  ASSERT_TRUE(backend_.WaitForRequests("GET", kVersion, 1));
  ASSERT_TRUE(WaitFor([] { return configRefreshRunning.load() == 0; }));
}

TEST_F(ConfigRefresh, FailedLoadDuringRefreshKeepsTheConfiguration) {
  LoadFullFixture();
  backend_.Reply("GET", kVersion, {200, R"({"version": 9})"});
  backend_.Reply("GET", kFullConfig, {500, "down"});
  LogCapture log;
  // Called directly, the check and the failed load are over when it returns, so the log and the
  // configuration can be read without waiting.
  refreshConfigIfNeeded();
  EXPECT_TRUE(log.Contains("❌ Erro ao atualizar config: backend retornou status 500: down"));
  EXPECT_EQ(snapshotConfig().QueryFunctions.size(), 4u);
  // The failed load did not remember the version: the next check asks again.
  EXPECT_TRUE(checkConfigVersion());
}

struct VersionCheckCase {
  std::string name;
  std::optional<FakeReply> reply;  // none: the route is not scripted (404)
  bool with_token;
  bool want_reload;
  std::string want_log;  // "" means: nothing logged
};
// GoogleTest finds this overload by argument lookup and prints the case's name in failure messages
// instead of its raw bytes.
void PrintTo(const VersionCheckCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class VersionCheck : public ConfigRefresh, public ::testing::WithParamInterface<VersionCheckCase> {};

TEST_P(VersionCheck, AnswersAndLogs) {
  const VersionCheckCase& c = GetParam();
  // Undoes the identity that SetUp installed, the only difference between NoToken and the first
  // case.
  if (!c.with_token) resetIdentityForTests();
  if (c.reply) backend_.Reply("GET", kVersion, *c.reply);
  LogCapture log;
  EXPECT_EQ(checkConfigVersion(), c.want_reload);
  if (c.want_log.empty()) {
    // The streamed part is evaluated only when the check fails, that is when there is a first
    // line. In the other branch a failure can come with an empty log, so that one tests for it.
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  } else {
    EXPECT_TRUE(log.Contains(c.want_log)) << (log.Lines().empty() ? "" : log.Lines().front());
  }
  if (!c.with_token) EXPECT_TRUE(backend_.Requests("GET", kVersion).empty()) << "no request without a token";
}

// The remembered version starts at 0, so a first answer of 3 asks for a reload. An error status or
// a version sent as a string gives no reload and no log line; only a failed connection is logged,
// and just the fixed start of that line is compared.
const VersionCheckCase kVersionChecks[] = {
    {"FirstAnswerCountsAsChanged", FakeReply{200, R"({"version": 3})"}, true, true, "🔄 Config version changed: 0 -> 3"},
    {"NoToken", FakeReply{200, R"({"version": 3})"}, false, false, ""},
    {"ServerError", FakeReply{500, "x"}, true, false, ""},
    {"NotFound", std::nullopt, true, false, ""},
    {"Undecodable", FakeReply{200, R"({"version": "3"})"}, true, false, ""},
    {"TransportFailure", FakeReply{.drop_connection = true}, true, false, "⚠️  Error checking config version: "},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Backend, VersionCheck, ::testing::ValuesIn(kVersionChecks),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConfigRefresh, ForcedReloadIgnoresFlagsAndReportsTheLoadersError) {
  LoadFullFixture();
  backend_.Reply("GET", kFullConfig, {401, "token revogado"});
  // The same flag that makes the loop skip its ticks is set for the whole test, yet every forced
  // reload below still asks the backend.
  setAIAnalysisRunning(true);
  LogCapture log;
  Result<void> r = forceConfigReload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "backend retornou status 401: token revogado");
  EXPECT_EQ(r.error().HttpStatus(), 401);
  EXPECT_EQ(snapshotConfig().QueryFunctions.size(), 4u);
  // The functions are registered again only after a load that succeeded.
  EXPECT_FALSE(log.Contains("Re-registering"));

  backend_.Reply("GET", kFullConfig, {200, Fixture("null_lists.json")});
  log.Clear();
  r = forceConfigReload();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // A successful load replaces the lists as a whole: null lists in the answer leave none of the
  // four functions from before.
  EXPECT_TRUE(snapshotConfig().QueryFunctions.empty());
  EXPECT_EQ(log.Lines().front(), "🔄 Forced reload of backend configuration...");
  EXPECT_EQ(log.Lines().back(), "✅ Configuration reloaded successfully");
  EXPECT_FALSE(log.Contains("Config version changed")) << "no version check decides";
  // A second forced reload at the same version still loads.
  ASSERT_TRUE(forceConfigReload().ok());
  // One request was refused with 401, and the two forced reloads after it each made their own. The
  // version route is not scripted here, so the loads succeed without a usable version.
  EXPECT_EQ(backend_.Requests("GET", kFullConfig).size(), 3u);
}

}  // namespace
}  // namespace connector::core
