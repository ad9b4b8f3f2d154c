// The JavaScript engine: results, globals, errors the script can catch, time-outs, hostile scripts
// (endless loops, runaway recursion, huge allocations), parallel runs and host services on a real
// PostgreSQL server.
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_engine_javascript.hpp"
#include "connector/scripting/script_executor.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector::scripting {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kTimeout = 100;  // script seconds (10 s here): generous for a loaded machine

// Process-wide settings are made once for the suite, while configuration, function registry and
// cached drivers are reset for each test. A test can therefore register a function or data source
// under any name without meeting one left by its neighbour.
class JavaScriptTest : public ::testing::Test {
 protected:
  // googletest calls this once per suite. JavaScriptCases inherits it and forms a suite of its
  // own, so it runs again there. The values go into process-wide settings, and nothing here
  // restores them afterwards.
  static void SetUpTestSuite() {
    Timings t = Timings::ForTests();
    // One script second lasts 100 ms, so a run given a timeout of 3 is stopped after 300 ms. The
    // error text still speaks of 3 seconds, because it repeats the number given and not the time
    // that passed.
    t.script_second = Millis(100);
    SetTimings(t);
    JavaScriptSettings js;
    // The shift gives 67,108,864 bytes (64 MiB). A buffer of 2 ** 31 bytes in the allocation test
    // is 32 times that, so filling one crosses the limit by a wide margin.
    js.run_memory_limit = std::size_t{64} << 20;
    SetJavaScriptSettings(js);
    log::SetStderrEnabled(false);
  }
  // Clearing before the test as well as after it means the test does not depend on what ran
  // earlier in the same process.
  void SetUp() override {
    core::resetConfigForTests();
    core::clearFunctionsForTests();
  }
  // The PostgreSQL tests leave drivers in a process-wide cache. Dropping them here means a later
  // test that registers a data source starts without a driver from this one.
  void TearDown() override {
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    datasources::DropAllCachedDrivers();
  }
  // Returns the raw Result, for tests that look at the error, the timing or the unsorted object.
  // Outcome is built on it and covers the cases where one text is enough to compare.
  Result<ScriptResult> Run(const std::string& code, const bj::object& params = {}, std::int64_t timeout = kTimeout) {
    return engine_.Execute(code, params, timeout);
  }
  // The result as JSON text (keys sorted), or "error: <text>".
  std::string Outcome(const std::string& code, const bj::object& params = {}) {
    // The order of the checks matters: the result object can be reached with **r when the run
    // succeeded and its ScriptResult is not empty, so both are tested first. Sorting the keys
    // makes the text independent of the order in which the script wrote its properties.
    auto r = Run(code, params);
    if (!r.ok()) return "error: " + r.error().Text();
    if (!*r) return "none";
    return bj::serialize(json::SortedKeys(bj::value(**r)));
  }

  // googletest builds a new fixture object for each test, so each test has its own engine object.
  // The pool figures some tests wait for come from a free function and not from this member.
  JavaScriptEngine engine_;
};

// Passes the expected JSON through the same sorting and writing as Outcome, so a test may list
// keys in reading order: {"s":1,"c":2} and {"c":2,"s":1} become the same text. Malformed expected
// JSON makes bj::parse throw, which fails the test.
std::string Sorted(const char* json_text) { return bj::serialize(json::SortedKeys(bj::parse(json_text))); }

struct Case {
  // Becomes part of the googletest name, so it must be unique in the table and may hold only
  // letters, digits and underscores.
  const char* name;
  const char* code;
  const char* want;  // JSON result, or "error: " and the whole error text
};

