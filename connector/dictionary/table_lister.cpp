/*
 * Lists a data source's tables through the schema reader for its type, writes such a list as JSON
 * text, and formats timestamps in the zone they carry. The listing fills names and row counts
 * only; the analysis fields keep their defaults for a caller to complete before ToJson is used.
 */
#include "connector/dictionary/table_lister.hpp"

#include <fmt/format.h>

#include "connector/datasources/schema_reader.hpp"
#include "connector/support/gofmt.hpp"
#include "connector/support/json.hpp"

namespace connector::dictionary {

std::string ToJson(const std::vector<TableInfo>& tables) {
  std::string out = "[";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const TableInfo& t = tables[i];
    // The comma goes before every element except the first, so none trails at the end.
    if (i) out += ',';
    out += "{\"name\":";
    json::AppendString(out, t.Name);
    if (!t.Schema.empty()) {
      out += ",\"schema\":";
      json::AppendString(out, t.Schema);
    }
    out += ",\"row_count\":";
    out += std::to_string(t.RowCount);
    out += ",\"ai_analyzed\":";
    out += t.AIAnalyzed ? "true" : "false";
    out += ",\"last_analyzed\":";
    json::AppendString(out, t.LastAnalyzed);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<TableInfo>> getTablesList(const core::DataSource& ds) {
  datasources::SchemaReaderPtr reader = datasources::GetSchemaReader(ds.Type);
  if (!reader) return Errorf("tipo de banco não suportado: {}", ds.Type);
  auto read = reader->ReadSchema(ds, kTableListLimit, 0);
  if (!read.ok()) return Wrapf(read.error(), "erro ao ler schema: {}", read.error().Text());
  std::vector<TableInfo> out;
  out.reserve(read->size());
  for (const auto& t : *read) {
    TableInfo info;
    info.Name = t.TableName;
    info.RowCount = t.RowCount;
    out.push_back(std::move(info));
  }
  return out;
}

std::string formatLocalDateTime(const core::Timestamp& t) {
  const std::int64_t local = t.unix_seconds + t.utc_offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Division truncates toward zero, so times before 1970 need a step down to keep the time of day
  // in 0..86399. For unix 0 at offset -10800, local is -10800: days 0 and secs -10800 become -1
  // and 75600, which is 1969-12-31 21:00:00.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  gofmt::CivilFromDays(days, year, month, day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, secs / 3600, (secs / 60) % 60, secs % 60);
}

}  // namespace connector::dictionary
