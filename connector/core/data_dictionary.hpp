#pragma once
// The data dictionary of one data source: its described tables, columns and indexes, the
// soft-delete rule, the state of its tool functions at the backend and the progress of the last
// analysis. Dictionaries live in the process-wide `dictionaryStore` (config_manager.hpp) as shared
// records: every field of a stored record is read only while `inMemoryConfig.mu` is held (read or
// write) and changed only while it is held for writing. saveDictionaryToFile and
// deleteDictionaryFile take `mu` themselves, so call them after releasing it.
//
// JSON form: fields in the order below; lists and maps never made are written as null, made ones
// as [] / {} even when empty (NullableList / NullableMap); "error_message", "backend_id" and a
// column's "size" are left out when empty.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "connector/core/record_containers.hpp"
#include "connector/core/timestamp.hpp"
#include "connector/support/error.hpp"

namespace connector::core {


/// Status values of a dictionary.
inline constexpr std::string_view kStatusAnalyzing = "analyzing";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusError = "error";

struct IndexMetadata {
  std::string Name;                  // "name"
  NullableList<std::string> Columns; // "columns"
  bool IsUnique = false;             // "is_unique"
  bool IsPrimary = false;            // "is_primary"
  std::string Type;                  // "type"

  friend bool operator==(const IndexMetadata&, const IndexMetadata&) = default;
};

struct ColumnMetadata {
  std::string Name;                       // "name"
  std::string Type;                       // "type"
  std::int64_t Size = 0;                  // "size", left out when 0
  bool Nullable = false;                  // "nullable"
  std::string Description;                // "description"
  bool AIGenerated = false;               // "ai_generated"
  NullableList<std::string> SampleValues; // "sample_values" (already redacted)
  Timestamp LastUpdated;                  // "last_updated"

  friend bool operator==(const ColumnMetadata&, const ColumnMetadata&) = default;
};

struct TableMetadata {
  std::string TableName;                 // "table_name"
  std::string Description;               // "description"
  NullableList<ColumnMetadata> Columns;  // "columns"
  NullableList<IndexMetadata> Indexes;   // "indexes" (null for a table described by the AI)
  std::int64_t RowCount = 0;             // "row_count"
  bool AIGenerated = false;              // "ai_generated"
  Timestamp LastAnalyzed;                // "last_analyzed"
  bool UserModified = false;             // "user_modified"

  friend bool operator==(const TableMetadata&, const TableMetadata&) = default;
};

struct SoftDeleteConfig {
  bool Enabled = false;      // "enabled"
  std::string ColumnName;    // "column_name"
  std::string ColumnType;    // "column_type"
  std::string DeletedValue;  // "deleted_value" ("NULL" / "NOT NULL" in any case are special)

  friend bool operator==(const SoftDeleteConfig&, const SoftDeleteConfig&) = default;
};

struct FunctionConfig {
  bool Registered = false;        // "registered"
  bool IsPublic = false;          // "is_public"
  std::string CustomDescription;  // "custom_description"

  friend bool operator==(const FunctionConfig&, const FunctionConfig&) = default;
};

struct DataDictionary {
  std::string ID;                            // "id"
  std::string DataSourceID;                  // "datasource_id"
  std::string DataSourceName;                // "datasource_name"
  NullableList<TableMetadata> Tables;        // "tables"
  std::string Status;                        // "status": analyzing, completed, error, ""
  std::string ErrorMessage;                  // "error_message", omitempty
  bool UserModified = false;                 // "user_modified"
  bool IsShared = false;                     // "is_shared"
  bool IsPublic = false;                     // "is_public"
  std::string BackendID;                     // "backend_id", omitempty
  std::int64_t Version = 0;                  // "version"
  Timestamp CreatedAt;                       // "created_at"
  Timestamp LastUpdated;                     // "last_updated"
  SoftDeleteConfig SoftDelete;               // "soft_delete"
  NullableMap<FunctionConfig> Functions;     // "functions"
  std::int64_t TotalTables = 0;              // "total_tables"
  std::int64_t ProcessedTables = 0;          // "processed_tables"
  std::string CurrentTable;                  // "current_table"
  std::int64_t ProgressPercent = 0;          // "progress_percent"

  friend bool operator==(const DataDictionary&, const DataDictionary&) = default;
};

using DictionaryPtr = std::shared_ptr<DataDictionary>;

// ---- lookups ---------------------------------------------------------------------------------
// Both take `mu` for reading for the lookup alone; never call them while holding `mu`. The record
// returned is the shared stored one: read its fields only under `mu`.

/// The record stored under `id`, or null.
DictionaryPtr getDictionary(const std::string& id);
/// The record of the first dictionary reference whose data source is `datasource_id`, or null.
/// Logs each step of the search.
DictionaryPtr getDictionaryByDataSource(const std::string& datasource_id);

// ---- JSON ------------------------------------------------------------------------------------

void AppendJson(std::string& out, const DataDictionary& v);
void AppendJson(std::string& out, const TableMetadata& v);
void AppendJson(std::string& out, const ColumnMetadata& v);
void AppendJson(std::string& out, const IndexMetadata& v);
void AppendJson(std::string& out, const SoftDeleteConfig& v);
void AppendJson(std::string& out, const FunctionConfig& v);

/// Strict reading, as for the configuration records (Go's decoder rules and error texts).
/// Defined for the six records above and std::vector of each.
template <class T>
Result<T> FromJson(std::string_view text);
template <class T>
Result<T> FromJsonValue(const boost::json::value& v);
/// Reads a value that went through Go's interface{} (every number a float64): integral floats
/// such as 100.0 are accepted for integer fields. Used for members of free JSON objects.
template <class T>
Result<T> FromInterfaceValue(const boost::json::value& v);

}  // namespace connector::core