// An object is the result itself, other values are wrapped under "result", and null or no value is
// an error. Some numbers are less obvious. len('ção') is 5 because it counts UTF-8 bytes (2 + 2 +
// 1), while length gives 3 characters. sum([1, '2', 'x']) is 3, as the text '2' counts and 'x'
// adds nothing. avg over {v: 1}, {v: 2} and 5 is 1.5, since the entry without v is not counted.
// DateDiff takes the second date from the first, so the 16th and the 15th give 1.
const Case kCases[] = {
    {"ObjectIsTheResult", "({total: 3})", R"({"total":3})"},
    {"NumberIsWrapped", "42", R"({"result":42})"},
    {"ArrayIsWrapped", "[1, 2]", R"({"result":[1,2]})"},
    {"FloatStaysFloat", "0.5", R"({"result":0.5})"},
    {"LastExpressionStatementWins", "let a = 1; a + 1; 'x';", R"({"result":"x"})"},
    {"DeclarationOnlyHasNoResult", "let x = 1;", "error: script JavaScript não retornou um resultado"},
    {"NullHasNoResult", "null", "error: script JavaScript não retornou um resultado"},
    {"ModernSyntax",
     "const {a, b: [c]} = {a: 1, b: [2]};"
     "class P { #n; constructor(n) { this.#n = n } get twice() { return this.#n * 2 } }"
     "const f = (x) => x + 1; const s = `v=${f(a)}`;"
     "({s, c, t: new P(4).twice, spread: [...[1, 2], 3], opt: ({}).x?.y ?? 'd', big: 2n ** 10n})",
     R"({"s":"v=2","c":2,"t":8,"spread":[1,2,3],"opt":"d","big":1024})"},
    {"EveryGlobalIsThere",
     "const names = ['GetParam','DBQuery','DBQueryOne','DBExec','HTTPGet','HTTPPost','CallFunction','Log','console',"
     "'Now','NowMS','NowISO','ParseDate','FormatDate','DateAddDays','DateAddMonths','DateDiff','Year','Month','Day',"
     "'to_float','to_int','to_str','to_bool','to_json','from_json','trim','trim_left','trim_right','upper','lower',"
     "'contains','starts_with','ends_with','replace','split','join','substring','pad_left','pad_right','length',"
     "'match','len','first','last','sum','avg','min_val','max_val','count','group_by','sort_by','filter','unique',"
     "'pluck','find','index_of','abs','round','floor','ceil','min','max','Fail'];"
     "({count: names.length, same: JSON.stringify(Object.keys(globalThis)) === JSON.stringify(names),"
     " log: typeof console.log})",
     R"({"count":64,"same":true,"log":"function"})"},
    {"FailUncaught", "Fail('x')", "error: erro ao executar script JavaScript: Error: x at <eval>:1:6"},
    {"FailCaught", "let m; try { Fail('boom') } catch (e) { m = e.message } ({m, after: true})",
     R"({"m":"boom","after":true})"},
    {"FailWithoutMessage", "try { Fail() } catch (e) { ({m: e.message}) }", R"({"m":"erro no script"})"},
    {"TooFewArgumentsIsACatchableTypeError", "try { DBQuery('x') } catch (e) { ({n: e.name, m: e.message}) }",
     R"({"n":"TypeError","m":"DBQuery requer pelo menos 2 argumentos: datasource, query"})"},
    {"TooFewArgumentsUncaught", "\n  HTTPPost('u')",
     "error: erro ao executar script JavaScript: TypeError: HTTPPost requer pelo menos 2 argumentos: url, data, "
     "[headers] at <eval>:2:12"},
    {"HostServiceErrorIsCatchable", "try { DBQuery('nenhuma', 'SELECT 1') } catch (e) { ({m: e.message}) }",
     R"({"m":"datasource não encontrado: nenhuma"})"},
    {"ThrownValue", "throw 'plain'", "error: erro ao executar script JavaScript: plain at <eval>:1:1"},
    {"SyntaxError", "let x = ;",
     "error: erro ao executar script JavaScript: SyntaxError: expected expression, got ';' at <eval>:1:9"},
    {"Conversions",
     "({b0: to_bool(0), b15: to_bool(1.5), s10: to_str(10), s25: to_str(2.5), i129s: to_int('12,9'),"
     " i129: to_int(12.9), pad: pad_left(7, 3, '0'), lenc: len('ção'), lngth: length('ção'), f: to_float(' 3,75 '),"
     " nul: to_str(null), sub: substring('héllo', 1, 3), r: round(2.5, 0), fl: floor(-1.5), mx: max(1, '7')})",
     R"({"b0":false,"b15":true,"s10":"10","s25":"2.5","i129s":0,"i129":12,"pad":"007","lenc":5,"lngth":3,)"
     R"("f":3.75,"nul":"","sub":"él","r":3,"fl":-2,"mx":7})"},
    {"Dates",
     "({p: ParseDate('15/01/2024'), d: DateDiff(ParseDate('2024-01-16'), ParseDate('2024-01-15')),"
     " z: ParseDate('2024-01-15T10:00:00'), iso: NowISO().length})",
     R"({"p":1705276800,"d":1,"z":0,"iso":20})"},
    // Each library global reaches its own function (noon UTC keeps the calendar fields the same
    // in any time zone within twelve hours of UTC).
    {"LibraryGlobalsReachTheirFunctions",
     "const t = ParseDate('2024-01-15') + 43200;"
     "({now: Now() > 1.7e9, ms: NowMS() > 1.7e12, fd: FormatDate(t, 'DD/MM/YYYY'),"
     " days: DateDiff(DateAddDays(t, 3), t), month: Month(DateAddMonths(t, 1)), y: Year(t), m: Month(t), d: Day(t),"
     " fj: from_json('{\"a\":[1,2]}').a[1], tr: trim('  x  '), tl: trim_left('  x  '), trr: trim_right('  x  '),"
     " lo: lower('ÀbC'), up: upper('àb'), ct: [contains('abc', 'b'), contains('abc', 'd')],"
     " sw: [starts_with('abc', 'ab'), starts_with('abc', 'bc')], ew: [ends_with('abc', 'bc'), ends_with('abc', 'ab')],"
     " rp: replace('a-b-c', '-', '+'), pr: pad_right('7', 3, '0'), mt: [match('abc123', '[0-9]+'), match('x', '(')],"
     " ab: abs(-2.5), ce: ceil(1.2), mn: min(3, 1), fi: to_float('2.5'), fl: first([4, 5])})",
     R"({"now":true,"ms":true,"fd":"15/01/2024","days":3,"month":2,"y":2024,"m":1,"d":15,"fj":2,"tr":"x",)"
     R"("tl":"x  ","trr":"  x","lo":"àbc","up":"ÀB","ct":[true,false],"sw":[true,false],"ew":[true,false],)"
     R"("rp":"a+b+c","pr":"700","mt":[true,false],"ab":2.5,"ce":2,"mn":1,"fi":2.5,"fl":4})"},
    {"SortBy",
     "const r = [{v: 3}, {v: 1}, {v: 2}];"
     "({one: sort_by(r) === r, none: sort_by() === undefined, desc: pluck(sort_by(r, 'v', 'desc'), 'v'),"
     " asc: pluck(sort_by(r, 'v'), 'v')})",
     R"({"one":true,"none":true,"desc":[3,2,1],"asc":[1,2,3]})"},
    {"Unique",
     "({a: unique([1, '1', 2]), rows: unique([{a: 1}, {a: 1}, {a: 2}], 'a').length, none: unique()})",
     R"({"a":[1,2],"rows":2,"none":[]})"},
    {"SumAndAvg",
     "const l = [{v: 1}, {v: 2}, 5]; ({s1: sum([1, '2', 'x']), s2: sum(l, 'v'), a2: avg(l, 'v'), s0: sum()})",
     R"({"s1":3,"s2":3,"a2":1.5,"s0":0})"},
    {"JoinAndSplit", "({j: join(split('a,b,c', ','), '-'), j1: join(['x']), ja: join([1, 'a', null], '+')})",
     R"({"j":"a-b-c","j1":"","ja":"1+a+"})"},
    {"ToJson",
     "({t: to_json({b: 1, a: [1, 'x']}), n: to_json(), u: to_json(undefined) === undefined,"
     " cyc: (() => { const o = {}; o.o = o; return to_json(o) })()})",
     R"({"t":"{\"b\":1,\"a\":[1,\"x\"]}","n":"null","u":true,"cyc":"{}"})"},
    {"RowFunctions",
     "const r = [{k: 'a', v: 1}, {k: 'b', v: 2}];"
     "({f: filter(r, 'v', '>', 1), found: find(r, 'k', 'b').v, same: find(r, 'k', 'b') === r[1],"
     " none: find(r, 'k', 'z'), idx: index_of(r, 'k', 'b'), c: count(r, 'k', 'a'), first: first(r).k,"
     " last: last([1, 2, 3]), mn: min_val(r, 'v'), mx: max_val(r, 'v'), fe: filter(r, 'v', '>'), pe: pluck(r),"
     " g: Object.keys(group_by(r, 'k')), gz: group_by(r)})",
     R"({"f":[{"k":"b","v":2}],"found":2,"same":true,"none":null,"idx":1,"c":1,"first":"a","last":3,"mn":1,)"
     R"("mx":2,"fe":[],"pe":[],"g":["a","b"],"gz":{}})"},
    {"FilterWithoutMatchesIsNull", "filter([{v: 1}], 'v', '>', 5)", R"({"result":null})"},
    {"SplitResultJoinsAsTexts", "split('', ',')", R"({"result":[]})"},
    {"PromiseJobsRunBeforeTheResultIsRead", "let r = {a: 1}; Promise.resolve().then(() => { r.b = 2 }); r",
     R"({"a":1,"b":2})"},
    {"NaNCannotBeWritten", "0/0",
     "error: erro ao executar script JavaScript: resultado não pode ser escrito em JSON: json: unsupported value: NaN"},
    {"CyclicResult", "const o = {}; o.self = o; o",
     "error: erro ao executar script JavaScript: Error: valor cíclico não pode ser convertido"},
    {"UnboundedRecursion", "function f() { return f() + 1 } f()",
     "error: erro ao executar script JavaScript: InternalError: too much recursion at <eval>:1:17"},
    {"RecursionIsCatchable", "function f() { return f() } try { f() } catch (e) { ({n: e.name}) }",
     R"({"n":"InternalError"})"},
    // The memory checks that interrupt a run now and then also work where its stack is used up.
    {"RunAtItsRecursionLimitIsNoMemoryFailure",
     "function f() { try { return f() } catch (e) { for (const t = Date.now(); Date.now() - t < 300;) {} return 1 } } f()",
     R"({"result":1})"},
    {"LibraryResultTooLargeIsCatchable",
     "try { pad_left('a', 2 ** 40, 'x') } catch (e) { ({m: e.message}) }",
     R"x({"m":"pad_left: resultado grande demais (mais de 256 MiB ou 4194304 itens)"})x"},
    {"DeepHostValueIsRefused", "let a = []; for (let i = 0; i < 5000; i++) a = [a]; len(a)",
     "error: erro ao executar script JavaScript: Error: valor aninhado demais para ser convertido (mais de 1000 "
     "níveis) at <eval>:1:57"},
};

