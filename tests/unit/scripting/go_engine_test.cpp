// The Go engine in its worker processes: the source template, results and returned errors,
// compile errors at their template lines, the packages a script can reach, the script API,
// hostile scripts (endless loops, runaway recursion, memory bombs, escapes, a worker killed from
// outside), parallel runs and a script on a real PostgreSQL server.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_engine_go.hpp"
#include "connector/scripting/script_workers.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"
#include "tests/unit/scripting/script_host_fixture.hpp"

namespace connector::scripting {
namespace {

namespace bj = boost::json;

class GoEngineTest : public ScriptHostTest {
 protected:
  Result<ScriptResult> Run(const std::string& code, const bj::object& params = {}, std::int64_t timeout = kTimeout) {
    return engine_.Execute(code, params, timeout);
  }
  std::string Outcome(const std::string& code, const bj::object& params = {}) {
    return OutcomeOf(Run(code, params));
  }
  GoScriptEngine engine_;
};

const Case kCases[] = {
    {"MapIsTheResult", R"(return map[string]interface{}{"total": 3, "f": 2.5, "s": "x"}, nil)",
     R"({"f":2.5,"s":"x","total":3})"},
    {"NoMapNoErrorIsNone", "return nil, nil", "none"},
    {"ReturnedErrorWinsOverTheMap", R"(return map[string]interface{}{"a": 1}, fmt.Errorf("falhou %d", 2))",
     "error: falhou 2"},
    {"SyntaxErrorIsOnLine104", "x := )", "error: erro ao compilar script Go: _.go:104:7: expected operand, found ')' (and 1 more errors)"},
    {"TypeErrorOnItsLine", "var n int = \"a\"\n\treturn nil, nil",
     "error: erro ao compilar script Go: 104:14: cannot convert \"a\" to int"},
    {"StringsIsNotReachable", R"(return map[string]interface{}{"u": strings.ToUpper("a")}, nil)",
     "error: erro ao compilar script Go: 104:37: undefined: strings"},
    {"OsIsNotReachable", "os.Exit(3)\n\treturn nil, nil", "error: erro ao compilar script Go: 104:2: undefined: os"},
    {"ImportsCannotBeAdded", "import \"os\"\n\treturn nil, nil",
     "error: erro ao compilar script Go: _.go:104:2: expected statement, found 'import'"},
    {"GoStatementsAreRefused", "go func() { panic(\"x\") }()\n\treturn nil, nil",
     "error: erro ao compilar script Go: 104:2: instruções go não são permitidas em scripts"},
    {"GoStatementInAnInjectedFunction", "return nil, nil\n}\n\nfunc later() {\n\tgo later()",
     "error: erro ao compilar script Go: 108:2: instruções go não são permitidas em scripts"},
    {"PanicIsTheFaultError", R"(panic("boom"))", "error: panic no script Go: boom"},
    {"IndexOutOfRangeIsAFault", "var a []int\n\treturn map[string]interface{}{\"v\": a[3]}, nil",
     "error: panic no script Go: reflect: slice index out of range"},
    {"FmtAndTime",
     R"(d := 90 * time.Minute
	return map[string]interface{}{"s": fmt.Sprintf("%05.1f|%q|%v", 3.14159, "a", []int{1, 2}), "d": d.String(),
		"y": time.Unix(0, 0).UTC().Year()}, nil)",
     R"({"d":"1h30m0s","s":"003.1|\"a\"|[1 2]","y":1970})"},
    {"AfterFuncIsNotOffered", "time.AfterFunc(time.Second, func() {})\n\treturn nil, nil",
     "error: erro ao compilar script Go: 104:2: package time \"time\" has no symbol AfterFunc"},
    {"Library",
     R"(rows := []map[string]interface{}{{"n": "a", "v": 2.5}, {"n": "b", "v": 1.0}, {"n": "a", "v": 4.0}}
	g := GroupBy(rows, "n")
	return map[string]interface{}{
		"upper": Upper("ação"), "len": Length("ação"), "split": Split("a,b,,c", ","), "join": Join([]string{"x", "y"}, "-"),
		"any": JoinAny([]interface{}{1, "b", 2.5, nil}, "|"), "pad": PadLeft("7", 3, "0"), "sub": Substring("héllo", 1, 3),
		"sum": Sum(rows, "v"), "avg": Avg(rows, "v"), "max": MaxVal(rows, "v"), "count": Count(rows, "n", "a"),
		"groups": len(g["a"]), "top": SortBy(rows, "v", "desc")[0]["v"], "pluck": Pluck(rows, "n"),
		"find": Find(rows, "n", "b")["v"], "idx": IndexOf(rows, "n", "zz"), "none": Filter(rows, "v", ">", 10) == nil,
		"round": Round(2.345, 2), "floor": Floor(-1.5), "ceil": Ceil(1.2), "min": Min(3, 1), "abs": Abs(-2),
		"toint": ToInt("12"), "tofloat": ToFloat(" 3,75 "), "tostr": ToStr(2.5), "tobool": ToBool("sim"),
		"json": ToJSON(map[string]interface{}{"b": 1, "a": "<"}), "from": FromJSON(`{"x":[1,"y"]}`),
		"date": FormatDate(DateAddDays(ParseDate("2024-01-31 12:00:00"), 1), "DD/MM/YYYY"),
		"months": FormatDate(DateAddMonths(ParseDate("2024-01-31 12:00:00"), 1), "YYYY-MM-DD"),
		"diff": DateDiff(ParseDate("2024-03-01"), ParseDate("2024-02-01")), "match": Match("abc123", `\d+`),
		"first": First([]interface{}{"p", "q"}), "lastmap": LastMap(rows)["n"], "uniq": UniqueSimple([]interface{}{1, 1, "1", 2}),
	}, nil)",
     R"({"abs":2.0,"any":"1|b|2.5|","avg":2.5,"ceil":2,"count":2,"date":"01/02/2024","diff":29,"find":1.0,)"
     R"("first":"p","floor":-2,"from":{"x":[1.0,"y"]},"groups":2,"idx":-1,"join":"x-y","json":"{\"a\":\"\\u003c\",\"b\":1}",)"
     R"("lastmap":"a","len":4,"match":true,"max":4.0,"min":1.0,"months":"2024-03-02","none":true,"pad":"007",)"
     R"("pluck":["a","b","a"],"round":2.35,"split":["a","b","","c"],"sub":"él","sum":7.5,"tobool":true,)"
     R"("tofloat":3.75,"toint":12,"top":4.0,"tostr":"2.5","uniq":[1,2],"upper":"AÇÃO"})"},
    {"LibraryResultTooLargeIsAFault", R"(return map[string]interface{}{"p": PadLeft("a", 1 << 40, "x")}, nil)",
     "error: panic no script Go: PadLeft: resultado grande demais (mais de 256 MiB ou 4194304 itens)"},
    {"Float32KeepsItsOwnDigits",
     R"(f := float32(0.1)
	return map[string]interface{}{"f": f, "s": ToStr(f), "j": ToJSON(f), "list": ToStr([]interface{}{f, 2.5}),
		"tf": ToFloat(f), "kind": fmt.Sprintf("%T", First([]interface{}{f}))}, nil)",
     R"({"f":0.1,"s":"0.1","j":"0.1","list":"[0.1 2.5]","tf":0.10000000149011612,"kind":"float32"})"},
    {"NarrowIntsAreOtherValuesForTheLibrary",
     R"(return map[string]interface{}{"i": ToInt(int8(5)), "f": ToFloat(int16(3)), "b": ToBool(int8(1)),
		"s": ToStr(int16(-7)), "j": ToJSON(int8(4)), "kind": fmt.Sprintf("%T", First([]interface{}{int16(2)})),
		"sum": SumSimple([]interface{}{int8(1), int32(2), 4}), "r": int8(9), "i32": ToInt(int32(6))}, nil)",
     R"({"i":0,"f":0.0,"b":false,"s":"-7","j":"4","kind":"int16","sum":6.0,"r":9,"i32":6})"},
    {"DurationsMonthsAndWeekdaysAreOtherValuesWithTheirOwnText",
     R"(d := 90 * time.Second
	return map[string]interface{}{"s": ToStr(d), "m": ToStr(time.March), "w": JoinAny([]interface{}{time.Monday, 2}, ","),
		"l": ToStr([]interface{}{d, time.Sunday}), "i": ToInt(d), "f": ToFloat(time.March), "j": ToJSON(d), "r": d, "rm": time.March}, nil)",
     R"({"s":"1m30s","m":"March","w":"Monday,2","l":"[1m30s Sunday]","i":0,"f":0.0,"j":"90000000000","r":90000000000,"rm":3})"},
    {"DataSourceErrorsAreReturned",
     R"(_, err := DBQuery("nenhuma", "SELECT 1")
	_, err2 := DBQueryOne("nenhuma", "SELECT 1")
	return map[string]interface{}{"e": err.Error(), "e2": err2.Error()}, nil)",
     R"({"e":"datasource não encontrado: nenhuma","e2":"datasource não encontrado: nenhuma"})"},
};

