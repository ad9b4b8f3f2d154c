#pragma once
// Turning a database cursor into rows of JSON-safe values (`rowsToMaps`), shared by every driver:
//  - a row is an object from column name to value; when two columns share a name the later wins;
//  - keys are inserted in sorted (byte) order, so a row is written the way a Go map is;
//  - values: null; text as it is; bytes as text made of those bytes; integers and floats as
//    numbers; decimals as the nearest double; booleans; date-times as RFC 3339 text to the second.
//    Non-finite floats (NaN, infinities) become the texts "NaN", "+Inf", "-Inf", since JSON has no
//    form for them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "connector/datasources/driver.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

/// Where a result's rows go as JSON text in place of values (QueryOptions::rows_json): the text
/// the rows' array would be written as (each row a map: keys in byte order, a repeated name's
/// last column), appended to `*out` as the rows are read. A RowsBuilder given it fills the rest.
struct RowsJson {
  std::string* out = nullptr;
  bool written = false;              // the rows are in *out (else the driver returned values)
  std::size_t count = 0;             // rows written
  std::vector<std::string> columns;  // the keys of every row, in order
  std::optional<Error> unwritable;   // a value JSON cannot hold (a non-finite number)
  std::size_t begin = std::string::npos;  // where the rows' text starts in *out
};

/// Builds the rows of one result. Set each row's cells by column index, then EndRow().
///
/// Given a RowsJson, each row is written out as JSON text at EndRow() instead of being kept: the
/// cells are then one row's scratch values, reused from row to row, and Finish() returns no rows.
///
/// Size cap: a result whose JSON text would pass the cap (connector::kMaxResultJsonBytes, less a
/// little room for the object around the rows) is stopped while it is built: Full() turns true,
/// drivers stop reading, and TakeRows() answers with a clear error instead of the rows. The
/// running size is an upper bound kept without writing anything; only when it reaches the cap are
/// the rows written out once to measure them exactly, so ordinary results pay nothing for it and
/// memory stays bounded by the cap.
class RowsBuilder {
 public:
  /// Logs "🔍 rowsToMaps: Colunas = [a b c]" (unless `log` is false). The rows live in one arena of
  /// their own, shared by every value of the result, so building and freeing a large result costs
  /// few allocations.
  explicit RowsBuilder(std::vector<std::string> columns, std::size_t max_rows = 0, bool log = true,
                       RowsJson* rows_json = nullptr);

  std::size_t ColumnCount() const { return columns_.size(); }
  /// True when the rows are written as JSON text (a RowsJson was given): a driver may then write
  /// each row with WriteRowText instead of setting its cells.
  bool WritesText() const { return json_ != nullptr; }
  const std::vector<std::string>& Columns() const { return columns_; }
  /// The cell of column `i` in the row being built: null until set. Set it in place (the Set...
  /// helpers below, or value::emplace_...), so it is made in the result's own memory.
  boost::json::value& Cell(std::size_t i) {
    if (slot_[i] < 0) return shadowed_;
    return json_ ? cells_[static_cast<std::size_t>(slot_[i])] : (row_->begin() + slot_[i])->value();
  }
  const boost::json::storage_ptr& Storage() const { return storage_; }
  /// Room for this many rows when the count is known beforehand.
  void Reserve(std::size_t rows);
  /// Keeps the row being built and starts the next one.
  void EndRow();
  /// Text mode (WritesText()): writes one row and ends it, as setting its cells and EndRow() would.
  /// `cell(out, column)` appends the JSON text of a column's cell (a CellText helps), asked in the
  /// order of the row's keys; the earlier columns of a repeated name are not asked for.
  template <class WriteCell>
  void WriteRowText(WriteCell&& cell) {
    std::string& out = *json_->out;
    if (written_rows_ != 0) out.push_back(',');
    if (key_columns_.empty()) out.append("{}");
    for (std::size_t pos = 0; pos < key_columns_.size(); ++pos) {
      out.append(key_text_[pos]);
      cell(out, key_columns_[pos]);
    }
    if (!key_columns_.empty()) out.push_back('}');
    EndTextRow();
  }
  /// Text mode: a value in the row's scratch memory for a cell that is made as a value first; hand
  /// it to AppendCellText once it is set.
  boost::json::value& ScratchCell() { return scratch_cell_; }
  /// Text mode: appends the JSON text of `v` as a row's cell is written, and empties `v`.
  void AppendCellText(std::string& out, boost::json::value& v);
  /// True once max_rows rows have been kept (never with max_rows 0), or once the result is too
  /// large: stop reading then.
  bool Full() const { return too_large_ || (max_rows_ != 0 && RowCount() >= max_rows_); }
  std::size_t RowCount() const { return json_ ? written_rows_ : rows_.size() - 1; }
  /// True once the rows' JSON passed the size cap; their rows must not be handed on.
  bool TooLarge() const { return too_large_; }
  /// The rows; logs "🔍 rowsToMaps: Total = %d linhas" (unless built with `log` false). Drivers use TakeRows, which also answers
  /// a result that grew too large with its error.
  Rows Finish();
  /// Finish, or the size cap's error ("resultado grande demais: ...") when the result passed it.
  Result<Rows> TakeRows();
  /// The cap in bytes of the rows' JSON text for builders made from now on (tests use a small
  /// one; 0 restores the default).
  static void SetMaxJsonBytesForTests(std::size_t bytes);

