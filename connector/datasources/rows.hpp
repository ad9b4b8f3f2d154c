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
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "connector/datasources/driver.hpp"

namespace connector::datasources {

/// Builds the rows of one result. Feed each row's cells by column index, then EndRow().
class RowsBuilder {
 public:
  /// Logs "🔍 rowsToMaps: Colunas = [a b c]". The rows live in one growing arena of their own
  /// (a monotonic resource shared by every value of the result), so building and freeing a large
  /// result costs few allocations.
  explicit RowsBuilder(std::vector<std::string> columns, std::size_t max_rows = 0);

  std::size_t ColumnCount() const { return columns_.size(); }
  const std::vector<std::string>& Columns() const { return columns_; }
  /// The cell of column `i` of the row being built (null until set). Assign values made with
  /// Storage() (or scalars) so no copy is needed when the row is stored.
  boost::json::value& Cell(std::size_t i) { return cells_[i]; }
  const boost::json::storage_ptr& Storage() const { return storage_; }
  /// Room for this many rows when the count is known beforehand.
  void Reserve(std::size_t rows);
  /// Appends the row being built and clears the cells.
  void EndRow();
  /// True once max_rows rows have been added (never with max_rows 0).
  bool Full() const { return max_rows_ != 0 && rows_.size() >= max_rows_; }
  std::size_t RowCount() const { return rows_.size(); }
  /// The rows; logs "🔍 rowsToMaps: Total = %d linhas".
  Rows Finish();

 private:
  std::vector<std::string> columns_;
  boost::json::storage_ptr storage_;
  // Sorted distinct names, each with the index of the last column of that name.
  std::vector<std::pair<boost::json::string, std::size_t>> order_;
  std::vector<boost::json::value> cells_;
  std::size_t max_rows_ = 0;
  Rows rows_;
};

// ---- Value conversions shared by the drivers.

// Each returns a value made in `sp` (a RowsBuilder's Storage(), so storing it copies nothing).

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
/// The same into `out` (room for kRFC3339Max characters); returns the length.
std::size_t FormatRFC3339To(char* out, int year, int month, int day, int hour, int minute, int second,
                            int offset_seconds);
/// Reads a database's date/time text — "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.frac]" (or with "T"),
/// optionally followed by a zone "Z", "+hh", "+hh:mm", "+hh:mm:ss", " +hh:mm", and "HH:MM:SS[.frac]"
/// for a time of day (dated 0000-01-01) — and writes it as RFC 3339 to the second. A text without
/// a zone is read as UTC. Text that is not such a form (e.g. "infinity") is returned unchanged.
std::string DateTimeTextToRFC3339(std::string_view text);
/// The same as a JSON text value made in `sp`.
boost::json::value DateTimeTextToJson(std::string_view text, const boost::json::storage_ptr& sp = {});
/// The same into `out` (room for kRFC3339Max); false (nothing written) when the text is not a
/// date/time form.
bool DateTimeTextToRFC3339To(std::string_view text, char* out, std::size_t& len);

/// Text for a double the way Go's strconv.FormatFloat(d, 'f', -1, 64) writes it (shortest digits
/// that read back exactly, never an exponent): the form used to send a float parameter as text.
std::string FloatParamText(double d);

}  // namespace connector::datasources
