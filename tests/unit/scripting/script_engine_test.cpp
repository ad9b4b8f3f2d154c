// The engine registry, the run frame, running stored scripts, their registration as functions
// (locally and with a fake backend), and the host services of scripts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/funcao_nome_em_uso.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/registration_hooks.hpp"
#include "connector/core/runtime.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_executor.hpp"
#include "connector/scripting/script_host.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::scripting {
namespace {

namespace bj = boost::json;
using testing::FakeBackend;
using testing::FakeReply;

// An engine whose runs call `body` on a run task, inside the common run frame.
class FakeEngine final : public ScriptEngine {
 public:
  using Body = std::function<Result<ScriptResult>(const std::string& code, const bj::object& params)>;
  // The key is what the registry files the engine under and what Language returns, while messages
  // say "Fake" for every key.
  FakeEngine(std::string key, Body body) : key_(std::move(key)), body_(std::move(body)) {}
  // Goes through the real RunFrame, so time-outs, exceptions and late results behave as for a real
  // engine and just the script body is replaced.
  Result<ScriptResult> Execute(const std::string& code, const bj::object& params, std::int64_t timeout) override {
    RunFrameOptions o;
    o.engine_name = "Fake";
    o.timeout = timeout;
    // A run that times out can outlive this call, so the code and parameters are copied into the
    // task; references to the arguments would dangle. The engine itself is captured as a pointer,
    // so a test whose body may run late has to keep the engine alive until it has ended.
    o.start = [&, code, params](const RunSlotPtr& slot) {
      StartRunTask(slot, [this, code, params](const RunSlot&) { return body_(code, params); });
    };
    // Runs when the frame gives up on a run. The counter is atomic so that it can be raised and
    // read from different threads.
    o.on_timeout = [this](const RunSlotPtr&) { ++timeouts; };
    return RunFrame(o);
  }
  std::string Language() const override { return key_; }
  std::atomic<int> timeouts{0};

 private:
  std::string key_;
  Body body_;
};

// A gate a run waits at, so a test decides when it ends (no sleeps).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. As the state is kept in a flag, a Wait that begins after Open returns at once
  // instead of missing the signal.
  bool open = false;
  void Open() {
    {
      // The inner block releases the mutex before notify_all, so a woken thread does not run
      // straight into a lock still held here.
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    // The predicate is checked before sleeping and after each wake-up, so a spurious wake-up does
    // not let the run through early.
    cv.wait(l, [this] { return open; });
  }
};

// Each test starts with no engines, no functions, empty configuration and no identity, with the
// backend address pointing at a local fake server. Tests that need a connected agent call
// ConnectToGroup themselves.
class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t = Timings::ForTests();
    // A script second of 20 ms: the timeout of 5 used by Script lasts 100 ms. It is set before
    // each test and not once per suite, because some tests below change the timings.
    t.script_second = Millis(20);
    SetTimings(t);
    log::SetStderrEnabled(false);
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    ClearScriptEnginesForTests();
    core::setBackendURL(backend_.BaseUrl());
    // With no token, connector ID or group ID the agent counts as not connected, and
    // registerGoScript then stays local.
    core::resetIdentityForTests();
    core::setCurrentConnectorID("");
    core::setCurrentGroupID("");
    SetAPIConnectorCaller(nullptr);
  }
  void TearDown() override {
    ClearScriptEnginesForTests();
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    core::resetIdentityForTests();
    core::setCurrentConnectorID("");
    core::setCurrentGroupID("");
    SetAPIConnectorCaller(nullptr);
  }
  // Supplies the three things a backend registration uses: the token goes into the Authorization
  // header, the connector and group IDs into the body. Call it before registering.
  void ConnectToGroup() {
    core::ConnectorConfig id;
    id.AuthToken = "tok-123";
    core::resetIdentityForTests(id);
    core::setCurrentConnectorID("conn-1");
    core::setCurrentGroupID("grp-1");
  }

  FakeBackend backend_;
  // Held for the life of the fixture. It supplies the host part of the endpoint that a
  // registration sends to the backend.
  testing::ScopedEnv host_{"CALLBACK_HOST", "agent-host"};
};