 private:
  void StartRow();
  void StartText(const std::vector<std::size_t>& owner);
  void WriteRow();
  void EndTextRow();  // counts the row written, empties the scratch memory, checks the size cap

  std::shared_ptr<boost::json::memory_resource> scratch_;  // one row's values when rows are written as text
  std::vector<std::string> columns_;
  boost::json::storage_ptr storage_;
  boost::json::object prototype_;  // the keys in sorted order, every value null
  std::vector<int> slot_;          // column -> position in a row; -1 for a name a later column repeats
  boost::json::value shadowed_;    // where cells of repeated names go (dropped)
  std::size_t max_rows_ = 0;
  bool log_ = true;
  Rows rows_;                      // kept rows, then the row being built
  boost::json::object* row_ = nullptr;  // the row being built (rows_.back())
  // Size cap: bytes of the rows' JSON measured exactly (rows before `measured_rows_`) plus an
  // upper bound for the rows after them.
  void MeasureExactly();
  std::size_t max_json_bytes_ = 0;
  std::size_t row_frame_bytes_ = 0;  // keys, braces, colons and commas of one row, and its comma
  std::size_t exact_bytes_ = 1;      // "[" and "]", less the comma the last row does without
  std::size_t bound_bytes_ = 0;
  std::size_t measured_rows_ = 0;
  bool too_large_ = false;
  // Rows written as text (json_ set): one row's cells, in key order, and each key's text
  // ("{"key":" for the first, ","key":" for the others).
  RowsJson* json_ = nullptr;
  std::vector<boost::json::value> cells_;
  std::vector<std::string> key_text_;
  std::vector<std::size_t> key_columns_;  // the column of each key, in key order
  boost::json::value scratch_cell_;
  std::size_t written_rows_ = 0;
};

/// The keys of the first row, in order: the columns of rows made as values (empty without rows).
std::vector<std::string> RowKeys(const Rows& rows);

/// What QueryRowsJson wrote.
struct RowsText {
  std::size_t count = 0;
  std::vector<std::string> columns;  // the keys of a row, in order (empty without rows)
  std::optional<Error> unwritable;   // the rows cannot be written as JSON (the text is unusable)
};

/// Runs the query with its rows written as JSON text onto the end of `out` (the text json::Append
/// writes for the Rows the driver would return). A driver that returns values has them written
/// after the query, at most kMaxResultJsonBytes (unwritable: json::ErrOutputTooLarge()). On an
/// error `out` is as it was.
Result<RowsText> QueryRowsJson(DataSourceDriver& driver, std::string_view query, const Args& args,
                               QueryOptions opts, std::string& out);

/// The cap in bytes of the rows' JSON text for results built now (RowsBuilder's, see above).
std::size_t MaxRowsJsonBytes();
/// The error of a result that passed the cap ("resultado grande demais: ..."), for drivers that
/// stop a result before rows are built (a value or a reply too large to hold).
Error ResultTooLargeError();

// ---- Value conversions shared by the drivers.

// The Set... helpers write the converted value into `out` in place, in out's own storage.
/// A finite double as a number; NaN and infinities as the texts "NaN", "+Inf", "-Inf".
void SetDouble(boost::json::value& out, double d);
/// Decimal text as the nearest double (non-finite as text); text that is not a number as text.
void SetDecimalText(boost::json::value& out, std::string_view text);
/// Integer text as an int64 (or uint64 when it only fits there); else as SetDecimalText.
void SetIntegerText(boost::json::value& out, std::string_view text);
/// A database's date/time text as RFC 3339 text (see DateTimeTextToRFC3339); with `keep_fraction`,
/// fractions of a second are kept (see DateTimeTextToRFC3339To).
void SetDateTimeText(boost::json::value& out, std::string_view text, bool keep_fraction = false);
/// Text (or bytes) as a JSON text value.
void SetText(boost::json::value& out, std::string_view text);

// The same conversions appending the value's JSON text (the bytes json::Append writes for the
// value the Set... helper makes) without making the value.

