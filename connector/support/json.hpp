#pragma once
// JSON as the agent writes it: Boost.JSON values, written the way Go's encoding/json writes them,
// because the backend and the console compare bytes:
//  - floats in Go's shortest form (3 not 3E0; 1e+21 from 1e21 up; 1e-7 below 1e-6);
//  - "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029;
//    invalid UTF-8 replaced by \ufffd; control characters as \n, \r, \t or \u00XX;
//  - object keys sorted (byte order) when the object stands for a map, kept in insertion order when
//    it stands for a record: WriteOptions::sort_keys chooses; records are built in field order.
//  - NaN and infinities refused with Go's error text ("json: unsupported value: NaN").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "connector/support/error.hpp"

namespace connector::json {

struct WriteOptions {
  bool sort_keys = true;    // every object is a map (Go's map[string]interface{})
  bool escape_html = true;  // Go's default; false for SetEscapeHTML(false)
  /// When not zero, the writing stops with ErrOutputTooLarge() as soon as the text it appends
  /// would pass this many bytes: it never grows far beyond the limit.
  std::size_t max_bytes = 0;
};

/// The error of a writing stopped by WriteOptions::max_bytes (test with Error::Is).
const Error& ErrOutputTooLarge();

/// Appends the compact JSON text of `v`. Fails on NaN or infinity, or at WriteOptions::max_bytes
/// (nothing is appended then beyond what was written before the failure; callers discard `out`
/// on failure).
Result<void> Append(std::string& out, const boost::json::value& v, WriteOptions opts = {});
/// The same for an array (written where it is, with no value made around it).
Result<void> Append(std::string& out, const boost::json::array& a, WriteOptions opts = {});
/// The compact JSON text of `v`.
Result<std::string> Write(const boost::json::value& v, WriteOptions opts = {});
/// Go's json.MarshalIndent(v, "", "  ") form: two-space indentation, one member per line,
/// "{}" and "[]" for empty containers, no trailing line feed.
Result<std::string> WriteIndented(const boost::json::value& v, WriteOptions opts = {});

/// Appends `s` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
/// Appends a float64 in Go's JSON form. NaN/Inf must be refused by the caller.
void AppendDouble(std::string& out, double d);
/// Appends an integer in decimal.
void AppendInteger(std::string& out, std::int64_t v);
void AppendInteger(std::string& out, std::uint64_t v);

/// Parses one JSON document (trailing blanks allowed, nothing else). On failure the error text is
/// the one Go's encoding/json gives for the same input, for example "unexpected end of JSON input"
/// or "invalid character 'x' looking for beginning of value" (Errc::kInvalidInput).
/// Integers that fit stay int64/uint64, other numbers become the nearest double (exactly as
/// strtod rounds; "-0" is the double -0); a number beyond the double range fails as Go's does
/// ("json: cannot unmarshal number 1e400 into Go value of type float64"). Invalid UTF-8 and
/// unpaired surrogate escapes inside strings become U+FFFD; nesting deeper than 10000 fails.
/// Object keys keep their order; a repeated key keeps its last value.
Result<boost::json::value> Parse(std::string_view text);

/// Turns every number inside `v` into a double, as Go does when it decodes into interface{}.
void NumbersToDouble(boost::json::value& v);

/// How Go's decoder names the JSON type of `v` in its errors: "bool", "number", "string",
/// "array", "object" or "null".
const char* GoKindName(const boost::json::value& v);

/// A copy of `v` with the keys of every object sorted (byte order), recursively.
boost::json::value SortedKeys(const boost::json::value& v);

}  // namespace connector::json