// The language is left empty by default, which the executor and the registration both treat as
// "go". The code is derived from the name, so a result that echoes it shows which script ran.
core::GoScript Script(std::string id, std::string name, std::string language = "") {
  core::GoScript s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Language = std::move(language);
  s.Code = "code of " + s.Name;
  s.Timeout = 5;
  s.Active = true;
  return s;
}

// ---- registry

TEST_F(ScriptsTest, InitRegistersTheThreeLanguagesAndLogsThem) {
  testing::LogCapture logs;
  InitScriptEngines();
  EXPECT_EQ(ScriptEngineCount(), 3u);
  for (const char* key : {"go", "javascript", "python"}) {
    auto e = GetScriptEngine(key);
    ASSERT_TRUE(e.ok()) << key;
    EXPECT_EQ((*e)->Language(), key);
  }
  const auto lines = logs.Lines();
  const std::vector<std::string> want = {"🔧 Inicializando Script Engines...", "✅ Script engine registrado: go",
                                         "✅ Script engine registrado: javascript",
                                         "✅ Script engine registrado: python", "✅ 3 Script Engines inicializados"};
  std::vector<std::string> got;
  // Other parts may log while the capture is open, so lines without "Script" are left out.
  // Comparing the lists then checks the order of registration as well as the texts.
  for (const auto& l : lines)
    if (l.find("Script") != std::string::npos) got.push_back(l);
  EXPECT_EQ(got, want);
  // Keys are matched exactly, including case, and the error lists the registered keys in
  // alphabetical order.
  auto missing = GetScriptEngine("JavaScript");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "linguagem não suportada: JavaScript (disponíveis: go, javascript, python)");
}

// ---- run frame

