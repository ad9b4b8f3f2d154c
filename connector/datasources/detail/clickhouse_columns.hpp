#pragma once
// Columns of ClickHouse's native format: the type text of a column ("Nullable(DateTime('UTC'))")
// becomes a decoder that reads the column's bytes for the rows of a block and writes each row's
// value as JSON:
//   integers up to 64 bits and Bool as numbers/booleans; 128- and 256-bit integers as decimal text;
//   Float32/Float64 as numbers (Float32 by its shortest text); Decimal as the nearest double;
//   String/FixedString as text; Date, Date32, DateTime, DateTime64 as RFC 3339 text to the second
//   (Date at UTC midnight; DateTime in the column's zone, else the server's); UUID, IPv4, IPv6 in
//   their usual text forms; Enum as the value's name; Nothing and null as null; Array and unnamed
//   Tuple as lists; named Tuple and Map as objects (Map keys as text, in sorted order);
//   LowCardinality, SimpleAggregateFunction and the geometry aliases as what they wrap.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "connector/datasources/detail/clickhouse_wire.hpp"

namespace connector::datasources::detail::ch {

/// What decoding a column needs besides its bytes.
struct TypeEnv {
  std::string server_timezone;  // for DateTime without a zone of its own; empty means UTC
  WireLimits limits;
  /// Values as the server wrote them where the JSON-safe form changes them: decimals as their
  /// text, DateTime64 with its fraction of a second.
  bool exact_values = false;
};

class Column {
 public:
  virtual ~Column() = default;
  /// The state written once per column before its data (LowCardinality's key version).
  virtual void ReadPrefix(Reader& r) {}
  /// Reads the values of `rows` rows, replacing what the column held.
  virtual void ReadData(Reader& r, std::size_t rows) = 0;
  /// Writes the value of `row` into `out` (in out's own storage).
  virtual void Emit(std::size_t row, boost::json::value& out) const = 0;
  /// The value of `row` as a text (Map keys).
  virtual void AppendText(std::size_t row, std::string& out) const;
};

/// A decoder for the type text. Throws WireError for a malformed or unsupported type.
std::unique_ptr<Column> MakeColumn(std::string_view type, const TypeEnv& env);

/// One block of a result: column names and types, decoders holding the block's values.
class Block {
 public:
  struct Slot {
    std::string name;
    std::string type;
    bool exact = false;  // the decoder was made for exact values
    std::unique_ptr<Column> column;
  };
  /// Reads a block in the protocol's layout for `revision`. Decoders of the previous block are
  /// reused where the type text is the same.
  void Read(Reader& r, std::uint64_t revision, const TypeEnv& env);

  std::size_t rows() const { return rows_; }
  const std::vector<Slot>& columns() const { return cols_; }
  std::vector<std::string> Names() const;

 private:
  std::vector<Slot> cols_;
  std::size_t rows_ = 0;
};

}  // namespace connector::datasources::detail::ch
