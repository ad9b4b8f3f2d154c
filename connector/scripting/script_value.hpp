#pragma once
// The host value: what scripts of every language hand to the agent and get back from it (call
// arguments, database rows, decoded JSON, library arguments and results).
//
// Kinds: absent, boolean, integer (8 to 64 bits, signed or unsigned), float (32 or 64 bits), text,
// byte string, list, row (text keys to values) and "other" (times, functions, maps of other
// shapes: kept as their text form and, where they have one, their JSON form). A list also says
// what its elements are, the way a typed list in a script language says it: any values, texts
// only, or rows only (a row list, the result of a query). A list may be "absent" (no list at
// all, written null in JSON) while still having its element type.
//
// Values are immutable and cheap to copy: lists and rows are shared, so a row handed back by a
// library function is the caller's own row, not a copy. Build a list or a row fully, then wrap it.
// Thread-safety: a Value may be read from any number of threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "connector/support/error.hpp"

namespace connector::scripting {

enum class Kind : std::uint8_t { kAbsent, kBool, kInt, kFloat, kText, kBytes, kList, kRow, kOther };

/// What the elements of a list are.
enum class ListOf : std::uint8_t { kAny, kTexts, kRows };

class Value;
class Row;
using ValueList = std::vector<Value>;

class Value {
 public:
  /// The absent value.
  Value() = default;

  static Value Bool(bool b);
  /// A signed integer of `bits` (8, 16, 32 or 64) width; 64 is the platform's default integer.
  static Value Int(std::int64_t v, int bits = 64);
  /// An unsigned integer of `bits` width.
  static Value Uint(std::uint64_t v, int bits = 64);
  /// A float of 64 or 32 bits (a 32-bit value is stored widened).
  static Value Float(double d, int bits = 64);
  static Value Text(std::string s);
  static Value Bytes(std::string b);
  static Value List(ValueList items, ListOf of = ListOf::kAny);
  /// The absent list of that element type (null in JSON, no elements).
  static Value AbsentList(ListOf of);
  static Value FromRow(std::shared_ptr<const Row> row);
  static Value FromRow(Row row);
  /// A value of no other kind: its default text form and, when JSON can hold it, its JSON form.
  static Value Other(std::string text, std::optional<std::string> json_text = std::nullopt);

  Kind kind() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::kAbsent; }

  bool AsBool() const { return scalar_.b; }
  /// Integers: width and sign.
  int Bits() const { return bits_; }
  bool IsSigned() const { return signed_; }
  std::int64_t AsInt() const { return scalar_.i; }
  std::uint64_t AsUint() const { return static_cast<std::uint64_t>(scalar_.i); }
  double AsFloat() const { return scalar_.d; }
  /// Text, bytes and the text form of "other".
  const std::string& AsText() const;
  /// The JSON form of "other", when it has one.
  const std::optional<std::string>& OtherJson() const;

  /// Lists: the elements (empty for the absent list) and their type.
  const ValueList& Items() const;
  ListOf ElementsAre() const { return of_; }
  bool IsAbsentList() const { return kind_ == Kind::kList && !payload_; }
  bool IsRowList() const { return kind_ == Kind::kList && of_ == ListOf::kRows; }
  bool IsTextList() const { return kind_ == Kind::kList && of_ == ListOf::kTexts; }
  const Row& AsRow() const;
  /// The shared row itself (its identity tells one row from a copy).
  std::shared_ptr<const Row> RowPtr() const;

  /// The integers the library reads as numbers: signed, 64 or 32 bits.
  bool IsLibraryInt() const { return kind_ == Kind::kInt && signed_ && (bits_ == 64 || bits_ == 32); }

 private:
  struct OtherData;
  // 32 bytes: the kind and its details, a scalar, and one shared payload (the text, the list, the
  // row or the "other" data, per kind).
  Kind kind_ = Kind::kAbsent;
  ListOf of_ = ListOf::kAny;
  bool signed_ = true;
  std::uint8_t bits_ = 64;
  union {
    bool b;
    std::int64_t i;
    double d;
  } scalar_{.i = 0};
  std::shared_ptr<const void> payload_;
};

/// A row: text keys to values, in the order the keys were first set. Reading a missing key gives
/// the absent value.
class Row {
 public:
  using Entry = std::pair<std::string, Value>;

  Row() = default;
  /// Sets a key (an existing key keeps its place and takes the new value).
  void Set(std::string key, Value v);
  /// The value under `key`, or null when the row lacks it.
  const Value* Find(std::string_view key) const;
  /// The value under `key`, absent when the row lacks it.
  const Value& Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::vector<Entry> entries_;
  // Index of the keys once the row has grown past a few of them.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

/// The default text form: "<nil>" for absent, texts as they are, shortest float digits (exponent
/// form from 1e+06 up and below 1e-04), "[a b]" for lists, "map[k:v]" with sorted keys for rows.
std::string DefaultText(const Value& v);
void AppendDefaultText(std::string& out, const Value& v);

/// A value read from JSON: objects become rows, arrays lists of any values, integers that JSON
/// holds exactly stay integers, other numbers floats.
Value FromJson(const boost::json::value& v);
/// Every number of the JSON as a 64-bit float (how arguments decoded from the backend arrive).
Value FromJsonArgs(const boost::json::value& v);
/// The JSON form of a value: rows as objects, lists as arrays (an absent list as null), bytes as
/// Base64 text. Fails for NaN and infinite floats and for "other" values without a JSON form, with
/// the text JSON encoders give ("json: unsupported value: NaN").
Result<boost::json::value> ToJson(const Value& v);
/// The JSON form of a row; a value that is not a row fails.
Result<boost::json::object> ToJsonObject(const Value& v);

/// Values nested deeper than this are refused where values are built from outside input.
inline constexpr int kMaxValueDepth = 1000;

}  // namespace connector::scripting
