#pragma once
// Text and number rules that the script library shares with Go's standard library, where scripts
// written against it rely on the exact behaviour: number reading, white space, case mapping,
// float-to-integer conversion and powers of ten.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace connector::scripting::detail {

/// strconv.ParseFloat(s, 64): decimal or hexadecimal (with a "p" exponent) notation, an optional
/// sign, "inf", "infinity" and "nan" in any case; underscores only between digits of a "0x" form.
/// Nothing else is accepted (no blanks). Out of range (overflow) gives nullopt; underflow gives
/// zero or a subnormal.
std::optional<double> ParseFloat(std::string_view s);
/// strconv.ParseInt(s, 10, 64): an optional sign and decimal digits, within the int64 range.
std::optional<std::int64_t> ParseInt(std::string_view s);

/// The int64 a float converts to on amd64: truncated toward zero; NaN and values outside the
/// int64 range give the smallest int64.
std::int64_t FloatToInt(double d);

/// 10 raised to `n`, computed the way Go's math.Pow does for an integral exponent.
double Pow10(std::int64_t n);

/// unicode.IsSpace.
bool IsSpace(char32_t r);
/// strings.TrimSpace: removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
/// strings.ToUpper / strings.ToLower: simple case mapping of each character; bytes that are not
/// UTF-8 become U+FFFD.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

/// The characters of `s` as code points; each byte of an invalid sequence becomes U+FFFD.
std::u32string Runes(std::string_view s);
/// Number of characters (each byte of an invalid sequence counts as one).
std::int64_t RuneCount(std::string_view s);
/// The byte length of the UTF-8 sequence at s[i], 1 for a byte that starts no valid sequence.
std::size_t SequenceLength(std::string_view s, std::size_t i);
/// UTF-8 of code points.
std::string Utf8(const std::u32string& runes);

}  // namespace connector::scripting::detail
