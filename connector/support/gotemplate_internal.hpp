#pragma once
// Private to the template engine's .cpp files: the built-in function table, Go's fmt printing
// of template values, and small Unicode helpers.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "connector/support/gotemplate.hpp"

namespace connector::tmpl::detail {

enum class Builtin : int {
  kAnd, kOr, kNot, kLen, kIndex, kSlice, kPrint, kPrintf, kPrintln, kHtml, kJs, kUrlquery,
  kEq, kNe, kLt, kLe, kGt, kGe, kJson,
};
inline constexpr std::array<std::string_view, 19> kBuiltinNames = {
    "and", "or", "not", "len", "index", "slice", "print", "printf", "println", "html", "js", "urlquery",
    "eq", "ne", "lt", "le", "gt", "ge", "json"};
/// Index of the built-in function of that name, or -1.
int BuiltinIndex(std::string_view name);

/// Go's fmt.Sprint, Sprintln and Sprintf over template values (an absent value prints "<nil>").
std::string Sprint(std::span<const Value> args);
std::string Sprintln(std::span<const Value> args);
std::string Sprintf(std::string_view format, std::span<const Value> args);
/// The Go type a value stands for: "string", "float64", "int", "bool", "[]interface {}",
/// "map[string]interface {}", "<nil>".
std::string TypeName(const Value& v);

/// unicode.IsLetter || unicode.IsDigit || '_' (identifier characters).
bool IsAlphaNumeric(char32_t r);
/// unicode.IsPrint.
bool IsPrint(char32_t r);
/// Go's %#U: "U+002D '-'" (the character only when printable).
std::string UnicodeSharp(char32_t r);
/// Go's %.Nq: the quoted form of the first `runes` characters of s.
std::string QuotePrefix(std::string_view s, std::size_t runes);
/// Truncates to at most `runes` characters (UTF-8 aware); true when something was cut.
bool TruncateRunes(std::string& s, std::size_t runes);

}  // namespace connector::tmpl::detail
