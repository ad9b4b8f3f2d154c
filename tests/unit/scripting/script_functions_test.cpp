// The script function library, called by name through its table the way every engine calls it.
// The cases run twice (CMake): under TZ=UTC and under TZ=America/Sao_Paulo; cases whose answer
// depends on the zone state both answers.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/scripting/script_functions.hpp"
#include "connector/scripting/script_value.hpp"

namespace connector::scripting {
namespace {

// ---- value builders
Value N() { return Value(); }
Value B(bool b) { return Value::Bool(b); }
Value I(std::int64_t v) { return Value::Int(v); }
Value F(double d) { return Value::Float(d); }
Value T(std::string s) { return Value::Text(std::move(s)); }
// Builds a list with no element tag, so Desc labels it "list". Use TL or RL when a case needs a
// list marked as texts or rows.
Value L(ValueList v) { return Value::List(std::move(v)); }
// Wraps each string as a text value and tags the list kTexts, which is what makes Desc print
// "texts:" instead of "list:".
Value TL(std::vector<std::string> v) {
  ValueList out;
  for (auto& s : v) out.push_back(T(s));
  return Value::List(std::move(out), ListOf::kTexts);
}
// Sets the pairs in the order written. Printed rows come out sorted by key all the same: {"b", 1},
// {"a", "x"} is expected as map[a:x b:1], so expected strings must list keys alphabetically.
Value R(std::vector<std::pair<std::string, Value>> kv) {
  Row r;
  for (auto& [k, v] : kv) r.Set(k, v);
  return Value::FromRow(std::move(r));
}
// The kRows tag is put on whatever the list holds, without checking the elements, so callers must
// pass rows. An empty RL({}) still counts as a list of rows, which the empty-input cases rely on.
Value RL(ValueList rows) { return Value::List(std::move(rows), ListOf::kRows); }

// A description that tells the kinds apart: "i:3", "f:3", "s:3", "rows:[...]", "nil", ...
std::string Desc(const Value& v) {
  // There is no default label, so a compiler can warn when a kind is added to the enum without a
  // case here.
  switch (v.kind()) {
    case Kind::kAbsent: return "nil";
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return "i:" + DefaultText(v);
    case Kind::kFloat: return "f:" + DefaultText(v);
    case Kind::kText: return "s:" + v.AsText();
    case Kind::kBytes: return "b:" + v.AsText();
    case Kind::kOther: return "o:" + v.AsText();
    case Kind::kRow: return "row:" + DefaultText(v);
    case Kind::kList: {
      const char* of = v.ElementsAre() == ListOf::kRows ? "rows" : v.ElementsAre() == ListOf::kTexts ? "texts" : "list";
      // An absent list and an empty one are different answers. Unique on no rows is expected as
      // "nilrows", while Split on empty text is expected as "texts:[]".
      if (v.IsAbsentList()) return std::string("nil") + of;
      // Only the outer value gets a kind prefix; elements are printed by DefaultText. UniqueSimple
      // over I(1), T("1"), I(2) therefore reads "list:[1 2]", which does not tell whether the
      // integer or the text 1 was kept.
      return std::string(of) + ":" + DefaultText(v);
    }
  }
  // Reached only if kind() returns a value outside the cases above; it also gives every path a
  // return value.
  return "?";
}

// Runs a function as a script would: look it up by name, convert each argument to the declared
// parameter type, then call through the table. PadLeft given I(7), F(3), T("0") gets the text "7"
// and the integer 3 this way, and answers "007".
Value Call(std::string_view name, std::vector<Value> args) {
  const LibraryFunction* f = FindLibraryFunction(name);
  if (!f) {
    // The failure is recorded without stopping the test, and an absent value is returned. Without
    // the record, a misspelled name would pass in cases that expect "nil", such as FromJSONBlank.
    ADD_FAILURE() << "no library function " << name;
    return Value();
  }
  std::vector<Value> converted;
  // The loop follows the declared parameters, not the arguments given. Missing arguments are
  // converted from an absent value, and surplus ones are dropped without a message.
  for (std::size_t i = 0; i < f->params.size(); ++i)
    converted.push_back(ConvertArgument(i < args.size() ? args[i] : Value(), f->params[i]));
  return f->call(converted);
}

// Unix seconds of a local wall-clock time (a time that exists once).
std::int64_t Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // Zeroes every field first, since mktime reads the struct and the fields not set below would
  // otherwise be indeterminate.
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 2024 becomes 124 and January becomes 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value asks mktime to work out from the zone's rules whether summer time applies. A
  // fixed 0 would give answers an hour off for dates that fall in summer time.
  tm.tm_isdst = -1;
  // The result depends on the process zone: Local(2023, 1, 31) is 1675123200 in UTC and 1675134000
  // in Sao Paulo, three hours later.
  return static_cast<std::int64_t>(mktime(&tm));
}

// Compares the TZ text itself, not the zone in effect, so another spelling of the same zone counts
// as not Sao Paulo. An unset TZ gives false.
bool InSaoPaulo() {
  const char* tz = std::getenv("TZ");
  return tz && std::string(tz) == "America/Sao_Paulo";
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores, as GoogleTest demands.
struct Case {
  std::string name;
  std::string fn;
  std::vector<Value> args;
  std::string want;           // Desc of the result
  // Left out in most rows, which leaves it empty and means that `want` holds in both zones.
  std::string want_sao_paulo;  // when the answer differs there
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Rows used by the row functions.
Value Rows3() {
  // The key "a" repeats, which gives grouping, counting and uniqueness something to merge, and v
  // runs 3, 1, 2, so sorting has to move rows in either direction: ascending gives 1, 2, 3 and
  // descending 3, 2, 1.
  return RL({R({{"k", T("a")}, {"v", I(3)}}), R({{"k", T("b")}, {"v", I(1)}}), R({{"k", T("a")}, {"v", I(2)}})});
}

std::vector<Case> Cases() {
  // Midnight UTC is 21:00 on the 14th in Sao Paulo. That is why the FormatDate and Day cases built
  // on this instant carry a second answer one day earlier, while ParseDate, which reads a text
  // without an offset as UTC, has one answer.
  const std::int64_t jan15 = 1705276800;  // 2024-01-15T00:00:00Z
  const Value rows = Rows3();
  // Three rows hold 1 as an integer, a float and a text, and the last holds 2. Count and Filter
  // with "==" must both match the first three, whatever kind the searched value has.
  const Value mixed_ones = RL({R({{"v", I(1)}}), R({{"v", F(1)}}), R({{"v", T("1")}}), R({{"v", I(2)}})});
  // Some answers need working out. Adding a month to 31 January gives 31 February, which runs over
  // into March: the 3rd in 2023 (31 - 28) and the 2nd in leap year 2024 (31 - 29). Round depends
  // on the product in binary: 1.005 * 100 falls just below 100.5 and gives 1, while 2.675 * 100
  // comes out as exactly 267.5 and gives 2.68. Avg divides by all rows, so 10 and a row without
  // the key average to 5.
  return {
      // Conversions
      {"ToBoolZero", "ToBool", {I(0)}, "false"},
      {"ToBoolFive", "ToBool", {I(5)}, "true"},
      {"ToBoolSimSpaces", "ToBool", {T("  sim ")}, "true"},
      {"ToBoolLowerX", "ToBool", {T("x")}, "true"},
      {"ToBoolT", "ToBool", {T("T")}, "false"},
      {"ToBoolON", "ToBool", {T("ON")}, "false"},
      {"ToBoolTwo", "ToBool", {T("2")}, "false"},
      {"ToBoolFloatZero", "ToBool", {F(0)}, "false"},
      {"ToBoolNaN", "ToBool", {F(std::nan(""))}, "true"},
      {"ToBoolNarrowInt", "ToBool", {Value::Int(1, 8)}, "false"},
      {"ToBoolInt32", "ToBool", {Value::Int(1, 32)}, "true"},
      {"ToFloatComma", "ToFloat", {T("  3,75 ")}, "f:3.75"},
      {"ToFloatTwoPoints", "ToFloat", {T("1.234,56")}, "f:0"},
      {"ToFloatExponent", "ToFloat", {T("1e3")}, "f:1000"},
      {"ToFloatHex", "ToFloat", {T("0x1p-2")}, "f:0.25"},
      {"ToFloatUnderscore", "ToFloat", {T("1_000")}, "f:1000"},
      {"ToFloatBadUnderscore", "ToFloat", {T("1__0")}, "f:0"},
      {"ToFloatInfinity", "ToFloat", {T("-Infinity")}, "f:-Inf"},
      {"ToFloatOverflow", "ToFloat", {T("1e400")}, "f:0"},
      {"ToFloatWord", "ToFloat", {T("abc")}, "f:0"},
      {"ToFloatBool", "ToFloat", {B(true)}, "f:1"},
      {"ToFloatUnsigned", "ToFloat", {Value::Uint(7)}, "f:0"},
      {"ToFloatAbsent", "ToFloat", {N()}, "f:0"},
      {"ToIntCommaText", "ToInt", {T("3,75")}, "i:0"},
      {"ToIntFloat", "ToInt", {F(3.75)}, "i:3"},
      {"ToIntNegativeFloat", "ToInt", {F(-3.75)}, "i:-3"},
      {"ToIntTrue", "ToInt", {B(true)}, "i:1"},
      {"ToIntSpaces", "ToInt", {T(" 42 ")}, "i:42"},
      {"ToIntDecimalText", "ToInt", {T("12.9")}, "i:12"},
      {"ToIntInt32", "ToInt", {Value::Int(-7, 32)}, "i:-7"},
      {"ToStrMillionFloat", "ToStr", {F(1000000)}, "s:1e+06"},
      {"ToStrHalf", "ToStr", {F(0.5)}, "s:0.5"},
      {"ToStrLargeFraction", "ToStr", {F(1234567.5)}, "s:1.2345675e+06"},
      {"ToStrSmall", "ToStr", {F(0.00001)}, "s:1e-05"},
      {"ToStrSixDigits", "ToStr", {F(123456)}, "s:123456"},
      {"ToStrFloat32", "ToStr", {Value::Float(0.1, 32)}, "s:0.1"},
      {"ToStrAbsent", "ToStr", {N()}, "s:"},
      {"ToStrList", "ToStr", {L({I(1), T("a"), N()})}, "s:[1 a <nil>]"},
      {"ToStrRowSorted", "ToStr", {R({{"b", I(1)}, {"a", T("x")}})}, "s:map[a:x b:1]"},
      {"ToStrBytes", "ToStr", {Value::Bytes("hi")}, "s:hi"},
      {"ToStrBytesInList", "ToStr", {L({Value::Bytes("hi")})}, "s:[[104 105]]"},
      {"ToStrUnsigned8", "ToStr", {Value::Uint(200, 8)}, "s:200"},
      // JSON
      {"ToJSONSortedKeys", "ToJSON", {R({{"b", I(1)}, {"a", I(2)}})}, R"(s:{"a":2,"b":1})"},
      {"ToJSONEscapesLess", "ToJSON", {T("a<b")}, R"(s:"a\u003cb")"},
      {"ToJSONAbsent", "ToJSON", {N()}, "s:null"},
      {"ToJSONNaN", "ToJSON", {L({F(std::nan(""))})}, "s:{}"},
      {"ToJSONAbsentList", "ToJSON", {Value::AbsentList(ListOf::kRows)}, "s:null"},
      {"ToJSONWholeFloat", "ToJSON", {L({F(2), F(1e21), F(1e-7)})}, "s:[2,1e+21,1e-7]"},
      {"ToJSONBytes", "ToJSON", {Value::Bytes("hi")}, R"(s:"aGk=")"},
      {"FromJSONNumber", "FromJSON", {T(" 5 ")}, "f:5"},
      {"FromJSONString", "FromJSON", {T(R"("x")")}, "s:x"},
      {"FromJSONBlank", "FromJSON", {T("  ")}, "nil"},
      {"FromJSONInvalid", "FromJSON", {T("{bad")}, "nil"},
      {"FromJSONObject", "FromJSON", {T(R"({"b":[1,"x",null],"a":true})")}, "row:map[a:true b:[1 x <nil>]]"},
      // Dates
      {"ParseDateDayFirst", "ParseDate", {T("15/01/2024")}, "i:1705276800"},
      {"ParseDateISO", "ParseDate", {T("2024-01-15")}, "i:1705276800"},
      {"ParseDateCompact", "ParseDate", {T("20240115")}, "i:1705276800"},
      {"ParseDateTrimmed", "ParseDate", {T(" 2024-01-15\n")}, "i:1705276800"},
      {"ParseDateTime", "ParseDate", {T("2024-01-15 10:30:00")}, "i:1705314600"},
      {"ParseDateOneDigitHour", "ParseDate", {T("2024-01-15 7:05:09")}, "i:1705302309"},
      {"ParseDateFraction", "ParseDate", {T("2024-01-15 10:30:00.123")}, "i:1705314600"},
      {"ParseDateDayFirstTime", "ParseDate", {T("15/01/2024 10:30:00")}, "i:1705314600"},
      {"ParseDateZulu", "ParseDate", {T("2024-01-15T10:00:00Z")}, "i:1705312800"},
      {"ParseDateOffset", "ParseDate", {T("2024-01-15T10:00:00-03:00")}, "i:1705323600"},
      {"ParseDateOffsetFraction", "ParseDate", {T("2024-01-15T10:00:00.5+01:00")}, "i:1705309200"},
      {"ParseDateNoOffset", "ParseDate", {T("2024-01-15T10:00:00")}, "i:0"},
      {"ParseDateOneDigitMonth", "ParseDate", {T("2024-1-15")}, "i:0"},
      {"ParseDateNoSuchDay", "ParseDate", {T("30/02/2024")}, "i:0"},
      {"ParseDateLeapDay", "ParseDate", {T("29/02/2024")}, "i:1709164800"},
      {"ParseDateBlank", "ParseDate", {T("")}, "i:0"},
      {"FormatDateDayFirst", "FormatDate", {I(jan15), T("DD/MM/YYYY")}, "s:15/01/2024", "s:14/01/2024"},
      {"FormatDateLowerCode", "FormatDate", {I(jan15), T("dd/mm/yyyy")}, "s:15/01/2024", "s:14/01/2024"},
      {"FormatDateUnknownCode", "FormatDate", {I(jan15), T("MM/DD/YYYY")}, "s:2024-01-15", "s:2024-01-14"},
      {"FormatDateEmptyCode", "FormatDate", {I(jan15), T("")}, "s:2024-01-15", "s:2024-01-14"},
      {"FormatDateCompact", "FormatDate", {I(1705314600), T("YYYYMMDD")}, "s:20240115"},
      {"FormatDateTime", "FormatDate", {I(1705314600), T("YYYY-MM-DD HH:MM:SS")}, "s:2024-01-15 10:30:00",
       "s:2024-01-15 07:30:00"},
      {"FormatDateDayFirstTime", "FormatDate", {I(1705314600), T("dd/mm/yyyy hh:mm:ss")}, "s:15/01/2024 10:30:00",
       "s:15/01/2024 07:30:00"},
      {"DateAddMonthsRollsOver", "DateAddMonths", {I(Local(2023, 1, 31)), I(1)}, "i:" + std::to_string(Local(2023, 3, 3))},
      {"DateAddMonthsLeapYear", "DateAddMonths", {I(Local(2024, 1, 31)), I(1)}, "i:" + std::to_string(Local(2024, 3, 2))},
      {"DateAddMonthsBack", "DateAddMonths", {I(Local(2024, 3, 15, 8)), I(-14)}, "i:" + std::to_string(Local(2023, 1, 15, 8))},
      {"DateAddDaysOverMonth", "DateAddDays", {I(Local(2024, 2, 28, 10)), I(2)}, "i:" + std::to_string(Local(2024, 3, 1, 10))},
      {"DateAddDaysNegative", "DateAddDays", {I(Local(2024, 3, 1, 10)), I(-1)}, "i:" + std::to_string(Local(2024, 2, 29, 10))},
      // 2018-11-03 00:00 in Sao Paulo plus one day: that midnight did not exist there (clocks went
      // to 01:00), so the wall clock lands on 23:00 of the 3rd, as Go's time.Date resolves it.
      {"DateAddDaysIntoSkippedMidnight", "DateAddDays", {I(1541214000), I(1)}, "i:1541300400", "i:1541296800"},
      {"DateDiffThirtySixHours", "DateDiff", {I(jan15 + 36 * 3600), I(jan15)}, "i:1"},
      {"DateDiffSwapped", "DateDiff", {I(jan15), I(jan15 + 36 * 3600)}, "i:-1"},
      {"YearOfParsed", "Year", {I(jan15)}, "i:2024"},
      {"MonthOfNewYear", "Month", {I(1704067200)}, "i:1", "i:12"},
      {"DayOfParsed", "Day", {I(jan15)}, "i:15", "i:14"},
      // Text
      {"SubstringCharacters", "Substring", {T("héllo"), I(1), I(3)}, "s:él"},
      {"SubstringClamped", "Substring", {T("abc"), I(-5), I(99)}, "s:abc"},
      {"SubstringCrossed", "Substring", {T("abc"), I(2), I(1)}, "s:"},
      {"SubstringStartPastEnd", "Substring", {T("abc"), I(3), I(5)}, "s:"},
      {"SubstringNegativeEnd", "Substring", {T("abc"), I(1), I(-1)}, "s:bc"},
      {"SubstringInvalidByte", "Substring", {T("a\xff" "b"), I(0), I(2)}, "s:a\xEF\xBF\xBD"},
      {"PadLeftZeros", "PadLeft", {T("123"), I(6), T("0")}, "s:000123"},
      {"PadLeftWideEnough", "PadLeft", {T("123"), I(2), T("0")}, "s:123"},
      {"PadLeftEmptyPad", "PadLeft", {T("7"), I(3), T("")}, "s:  7"},
      {"PadLeftMultibyte", "PadLeft", {T("ab"), I(4), T("é")}, "s:éab"},
      {"PadRightFirstCharOnly", "PadRight", {T("ab"), I(4), T("xy")}, "s:abxx"},
      {"SplitEmpty", "Split", {T(""), T(",")}, "texts:[]"},
      {"SplitKeepsEmptyParts", "Split", {T("a,,b"), T(",")}, "texts:[a  b]"},
      {"SplitCharacters", "Split", {T("aé"), T("")}, "texts:[a é]"},
      {"ReplaceEmptyOld", "Replace", {T("ab"), T(""), T("-")}, "s:-a-b-"},
      {"ReplaceNonOverlapping", "Replace", {T("aaa"), T("aa"), T("b")}, "s:ba"},
      {"LenOfTextCountsBytes", "Len", {T("ção")}, "i:5"},
      {"LengthCountsCharacters", "Length", {T("ção")}, "i:3"},
      {"LengthInvalidByte", "Length", {T("a\xff")}, "i:2"},
      {"LenOfRow", "Len", {R({{"a", I(1)}})}, "i:0"},
      {"LenOfRows", "Len", {rows}, "i:3"},
      {"TrimUnicodeSpace", "Trim", {T("\xC2\xA0 x\t")}, "s:x"},
      {"TrimLeftOnlyFourCharacters", "TrimLeft", {T("\xC2\xA0 x")}, "s:\xC2\xA0 x"},
      {"TrimLeftSpaces", "TrimLeft", {T(" \t\r\nx ")}, "s:x "},
      {"TrimRightSpaces", "TrimRight", {T(" x \n")}, "s: x"},
      {"UpperUnicode", "Upper", {T("ção")}, "s:ÇÃO"},
      {"LowerUnicode", "Lower", {T("ÀB")}, "s:àb"},
      {"ContainsEmpty", "Contains", {T("abc"), T("")}, "true"},
      {"StartsWithEmpty", "StartsWith", {T("abc"), T("")}, "true"},
      {"EndsWith", "EndsWith", {T("abc"), T("bc")}, "true"},
      {"JoinTexts", "Join", {TL({"a", "b"}), T("-")}, "s:a-b"},
      {"JoinAnyValues", "JoinAny", {L({I(1), T("a"), N(), F(2.5)}), T(",")}, "s:1,a,,2.5"},
      {"MatchDigits", "Match", {T("abc123"), T("[0-9]+")}, "true"},
      {"MatchInvalidPattern", "Match", {T("abc"), T("(")}, "false"},
      {"MatchAnchored", "Match", {T("abc"), T("^b")}, "false"},
      {"MatchPerlClass", "Match", {T("a b"), T(R"(\s)")}, "true"},
      // Lists and rows
      {"FirstEmpty", "First", {L({})}, "nil"},
      {"FirstOfList", "First", {L({T("x"), I(2)})}, "s:x"},
      {"LastOfList", "Last", {L({T("x"), I(2)})}, "i:2"},
      {"FirstMapRow", "FirstMap", {rows}, "row:map[k:a v:3]"},
      {"LastMapRow", "LastMap", {rows}, "row:map[k:a v:2]"},
      {"LastMapEmpty", "LastMap", {RL({})}, "nil"},
      {"SumRows", "Sum", {rows, T("v")}, "f:6"},
      {"SumSkipsMissing", "Sum", {RL({R({{"v", T("2,5")}}), R({})}), T("v")}, "f:2.5"},
      {"SumSimple", "SumSimple", {L({I(1), T("2"), T("x")})}, "f:3"},
      {"AvgCountsRowsWithoutKey", "Avg", {RL({R({{"v", I(10)}}), R({})}), T("v")}, "f:5"},
      {"AvgEmpty", "Avg", {RL({}), T("v")}, "f:0"},
      {"AvgSimple", "AvgSimple", {L({I(1), I(2)})}, "f:1.5"},
      {"MinValMissingIsZero", "MinVal", {RL({R({{"v", I(5)}}), R({})}), T("v")}, "f:0"},
      {"MaxVal", "MaxVal", {rows, T("v")}, "f:3"},
      {"MinValEmpty", "MinVal", {RL({}), T("v")}, "f:0"},
      {"CountKeyText", "Count", {rows, T("k"), T("a")}, "i:2"},
      {"CountNumbersAsText", "Count", {mixed_ones, T("v"), I(1)}, "i:3"},
      {"GroupBy", "GroupBy", {rows, T("k")}, "row:map[a:[map[k:a v:3] map[k:a v:2]] b:[map[k:b v:1]]]"},
      {"GroupByEmpty", "GroupBy", {RL({}), T("k")}, "row:map[]"},
      {"SortByDesc", "SortBy", {rows, T("v"), T("DESC")}, "rows:[map[k:a v:3] map[k:a v:2] map[k:b v:1]]"},
      {"SortByDescendingWordIsAscending", "SortBy", {rows, T("v"), T("descending")},
       "rows:[map[k:b v:1] map[k:a v:2] map[k:a v:3]]"},
      {"SortByNaNStaysTotal", "SortBy", {RL({R({{"v", T("nan")}}), R({{"v", I(1)}}), R({{"v", T("nan")}})}), T("v"), T("asc")},
       "rows:[map[v:nan] map[v:nan] map[v:1]]"},
      {"FilterEqualsAcrossKinds", "Filter", {mixed_ones, T("v"), T("=="), I(1)}, "rows:[map[v:1] map[v:1] map[v:1]]"},
      {"FilterCapitalContains", "Filter", {rows, T("k"), T("CONTAINS"), T("a")}, "nilrows"},
      {"FilterContains", "Filter", {rows, T("k"), T("contains"), T("b")}, "rows:[map[k:b v:1]]"},
      {"FilterLessThan", "Filter", {rows, T("v"), T("<"), T("2.5")}, "rows:[map[k:b v:1] map[k:a v:2]]"},
      {"FilterNotEqual", "Filter", {rows, T("k"), T("<>"), T("a")}, "rows:[map[k:b v:1]]"},
      {"UniqueFirstOfEach", "Unique", {rows, T("k")}, "rows:[map[k:a v:3] map[k:b v:1]]"},
      {"UniqueEmpty", "Unique", {RL({}), T("k")}, "nilrows"},
      {"UniqueSimpleByText", "UniqueSimple", {L({I(1), T("1"), I(2)})}, "list:[1 2]"},
      {"UniqueSimpleEmpty", "UniqueSimple", {L({})}, "nillist"},
      {"PluckKeepsLength", "Pluck", {RL({R({{"v", I(1)}}), R({})}), T("v")}, "list:[1 <nil>]"},
      {"FindFirst", "Find", {rows, T("k"), T("a")}, "row:map[k:a v:3]"},
      {"FindNone", "Find", {rows, T("k"), T("z")}, "nil"},
      {"IndexOf", "IndexOf", {rows, T("v"), F(2)}, "i:2"},
      {"IndexOfNone", "IndexOf", {rows, T("v"), I(9)}, "i:-1"},
      {"ListOfRowsAsRowList", "Sum", {L({R({{"v", I(4)}}), I(7)}), T("v")}, "f:4"},
      // Arithmetic
      {"RoundHalfUp", "Round", {F(2.5), I(0)}, "f:3"},
      {"RoundHalfAwayFromZero", "Round", {F(-2.5), I(0)}, "f:-3"},
      {"RoundNegativeDecimals", "Round", {F(1234.5), I(-2)}, "f:1200"},
      {"RoundBinaryFloat", "Round", {F(1.005), I(2)}, "f:1"},
      {"RoundProductLandsOnHalf", "Round", {F(2.675), I(2)}, "f:2.68"},
      {"FloorNegative", "Floor", {F(-1.5)}, "i:-2"},
      {"CeilPositive", "Ceil", {F(1.2)}, "i:2"},
      {"Abs", "Abs", {F(-3)}, "f:3"},
      {"Min", "Min", {F(1), F(2)}, "f:1"},
      {"Max", "Max", {F(1), F(2)}, "f:2"},
      // Arguments converted to the parameter types
      {"TextParameterFromNumber", "PadLeft", {I(7), F(3), T("0")}, "s:007"},
      {"IntegerParameterFromText", "Substring", {T("abcdef"), T("2"), T("4")}, "s:cd"},
  };
}

class Library : public ::testing::TestWithParam<Case> {
 protected:
  // GoogleTest calls this once, before the first case of the suite, so the zone is settled before
  // any function under test runs here.
  static void SetUpTestSuite() {
    // The cases run in UTC unless the run asks for Sao Paulo's zone.
    if (!InSaoPaulo()) setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; changing the environment alone need not affect later
    // local-time conversions.
    tzset();
  }
};

TEST_P(Library, Case) {
  const Case& c = GetParam();
  // The second answer is used only when the zone matches and the case supplies one. DayOfParsed
  // expects "i:14" in Sao Paulo and "i:15" otherwise; LenOfRows expects "i:3" in both.
  const std::string want = InSaoPaulo() && !c.want_sao_paulo.empty() ? c.want_sao_paulo : c.want;
  // Comparing descriptions checks kind and content at once, so an integer 3 fails where a float 3
  // is wanted.
  EXPECT_EQ(Desc(Call(c.fn, c.args)), want);
}

// Names each test after its case instead of its index, giving Functions/Library.Case/ToBoolZero.
// Adding or moving rows then leaves the other test names unchanged.
INSTANTIATE_TEST_SUITE_P(Functions, Library, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LibraryTable, HoldsTheSixtyFunctionsOnce) {
  // Kept in a local declared before the set, because the set holds views of the names rather than
  // copies.
  const auto fns = LibraryFunctions();
  std::set<std::string_view> names;
  // insert reports false in `second` when the name is already present, so a duplicate fails and is
  // printed.
  for (const auto& f : fns) EXPECT_TRUE(names.insert(f.name).second) << f.name;
  // A sample of names, including the clock functions, which the case table cannot cover because
  // their answers change with time.
  for (const char* name : {"Now", "NowMS", "NowISO", "ToFloat", "JoinAny", "UniqueSimple", "IndexOf", "Max"})
    EXPECT_NE(FindLibraryFunction(name), nullptr) << name;
  // Lookup is case-sensitive: "ToFloat" is found above, "toFloat" is not.
  EXPECT_EQ(FindLibraryFunction("toFloat"), nullptr);
}

TEST(LibraryClock, NowFunctionsAgreeWithTheSystemClock) {
  // Read before the calls below, so the functions may report a slightly later time. The two-second
  // allowance covers a second that ticks over in between.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  EXPECT_LE(std::abs(Call("Now", {}).AsInt() - secs), 2);
  // Milliseconds are cut down to whole seconds before comparing, so both sides share a unit.
  EXPECT_LE(std::abs(Call("NowMS", {}).AsInt() / 1000 - secs), 2);
  const std::string iso = Call("NowISO", {}).AsText();
  // Must stop the test on failure, since back() on an empty string is undefined. Twenty is the
  // length of a form such as 2024-01-15T10:00:00Z, with no fraction.
  ASSERT_EQ(iso.size(), 20u) << iso;
  EXPECT_EQ(iso.back(), 'Z');
  // Reads the text back through ParseDate, which gives 0 for a form it does not accept, so a
  // malformed text would miss by the whole Unix time.
  EXPECT_LE(std::abs(Call("ParseDate", {T(iso)}).AsInt() - secs), 2) << iso;
}

// Checks both halves of a refusal: an empty result of the function's usual kind, and a mark that
// lib::TakeOutputRefused reports.
TEST(LibraryLimits, ResultsTooLargeToBuildAreRefused) {
  struct Refusal {
    const char* name;
    std::string fn;
    std::vector<Value> args;
    std::string want;
  };
  // One mebibyte of "a", used both as text to be expanded and as a separator.
  const std::string mega(1 << 20, 'a');
  // The inputs are modest, but the results would be huge. Replacing each of 1,048,576 letters with
  // 512 bytes makes 512 MiB; an empty search text inserts at one place more than that. Split would
  // make 5,242,880 parts, and joining 600 values needs 599 separators of 1 MiB. The largest width
  // with a two-byte pad would also overflow a 64-bit byte count, so the size has to be judged
  // before it is multiplied out.
  const Refusal cases[] = {
      {"PadToATerabyte", "PadLeft", {T("ab"), I(std::int64_t{1} << 40), T("x")}, "s:"},
      {"PadToTheLargestWidth", "PadRight", {T("ab"), I(std::numeric_limits<std::int64_t>::max()), T("é")}, "s:"},
      {"ReplaceEveryCharacter", "Replace", {T(mega), T(""), T(std::string(512, 'x'))}, "s:"},
      {"ReplaceGrowing", "Replace", {T(mega), T("a"), T(std::string(512, 'y'))}, "s:"},
      {"SplitIntoMillions", "Split", {T(std::string(5 << 20, 'z')), T("")}, "texts:[]"},
      {"JoinWithHugeSeparator", "JoinAny", {L(ValueList(600, I(1))), T(mega)}, "s:"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure in this pass of the loop, as the checks below do not
    // mention it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Desc(Call(c.fn, c.args)), c.want);
    // Taking the mark also clears it, so it must be read after the call and before the next one. A
    // mark left over would make the following case pass without a refusal of its own.
    EXPECT_TRUE(lib::TakeOutputRefused());
    EXPECT_FALSE(lib::TakeOutputRefused());  // the mark is taken once
  }
  // Large results within the limits are built.
  EXPECT_EQ(Call("Replace", {T(mega), T("a"), T("bb")}).AsText().size(), std::size_t{2} << 20);
  // The 2 MiB result above must leave no mark. The loop has already cleared its own, so a mark
  // here could come only from that call.
  EXPECT_FALSE(lib::TakeOutputRefused());
}

// Checks identity rather than equal content: the rows handed back must be the same objects as in
// the input, not copies.
TEST(LibraryRows, RowFunctionsReturnTheCallersOwnRows) {
  const Value rows = Rows3();
  // Calls the library directly instead of through Call, so no argument conversion stands between
  // the input rows and the pointers compared.
  const Value found = lib::Find(rows, "k", T("b"));
  // The row with k "b" is the second of the three, hence index 1.
  EXPECT_EQ(found.RowPtr(), rows.Items()[1].RowPtr());
  const Value sorted = lib::SortBy(rows, "v", "asc");
  // Ascending by v puts the row with 1 first, and that is again the input's second row. The list
  // is reordered while its rows stay shared.
  EXPECT_EQ(sorted.Items()[0].RowPtr(), rows.Items()[1].RowPtr());
  // The input keeps its order.
  EXPECT_EQ(Desc(rows), Desc(Rows3()));
}

}  // namespace
}  // namespace connector::scripting