// Deriving from the fixture gives each table row the same resets and a fresh engine object as a
// hand-written test.
class JavaScriptCases : public JavaScriptTest, public ::testing::WithParamInterface<Case> {};

TEST_P(JavaScriptCases, Outcome) {
  const Case& c = GetParam();
  // An error is compared character for character, including its position in the script. It is not
  // JSON, so it must not go through Sorted, where the parser would throw. rfind with start 0 can
  // match at the very beginning only, which makes it a prefix test.
  const std::string want = std::string(c.want).rfind("error: ", 0) == 0 ? c.want : Sorted(c.want);
  EXPECT_EQ(Outcome(c.code), want);
}

// The last argument turns a row's name into the test's name, so a failure reads
// Scripts/JavaScriptCases.Outcome/NumberIsWrapped instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Scripts, JavaScriptCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JavaScriptTest, ParametersAsTheCallPassedThem) {
  // n goes in as the double 10.0 and must come out as the text 10, because the comparison is
  // between texts. z is there to tell a parameter that is null from one that was not passed, which
  // GetParam answers with undefined.
  bj::object params{{"n", 10.0}, {"s", "x"}, {"z", nullptr}, {"__vars", bj::object{{"REGION", "sul"}}}};
  EXPECT_EQ(Outcome("({n: GetParam('n'), s: GetParam('s'), z: GetParam('z'), missing: GetParam('nope') === undefined,"
                    " none: GetParam() === undefined, region: GetParam('__vars').REGION})",
                    params),
            Sorted(R"({"n":10,"s":"x","z":null,"missing":true,"none":true,"region":"sul"})"));
}

