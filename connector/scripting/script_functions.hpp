#pragma once
// The script function library: sixty plain functions for dates, conversions, JSON, text, lists
// and rows, and arithmetic, shared by every script language. The JavaScript engine calls them in
// the agent; the Go and Starlark engines call the same functions by name (LibraryFunctions).
//
// The functions keep no state, never fail and answer bad or missing input with a neutral value
// (0, empty text, false, the absent value or an empty list). Timestamps are Unix seconds; calendar
// fields are read and written in the machine's local time zone (TZ), except where noted.
// Thread-safe: any number of runs may call them at once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "connector/scripting/script_value.hpp"

namespace connector::scripting::lib {

/// Largest text and longest list a library function builds: a call whose result would pass them
/// (a replacement or padding that multiplies a text, a split into millions of parts, a huge join)
/// gives the neutral value instead and marks the refusal for the engine (OutputRefused).
inline constexpr std::size_t kMaxOutputBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxOutputItems = std::size_t{4} << 20;
/// True when a library call on this thread refused to build a result since the last look; clears
/// the mark. Engines turn it into an error of the script.
bool TakeOutputRefused();

// ---- Dates
std::int64_t Now();
std::int64_t NowMS();
/// The current time in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string NowISO();
/// Reads the trimmed text with the first matching layout: YYYY-MM-DD, DD/MM/YYYY, YYYYMMDD,
/// "YYYY-MM-DD HH:MM:SS", "DD/MM/YYYY HH:MM:SS", RFC 3339. Text without an offset is UTC.
/// Blank or unreadable text gives 0.
std::int64_t ParseDate(std::string_view text);
/// Local date (and time) in the layout the upper-cased code names: "YYYYMMDD", "DD/MM/YYYY",
/// "DD/MM/YYYY HH:MM:SS", "YYYY-MM-DD HH:MM:SS"; any other code gives YYYY-MM-DD.
std::string FormatDate(std::int64_t ts, std::string_view format);
std::int64_t DateAddDays(std::int64_t ts, std::int64_t days);
std::int64_t DateAddMonths(std::int64_t ts, std::int64_t months);
/// Whole days from b to a, truncated toward zero.
std::int64_t DateDiff(std::int64_t a, std::int64_t b);
std::int64_t Year(std::int64_t ts);
std::int64_t Month(std::int64_t ts);
std::int64_t Day(std::int64_t ts);

// ---- Conversions and JSON
double ToFloat(const Value& v);
std::int64_t ToInt(const Value& v);
std::string ToStr(const Value& v);
bool ToBool(const Value& v);
/// Compact JSON (sorted keys, <>& escaped); "null" for absent, "{}" when it cannot be written.
std::string ToJSON(const Value& v);
/// Objects become rows, arrays lists, numbers floats; blank or invalid JSON gives absent.
Value FromJSON(std::string_view text);

// ---- Text
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
bool Contains(std::string_view s, std::string_view part);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string Replace(std::string_view s, std::string_view old_text, std::string_view new_text);
/// A list of texts.
Value Split(std::string_view s, std::string_view sep);
/// `texts`: a list of texts (anything else gives the empty text).
std::string Join(const Value& texts, std::string_view sep);
std::string JoinAny(const Value& list, std::string_view sep);
std::string Substring(std::string_view s, std::int64_t start, std::int64_t end);
std::string PadLeft(std::string_view s, std::int64_t width, std::string_view pad);
std::string PadRight(std::string_view s, std::int64_t width, std::string_view pad);
std::int64_t Length(std::string_view s);
bool Match(std::string_view s, std::string_view pattern);

// ---- Lists and rows. `list` is a list of any values, `rows` a row list; other values count as
// empty.
std::int64_t Len(const Value& v);
Value First(const Value& list);
Value FirstMap(const Value& rows);
Value Last(const Value& list);
Value LastMap(const Value& rows);
double Sum(const Value& rows, std::string_view key);
double SumSimple(const Value& list);
double Avg(const Value& rows, std::string_view key);
double AvgSimple(const Value& list);
double MinVal(const Value& rows, std::string_view key);
double MaxVal(const Value& rows, std::string_view key);
std::int64_t Count(const Value& rows, std::string_view key, const Value& value);
/// A row from key text to row list.
Value GroupBy(const Value& rows, std::string_view key);
Value SortBy(const Value& rows, std::string_view key, std::string_view order);
Value Filter(const Value& rows, std::string_view key, std::string_view op, const Value& value);
Value Unique(const Value& rows, std::string_view key);
Value UniqueSimple(const Value& list);
Value Pluck(const Value& rows, std::string_view key);
Value Find(const Value& rows, std::string_view key, const Value& value);
std::int64_t IndexOf(const Value& rows, std::string_view key, const Value& value);

// ---- Arithmetic
double Abs(double x);
double Round(double x, std::int64_t decimals);
std::int64_t Floor(double x);
std::int64_t Ceil(double x);
double Min(double a, double b);
double Max(double a, double b);

}  // namespace connector::scripting::lib

namespace connector::scripting {

/// How a library function takes each argument. The caller converts every argument to its type
/// before the call (the engines own the conversion from their own values).
enum class Param : std::uint8_t {
  kText,   // text
  kInt,    // 64-bit integer
  kFloat,  // 64-bit float
  kAny,    // any value
  kList,   // list of any values
  kTexts,  // list of texts
  kRows,   // row list
};

struct LibraryFunction {
  std::string_view name;
  std::span<const Param> params;
  /// Called with exactly params.size() arguments, each of its parameter's type.
  Value (*call)(std::span<const Value> args);
};

/// The sixty functions, in the library's order.
std::span<const LibraryFunction> LibraryFunctions();
/// The function of that exact name, or null.
const LibraryFunction* FindLibraryFunction(std::string_view name);

/// Converts an argument to a parameter type the way a statically typed caller would hold it:
/// texts, integers and floats through ToStr, ToInt and ToFloat; lists keep their elements when
/// they are of the type (a row list keeps its rows, a list of texts its texts) and are empty
/// otherwise.
Value ConvertArgument(const Value& v, Param p);

}  // namespace connector::scripting