class GoCases : public GoEngineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(GoCases, Outcome) {
  const Case& c = GetParam();
  EXPECT_EQ(Outcome(c.code), Want(c.want));
}

INSTANTIATE_TEST_SUITE_P(Scripts, GoCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoEngineTest, ParametersAsTheCallPassedThem) {
  // Numbers arrive as the backend's JSON gives them: 64-bit floats, even the largest integers.
  bj::object params{{"n", 10.0},
                    {"s", "x"},
                    {"z", nullptr},
                    {"big", std::uint64_t{18446744073709551615u}},
                    {"list", bj::array{1, "a"}},
                    {"__vars", bj::object{{"REGION", "sul"}}}};
  EXPECT_EQ(Outcome(R"(vars := GetParam("__vars").(map[string]string)
	n := GetParam("n").(float64)
	return map[string]interface{}{"n": n * 2, "s": GetParam("s"), "z": GetParamDefault("z", 5),
		"missing": GetParamDefault("nope", 5), "nothing": GetParam("nope") == nil, "region": vars["REGION"],
		"big": GetParam("big"), "list": GetParam("list"), "kind": fmt.Sprintf("%T", GetParam("n"))}, nil)",
                    params),
            Sorted(R"({"n":20.0,"s":"x","z":null,"missing":5,"nothing":true,"region":"sul",)"
                   R"("big":1.8446744073709552E19,"list":[1.0,"a"],"kind":"float64"})"));
}