// A Date reaches the host as a point in time, written in the machine's zone with its offset (this
// test also runs in a zone west of UTC); an invalid Date is absent.
TEST_F(JavaScriptTest, DatesBecomeTimesInTheLocalZone) {
  // Date.UTC counts months from zero, so this is 15 January, 10:30 UTC plus 250 ms. The date
  // inside the array shows that nested values are converted as well as direct properties.
  auto r = Run("({d: new Date(Date.UTC(2024, 0, 15, 10, 30, 0, 250)), bad: new Date(NaN), list: [new Date(0)]})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const bj::object& got = **r;
  // at() throws when the key is missing, so this asks for more than absence: the property must
  // still be there, with null as its value.
  EXPECT_TRUE(got.at("bad").is_null()) << bj::serialize(got);
  std::smatch m;
  // Each text is paired with the minute of the UTC day it must stand for: 10:30 is minute 630, and
  // the epoch is minute 0.
  for (const auto& [text, utc_minutes] : {std::pair{bj::value_to<std::string>(got.at("d")), 10 * 60 + 30},
                                          std::pair{bj::value_to<std::string>(got.at("list").at(0)), 0}}) {
    SCOPED_TRACE(text);
    // Group 2 is the hour, 3 the minute, 5 the whole zone, 6 its sign, 7 and 8 its hours and
    // minutes. The optional fraction accepts .25, so the 250 ms are written without a trailing
    // zero, and the epoch has no fraction at all. m refers to characters of text and is read
    // within this iteration.
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(^(\d{4})-\d\d-\d\dT(\d\d):(\d\d):00(\.25)?(Z|([+-])(\d\d):(\d\d))$)")));
    int offset = 0;
    // The offset is in minutes east of UTC: -03:00 gives -1 * (3 * 60 + 0) = -180, and Z leaves 0.
    if (m[5] != "Z") offset = (m[6] == "-" ? -1 : 1) * (std::stoi(m[7]) * 60 + std::stoi(m[8]));
    // Local time minus offset gives UTC, folded into one day. At -03:00 the epoch reads 21:00, so
    // 1260 + 180 = 1440, which folds to 0. At +14:00, 10:30 UTC reads 00:30, so 30 - 840 = -810.
    // C++ keeps the minus sign in a remainder, which is why 1440 is added before the second %,
    // giving 630.
    EXPECT_EQ(((std::stoi(m[2]) * 60 + std::stoi(m[3]) - offset) % 1440 + 1440) % 1440, utc_minutes);
  }
}

TEST_F(JavaScriptTest, LogWritesTheFirstArgumentWithThePrefix) {
  testing::LogCapture logs;
  // The closing 1 gives the run a result whatever Log returns; a script without one counts as
  // failed, and the assertion would stop the test.
  ASSERT_TRUE(Run("console.log('a', 'b'); Log(); Log({x: 1}); Log(12); 1").ok());
  std::vector<std::string> got;
  // Keeps just the script's lines, as the engine may log others. Their exact list also proves the
  // negatives: 'b' is not written, and Log() without an argument adds no line.
  for (const auto& l : logs.Lines())
    if (l.rfind("[JavaScript]", 0) == 0) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"[JavaScript] a", "[JavaScript] [object Object]", "[JavaScript] 12"}));
}

