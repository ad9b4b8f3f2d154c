#pragma once
// The tables of a data source with their row counts, for choosing what to analyse; tables the data
// source's dictionary already describes carry whether the AI described them and when.
#include <cstdint>
#include <string>
#include <vector>

#include "connector/core/config_manager.hpp"
#include "connector/core/timestamp.hpp"
#include "connector/support/error.hpp"

namespace connector::dictionary {

/// The largest number of tables listed.
inline constexpr int kTableListLimit = 1000;

struct TableInfo {
  std::string Name;              // "name"
  std::string Schema;            // "schema", left out when empty (never filled)
  std::int64_t RowCount = 0;     // "row_count"
  bool AIAnalyzed = false;       // "ai_analyzed"
  std::string LastAnalyzed;      // "last_analyzed": "2006-01-02 15:04:05" in the time's own zone, or ""
};

/// The JSON array of `tables` ([] when empty).
std::string ToJson(const std::vector<TableInfo>& tables);

/// Up to kTableListLimit tables of the data source, with names and row counts only, in the schema
/// reader's order. Errors: "tipo de banco não suportado: <type>", "erro ao ler schema: <cause>".
Result<std::vector<TableInfo>> getTablesList(const core::DataSource& ds);

/// A time as "2006-01-02 15:04:05" in the zone it carries, without the zone.
std::string formatLocalDateTime(const core::Timestamp& t);

}  // namespace connector::dictionary