TEST_F(GoEngineTest, TemplateHasTheScriptOnLine104) {
  // Line numbers of compile errors count from the template's first line; the code goes in as it
  // is, with no character of it read as a format.
  EXPECT_EQ(Outcome("return map[string]interface{}{\"p\": \"%s %d %%\"}, nil"), R"({"p":"%s %d %%"})");
  EXPECT_EQ(Outcome("\n\n\tundefinedName()\n\treturn nil, nil"),
            "error: erro ao compilar script Go: 106:2: undefined: undefinedName");
  // The 68 API names are bound: a script that shadows none of them compiles with all in use.
  EXPECT_EQ(Outcome("_ = []interface{}{GetParam, Log, Now, ToJSON, Trim, IndexOf, Max}\n\treturn nil, nil"), "none");
}

TEST_F(GoEngineTest, PrintingGoesToStandardOutputAndLogToTheLog) {
  testing::LogCapture logs;
  ASSERT_TRUE(Run("fmt.Println(\"para a saída\")\n\tLog(\"para o log\")\n\treturn nil, nil").ok());
  EXPECT_TRUE(logs.Contains("[Go Script] para o log"));
  EXPECT_FALSE(logs.Contains("para a saída"));
}

TEST_F(GoEngineTest, EndlessLoopStopsAtTheDeadline) {
  // The interpreter keeps some memory of every deferred call: room for the second loop to reach
  // its deadline on a loaded machine before it reaches the memory limit.
  ScopedScriptHostSettings roomy([](ScriptHostSettings& s) { s.memory_limit_mib = 1024; });
  for (const char* loop : {"for {\n\t}", "for {\n\t\tfunc() { defer func() { recover() }() }()\n\t}"}) {
    SCOPED_TRACE(loop);
    const auto start = Clock::now();
    auto r = Run(loop, {}, 5);  // 500 ms here
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "timeout: script Go excedeu 5 segundos");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
    // The worker that ran the loop is killed: nothing burns CPU after the deadline.
    EXPECT_TRUE(testing::WaitFor([] { return GetScriptHostStats().busy == 0; }));
    EXPECT_EQ(Outcome(R"(return map[string]interface{}{"ok": true}, nil)"), R"({"ok":true})");
  }
}

TEST_F(GoEngineTest, CrashesAndMemoryBombsFailTheirRunOnly) {
  const char* codes[] = {
      // runaway recursion
      "var f func(n int) int\n\tf = func(n int) int { return f(n+1) + 1 }\n\treturn map[string]interface{}{\"v\": f(0)}, nil",
      // memory bomb
      "var keep [][]byte\n\tfor {\n\t\tkeep = append(keep, make([]byte, 1<<20))\n\t\tkeep[len(keep)-1][0] = 1\n\t}",
      // every goroutine asleep: the interpreter's runtime ends the process
      "select {}",
      // one huge allocation
      "b := make([]byte, 1<<34)\n\tb[len(b)-1] = 1\n\treturn nil, nil",
  };
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    auto r = Run(code);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("panic no script Go: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(Outcome(R"(return map[string]interface{}{"ok": true}, nil)"), R"({"ok":true})");
  }
}