TEST_F(ScriptsTest, RunFrameHandsOverResultErrorAndFault) {
  // A body can end in four ways: with an object, without a result, with a returned error, or by
  // throwing. The first two are successes, so an empty ScriptResult is not an error at this level,
  // although the JavaScript engine makes it one.
  struct Case {
    const char* name;
    FakeEngine::Body body;
    std::string want_error;  // empty: success
  };
  // A returned error passes through unchanged, whereas an exception is caught by the frame and
  // gets a prefix with the engine's name. The exception must not leave the task that runs the
  // body.
  const Case cases[] = {
      {"result", [](auto&, auto&) -> Result<ScriptResult> { return ScriptResult(bj::object{{"a", 1}}); }, ""},
      {"none", [](auto&, auto&) -> Result<ScriptResult> { return ScriptResult(); }, ""},
      {"error", [](auto&, auto&) -> Result<ScriptResult> { return Error::Make("falhou aqui"); }, "falhou aqui"},
      {"fault", [](auto&, auto&) -> Result<ScriptResult> { throw std::runtime_error("index out of range"); },
       "panic no script Fake: index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine("fake", c.body);
    auto r = engine.Execute("x", {}, 5);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
}

TEST_F(ScriptsTest, RunFrameTimesOutAndDiscardsTheLateResult) {
  Gate gate;
  // Declared before the engine whose body uses it by reference; the test waits on it at the end so
  // that these locals outlive the late run.
  std::atomic<bool> finished{false};
  FakeEngine engine("fake", [&](auto&, auto&) -> Result<ScriptResult> {
    gate.Wait();
    finished = true;
    return ScriptResult(bj::object{{"late", true}});
  });
  const auto start = Clock::now();
  auto r = engine.Execute("x", {}, 2);  // two script seconds: 40 ms here
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "timeout: script Fake excedeu 2 segundos");
  // The kind of error is checked as well as its text, so callers can recognise a time-out without
  // reading the message.
  EXPECT_TRUE(r.error().Is(Errc::kTimeout));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
  // The callback must run once for the run that was given up.
  EXPECT_EQ(engine.timeouts.load(), 1);
  // The abandoned run ends later; its result goes nowhere.
  gate.Open();
  EXPECT_TRUE(testing::WaitFor([&] { return finished.load(); }));
}

TEST_F(ScriptsTest, ZeroTimeoutMeansTheDefault) {
  // Zero and negative values both mean the default of 30 script seconds; a positive value is used
  // as it is.
  EXPECT_EQ(EffectiveTimeoutSeconds(0), 30);
  EXPECT_EQ(EffectiveTimeoutSeconds(-4), 30);
  EXPECT_EQ(EffectiveTimeoutSeconds(7), 7);
  Timings t = Timings::ForTests();
  // At 1 ms per script second the default of 30 passes in 30 ms. This replaces the 20 ms from
  // SetUp, which would make the wait 600 ms.
  t.script_second = Millis(1);
  SetTimings(t);
  Gate gate;
  std::atomic<bool> finished{false};
  FakeEngine engine("fake", [&](auto&, auto&) -> Result<ScriptResult> {
    gate.Wait();
    finished = true;
    return ScriptResult();
  });
  auto r = engine.Execute("x", {}, 0);
  gate.Open();
  // The abandoned run still uses the gate and the engine on this stack: let it end first.
  EXPECT_TRUE(testing::WaitFor([&] { return finished.load(); }));
  ASSERT_FALSE(r.ok());
  // The message names the timeout in effect, 30, and not the 0 that was passed.
  EXPECT_EQ(r.error().Text(), "timeout: script Fake excedeu 30 segundos");
}

// ---- executeGoScript and registration

TEST_F(ScriptsTest, ExecuteChoosesTheEngineByLanguage) {
  // Echoes the code and a parameter, so the test can see that both reached the engine the executor
  // chose.
  RegisterScriptEngine(std::make_shared<FakeEngine>("go", [](const std::string& code, const bj::object& params) {
    return Result<ScriptResult>(ScriptResult(bj::object{{"engine", "go"}, {"code", code}, {"n", params.at("n")}}));
  }));
  RegisterScriptEngine(std::make_shared<FakeEngine>("javascript", [](auto&, auto&) {
    return Result<ScriptResult>(Error::Make("js falhou"));
  }));
  testing::LogCapture logs;
  // Script leaves the language empty here, and the log line checked below shows that it was
  // resolved to go.
  auto go = executeGoScript(Script("s1", "soma"), bj::object{{"n", 2.0}});
  ASSERT_TRUE(go.ok()) << go.error().Text();
  EXPECT_EQ(bj::value(**go), bj::parse(R"({"engine":"go","code":"code of soma","n":2.0})"));
  EXPECT_TRUE(logs.Contains("🚀 Executing script 'soma' (language: go, timeout: 5s)"));
  EXPECT_TRUE(logs.Contains("✅ Script 'soma' executed successfully"));

  auto js = executeGoScript(Script("s2", "falha", "javascript"), {});
  ASSERT_FALSE(js.ok());
  // The engine's error comes back unchanged; the script's name is added in the log and not in the
  // error.
  EXPECT_EQ(js.error().Text(), "js falhou");
  EXPECT_TRUE(logs.Contains("❌ Error in script 'falha': js falhou"));

  // Emptied because the earlier runs logged "Executing script", which would make the last check
  // fail.
  logs.Clear();
  // "Go" with a capital is not the key "go", so the lookup fails. This happens before the start
  // line is logged, so a script without an engine is not reported as running.
  auto ruby = executeGoScript(Script("s3", "rb", "Go"), {});
  ASSERT_FALSE(ruby.ok());
  EXPECT_EQ(ruby.error().Text(),
            "erro ao obter engine para linguagem 'Go': linguagem não suportada: Go (disponíveis: go, javascript, python)");
  EXPECT_FALSE(logs.Contains("Executing script"));
}

TEST_F(ScriptsTest, LocalRegistrationRunsThePrivateCopy) {
  // The code "none" stands for a script that ends without a result; any other code is echoed,
  // which shows whose text the handler ran.
  RegisterScriptEngine(std::make_shared<FakeEngine>("go", [](const std::string& code, auto&) {
    return Result<ScriptResult>(code == "none" ? ScriptResult() : ScriptResult(bj::object{{"code", code}}));
  }));
  core::GoScript s = Script("s1", "calc");
  testing::LogCapture logs;
  // The namespace is written out because core has a function of the same name, and the argument's
  // type from core would bring that one into an unqualified lookup.
  scripting::registerGoScriptLocal(s);
  EXPECT_TRUE(logs.Contains("🔵 registerGoScriptLocal - name=calc, id=s1"));
  s.Code = "edited later";  // the handler keeps its own copy
  auto handler = core::buscarFuncao("calc");
  ASSERT_TRUE(handler);
  auto r = (*handler)({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(bj::value(*r), bj::parse(R"({"code":"code of calc"})"));
  // A later registration under the same name replaces it; a script without an object answers {}.
  s.Code = "none";
  scripting::registerGoScriptLocal(s);
  auto none = (*core::buscarFuncao("calc"))({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ScriptsTest, BackendRegistrationBody) {
  ConnectToGroup();
  backend_.Reply("POST", "/api/functions", FakeReply{201, "{}"});
  core::GoScript s = Script("sc-9", "relatorio", "");
  s.Description = "Relatório <mensal>";
  s.Category = "rel";
  s.Code = "return map[string]interface{}{\"ok\": true}, nil";
  s.Timeout = 12;
  s.IsPublic = true;
  core::QueryParameter mes;
  mes.Name = "mes";
  mes.Type = "number";
  mes.Required = true;
  // The list of allowed values is set on purpose although it has no place in the expected schema,
  // which holds default, description and type alone.
  mes.Enum = {"1", "2"};
  s.Parameters = {mes};
  testing::LogCapture logs;
  auto r = scripting::registerGoScript(s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto reqs = backend_.Requests("POST", "/api/functions");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string schema =
      R"({"properties":{"mes":{"default":"","description":"","type":"number"}},"required":["mes"],"type":"object"})";
  const std::string endpoint = "http://agent-host:8081/execute-script/sc-9";
  // The whole text is compared, so key order and escaping count too: keys are alphabetical at
  // every level. The endpoint and the parameter schema appear twice, inside config_json and beside
  // it. The endpoint ends in the script's ID and not its name, and the empty language is sent as
  // go.
  const std::string want =
      R"({"active":true,"config_json":{"category":"rel","code":"return map[string]interface{}{\"ok\": true}, nil",)"
      R"("description":"Relatório \u003cmensal\u003e","endpoint":")" + endpoint +
      R"(","language":"go","parameters":)" + schema + R"(,"timeout":12,"type":"go_script"},)"
      R"("connector_function_id":"sc-9","connector_id":"conn-1","description":"Relatório \u003cmensal\u003e",)"
      R"("endpoint":")" + endpoint + R"(","group_id":"grp-1","is_public":true,"name":"relatorio","parameters":)" +
      schema + "}";
  // Compared as text and not as parsed JSON, since parsing would hide a different key order or
  // escape.
  EXPECT_EQ(reqs[0].body, want);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_TRUE(logs.Contains("✅ Go Script registrado no backend: relatorio"));
  EXPECT_TRUE(core::buscarFuncao("relatorio"));

  // No parameters: an empty object and an empty list.
  auto body = scriptRegistrationBody(Script("sc-1", "bare", "python"));
  ASSERT_TRUE(body.ok());
  bj::value v = bj::parse(*body);
  // Comparing parsed values ignores key order. An empty list must still be sent as "required" and
  // an empty object as "properties"; neither key may be left out.
  EXPECT_EQ(v.at("parameters"), bj::parse(R"({"type":"object","properties":{},"required":[]})"));
  EXPECT_EQ(v.at("config_json").at("language"), bj::value("python"));
  // Counts the top-level keys, so one that is added or dropped is noticed even if no other check
  // looks at it.
  EXPECT_EQ(v.as_object().size(), 10u);
}

TEST_F(ScriptsTest, BackendRegistrationOnlyWhenConnectedAndItsFailures) {
  // The backend would accept a registration, so the empty request list below shows that none was
  // attempted and not that one failed quietly.
  backend_.Reply("POST", "/api/functions", FakeReply{201, "{}"});
  // Not connected: local only, no error.
  ASSERT_TRUE(scripting::registerGoScript(Script("a", "local_only")).ok());
  EXPECT_TRUE(backend_.Requests("POST", "/api/functions").empty());
  EXPECT_TRUE(core::buscarFuncao("local_only"));

  ConnectToGroup();
  backend_.Reply("POST", "/api/functions",
                 FakeReply{409, R"({"code":"function_name_taken","error":"Function name already exists"})"});
  testing::LogCapture logs;
  auto taken = scripting::registerGoScript(Script("b", "taken"));
  ASSERT_FALSE(taken.ok());
  // The error has been given a longer text on its way up but is still recognised as the name
  // conflict, so a caller can tell it from other failures.
  EXPECT_TRUE(taken.error().Is(core::ErrFunctionNameTaken()));
  EXPECT_EQ(taken.error().Text().rfind("script salvo localmente, mas falhou ao registrar no backend: ", 0), 0u)
      << taken.error().Text();
  EXPECT_TRUE(logs.Contains("⚠️ Error registering script in backend: "));
  EXPECT_TRUE(core::buscarFuncao("taken"));  // the local registration stays

  backend_.Reply("POST", "/api/functions", FakeReply{500, "boom"});
  auto failed = scripting::registerGoScript(Script("c", "other"));
  ASSERT_FALSE(failed.ok());
  // Any other status is passed on with its number and body behind the same prefix, which tells the
  // user that the local copy was kept.
  EXPECT_EQ(failed.error().Text(),
            "script salvo localmente, mas falhou ao registrar no backend: backend retornou status 500: boom");
}

TEST_F(ScriptsTest, UnregisterFindsTheNameInTheConfiguration) {
  // Connects the functions in core to their implementations in scripting. Without it the calls
  // through core below would not reach the script code.
  installScriptHooks();
  ASSERT_TRUE(core::addGoScript(Script("s1", "um")).ok());
  core::registerGoScriptLocal(Script("s1", "um"));  // through the core's hook
  core::registerGoScriptLocal(Script("s2", "dois"));
  ASSERT_TRUE(core::buscarFuncao("um"));
  // Takes an ID, while the registry is keyed by name, so the name comes from the configuration. s2
  // was registered but not added there, and its function therefore stays.
  core::unregisterGoScript("s2");  // not in the configuration: nothing happens
  EXPECT_TRUE(core::buscarFuncao("dois"));
  core::unregisterGoScript("s1");
  EXPECT_FALSE(core::buscarFuncao("um"));
  // The hooks are process-wide and TearDown does not reset them, so the tests that install them
  // do.
  core::resetRegistrationHooksForTests();
}

// A query function or API connector of the same name registered later holds the name: deleting
// the script leaves that entry.
TEST_F(ScriptsTest, UnregisterLeavesAnotherItemsEntryOfTheSameName) {
  installScriptHooks();
  ASSERT_TRUE(core::addGoScript(Script("s1", "um")).ok());
  core::registerGoScriptLocal(Script("s1", "um"));
  // Replaces the script's handler under "um". The configuration still links s1 to that name, so
  // removing by name alone would take away the wrong function.
  core::registrarFuncao("um", [](const bj::object&) -> Result<bj::object> { return bj::object{{"from", "query"}}; });
  core::unregisterGoScript("s1");
  auto h = core::buscarFuncao("um");
  ASSERT_TRUE(h) << "the other item's entry was removed with the script";
  // Calls the surviving handler to prove that it is the later one, since its mere presence could
  // also mean that the script's handler had come back.
  EXPECT_EQ((*h)({})->at("from"), "query");
  core::resetRegistrationHooksForTests();
}

// ---- host services

TEST_F(ScriptsTest, CallFunctionLookupOrder) {
  // The name exists twice, as a function and as an API connector. The function is expected to
  // answer, and it returns its arguments to show they arrive unchanged.
  core::registrarFuncao("both", [](const bj::object& args) -> Result<bj::object> {
    return bj::object{{"from", "registry"}, {"args", args}};
  });
  std::vector<std::string> connector_calls;
  // Records which connectors are really called, so the end of the test can also prove that the
  // shadowed and the inactive ones were not.
  SetAPIConnectorCaller([&](const core::APIConnector& c, const bj::object&) -> Result<bj::object> {
    connector_calls.push_back(c.ID);
    return bj::object{{"from", "connector"}, {"id", c.ID}};
  });
  core::APIConnector both;
  both.ID = "c-both";
  both.Name = "both";
  both.Active = true;
  // Copied from the first connector, so it is active as well; the ID and name are then changed to
  // keep the three apart.
  core::APIConnector by_id = both;
  by_id.ID = "c-7";
  by_id.Name = "weather";
  core::APIConnector off = both;
  off.ID = "c-off";
  off.Name = "desligado";
  off.Active = false;
  for (const auto& c : {both, by_id, off}) ASSERT_TRUE(core::addAPIConnector(c).ok());

  testing::LogCapture logs;
  auto r1 = CallFunction("both", bj::object{{"x", 1}}, 0);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(bj::value(**r1), bj::parse(R"({"from":"registry","args":{"x":1}})"));
  EXPECT_TRUE(logs.Contains("📡 [CallFunction] Executing function 'both'"));

  // No function or connector is named "c-7", so it is found by its ID. The third argument is the
  // nesting depth of the caller, 0 outside any run.
  auto r2 = CallFunction("c-7", {}, 0);
  ASSERT_TRUE(r2.ok()) << r2.error().Text();
  EXPECT_EQ(bj::value(**r2), bj::parse(R"({"from":"connector","id":"c-7"})"));
  EXPECT_TRUE(logs.Contains("📡 [CallFunction] Executando API Connector 'c-7'"));

  // An inactive connector is found but refused with its own message, different from the one for an
  // unknown name.
  auto r3 = CallFunction("desligado", {}, 0);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().Text(), "função 'desligado' está inativa");

  auto r4 = CallFunction("nada", {}, 0);
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().Text(), "função 'nada' não encontrada (verifique scripts, queries e API connectors)");
  EXPECT_EQ(connector_calls, std::vector<std::string>{"c-7"});
}

TEST_F(ScriptsTest, CallFunctionStopsEndlessNesting) {
  // A function that calls itself through CallFunction, as a script calling its own name would.
  std::atomic<int> calls{0};
  core::registrarFuncao("eco", [&](const bj::object&) -> Result<bj::object> {
    ++calls;
    // Passes on the depth of the current run, which is how the limit sees the chain. A constant 0
    // here would make every call look like the first, and the recursion would not end.
    auto r = CallFunction("eco", {}, CurrentRunDepth());
    if (!r.ok()) return r.error();
    return bj::object();
  });
  auto r = CallFunction("eco", {}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "CallFunction: limite de 16 chamadas aninhadas excedido ao chamar 'eco'");
  // The outer call starts at depth 0, so 16 handler calls get through, at depths 0 to 15, and the
  // seventeenth is refused before it reaches the handler.
  EXPECT_EQ(calls.load(), kMaxCallDepth);
  // The depth has been taken back on the way out, so a later call from this thread starts again
  // from the beginning.
  EXPECT_EQ(CurrentRunDepth(), 0);
}

TEST_F(ScriptsTest, HttpHelperSendsBodiesAndHeadersAndReturnsAnyStatusBody) {
  // A 500 from the server counts as success for the helper: the script receives the body, and an
  // error means that no reply was obtained.
  backend_.Reply("GET", "/fail", FakeReply{500, "server broke"});
  backend_.Reply("POST", "/echo", FakeReply{200, "ok"});
  const ScriptHTTPHelper& http = SharedHTTPHelper();
  auto got = http.Get(backend_.BaseUrl() + "/fail");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "server broke");

  struct Case {
    const char* name;
    Value body;
    ScriptHTTPHelper::Headers headers;
    std::string want_body, want_type, want_accept;
  };
  // Filled in the order b, a, while the expected body has a first: rows are written with sorted
  // keys, and the angle brackets are escaped.
  Row row;
  row.Set("b", Value::Int(2));
  row.Set("a", Value::Text("<x>"));
  // Text is sent exactly as given, without quotes, even when it is not valid JSON, and still has
  // the JSON content type by default. The last case names its header in lower case and must
  // replace that default, leaving Accept as it was.
  const Case cases[] = {
      {"text", Value::Text("plain {not json"), {}, "plain {not json", "application/json", "application/json"},
       {"row", Value::FromRow(row), {}, R"({"a":"\u003cx\u003e","b":2})", "application/json", "application/json"},
       {"header replaces default", Value::Text("x"), {{"content-type", "text/plain"}, {"x-trace", "7"}}, "x",
        "text/plain", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one request to find per case, so index 0 below belongs to this case.
    backend_.ClearRequests();
    auto r = http.PostWithHeaders(backend_.BaseUrl() + "/echo", &c.headers, c.body);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, "ok");
    auto reqs = backend_.Requests("POST", "/echo");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.want_body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.want_type);
    EXPECT_EQ(reqs[0].Header("Accept"), c.want_accept);
  }
  // Requests are cleared at the start of a case, so the one still held here is from the last case,
  // which sent x-trace.
  EXPECT_EQ(backend_.Requests("POST", "/echo").back().Header("X-Trace"), "7");
  // Each part between hyphens gets a capital first letter. A space is not allowed in a header
  // name, so such a name is returned untouched.
  EXPECT_EQ(CanonicalHeaderKey("x-custom-id"), "X-Custom-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");

  // A NaN cannot be sent as JSON: the call fails before anything is sent.
  backend_.ClearRequests();
  auto nan = http.Post(backend_.BaseUrl() + "/echo", Value::Float(std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
  EXPECT_TRUE(backend_.Requests("POST", "/echo").empty());
}

TEST_F(ScriptsTest, HttpHelperStopsAtItsTimeLimitOrAtTheRunsDeadline) {
  // The reply is held back for a minute, far longer than either limit tried below.
  backend_.Reply("GET", "/slow", FakeReply{200, "late", {}, std::chrono::minutes(1)});
  const std::string url = backend_.BaseUrl() + "/slow";
  const ScriptHTTPHelper& http = SharedHTTPHelper();
  struct Case {
    const char* name;
    Millis limit;                              // the helper's own time limit
    std::optional<Millis> deadline_from_now;   // the run's deadline
  };
  // In the first case the helper's own 200 ms applies and the run has no deadline. In the second
  // the helper would allow 60 s, so the run's deadline after 200 ms has to be what ends the
  // request.
  const Case cases[] = {
      {"own limit", Millis(200), std::nullopt},
      {"run deadline first", Millis(60'000), Millis(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the timings in force and changes one field, so the other shortened times stay as
    // the fixture set them.
    Timings t = timings();
    t.script_http_timeout = c.limit;
    SetTimings(t);
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    // The deadline is a point in time and not a duration, so it is counted from the same start as
    // the measurement.
    if (c.deadline_from_now) deadline = start + *c.deadline_from_now;
    auto r = http.GetWithHeaders(url, nullptr, deadline);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_FALSE(r.error().Text().empty());
    // Well before the reply would come.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(ScriptsTest, DatabaseHelperNamesAMissingDataSource) {
  // SetUp leaves the configuration empty, so the lookup by name fails before any connection is
  // tried. Queries and statements must report it with the same text.
  const ScriptDBHelper db;
  auto r = db.Query("nenhuma", "SELECT 1", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "datasource não encontrado: nenhuma");
  auto e = db.Exec("nenhuma", "DELETE FROM x", {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "datasource não encontrado: nenhuma");
}

}  // namespace
}  // namespace connector::scripting