TEST_F(JavaScriptTest, EndlessLoopStopsAtTheDeadlineAndFreesItsWorker) {
  const auto start = Clock::now();
  auto r = Run("while (true) {}", {}, 3);  // 300 ms here
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "timeout: script JavaScript excedeu 3 segundos");
  // Checks a lower bound alone: the run must not be cut short, while an upper bound would depend
  // on how loaded the machine is.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  // The loop does not go on burning a worker after its time.
  EXPECT_TRUE(testing::WaitFor([] { return GetJavaScriptPoolStats().busy == 0; }));
  // Nor can a try/catch or a promise chain keep it alive.
  for (const char* code : {"for (;;) { try { while (true) {} } catch (e) {} }",
                           "function f() { Promise.resolve().then(f) } f(); 1"}) {
    SCOPED_TRACE(code);
    // The first script would swallow an ordinary exception and loop again, so the stop has to be
    // one that catch cannot hold. The second finishes its main code at once, but each promise job
    // queues the next, and jobs run before the result is read, so the deadline has to cover them
    // too.
    auto again = Run(code, {}, 2);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), "timeout: script JavaScript excedeu 2 segundos");
    // Run may return at the deadline slightly before the worker has left the script, so the pool
    // is polled until no worker is busy instead of being checked once.
    EXPECT_TRUE(testing::WaitFor([] { return GetJavaScriptPoolStats().busy == 0; }));
  }
  // The workers that were interrupted must still be able to take an ordinary run.
  EXPECT_EQ(Outcome("({ok: true})"), R"({"ok":true})");
}

// Every script here asks for far more than the 64 MiB set for the suite, in different ways: filled
// buffers, one large array, many small objects and long strings. Each must end its own run with an
// error and leave the engine usable.
TEST_F(JavaScriptTest, HugeAllocationsFailTheRunOnly) {
  // Memory a script fills counts against its run (reserving address space it never touches
  // costs no memory and is not refused).
  const char* codes[] = {
      "const b = new ArrayBuffer(2 ** 31); new Uint8Array(b).fill(7); 1",
      "const a = new Array(2 ** 28).fill(0); a.length",
      "const b = new Uint8Array(2 ** 31); b.fill(1); 1",
      "const a = []; while (true) a.push({i: a.length, s: 'x' + a.length})",
      "let s = 'x'.repeat(2 ** 29); const parts = []; while (true) parts.push(s + parts.length)",
  };
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    auto r = Run(code);
    // The streamed text is evaluated when the assertion fails, that is when the run did succeed,
    // so reading the result there does not touch a failed Result.
    ASSERT_FALSE(r.ok()) << bj::serialize(**r);
    // Compares the prefix alone, since the rest depends on how the memory ran out. The prefix also
    // shows that the memory limit ended the run and not the deadline, whose text begins with
    // "timeout: ".
    EXPECT_EQ(r.error().Text().rfind("erro ao executar script JavaScript: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(Outcome("({ok: true})"), R"({"ok":true})");
  }
  // What a finished run held does not count against the runs after it: a run reserves a large
  // buffer it never touches (it usually ends before its first check; if a check sees the buffer,
  // the run fails instead); the next runs last long enough to be checked, on whichever worker.
  for (int i = 0; i < 2; ++i) {
    (void)Run("const b = new ArrayBuffer(2 ** 31); ({n: b.byteLength})");
    EXPECT_EQ(Outcome("const t = Date.now(); while (Date.now() - t < 100) {} ({ok: true})"), R"({"ok":true})")
        << "round " << i;
  }
  // One string of 2 ** 31 characters is longer than the engine allows, so the script gets an
  // ordinary RangeError before memory is used. The name is searched for within the text because
  // the rest of the message is the engine's wording.
  auto too_long = Run("'x'.repeat(2 ** 31)");
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().Text().find("RangeError"), std::string::npos) << too_long.error().Text();
}

