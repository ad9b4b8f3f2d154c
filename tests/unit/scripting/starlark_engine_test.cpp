// The Starlark engine (language key "python") in its worker processes: the global `result`, the
// dialect's refusals, value conversion both ways (ints and floats apart, big ints, dict order),
// the 70 predeclared names and their argument rules, the JSON writer, the host services, the
// deadline, parallel runs and a script on a real PostgreSQL server.
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/scripting/script_engine.hpp"
#include "connector/scripting/script_engine_python.hpp"
#include "connector/scripting/script_host.hpp"
#include "connector/scripting/script_workers.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"
#include "tests/unit/scripting/script_host_fixture.hpp"

namespace connector::scripting {
namespace {

namespace bj = boost::json;

// Sends short Starlark scripts through PythonEngine and compares what comes back with a wanted
// text. A script goes in by Run, its Result is turned into one line of text by Outcome, and table
// cases pass the wanted side through the matching conversion. The table holds what one script and
// one text can show; the tests after it cover what needs parameters, captured logs, a deadline, a
// memory limit, threads, a fake HTTP server or a database. Configuration and registered functions
// are process-wide and are reset by the base fixture around each test, while worker settings hold
// for the suite unless a scope changes them.
class StarlarkTest : public ScriptHostTest {
 protected:
  // Gives the raw Result, for tests that look at the order of keys or at only part of an error
  // text. The timeout counts script seconds, so a 5 here is half a second of real time, while
  // error texts still speak of 5 seconds.
  Result<ScriptResult> Run(const std::string& code, const bj::object& params = {}, std::int64_t timeout = kTimeout) {
    return engine_.Execute(code, params, timeout);
  }
  // Keys are sorted on the way out, so {'b': 1, 'a': 2} and {'a': 2, 'b': 1} give the same text
  // and a wanted literal must have its keys in sorted order or go through Sorted. It runs with the
  // default timeout; a test with a deadline of its own calls Run.
  std::string Outcome(const std::string& code, const bj::object& params = {}) {
    return OutcomeOf(Run(code, params));
  }
  // GoogleTest builds a new fixture object for each test, so this engine object serves one test,
  // and in the parallel test all of its threads.
  PythonEngine engine_;
};

// Want parses and writes the wanted JSON again, so 3.0 becomes 3E0 while 3 stays 3, and a wrong
// number type fails its case. Two rules are easy to mix up. Core builtins such as len(), int() and
// Year() fail the run when an argument is missing, but many library ones give a neutral value:
// floor() is 0, sum(5) is 0.0 and join(('a', 'b'), '-') is empty, as a tuple is not taken for a
// list. Likewise 1 << 70 becomes 0 in a result, yet to_json writes all its digits.
const Case kCases[] = {
    // The result.
    {"DictIsTheResult", "result = {'a': 1}", R"({"a":1})"},
    {"ListIsWrapped", "result = [1, 2]", R"({"result":[1,2]})"},
    {"NoneIsWrapped", "result = None", R"({"result":null})"},
    {"NoResult", "x = 1", "error: script Python deve definir variável 'result' com o resultado"},
    {"ResultOnlyInsideAFunction", "def f():\n    result = 1\n    return result\nf()",
     "error: script Python deve definir variável 'result' com o resultado"},
    {"NonTextKeysAreDropped", "result = {1: 'x', 'a': 2}", R"({"a":2})"},
    {"IntsAndFloatsStayApart", "result = {'i': 3, 'f': 3.0, 'h': 0.5, 'neg': -7}",
     R"({"i":3,"f":3.0,"h":0.5,"neg":-7})"},
    {"IntBeyond64BitsIsZero", "result = {'big': 1 << 70, 'max': 9223372036854775807}",
     R"({"big":0,"max":9223372036854775807})"},
    {"NestedValuesAndTuples", "result = {'t': (1, 'a'), 'd': {'x': [True, None]}, 'r': range(2)}",
     R"x({"t":[1,"a"],"d":{"x":[true,null]},"r":"range(2)"})x"},
    // The default dialect.
    {"TopLevelFor", "for x in [1]:\n    pass\nresult = 1",
     "error: erro ao executar script Python: script.star:1:1: for loop not within a function"},
    {"TopLevelIf", "if True:\n    pass\nresult = 1",
     "error: erro ao executar script Python: script.star:1:1: if statement not within a function"},
    {"While", "def f():\n    while True:\n        pass\nresult = 1",
     "error: erro ao executar script Python: script.star:2:5: this Starlark dialect does not support while loops"},
    {"GlobalReassigned", "result = 1\nresult = 2",
     "error: erro ao executar script Python: script.star:2:1: cannot reassign global result declared at "
     "script.star:1:1"},
    {"Recursion", "def f(n):\n    return f(n)\nresult = f(1)",
     "error: erro ao executar script Python: function f called recursively"},
    {"Load", "load('x.star', 'y')\nresult = 1",
     "error: erro ao executar script Python: load not implemented by this application"},
    {"UndefinedName", "result = x", "error: erro ao executar script Python: script.star:1:10: undefined: x"},
    {"UniversalBuiltinsStay", "result = {'r': sorted([3, 1, 2]), 'l': list(range(3)), 'd': dict(a=1)}",
     R"({"r":[1,2,3],"l":[0,1,2],"d":{"a":1}})"},
    // Host services: argument rules.
    {"GetParamWithoutArgument", "result = GetParam()",
     "error: erro ao executar script Python: GetParam: missing argument for key"},
    {"GetParamWithAnInt", "result = GetParam(1)",
     "error: erro ao executar script Python: GetParam: for parameter key: got int, want string"},
    {"GetParamByKeyword", "result = {'v': GetParam(key='nope')}", R"({"v":null})"},
    {"DBQueryTooFew", "result = DBQuery('x')",
     "error: erro ao executar script Python: DBQuery requer pelo menos 2 argumentos: datasource, query"},
    {"DBQueryOneTooFew", "result = DBQueryOne()",
     "error: erro ao executar script Python: DBQueryOne requer pelo menos 2 argumentos: datasource, query"},
    {"DBExecTooFew", "result = DBExec('x')",
     "error: erro ao executar script Python: DBExec requer pelo menos 2 argumentos: datasource, query"},
    {"DataSourceNotText", "result = DBQuery(1, 'SELECT 1')",
     "error: erro ao executar script Python: datasource deve ser string"},
    {"QueryNotText", "result = DBExec('x', 2)", "error: erro ao executar script Python: query deve ser string"},
    {"UnknownDataSource", "result = DBQuery('nenhuma', 'SELECT 1')",
     "error: erro ao executar script Python: datasource não encontrado: nenhuma"},
    {"HTTPGetTooFew", "result = HTTPGet()",
     "error: erro ao executar script Python: HTTPGet requer pelo menos 1 argumento: url, [headers]"},
    {"HTTPGetUrlNotText", "result = HTTPGet(5)", "error: erro ao executar script Python: url deve ser string"},
    {"HTTPPostTooFew", "result = HTTPPost('u')",
     "error: erro ao executar script Python: HTTPPost requer pelo menos 2 argumentos: url, data, [headers]"},
    {"HTTPPostNaN", "result = HTTPPost('http://127.0.0.1:1/', {'v': float('nan')})",
     "error: erro ao executar script Python: erro ao serializar data: json: unsupported value: NaN"},
    // Builtins of the program.
    {"CallFunctionTooFew", "result = CallFunction()",
     "error: erro ao executar script Python: CallFunction requer pelo menos 1 argumento: name, [params]"},
    {"CallFunctionNameNotText", "result = CallFunction(1)", "error: erro ao executar script Python: name deve ser string"},
    {"CallFunctionUnknown", "result = CallFunction('nada')",
     "error: erro ao executar script Python: função 'nada' não encontrada (verifique scripts, queries e API "
     "connectors)"},
    {"LogNeedsText", "Log(3)\nresult = 1",
     "error: erro ao executar script Python: Log: for parameter msg: got int, want string"},
    {"LenAndLength", "result = {'len': len('ação'), 'length': length('ação'), 'l': len([1, 2]), 't': len((1,)), 'd': len({})}",
     R"({"len":6,"length":4,"l":2,"t":1,"d":0})"},
    {"LenOfAnInt", "result = len(5)", "error: erro ao executar script Python: objeto de tipo 'int' não tem len()"},
    {"LenArgumentCount", "result = len()", "error: erro ao executar script Python: len() requer exatamente 1 argumento"},
    {"Str", "result = {'s': str('a'), 'f': str(1.5), 'n': str(None), 'l': str([1, 'a'])}",
     R"({"s":"a","f":"1.5","n":"None","l":"[1, \"a\"]"})"},
    {"StrArgumentCount", "result = str(1, 2)", "error: erro ao executar script Python: str() requer exatamente 1 argumento"},
    {"Int", "result = {'s': int('  42abc'), 'f': int(-3.9), 'i': int(7), 'neg': int('-5x')}",
     R"({"s":42,"f":-3,"i":7,"neg":-5})"},
    {"IntOfText", "result = int('abc')", "error: erro ao executar script Python: não é possível converter '\"abc\"' para int"},
    {"IntOfNone", "result = int(None)", "error: erro ao executar script Python: não é possível converter NoneType para int"},
    {"IntArgumentCount", "result = int()", "error: erro ao executar script Python: int() requer exatamente 1 argumento"},
    {"Float", "result = {'e': float('1e3'), 'i': float(2), 'p': float(' -2.5kg'), 'inf': str(float('inf'))}",
     R"({"e":1000.0,"i":2.0,"p":-2.5,"inf":"+inf"})"},
    {"FloatOfSignedSpecialWords",
     "result = {'mn': str(float('-nan')), 'pn': str(float(' +NaN!')), 'mi': str(float('-Infinity')), 'pi': str(float('+inf'))}",
     R"({"mn":"nan","pn":"nan","mi":"-inf","pi":"+inf"})"},
    {"FloatOfText", "result = float('x1')", "error: erro ao executar script Python: não é possível converter '\"x1\"' para float"},
    {"FloatOfList", "result = float([])", "error: erro ao executar script Python: não é possível converter list para float"},
    {"FailWithMessage", "Fail('parou aqui')\nresult = 1", "error: erro ao executar script Python: parou aqui"},
    {"FailWithoutMessage", "Fail()\nresult = 1", "error: erro ao executar script Python: erro no script"},
    // Library builtins: family rules.
    {"Text",
     "result = {'u': upper('abc'), 'c': contains('abc', 'b'), 'sw': starts_with('abc', ''), 'kw': upper(s='abc'),"
     " 'num': upper(12), 'r': replace('a-b-c', '-', '+'), 'sp': split('a,b', ','), 'sub': substring('héllo', 1, 3),"
     " 'pl': pad_left('7', 3, '0'), 'm': match('abc123', '[0-9]+'), 'tr': trim('  x  '), 'lw': lower('ÁB')}",
     R"({"u":"ABC","c":true,"sw":true,"kw":"","num":"12","r":"a+b+c","sp":["a","b"],"sub":"él","pl":"007",)"
     R"("m":true,"tr":"x","lw":"áb"})"},
    {"Join", "result = {'j': join(['a', 1], '-'), 't': join(('a', 'b'), '-'), 'few': join(['a'])}",
     R"({"j":"a-1","t":"","few":""})"},
    {"Sums",
     "result = {'k': sum([{'v': 1}, {'v': 2.5}, 3], 'v'), 'p': sum([1, 2.5]), 'i': sum(5), 'none': sum(),"
     " 'avg': avg([{'v': 1}, {'v': 3}], 'v'), 'mn': min_val([{'v': 4}, {'v': 2}], 'v'), 'mx': max_val([{'v': 4}], 'v')}",
     R"({"k":3.5,"p":3.5,"i":0.0,"none":0.0,"avg":2.0,"mn":2.0,"mx":4.0})"},
    {"RowsFunctions",
     "rows = [{'n': 'b', 'v': 2}, {'n': 'a', 'v': 1}, 7, {'n': 'b', 'v': 3}]\n"
     "result = {'desc': pluck(sort_by(rows, 'v', 'desc'), 'v'), 'asc': pluck(sort_by(rows, 'v'), 'v'),"
     " 'groups': group_by(rows, 'n'), 'nogroups': group_by(rows), 'pluck': pluck([{'a': 1}, {'b': 2}, 7], 'a'),"
     " 'count': count(rows, 'n', 'b'), 'find': find(rows, 'n', 'a'), 'idx': index_of(rows, 'n', 'zz'),"
     " 'filter': filter(rows, 'v', '>', 1), 'uniq': unique(rows, 'n'), 'us': unique([1, 1, '1', 2]), 'u5': unique(5)}",
     R"({"desc":[3,2,1],"asc":[1,2,3],"groups":{"a":[{"n":"a","v":1}],"b":[{"n":"b","v":2},{"n":"b","v":3}]},)"
     R"("nogroups":{},"pluck":[1,null],"count":2,"find":{"n":"a","v":1},"idx":-1,)"
     R"("filter":[{"n":"b","v":2},{"n":"b","v":3}],"uniq":[{"n":"b","v":2},{"n":"a","v":1}],"us":[1,2],"u5":5})"},
    {"FirstAndLast",
     "result = {'f': first([4, 5]), 'l': last([4, 5]), 'e': first([]), 't': first((1,)), 'n': last(None)}",
     R"({"f":4,"l":5,"e":null,"t":null,"n":null})"},
    {"Numbers",
     "result = {'abs': abs(-3), 'r1': round(2.345), 'r2': round(2.345, 2), 'fl': floor(-1.5), 'ce': ceil(1.2),"
     " 'min': min(3, 1), 'max': max(3, '9'), 'none': floor()}",
     R"({"abs":3.0,"r1":0.0,"r2":2.35,"fl":-2,"ce":2,"min":1.0,"max":3.0,"none":0})"},
    {"Conversions",
     "result = {'f': to_float('3,5'), 'i': to_int('12'), 's': to_str(2.5), 'b': to_bool('sim'), 'n': to_int(),"
     " 'fj': from_json('{\"a\": [1, \"x\"]}'), 'fj5': from_json(5), 'e': to_str()}",
     R"({"f":3.5,"i":12,"s":"2.5","b":true,"n":0,"fj":{"a":[1.0,"x"]},"fj5":null,"e":""})"},
    {"Dates",
     "ts = ParseDate('2024-01-31 12:00:00')\n"
     "result = {'d': FormatDate(DateAddDays(ts, 1), 'DD/MM/YYYY'), 'm': FormatDate(DateAddMonths(ts, 1), 'YYYY-MM-DD'),"
     " 'diff': DateDiff(ParseDate('2024-03-01'), ParseDate(str='2024-02-01')), 'y': Year(ts), 'mo': Month(ts),"
     " 'day': Day(ts)}",
     R"({"d":"01/02/2024","m":"2024-03-02","diff":29,"y":2024,"mo":1,"day":31})"},
    {"DateTooFew", "result = FormatDate(1)", "error: erro ao executar script Python: FormatDate requer 2 argumentos: ts, format"},
    {"YearTooFew", "result = Year()", "error: erro ao executar script Python: Year requer 1 argumento: ts"},
    {"ParseDateNeedsText", "result = ParseDate(1)",
     "error: erro ao executar script Python: ParseDate: for parameter str: got int, want string"},
    // The JSON writer.
    {"ToJSON",
     "result = {'none': to_json(), 'd': to_json({'a': [1, True, None]}), 'nan': to_json(float('nan')),"
     " 'lt': to_json('a<b'), 'e21': to_json(1e21), 'e7': to_json(1e-7), 'w': to_json(3.0), 'big': to_json(1 << 70),"
     " 'tuple': to_json((1, {'b': 1, 'a': 2})), 'order': to_json({'b': 1, 'a': 2}), 'keys': to_json({1: 'x', (1, 2): 'y'}),"
     " 'esc': to_json('\\b\\f\\n\\x01\u2028')}",
     R"({"none":"null","d":"{\"a\":[1,true,null]}","nan":"{}","lt":"\"a\\u003cb\"","e21":"1e+21","e7":"1e-7",)"
     R"("w":"3","big":"1180591620717411303424","tuple":"[1,{\"a\":2,\"b\":1}]","order":"{\"b\":1,\"a\":2}",)"
     R"("keys":"{\"1\":\"x\",\"(1, 2)\":\"y\"}","esc":"\"\\b\\f\\n\\u0001\\u2028\""})"},
};

// Joins the fixture with GoogleTest's parameter interface, so a table entry runs as a test of its
// own with its own SetUp and TearDown, and a failing entry does not stop the others.
class StarlarkCases : public StarlarkTest, public ::testing::WithParamInterface<Case> {};

// One assertion serves JSON results and errors alike, because both sides are text: a script that
// fails where JSON was wanted shows its whole error message in the failure.
TEST_P(StarlarkCases, Outcome) {
  // This GetParam is GoogleTest's and gives the table entry; the builtin of the same name exists
  // only inside the script text.
  const Case& c = GetParam();
  EXPECT_EQ(Outcome(c.code), Want(c.want));
}

// The entry's name becomes the end of the test name, as in
// Scripts/StarlarkCases.Outcome/DictIsTheResult. GoogleTest needs these names to be unique and
// made of letters, digits and underscores, which binds whoever adds an entry.
INSTANTIATE_TEST_SUITE_P(Scripts, StarlarkCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two signs show which function a name is bound to. The text of a builtin carries the name it was
// made with, and min(1, 2) and abs(-1) give the floats 1.0 and 1.0, where Starlark's universal
// versions would keep ints and give 1.
TEST_F(StarlarkTest, SeventyPredeclaredNamesShadowTheUniversalOnes) {
  // Each builtin carries its own name; print, len, str, int, float, abs, min and max are ours.
  EXPECT_EQ(Outcome("names = ['GetParam', 'DBQuery', 'CallFunction', 'Log', 'print', 'len', 'str', 'int', 'float',"
                    " 'to_json', 'index_of', 'abs', 'min', 'max', 'Fail']\n"
                    "result = {'same': [str(x) for x in [GetParam, len, abs, min, Fail]],"
                    " 'min': min(1, 2), 'abs': abs(-1)}"),
            Sorted(R"({"same":["<built-in function GetParam>","<built-in function len>","<built-in function abs>",)"
                   R"("<built-in function min>","<built-in function Fail>"],"min":1.0,"abs":1.0})"));
}

// Covers the way in and the way out together: the number type and key order a parameter has inside
// the script, and the order of the keys in the result.
TEST_F(StarlarkTest, ParametersAndDictOrder) {
  // The ints here are on purpose: 10 must reach the script as a float and come back as 1E1, and
  // the 1 in the list as 1E0, while the 1 the script itself writes under 'zz' stays an int. The
  // null under 'z' and the key 'nope', which is not there, both read as None.
  bj::object params{{"n", 10}, {"z", nullptr}, {"d", bj::object{{"b", 1}, {"a", 2}}}, {"l", bj::array{1, "x"}}};
  // The backend's numbers arrive as floats; dicts keep the order they arrived in and the order
  // the script built them in.
  auto r = Run("result = {'t': type(GetParam('n')), 'n': GetParam('n'), 'z': GetParam('z'), 'miss': GetParam('nope'),"
               " 'd': to_json(GetParam('d')), 'keys': [k for k in GetParam('d')], 'l': GetParam('l'),"
               " 'zz': 1, 'aa': 2}",
               params);
  // The result is dereferenced twice below, once for the Result and once for the optional value in
  // it, so a failed run has to stop the test here.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Serialized without sorting, as the order is what is tested: 'zz' must stay before 'aa' and 'b'
  // before 'a', which Outcome would hide. Inside the to_json text the same float 1 is written as
  // 1, since that writer drops the fraction of whole numbers.
  EXPECT_EQ(bj::serialize(**r),
            R"({"t":"float","n":1E1,"z":null,"miss":null,"d":"{\"b\":1,\"a\":2}","keys":["b","a"],"l":[1E0,"x"],)"
            R"("zz":1,"aa":2})");
  // A list a script changed does not change what the next GetParam gives.
  EXPECT_EQ(Outcome("def f():\n    l = GetParam('l')\n    l.append(3)\n    return len(GetParam('l'))\nresult = {'n': f()}",
                    params),
            R"({"n":2})");
}

// print and Log share one prefix and one log, and their lines must arrive in the order of the
// calls, also when print has nothing to say.
TEST_F(StarlarkTest, PrintAndLogWriteTheLog) {
  // The capture has to exist before the run, or the lines would be written with nobody collecting
  // them.
  testing::LogCapture logs;
  ASSERT_TRUE(Run("print('total', 3, None)\nLog(msg='pronto')\nprint()\nresult = 1").ok());
  std::vector<std::string> got;
  // Other code may log during the run too, so only lines that start with the script prefix are
  // kept.
  for (const auto& l : logs.Lines())
    if (l.rfind("[Python]", 0) == 0) got.push_back(l);
  // print puts a space between its arguments and writes None by its name. With no argument it
  // still writes a line, the prefix and its trailing space, hence the third entry.
  EXPECT_EQ(got, (std::vector<std::string>{"[Python] total 3 None", "[Python] pronto", "[Python] "}));
}

// Checks three things in turn: the run ends with the timeout text, it does not end early, and the
// worker pool is usable afterwards.
TEST_F(StarlarkTest, EndlessLoopIsCancelledAtTheDeadline) {
  // Taken before the run starts, so that the time measured below covers the whole run and cannot
  // come out shorter than the deadline.
  const auto start = Clock::now();
  // A range of 1 << 62 steps does not finish in the life of a test, and it needs no while loop,
  // which this dialect refuses. The default timeout would hold the test for 20 s, so 5 is passed:
  // 5 times 100 ms.
  auto r = Run("def f():\n    for i in range(1 << 62):\n        pass\nf()\nresult = 1", {}, 5);  // 500 ms here
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "timeout: script Python excedeu 5 segundos");
  // Only the lower bound is checked. An upper one would fail on a loaded machine without telling
  // anything about the engine.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
  // The caller may have its error before the worker is counted as free, so the count is waited for
  // instead of read once.
  EXPECT_TRUE(testing::WaitFor([] { return GetScriptHostStats().busy == 0; }));
  // A run straight after the cancelled one shows that the timeout did not leave the engine unable
  // to start scripts.
  EXPECT_EQ(Outcome("result = {'ok': True}"), R"({"ok":true})");
}

// The agent must outlive a script that eats memory: the run gives an error and the next run on the
// same engine works.
TEST_F(StarlarkTest, MemoryBombFailsItsRunOnly) {
  // Each round keeps a new text of a little over 100000 bytes, so the suite's 128 MiB (134217728
  // bytes) are passed after about 1340 of the 1 << 30 rounds, long before the loop could end by
  // itself. Adding str(i) makes each text a different one.
  auto r = Run("def f():\n    a = ['x' * 1000]\n    for i in range(1 << 30):\n        a.append('y' * 100000 + str(i))\nf()\nresult = 1");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 finds the text only at the very start, so this is a prefix check. What
  // follows the prefix is left open, unlike in the next test, which wants the exact message.
  EXPECT_EQ(r.error().Text().rfind("panic no script Python: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(Outcome("result = {'ok': True}"), R"({"ok":true})");
}

// A worker's memory is looked at once a tick, also while its script calls the agent without
// pause, so that the link is never quiet for a whole tick (a long tick makes that certain here).
TEST_F(StarlarkTest, MemoryLimitHoldsWhileTheScriptKeepsCallingTheAgent) {
  // 320 MiB, then calls for one and a half seconds more
  auto r = [&] {
    // The long tick holds only inside this lambda. Its destructor puts the suite's settings back
    // before the checks below, so the last run of the test has the usual tick again.
    ScopedScriptHostSettings long_tick([](ScriptHostSettings& s) { s.watch_tick = Millis(500); });
    // 256 << 10 is 262144 bytes, so the limit is passed after about 512 of the 1280 rounds, and
    // the Now() in each round keeps the calls coming. The second loop calls NowMS() for 1500 ms,
    // three ticks of 500 ms, so a look at the memory falls due while the script is still calling.
    // A run that nobody stops ends normally with 1280, and the check below then fails.
    return Run("def f():\n    a = []\n    for i in range(1280):\n        a.append('x' * (256 << 10))\n        Now()\n"
               "    t0 = NowMS()\n    for i in range(1 << 30):\n        if NowMS() - t0 > 1500:\n            break\n"
               "    return len(a)\nresult = f()");
  }();
  ASSERT_FALSE(r.ok());
  // The whole text is compared, to make sure that the run ended by the memory limit and not by
  // some other failure of the worker.
  EXPECT_EQ(r.error().Text(), "panic no script Python: o script passou do limite de memória de 128 MiB");
  EXPECT_EQ(Outcome("result = {'ok': True}"), R"({"ok":true})");
}

// A value the worker cannot hand over (a list that holds itself, or one nested past the limit) is
// a clear error of that call or of the result, not a worker eaten by endless recursion.
TEST_F(StarlarkTest, ValuesNestedTooDeeplyOrHoldingThemselvesAreAClearError) {
  // Builds a list that holds 1, a dict that holds the list, and the list itself. The cycle is thus
  // reached both through a dict and directly, and a walk that guards only one of the two would not
  // end.
  const char* cyclic = "def make():\n    l = [1]\n    d = {'l': l}\n    l.append(d)\n    l.append(l)\n    return l\n";
  // No cycle here, only 1500 lists around a 1, which is past the 1000 levels named in the error.
  // It shows that the limit is about depth, not about finding the same object twice.
  const char* deep = "def make():\n    v = 1\n    for i in range(1500):\n        v = [v]\n    return v\n";
  for (const char* make : {cyclic, deep}) {
    SCOPED_TRACE(make);
    // A std::string is needed so that the call can be appended with +; two char pointers cannot be
    // added.
    const std::string m(make);
    // to_json does not fail on such a value but gives "{}", the same answer as for NaN in the
    // table. The trim call after it shows that the script goes on and the worker still answers.
    EXPECT_EQ(Outcome(m + "result = {'j': to_json(make()), 'ok': trim(' x ')}"), R"({"j":"{}","ok":"x"})");
    // Handing the value to to_str fails the run, and the message names the call as ToStr, not by
    // the name the script used.
    EXPECT_EQ(Outcome(m + "result = {'s': to_str(make())}"),
              "error: erro ao executar script Python: ToStr: valor aninhado fundo demais (mais de 1000 níveis)");
    // Here the script itself has ended well and its result cannot be handed over, so the message
    // starts with "resultado" and not with the text for a failed script.
    EXPECT_EQ(Outcome(m + "result = {'v': make()}"),
              "error: resultado: valor aninhado fundo demais (mais de 1000 níveis)");
  }
}

// Valid JSON nested deeper than the worker takes values (an HTTP reply, say): from_json fails the
// run with a clear error instead of ending the worker.
TEST_F(StarlarkTest, FromJsonOfADocumentNestedTooDeeplyIsAClearError) {
  // The document travels as one text, so the parameters themselves are only one level deep and
  // pass. The 1500 levels come into being when the script has the text parsed.
  const bj::object params{{"doc", std::string(1500, '[') + std::string(1500, ']')}};
  EXPECT_EQ(Outcome("result = from_json(GetParam('doc'))", params),
            "error: erro ao executar script Python: FromJSON: valor aninhado fundo demais (mais de 1000 níveis)");
}

// Guards against runs that mix up their parameters or results when many share one engine at the
// same time.
TEST_F(StarlarkTest, FiftyParallelRunsEachReadTheirOwnParameters) {
  constexpr int kRuns = 50;
  // Sized before the threads start, so that each thread writes its own element and the vector
  // never moves; no lock is needed for that.
  std::vector<std::string> got(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and lives until the joins below.
    threads.emplace_back([&, i] {
      // The loop adds 0 to 999, which is 499500, and gives the runs some work so that they can
      // overlap. The parameter arrives as a float, so int() is needed for n to come out as 7 and
      // not as 7E0.
      got[i] = OutcomeOf(Run("def f():\n    s = 0\n    for k in range(1000):\n        s += k\n    return s\n"
                             "n = int(GetParam('n'))\nresult = {'n': n, 'twice': 2 * n, 's': f()}",
                             bj::object{{"n", static_cast<double>(i)}}));
    });
  }
  // All threads must be done before the results are read, and a std::thread that is still joinable
  // when destroyed ends the program.
  for (auto& t : threads) t.join();
  // Run 7 must give {"n":7,"s":499500,"twice":14}. The keys are already in sorted order, so the
  // text needs no Sorted, and the doubled braces are how fmt writes a single one.
  for (int i = 0; i < kRuns; ++i)
    EXPECT_EQ(got[i], fmt::format(R"({{"n":{},"s":499500,"twice":{}}})", i, 2 * i)) << "run " << i;
}

// Functions registered here are gone after the test, as TearDown clears the registry.
TEST_F(StarlarkTest, CallFunctionReachesOtherFunctions) {
  core::registrarFuncao("dobro", [](const bj::object& args) -> Result<bj::object> {
    // to_number takes an int or a float, so the function does not depend on how the script's 4
    // arrives. The -1 marks a call without 'n', which makes that case visible in the result.
    double n = args.contains("n") ? args.at("n").to_number<double>() : -1;
    return bj::object{{"v", n * 2}};
  });
  core::registrarFuncao("vazio", [](const bj::object&) -> Result<bj::object> { return bj::object{}; });
  // 4 doubled is 8.0. A list is not taken as parameters, so the function sees no 'n' and gives
  // -2.0 instead of an error, and 'vazio' is called with no second argument at all.
  EXPECT_EQ(Outcome("result = {'a': CallFunction('dobro', {'n': 4})['v'], 'list': CallFunction('dobro', [1])['v'],"
                    " 'none': CallFunction('vazio')}"),
            Sorted(R"({"a":8.0,"list":-2.0,"none":{}})"));
}

// Looks at both ends: the bodies the script gets back, and the headers and bodies the server has
// recorded.
TEST_F(StarlarkTest, HttpServicesSendWhatTheScriptGives) {
  testing::FakeBackend server;
  // An error status on purpose: the script gets the body "down" as with any other reply, and the
  // run does not fail.
  server.Reply("GET", "/status", testing::FakeReply{503, "down"});
  server.Reply("POST", "/in", testing::FakeReply{200, "stored"});
  bj::object params{{"base", server.BaseUrl()}};
  // The values of the dict are evaluated from left to right, so the three posts reach the server
  // in the order p, t, h, which the indexes below count on. The header entry with the int key 7,
  // the third argument that is no dict and the fourth one too many must not fail their calls.
  EXPECT_EQ(Outcome("b = GetParam('base')\n"
                    "result = {'g': HTTPGet(b + '/status', {'X-Count': 3, 7: 'x', 'x-flag': True, 'X-None': None}),"
                    " 'p': HTTPPost(b + '/in', {'b': 2, 'a': 1}), 't': HTTPPost(b + '/in', 'raw', 'not a dict', 'extra'),"
                    " 'h': HTTPPost(b + '/in', 'x', {'content-type': 'text/plain'})}",
                    params),
            Sorted(R"({"g":"down","p":"stored","t":"stored","h":"stored"})"));
  const auto get = server.Requests("GET", "/status").at(0);
  EXPECT_EQ(get.Header("X-Count"), "3");
  // The script wrote the name as 'x-flag', so this also relies on header names being compared
  // without regard to case. True is sent in lower case, and None as "<nil>" instead of being left
  // out.
  EXPECT_EQ(get.Header("X-Flag"), "true");
  EXPECT_EQ(get.Header("X-None"), "<nil>");
  auto posts = server.Requests("POST", "/in");
  // The checks below index into the list, so a missing post has to stop the test here.
  ASSERT_EQ(posts.size(), 3u);
  // A dict is sent as JSON in the order the script wrote it, b before a, not sorted.
  EXPECT_EQ(posts[0].body, R"({"b":2,"a":1})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[1].body, "raw");
  // A text body is sent as it is, yet its default content type is JSON all the same; only a header
  // given by the script replaces it, as the next check shows.
  EXPECT_EQ(posts[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[2].Header("Content-Type"), "text/plain");
}

// The whole way from a script to a table and back, with the data source named once by its id and
// once by its display name to show that both find it.
TEST_F(StarlarkTest, ScriptQueriesPostgres) {
  auto svc = testing::PgService();
  // Without a server the test counts as skipped, not as failed.
  SKIP_WITHOUT_SERVICE(svc, "PostgreSQL test server");
  const core::DataSource ds = testing::DataSourceOn(*svc, "ds-star", "Loja Star", "postgres");
  ASSERT_TRUE(core::addDataSource(ds).ok());
  // The DROP comes first because a run that broke off may have left the table behind. The prices
  // 2.50 and 10 add up to 12.5. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // survives only if BIGINT stays an integer all the way. The single row is selected as name, id,
  // but its keys are wanted as id, name.
  EXPECT_EQ(Outcome("DBExec('Loja Star', 'DROP TABLE IF EXISTS star_items')\n"
                    "DBExec('Loja Star', 'CREATE TABLE star_items (id INT PRIMARY KEY, name TEXT, price NUMERIC(10,2), big BIGINT)')\n"
                    "n = DBExec('ds-star', 'INSERT INTO star_items VALUES (1, ?, 2.50, 9007199254740993), (2, ?, 10, 0)',"
                    " 'Ana', 'Bia')\n"
                    "rows = DBQuery('Loja Star', 'SELECT id, name, price, big FROM star_items WHERE id >= ? ORDER BY id', 1)\n"
                    "one = DBQueryOne('ds-star', 'SELECT name, id FROM star_items WHERE id = ?', 2)\n"
                    "result = {'n': n, 'names': pluck(rows, 'name'), 'total': sum(rows, 'price'), 'big': rows[0]['big'],"
                    " 'keys': [k for k in one], 'one': one['name'], 'idtype': type(rows[0]['id'])}"),
            Sorted(R"({"n":2,"names":["Ana","Bia"],"total":12.5,"big":9007199254740993,"keys":["id","name"],)"
                   R"("one":"Bia","idtype":"int"})"));
  // No matching row fails the run; a script does not get None to test for.
  EXPECT_EQ(Outcome("result = DBQueryOne('ds-star', 'SELECT id FROM star_items WHERE id = 99')"),
            "error: erro ao executar script Python: nenhum resultado encontrado");
  // The checks before this are EXPECTs, so the table is dropped even when one of them fails.
  ASSERT_TRUE(Run("result = DBExec('Loja Star', 'DROP TABLE star_items')").ok());
}

}  // namespace
}  // namespace connector::scripting