// A value the worker cannot hand over (a map that holds itself, or one nested past the limit) is a
// clear error of that call or of the result, not a worker eaten by endless recursion; ToJSON of it
// gives "{}" as for any value JSON cannot hold.
TEST_F(GoEngineTest, ValuesNestedTooDeeplyOrHoldingThemselvesAreAClearError) {
  const char* cyclic = "m := map[string]interface{}{}\n\tm[\"a\"] = []interface{}{m}\n\tm[\"b\"] = m\n\t";
  const char* deep = "var m interface{} = 1\n\tfor i := 0; i < 1500; i++ {\n\t\tm = []interface{}{m}\n\t}\n\t";
  for (const char* make : {cyclic, deep}) {
    SCOPED_TRACE(make);
    const std::string m(make);
    EXPECT_EQ(Outcome(m + R"(return map[string]interface{}{"j": ToJSON(m), "ok": Trim(" x ")}, nil)"),
              R"({"j":"{}","ok":"x"})");
    EXPECT_EQ(Outcome(m + R"(return map[string]interface{}{"s": ToStr(m)}, nil)"),
              "error: panic no script Go: ToStr: valor aninhado fundo demais (mais de 1000 níveis)");
    EXPECT_EQ(Outcome(m + R"(return map[string]interface{}{"m": m}, nil)"),
              "error: resultado: valor aninhado fundo demais (mais de 1000 níveis)");
  }
}

// Valid JSON nested deeper than the worker takes values (an HTTP reply, say): FromJSON fails with
// a clear error the script can recover from, and the worker goes on with the run.
TEST_F(GoEngineTest, FromJsonOfADocumentNestedTooDeeplyIsAClearError) {
  const bj::object params{{"doc", std::string(1500, '[') + std::string(1500, ']')}};
  EXPECT_EQ(Outcome(R"(msg := func() (m string) {
		defer func() { m = fmt.Sprint(recover()) }()
		FromJSON(GetParam("doc").(string))
		return ""
	}()
	return map[string]interface{}{"msg": msg, "after": Trim(" x ")}, nil)",
                    params),
            Sorted(R"x({"msg":"FromJSON: valor aninhado fundo demais (mais de 1000 níveis)","after":"x"})x"));
  EXPECT_EQ(Outcome(R"(return map[string]interface{}{"v": FromJSON(GetParam("doc").(string))}, nil)", params),
            "error: panic no script Go: FromJSON: valor aninhado fundo demais (mais de 1000 níveis)");
}

// A script's own error or value whose Error or String method panics fails its run with a clear
// error naming the panic; the worker that ran it takes the next run.
TEST_F(GoEngineTest, ErrorAndStringMethodsThatPanicFailTheirRunOnly) {
  // Methods need declarations outside Execute: the code closes it and opens a function of its own.
  const std::string types = R"(
}

type badError struct{}

func (badError) Error() string { panic("Error quebrado") }

type badText struct{ n int }

func (badText) String() string { panic("String quebrado") }

func unused() {)";
  const struct {
    const char* name;
    const char* code;
    const char* want;
  } cases[] = {
      {"ReturnedError", "return nil, badError{}", "error: panic no script Go: Error quebrado"},
      {"ErrorInTheResult", R"(return map[string]interface{}{"e": []error{badError{}}}, nil)",
       "error: panic no script Go: Error quebrado"},
      {"ErrorMapInTheResult", R"(return map[string]interface{}{"e": map[string]error{"x": badError{}}}, nil)",
       "error: panic no script Go: Error quebrado"},
      {"ErrorHandedToTheLibrary", R"(return map[string]interface{}{"s": ToStr([]error{badError{}})}, nil)",
       "error: panic no script Go: Error quebrado"},
      // The text form of a value whose String method panics says so (as fmt writes it).
      {"StringerInTheResult", R"(var s fmt.Stringer = badText{1}
	return map[string]interface{}{"s": s}, nil)",
       "error: json: unsupported type: %!v(PANIC=String method: String quebrado)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Outcome(R"(return map[string]interface{}{"ok": true}, nil)"), R"({"ok":true})");
    // One worker, idle: the run goes to it, and it is still there afterwards.
    ASSERT_TRUE(testing::WaitFor([] {
      const ScriptHostStats s = GetScriptHostStats();
      return s.workers == 1 && s.idle == 1;
    }));
    const std::vector<pid_t> before = ScriptHostWorkerPids();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(Outcome(std::string(c.code) + types), c.want);
    const std::vector<pid_t> after = ScriptHostWorkerPids();
    EXPECT_NE(std::find(after.begin(), after.end(), before[0]), after.end()) << "the worker that ran it ended";
    EXPECT_EQ(Outcome(R"(return map[string]interface{}{"ok": true}, nil)"), R"({"ok":true})");
  }
}