TEST_F(JavaScriptTest, FiftyParallelRunsEachReadTheirOwnParameters) {
  constexpr int kRuns = 50;
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move. That is why no lock is needed.
  std::vector<std::string> got(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid because all threads are joined before the function ends.
    threads.emplace_back([&, i] {
      auto r = Run("const n = GetParam('n'); let s = 0; for (let k = 0; k < 1000; k++) s += k; ({n, twice: n * 2, s})",
                   bj::object{{"n", static_cast<double>(i)}});
      // Threads record texts and the main thread compares them after the join. The keys are not
      // sorted here, unlike in Outcome, so this test also requires the order the script wrote: n,
      // twice, s.
      got[i] = r.ok() ? bj::serialize(**r) : "error: " + r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  // Run 7 must give {"n":7,"twice":14,"s":499500}, where 499500 is the sum of 0 to 999. A value
  // from another run would show up in n or twice. The doubled braces are how fmt writes a single
  // one.
  for (int i = 0; i < kRuns; ++i)
    EXPECT_EQ(got[i], fmt::format(R"({{"n":{},"twice":{},"s":499500}})", i, 2 * i)) << "run " << i;
}

TEST_F(JavaScriptTest, RealmsAreFreshAndTheirJobsDoNotLeak) {
  // A global set by one run is gone in the next; a promise job left by a run that failed never
  // runs in another.
  ASSERT_TRUE(Run("globalThis.leak = 1; Promise.resolve().then(() => Log('leaked job')); Fail('stop')").error().Text().size());
  // Created after the failed run, so what it can catch is the leftover job being run by one of the
  // later scripts.
  testing::LogCapture logs;
  // typeof gives "undefined" for a name that does not exist instead of throwing, so the script can
  // report a clean realm as a normal result. Several runs are made because the first may not land
  // on the worker that ran the failed script.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Outcome("({leak: typeof leak})"), R"({"leak":"undefined"})");
  EXPECT_FALSE(logs.Contains("leaked job"));
}

TEST_F(JavaScriptTest, ManyRunsDoNotExhaustTheEngine) {
  // Realms of finished runs are collected: a worker survives far more runs than one heap holds.
  for (int i = 0; i < 600; ++i) {
    // Each run leaves an array of 1,000 elements behind. If finished realms were kept, 600,000
    // elements and 600 sets of globals would pile up.
    auto r = Run("const a = new Array(1000).fill('x'); ({n: a.length})");
    ASSERT_TRUE(r.ok()) << "run " << i << ": " << r.error().Text();
  }
}

TEST_F(JavaScriptTest, CallFunctionReachesOtherFunctionsAndStopsEndlessNesting) {
  // to_number<double> accepts whole and fractional JSON numbers alike, so the handler does not
  // depend on how the script's 4 was converted. The 8 then travels back as a property the script
  // reads with .v.
  core::registrarFuncao("dobro", [](const bj::object& args) -> Result<bj::object> {
    return bj::object{{"v", args.at("n").to_number<double>() * 2}};
  });
  // A missing argument is refused by the binding, an unknown name by the lookup. Both reach the
  // script as exceptions whose message is the plain text, without the prefix an uncaught error
  // gets.
  EXPECT_EQ(Outcome("({a: CallFunction('dobro', {n: 4}).v, none: (() => { try { CallFunction() } catch (e) {"
                    " return e.message } })(), missing: (() => { try { CallFunction('nada') } catch (e) {"
                    " return e.message } })()})"),
            Sorted(R"({"a":8,"none":"CallFunction requer pelo menos 1 argumento: name, [params]",)"
                   R"x("missing":"função 'nada' não encontrada (verifique scripts, queries e API connectors)"})x"));
  // executeGoScript looks its engine up in the registry and does not use engine_, so the languages
  // have to be registered first.
  InitScriptEngines();
  core::GoScript self;
  self.ID = "s-rec";
  self.Name = "recursivo";
  self.Language = "javascript";
  // Long enough for all nested runs together, so that the nesting limit ends the chain and not a
  // deadline.
  self.Timeout = kTimeout;
  self.Code = "CallFunction('recursivo', {})";
  // The name must be registered before the first run, because the script finds itself through the
  // function registry: executeGoScript runs the code, CallFunction finds the handler, and the
  // handler runs the script again one level deeper.
  registerGoScriptLocal(self);
  auto r = executeGoScript(self, {});
  ASSERT_FALSE(r.ok());
  // The text is searched for and not compared whole, because the error passes uncaught through the
  // enclosing scripts and each may put its own prefix in front.
  EXPECT_NE(r.error().Text().find("CallFunction: limite de 16 chamadas aninhadas excedido ao chamar 'recursivo'"),
            std::string::npos)
      << r.error().Text();
  // TearDown of this fixture does not clear the engine registry, so the test that filled it does.
  ClearScriptEnginesForTests();
}

// A host error whose text holds a NUL byte (a server's message may) reaches the script whole,
// caught or uncaught.
TEST_F(JavaScriptTest, HostErrorsKeepTheirWholeText) {
  // The length is given because the constructor would otherwise stop at the NUL and keep "antes"
  // alone: 5 letters, the NUL and 6 letters make 12.
  const std::string text("antes\0depois", 12);
  core::registrarFuncao("falha", [&](const bj::object&) -> Result<bj::object> {
    return Error::Make(Errc::kDriver, text);
  });
  // The length and the ending are checked together: a text cut at the NUL would have length 5 and
  // would not end with "depois".
  EXPECT_EQ(Outcome("(() => { try { CallFunction('falha', {}) } catch (e) {"
                    " return {n: e.message.length, depois: e.message.endsWith('depois')} } })()"),
            Sorted(R"({"n":12,"depois":true})"));
  auto r = Run("CallFunction('falha', {})");
  ASSERT_FALSE(r.ok());
  // find works with the length of text, so the NUL and what follows it have to be present in the
  // error too.
  EXPECT_NE(r.error().Text().find(text), std::string::npos) << r.error().Text();
}

// JSON nested as deep as the parser takes (10,000 levels): arrays, or objects under the key "a".
std::string NestedJson(int levels, bool objects) {
  // Openers, one innermost 1, then as many closers: two levels of objects give {"a":{"a":1}}. It
  // is built in loops, so the depth costs no stack here.
  std::string s;
  for (int i = 0; i < levels; ++i) s += objects ? R"({"a":)" : "[";
  s += "1";
  for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

// Host calls convert values natively, one level at a time. One made where the script's recursion
// has used up its stack (in the catch of "too much recursion") still has the room for the deepest
// value the host hands over, and the run ends normally.
TEST_F(JavaScriptTest, DeepHostValuesReachAScriptAtItsRecursionLimit) {
  // One level below the parser's 10,000, because the function registered next wraps the value in
  // another object and thereby reaches exactly that depth.
  const std::string arrays = NestedJson(9999, false), objects = NestedJson(9999, true);
  core::registrarFuncao("fundo", [&](const bj::object&) -> Result<bj::object> {
    return bj::object{{"a", *json::Parse(objects)}};
  });
  const bj::object params{{"arrays", arrays}, {"objects", objects}, {"deep", *json::Parse(objects)}};
  // Walks down one level per step until it meets the innermost 1, counting in n. It is a loop and
  // not a recursion, so the measuring itself needs no stack, and the final n is the script's
  // result.
  const char* kDepth = "let n = 0; while (d !== null && typeof d === 'object') { d = Array.isArray(d) ? d[0] : d.a; n++ } n";
  for (const char* call : {"from_json(GetParam('arrays'))", "from_json(GetParam('objects'))", "GetParam('deep')",
                           "CallFunction('fundo', {})"}) {
    SCOPED_TRACE(call);
    // f calls itself until the stack is used up, and the catch of the innermost frame then makes
    // the host call. Its value is returned through the waiting frames into d, which the second
    // part measures. The doubled braces are literal ones for fmt.
    const std::string code = fmt::format("function f() {{ try {{ return f() }} catch (e) {{ return {} }} }} let d = f(); {}",
                                         call, kDepth);
    // CallFunction is the one call beginning with C, and its handler adds the outer object: 9,999
    // + 1 levels. The other calls hand over the value as it was built.
    EXPECT_EQ(Outcome(code, params), call[0] == 'C' ? R"({"result":10000})" : R"({"result":9999})");
  }
  EXPECT_EQ(Outcome("({ok: true})"), R"({"ok":true})");
}

TEST_F(JavaScriptTest, HttpServicesSendWhatTheScriptGives) {
  testing::FakeBackend server;
  // A status of 503 is not an error for the script: HTTPGet returns the body of the reply, so
  // 'down' is expected as its value.
  server.Reply("GET", "/status", testing::FakeReply{503, "down"});
  server.Reply("POST", "/in", testing::FakeReply{200, "stored"});
  const std::string base = server.BaseUrl();
  bj::object params{{"base", base}};
  // The header value 7 is a number and has to be sent as text. The first POST passes an object,
  // which becomes JSON, and the second a string, sent as it is with its own content type.
  // JavaScript evaluates the properties in order, so the server receives the POSTs in that order
  // too.
  EXPECT_EQ(Outcome("const b = GetParam('base');"
                    "({g: HTTPGet(b + '/status', {'X-Trace': 7}), p: HTTPPost(b + '/in', {a: 1}),"
                    " t: HTTPPost(b + '/in', 'raw text', {'content-type': 'text/plain'})})",
                    params),
            Sorted(R"({"g":"down","p":"stored","t":"stored"})"));
  auto posts = server.Requests("POST", "/in");
  // Has to stop the test when the count is wrong, since the next lines index both requests.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, R"({"a":1})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[1].body, "raw text");
  EXPECT_EQ(posts[1].Header("Content-Type"), "text/plain");
  EXPECT_EQ(server.Requests("GET", "/status").at(0).Header("X-Trace"), "7");
  // A value that contains itself has no JSON form. The message is about the cycle and not about a
  // connection, which shows that the body is converted before anything is sent.
  EXPECT_EQ(Outcome("try { HTTPPost('http://127.0.0.1:1/x', (() => { const o = {}; o.o = o; return o })()) }"
                    " catch (e) { ({m: e.message}) }"),
            Sorted(R"({"m":"TypeError: cyclic object value"})"));
}

TEST_F(JavaScriptTest, ScriptQueriesPostgres) {
  auto svc = testing::PgService();
  // Skips the test when no server is configured, and must stay before the first use of *svc.
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");
  // The ID and the name differ, and the scripts below use both, so each way of finding the data
  // source is exercised.
  const core::DataSource ds = testing::DataSourceOn(*svc, "ds-js", "Loja JS", "postgres");
  ASSERT_TRUE(core::addDataSource(ds).ok());
  // DROP ... IF EXISTS removes a table left by a run that stopped halfway. Parameters are written
  // as ? and follow the query as separate arguments. The last statement gives the script's result,
  // the 3 rows it inserted.
  auto setup = Run(
      "DBExec('Loja JS', 'DROP TABLE IF EXISTS js_items');"
      "DBExec('Loja JS', 'CREATE TABLE js_items (id INT PRIMARY KEY, name TEXT, price NUMERIC(10,2))');"
      "DBExec('ds-js', 'INSERT INTO js_items VALUES (1, ?, 2.50), (2, ?, 10), (3, ?, 7.25)', 'Ana', 'Bia', 'Caio')");
  ASSERT_TRUE(setup.ok()) << setup.error().Text();
  EXPECT_EQ(bj::serialize(**setup), R"({"result":3})");
  // The rows with id 2 and 3 are Bia at 10 and Caio at 7.25, hence the total 17.25 and Bia on top.
  // The query runs before the update, so names still holds Caio. find must return the row object
  // itself and not a copy, or === would be false.
  EXPECT_EQ(Outcome("const rows = DBQuery('Loja JS', 'SELECT id, name, price FROM js_items WHERE id >= ? ORDER BY id', 2);"
                    "({n: rows.length, names: pluck(rows, 'name'), total: sum(rows, 'price'),"
                    " top: sort_by(rows, 'price', 'desc')[0].name, same: find(rows, 'id', 3) === rows[1],"
                    " upd: DBExec('Loja JS', 'UPDATE js_items SET name = ? WHERE id = ?', 'Zé', 3)})"),
            Sorted(R"({"n":2,"names":["Bia","Caio"],"total":17.25,"top":"Bia","same":true,"upd":1})"));
  // A row the script received is the result itself.
  EXPECT_EQ(Outcome("DBQueryOne('ds-js', 'SELECT id, name FROM js_items WHERE id = ?', 3)"),
            Sorted(R"({"id":3,"name":"Zé"})"));
  EXPECT_EQ(Outcome("DBQuery('Loja JS', 'SELECT id FROM js_items ORDER BY id')"),
            Sorted(R"({"result":[{"id":1},{"id":2},{"id":3}]})"));
  // No matching row is an error the script can catch, not null or an empty object.
  EXPECT_EQ(Outcome("try { DBQueryOne('Loja JS', 'SELECT id FROM js_items WHERE id = 99') } catch (e) { ({m: e.message}) }"),
            Sorted(R"({"m":"nenhum resultado encontrado"})"));
  auto bad = Run("DBQuery('Loja JS', 'SELECT nope FROM js_items')");
  ASSERT_FALSE(bad.ok());
  // Checks the engine's prefix and the column name alone, because the words between them come from
  // the server.
  EXPECT_EQ(bad.error().Text().rfind("erro ao executar script JavaScript: Error: ", 0), 0u) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("nope"), std::string::npos) << bad.error().Text();
  // Removes the table on the shared server. The closing 1 makes sure the script has a result.
  ASSERT_TRUE(Run("DBExec('Loja JS', 'DROP TABLE js_items'); 1").ok());
}

TEST_F(JavaScriptTest, DataSourceNamesComeBeforeIdsAndADownServerGivesItsOwnError) {
  auto svc = testing::PgService();
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");
  // "ds-b" is the name of the reachable data source and the ID of one whose server is down.
  const core::DataSource named = testing::DataSourceOn(*svc, "ds-a", "ds-b", "postgres");
  core::DataSource down = testing::DataSourceOn(*svc, "ds-b", "Fora do ar", "postgres");
  // Host and credentials stay those of the real server, so the port alone makes this data source
  // unreachable.
  down.Port = 1;
  ASSERT_TRUE(core::addDataSource(named).ok());
  ASSERT_TRUE(core::addDataSource(down).ok());
  // The answer 7 can come from the reachable source alone. If IDs were tried first, the name would
  // lead to the source on port 1 and the call would fail.
  EXPECT_EQ(Outcome("DBQueryOne('ds-b', 'SELECT 7 AS n')"), R"({"n":7})");
  EXPECT_EQ(Outcome("DBQueryOne('ds-a', 'SELECT 8 AS n')"), R"({"n":8})");
  // The value of the catch block is the script's result, so the message arrives under "result"
  // without the prefix of an uncaught error.
  const char* catch_message = "try { DBQuery(GetParam('ds'), 'SELECT 1') } catch (e) { e.message }";
  EXPECT_EQ(Outcome(catch_message, bj::object{{"ds", "ds-c"}}), R"({"result":"datasource não encontrado: ds-c"})");
  // The server that is down is found by its name; its connection failure reaches the script.
  const std::string failure = Outcome(catch_message, bj::object{{"ds", "Fora do ar"}});
  // The two checks tell the failures apart: the source was found, and the text names the host it
  // could not reach.
  EXPECT_EQ(failure.find("datasource não encontrado"), std::string::npos) << failure;
  EXPECT_NE(failure.find("127.0.0.1"), std::string::npos) << failure;
}

}  // namespace
}  // namespace connector::scripting