/// As SetDecimalText.
void AppendDecimalTextJson(std::string& out, std::string_view text);
/// As SetIntegerText.
void AppendIntegerTextJson(std::string& out, std::string_view text);
/// As SetDateTimeText.
void AppendDateTimeTextJson(std::string& out, std::string_view text, bool keep_fraction = false);
/// As SetText.
void AppendTextJson(std::string& out, std::string_view text);

/// A driver's cell made as a value (RowsBuilder::Cell)...
class CellValue {
 public:
  explicit CellValue(boost::json::value& v) : v_(v) {}
  void Null() { v_.emplace_null(); }
  void Bool(bool b) { v_.emplace_bool() = b; }
  void IntegerText(std::string_view t) { SetIntegerText(v_, t); }
  void DecimalText(std::string_view t) { SetDecimalText(v_, t); }
  void DateTimeText(std::string_view t, bool keep_fraction) { SetDateTimeText(v_, t, keep_fraction); }
  void Text(std::string_view t) { SetText(v_, t); }
  /// Any other value: `set(value)` sets it in place.
  template <class Set>
  void Make(Set&& set) {
    set(v_);
  }

 private:
  boost::json::value& v_;
};

/// ...or written straight into the row's text (RowsBuilder::WriteRowText): the same JSON.
class CellText {
 public:
  CellText(RowsBuilder& b, std::string& out) : b_(b), out_(out) {}
  void Null() { out_.append("null"); }
  void Bool(bool b) { out_.append(b ? "true" : "false"); }
  void IntegerText(std::string_view t) { AppendIntegerTextJson(out_, t); }
  void DecimalText(std::string_view t) { AppendDecimalTextJson(out_, t); }
  void DateTimeText(std::string_view t, bool keep_fraction) { AppendDateTimeTextJson(out_, t, keep_fraction); }
  void Text(std::string_view t) { AppendTextJson(out_, t); }
  template <class Set>
  void Make(Set&& set) {
    boost::json::value& v = b_.ScratchCell();
    set(v);
    b_.AppendCellText(out_, v);
  }

 private:
  RowsBuilder& b_;
  std::string& out_;
};

// The same conversions returning a value made in `sp`.

/// A finite double as a number; NaN and infinities as text.
boost::json::value JsonSafeDouble(double d, const boost::json::storage_ptr& sp = {});
/// Decimal text ("12.50", "-1e3", "NaN") as the nearest double (non-finite as text). Text that is
/// not a number is kept as text.
boost::json::value DecimalTextToJson(std::string_view text, const boost::json::storage_ptr& sp = {});
/// Integer text as an int64 (or uint64 when it only fits there); else as the nearest double.
boost::json::value IntegerTextToJson(std::string_view text, const boost::json::storage_ptr& sp = {});

/// Longest RFC 3339 text FormatRFC3339To writes.
inline constexpr std::size_t kRFC3339Max = 40;
/// A civil date-time with an offset, as RFC 3339 text to the second ("Z" for offset 0).
std::string FormatRFC3339(int year, int month, int day, int hour, int minute, int second, int offset_seconds);
/// The same into `out` (room for kRFC3339Max characters); returns the length. `fraction` (at most
/// 9 digits, trailing zeros already dropped) is written after the seconds with a dot when not empty.
std::size_t FormatRFC3339To(char* out, int year, int month, int day, int hour, int minute, int second,
                            int offset_seconds, std::string_view fraction = {});
/// Reads a database's date/time text — "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.frac]" (or with "T"),
/// optionally followed by a zone "Z", "+hh", "+hh:mm", "+hh:mm:ss", " +hh:mm", and "HH:MM:SS[.frac]"
/// for a time of day (dated 0000-01-01) — and writes it as RFC 3339 to the second. A text without
/// a zone is read as UTC. Text that is not such a form (e.g. "infinity") is returned unchanged.
std::string DateTimeTextToRFC3339(std::string_view text);
/// The same as a JSON text value made in `sp`.
boost::json::value DateTimeTextToJson(std::string_view text, const boost::json::storage_ptr& sp = {});
/// The same into `out` (room for kRFC3339Max); false (nothing written) when the text is not a
/// date/time form. With `keep_fraction` the fractions of a second stay, up to nine digits without
/// trailing zeros, as a Go time value is written in JSON ("2024-01-02T03:04:05.25Z").
bool DateTimeTextToRFC3339To(std::string_view text, char* out, std::size_t& len, bool keep_fraction = false);

/// Text for a double the way Go's strconv.FormatFloat(d, 'f', -1, 64) writes it (shortest digits
/// that read back exactly, never an exponent): the form used to send a float parameter as text.
std::string FloatParamText(double d);

}  // namespace connector::datasources