TEST_F(GoEngineTest, WorkerKilledFromOutsideFailsThatRunAndTheNextSucceeds) {
  testing::LogCapture logs;
  Result<ScriptResult> r = ScriptResult();
  std::thread run([&] { r = Run("Log(\"started\")\n\tfor {\n\t}", {}, kTimeout); });
  ASSERT_TRUE(logs.WaitFor("[Go Script] started", std::chrono::seconds(20)));
  // The busy worker is the one not idle: kill every worker but the idle ones is not knowable from
  // outside, so kill them all; idle ones are replaced just the same.
  for (pid_t pid : ScriptHostWorkerPids()) ::kill(pid, SIGKILL);
  run.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "panic no script Go: o processo do script terminou (sinal 9)");
  EXPECT_EQ(Outcome(R"(return map[string]interface{}{"ok": true}, nil)"), R"({"ok":true})");
}

// A worker that ends before it takes a run (killed while idle, its death not yet seen when the run
// was handed to it) ran none of the run: the run goes to another worker and succeeds.
TEST_F(GoEngineTest, ARunHandedToAWorkerThatEndsBeforeTakingItGoesToAnother) {
  const std::string ok = R"(return map[string]interface{}{"ok": true}, nil)";
  ASSERT_EQ(Outcome(ok), R"({"ok":true})");  // the workers are up, and idle now
  const std::vector<pid_t> idle = ScriptHostWorkerPids();
  ASSERT_FALSE(idle.empty());
  // Stopped workers look alive and cannot take the run.
  for (pid_t pid : idle) ::kill(pid, SIGSTOP);
  const std::uint64_t runs = GetScriptHostStats().runs;
  std::string got;
  std::thread run([&] { got = Outcome(ok); });
  const bool handed = testing::WaitFor([&] { return GetScriptHostStats().runs > runs; });
  for (pid_t pid : idle) ::kill(pid, SIGKILL);
  run.join();
  ASSERT_TRUE(handed);
  EXPECT_EQ(got, R"({"ok":true})");
}

// In a container the agent is often process 1 of its PID namespace. Its workers' parent is then
// process 1, and they must not take that for a sign that the agent is gone.
TEST_F(GoEngineTest, WorkersOfAnAgentThatIsProcessOneRunScripts) {
  if (::getpid() == 1) {  // this test run again below, as process 1 of a namespace of its own
    EXPECT_EQ(Outcome(R"(return map[string]interface{}{"ok": true}, nil)"), R"({"ok":true})");
    return;
  }
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no PID namespaces here (unshare needs root)";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command =
      fmt::format("unshare --pid --fork --mount-proc {} --gtest_filter={}.{} 2>&1",
                  std::filesystem::read_symlink("/proc/self/exe").string(), info->test_suite_name(), info->name());
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = ::pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

TEST_F(GoEngineTest, FiftyParallelRunsEachReadTheirOwnParameters) {
  constexpr int kRuns = 50;
  std::vector<std::string> got(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      auto r = Run(R"(n := int(GetParam("n").(float64))
	s := 0
	for k := 0; k < 1000; k++ {
		s += k
	}
	return map[string]interface{}{"n": n, "twice": 2 * n, "s": s}, nil)",
                   bj::object{{"n", static_cast<double>(i)}});
      got[i] = OutcomeOf(std::move(r));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i)
    EXPECT_EQ(got[i], fmt::format(R"({{"n":{},"s":499500,"twice":{}}})", i, 2 * i)) << "run " << i;
}

