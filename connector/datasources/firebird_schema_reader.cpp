// The Firebird schema reader: tables, columns and indexes from the system tables, one query each
// for the whole database, and sample rows through the driver.
#include <unordered_map>

#include <fmt/format.h>

#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/firebird_driver.hpp"
#include "connector/support/log.hpp"

namespace connector::datasources {

namespace {

namespace bj = boost::json;

// The catalogue queries. Rows come back as objects keyed by column name, so every column has a
// name of its own (TRIM and COALESCE would otherwise share theirs).
constexpr const char* kTablesQuery =
    "\n\t\tSELECT FIRST {} TRIM(RDB$RELATION_NAME) AS TABLE_NAME\n\t\tFROM RDB$RELATIONS\n\t\tWHERE "
    "COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL\n\t\tORDER BY RDB$RELATION_NAME";

// Type, length and precision come from the field definition that each column refers to through
// RDB$FIELD_SOURCE. The column's own null flag is taken before the definition's, and the length is
// in characters where one is recorded, otherwise in bytes. Sorting by field position gives
// ReadSchema the columns in table order, as it appends them as they come.
constexpr const char* kColumnsQuery =
    "\n\t\tSELECT TRIM(RF.RDB$RELATION_NAME) AS TABLE_NAME, TRIM(RF.RDB$FIELD_NAME) AS COLUMN_NAME,\n\t\t       "
    "F.RDB$FIELD_TYPE AS FIELD_TYPE, COALESCE(F.RDB$FIELD_SUB_TYPE, 0) AS FIELD_SUB_TYPE, "
    "COALESCE(F.RDB$FIELD_SCALE, 0) AS FIELD_SCALE,\n\t\t       COALESCE(F.RDB$CHARACTER_LENGTH, F.RDB$FIELD_LENGTH, "
    "0) AS FIELD_LENGTH, COALESCE(F.RDB$FIELD_PRECISION, 0) AS FIELD_PRECISION,\n\t\t       "
    "COALESCE(RF.RDB$NULL_FLAG, F.RDB$NULL_FLAG, 0) AS NULL_FLAG\n\t\tFROM RDB$RELATION_FIELDS RF\n\t\tJOIN "
    "RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE\n\t\tJOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME = "
    "RF.RDB$RELATION_NAME\n\t\tWHERE COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0 AND R.RDB$VIEW_BLR IS NULL\n\t\tORDER BY "
    "RF.RDB$RELATION_NAME, RF.RDB$FIELD_POSITION";

// Gives one row per index column. ReadSchema joins neighbouring rows of the same index, so the
// sort by table, index and position is required. The LEFT JOIN keeps indexes that back no
// constraint, and COALESCE turns their missing type into an empty text, since textOf refuses a
// null. An index without segments yields no row.
constexpr const char* kIndexesQuery =
    "\n\t\tSELECT TRIM(I.RDB$RELATION_NAME) AS TABLE_NAME, TRIM(I.RDB$INDEX_NAME) AS INDEX_NAME, "
    "COALESCE(I.RDB$UNIQUE_FLAG, 0) AS UNIQUE_FLAG,\n\t\t       COALESCE(TRIM(RC.RDB$CONSTRAINT_TYPE), '') AS "
    "CONSTRAINT_TYPE, TRIM(S.RDB$FIELD_NAME) AS COLUMN_NAME\n\t\tFROM RDB$INDICES I\n\t\tJOIN RDB$INDEX_SEGMENTS S ON "
    "S.RDB$INDEX_NAME = I.RDB$INDEX_NAME\n\t\tLEFT JOIN RDB$RELATION_CONSTRAINTS RC ON RC.RDB$INDEX_NAME = "
    "I.RDB$INDEX_NAME\n\t\tWHERE COALESCE(I.RDB$SYSTEM_FLAG, 0) = 0\n\t\tORDER BY I.RDB$RELATION_NAME, "
    "I.RDB$INDEX_NAME, S.RDB$FIELD_POSITION";

// A catalogue query on the pool itself: no read-only guard, no time limit.
Result<Rows> catalogue(FirebirdDriver& driver, const std::string& sql) {
  // The lease is held in a local so that the connection stays reserved until the query has
  // returned its rows.
  auto lease = driver.DB().Acquire();
  if (!lease.ok()) return lease.error();
  QueryOptions opts;
  opts.log_rows = false;
  return (*lease)->Query(sql, {}, opts);
}

// A member of a catalogue row: a text, or an integer (0 when absent or null).
Result<std::string> textOf(const bj::value& row, const char* key) {
  // A row that is not an object, a missing key and a null all end in the same error, which lets
  // callers skip that row instead of reading an empty name.
  const bj::object* o = row.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return Error::Make(Errc::kDriver, fmt::format("coluna {} ausente ou não textual", key));
  return std::string(v->get_string());
}

// Accepts whichever number form the row holds and cuts a double towards zero. Nothing is reported
// for a missing value, so a lost NULL_FLAG reads as 0 and the column counts as nullable.
std::int64_t intOf(const bj::value& row, const char* key) {
  const bj::object* o = row.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

}  // namespace

Result<std::vector<RawTableInfo>> FirebirdSchemaReader::ReadSchema(const DataSource& ds, int maxTables,
                                                                   int sampleRows) const {
  auto any = GetDriver(ds);
  if (!any.ok()) return Wrapf(any.error(), "erro ao conectar: {}", any.error().Text());
  // The catalogue queries need the Firebird driver's pool, so a driver of another type under this
  // data source is refused before any query runs.
  auto driver = std::dynamic_pointer_cast<FirebirdDriver>(*any);
  if (!driver) return Error::Make(Errc::kInvalidInput, "driver inválido para Firebird");

  std::vector<RawTableInfo> tables;
  // Maps a table name to its position in the vector. Pointers would not do, because push_back may
  // move the elements.
  std::unordered_map<std::string, std::size_t> by_name;
  {
    auto rows = catalogue(*driver, fmt::format(kTablesQuery, maxTables));
    // A failure to list tables or columns ends the whole read, whereas failures on indexes or
    // samples are logged and leave the result less complete.
    if (!rows.ok()) return Wrapf(rows.error(), "erro ao buscar tabelas: {}", rows.error().Text());
    for (const bj::value& row : *rows) {
      auto name = textOf(row, "TABLE_NAME");
      if (!name.ok()) {
        LOGF("⚠️  Firebird: erro lendo tabela: {}", name.error().Text());
        continue;
      }
      // Must come before the push_back: the current size is the position the new table is about to
      // take, 0 for the first.
      by_name.emplace(*name, tables.size());
      tables.push_back(RawTableInfo{.TableName = *name});
    }
  }

  {
    auto rows = catalogue(*driver, kColumnsQuery);
    if (!rows.ok()) return Wrapf(rows.error(), "erro ao buscar colunas: {}", rows.error().Text());
    for (const bj::value& row : *rows) {
      auto table = textOf(row, "TABLE_NAME");
      auto column = textOf(row, "COLUMN_NAME");
      if (!table.ok() || !column.ok()) {
        LOGF("⚠️  Firebird: erro lendo coluna: {}", (table.ok() ? column.error() : table.error()).Text());
        continue;
      }
      auto at = by_name.find(*table);
      // The column query is not limited to maxTables, so rows of tables beyond that limit, or of
      // ones skipped above, arrive here and are ignored.
      if (at == by_name.end()) continue;
      const std::int64_t precision = intOf(row, "FIELD_PRECISION");
      RawColumnInfo c;
      c.Name = *column;
      c.Type = firebirdTypeName(static_cast<int>(intOf(row, "FIELD_TYPE")), static_cast<int>(intOf(row, "FIELD_SUB_TYPE")),
                                static_cast<int>(intOf(row, "FIELD_SCALE")));
      // Exact numerics report their precision and other types their length: NUMERIC(10,2) gives
      // 10, while VARCHAR(40) has precision 0 and gives 40.
      c.Size = precision >= 1 ? precision : intOf(row, "FIELD_LENGTH");
      c.Nullable = intOf(row, "NULL_FLAG") == 0;
      tables[at->second].Columns.push_back(std::move(c));
    }
  }

  if (auto rows = catalogue(*driver, kIndexesQuery); !rows.ok()) {
    LOGF("⚠️  Firebird: erro ao buscar índices: {}", rows.error().Text());
  } else {
    for (const bj::value& row : *rows) {
      auto table = textOf(row, "TABLE_NAME");
      auto index = textOf(row, "INDEX_NAME");
      auto column = textOf(row, "COLUMN_NAME");
      auto constraint = textOf(row, "CONSTRAINT_TYPE");
      if (!table.ok() || !index.ok() || !column.ok() || !constraint.ok()) {
        // Picks the first failure in the order the values were read, so the log names one missing
        // column.
        const Error& e = !table.ok() ? table.error() : !index.ok() ? index.error() : !column.ok() ? column.error()
                                                                                                  : constraint.error();
        LOGF("⚠️  Firebird: erro lendo índice: {}", e.Text());
        continue;
      }
      auto at = by_name.find(*table);
      if (at == by_name.end()) continue;
      std::vector<RawIndexInfo>& indexes = tables[at->second].Indexes;
      // Comparing with the last index alone is enough because of the query's order. An index on
      // (A, B) arrives as two rows: the first creates the entry with A, the second adds B to it.
      if (!indexes.empty() && indexes.back().Name == *index) {
        indexes.back().Columns.push_back(*column);
        continue;
      }
      RawIndexInfo ix;
      ix.Name = *index;
      ix.Columns.push_back(*column);
      // Constraints count as unique even if the flag does not say so. A primary key is therefore
      // both unique and primary, with the type "BTREE"; only a foreign key's index gets a type of
      // its own.
      ix.IsUnique = intOf(row, "UNIQUE_FLAG") == 1 || *constraint == "PRIMARY KEY" || *constraint == "UNIQUE";
      ix.IsPrimary = *constraint == "PRIMARY KEY";
      ix.Type = *constraint == "FOREIGN KEY" ? "FOREIGN KEY" : "BTREE";
      indexes.push_back(std::move(ix));
    }
  }

  if (sampleRows > 0) {
    for (RawTableInfo& t : tables) {
      // With no columns the select list would be empty and the statement invalid.
      if (t.Columns.empty()) continue;
      std::string columns;
      for (const RawColumnInfo& c : t.Columns) {
        if (!columns.empty()) columns += ", ";
        columns += firebirdQuoteIdent(c.Name);
      }
      // Unlike the catalogue queries this goes through the driver's own Query. With sampleRows 3
      // the text is SELECT FIRST 3 "ID", "NOME" FROM "CLIENTE"; the names are quoted because they
      // come from the database and may hold spaces or lower case.
      auto rows = driver->Query(fmt::format("SELECT FIRST {} {} FROM {}", sampleRows, columns, firebirdQuoteIdent(t.TableName)),
                                {});
      if (!rows.ok()) {
        LOGF("⚠️  Firebird: erro buscando amostra de {}: {}", t.TableName, rows.error().Text());
        // The table stays in the result with its columns and indexes, only without sample rows.
        continue;
      }
      t.SampleRows = scanRowsToMap(std::move(*rows));
    }
  }
  LOGF("✅ Firebird: {} tabelas lidas", tables.size());
  return tables;
}

}  // namespace connector::datasources