TEST_F(GoEngineTest, HttpServicesSendWhatTheScriptGives) {
  testing::FakeBackend server;
  server.Reply("GET", "/status", testing::FakeReply{503, "down"});
  server.Reply("POST", "/in", testing::FakeReply{200, "stored"});
  bj::object params{{"base", server.BaseUrl()}};
  EXPECT_EQ(Outcome(R"(b := GetParam("base").(string)
	g, err := HTTPGet(b + "/status")
	if err != nil {
		return nil, err
	}
	p, _ := HTTPPost(b+"/in", map[string]interface{}{"b": 1, "a": []int{1, 2}})
	t, _ := HTTPPost(b+"/in", "raw text")
	_, bad := HTTPGet("http://127.0.0.1:1/x")
	return map[string]interface{}{"g": g, "p": p, "t": t, "bad": bad != nil}, nil)",
                    params),
            Sorted(R"({"g":"down","p":"stored","t":"stored","bad":true})"));
  auto posts = server.Requests("POST", "/in");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, R"({"a":[1,2],"b":1})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[1].body, "raw text");
}

TEST_F(GoEngineTest, ScriptQueriesPostgres) {
  auto svc = testing::PgService();
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");
  const core::DataSource ds = testing::DataSourceOn(*svc, "ds-go", "Loja Go", "postgres");
  ASSERT_TRUE(core::addDataSource(ds).ok());
  EXPECT_EQ(Outcome(R"go(DBExec("Loja Go", "DROP TABLE IF EXISTS go_items")
	if _, err := DBExec("Loja Go", "CREATE TABLE go_items (id INT PRIMARY KEY, name TEXT, price NUMERIC(10,2), big BIGINT)"); err != nil {
		return nil, err
	}
	n, err := DBExec("ds-go", "INSERT INTO go_items VALUES (1, ?, 2.50, 9007199254740993), (2, ?, 10, 0), (3, ?, 7.25, -1)", "Ana", "Bia", "Caio")
	if err != nil {
		return nil, err
	}
	rows, err := DBQuery("Loja Go", "SELECT id, name, price, big FROM go_items WHERE id >= ? ORDER BY id", 1)
	if err != nil {
		return nil, err
	}
	one, _ := DBQueryOne("ds-go", "SELECT name FROM go_items WHERE id = ?", 3)
	_, none := DBQueryOne("ds-go", "SELECT name FROM go_items WHERE id = 99")
	_, bad := DBQuery("Loja Go", "SELECT nope FROM go_items")
	return map[string]interface{}{"n": n, "names": Pluck(rows, "name"), "total": Sum(rows, "price"),
		"big": rows[0]["big"], "kind": fmt.Sprintf("%T", rows[0]["id"]), "one": one["name"], "none": none.Error(),
		"bad": Contains(bad.Error(), "nope")}, nil)go"),
            Sorted(R"({"n":3,"names":["Ana","Bia","Caio"],"total":19.75,"big":9007199254740993,"kind":"int64",)"
                   R"("one":"Caio","none":"nenhum resultado encontrado","bad":true})"));
  ASSERT_TRUE(Run(R"(_, err := DBExec("Loja Go", "DROP TABLE go_items")
	return nil, err)")
                  .ok());
}

// A time.Time given as a query argument reaches the database as a time it can read (its
// RFC 3339 form), not as fmt's text with the zone name and the monotonic clock reading.
TEST_F(GoEngineTest, TimeArgumentsReachPostgresAsTimes) {
  auto svc = testing::PgService();
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");
  const core::DataSource ds = testing::DataSourceOn(*svc, "ds-go-time", "Tempo Go", "postgres");
  ASSERT_TRUE(core::addDataSource(ds).ok());
  EXPECT_EQ(Outcome(R"go(brt := time.FixedZone("BRT", -3*3600)
	at := time.Date(2024, 1, 31, 12, 0, 0, 500000000, brt)
	row, err := DBQueryOne("Tempo Go", "SELECT (?::timestamptz = '2024-01-31 15:00:00.5+00'::timestamptz) AS same, ?::timestamptz IS NOT NULL AS now_ok, ?::timestamptz = '2024-01-31 12:00:00+00' AS utc", at, time.Now(), time.Date(2024, 1, 31, 12, 0, 0, 0, time.UTC))
	if err != nil {
		return nil, err
	}
	// Durations, months and weekdays are bound as their numbers.
	nums, err := DBQueryOne("Tempo Go", "SELECT ?::bigint AS d, ?::int AS m, ?::int AS w", 2*time.Second, time.March, time.Friday)
	if err != nil {
		return nil, err
	}
	row["d"], row["m"], row["w"] = nums["d"], nums["m"], nums["w"]
	return row, nil)go"),
            R"({"d":2000000000,"m":3,"now_ok":true,"same":true,"utc":true,"w":5})");
}

}  // namespace
}  // namespace connector::scripting
