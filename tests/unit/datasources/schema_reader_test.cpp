// Schema readers: the choice of reader by type, readers plugged in by other kinds, the records'
// JSON form and the sample-row scan.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "connector/datasources/schema_reader.hpp"
#include "connector/support/json.hpp"

namespace connector::datasources {
namespace {

namespace bj = boost::json;

// A reader of another kind, as a folder of its own would plug it in.
class FakeKindReader final : public SchemaReader {
 public:
  explicit FakeKindReader(std::string table) : table_(std::move(table)) {}
  // Ignores the source and both numbers and returns one table with nothing set but its name, so
  // that name alone tells a test which registered instance answered.
  Result<std::vector<RawTableInfo>> ReadSchema(const DataSource&, int, int) const override {
    RawTableInfo t;
    t.TableName = table_;
    return std::vector<RawTableInfo>{t};
  }

 private:
  std::string table_;
};

// Turns a failed read and an empty list both into "", so a lookup that goes wrong shows as a plain
// text mismatch, such as "" against "first". The reader must not be null, because it is
// dereferenced before anything is checked.
std::string TableNameReadBy(const SchemaReaderPtr& r) {
  auto tables = r->ReadSchema(DataSource{}, 1, 0);
  if (!tables.ok() || tables->empty()) return "";
  return tables->front().TableName;
}

TEST(GetSchemaReader, ChoosesByTypeInAnyCase) {
  enum Kind { kNone, kMySql, kPostgres, kSqlServer, kOracle };
  struct Case {
    std::string type;
    Kind kind;
  };
  // The whole name has to match: `mysql ` with a trailing blank finds nothing, nor do `pg` and
  // `mariadb`, although `postgresql` and `MSSQL` are accepted as second names.
  const Case cases[] = {
      {"mysql", kMySql},          {"MySQL", kMySql},           {"postgres", kPostgres}, {"PostgreSQL", kPostgres},
      {"postgresql", kPostgres},  {"sqlserver", kSqlServer},   {"MSSQL", kSqlServer},   {"oracle", kOracle},
      {"ORACLE", kOracle},        {"", kNone},                 {"mysql ", kNone},       {"sqlite", kNone},
      {"mariadb", kNone},         {"pg", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SchemaReaderPtr r = GetSchemaReader(c.type);
    // Only the concrete class is compared; no schema is read in this loop. A reader of some other
    // class would also come out as kNone, the same as null.
    Kind got = !r                                                      ? kNone
               : dynamic_cast<const MySQLSchemaReader*>(r.get())      ? kMySql
               : dynamic_cast<const PostgresSchemaReader*>(r.get())   ? kPostgres
               : dynamic_cast<const SQLServerSchemaReader*>(r.get())  ? kSqlServer
               : dynamic_cast<const OracleSchemaReader*>(r.get())     ? kOracle
                                                                      : kNone;
    EXPECT_EQ(got, c.kind);
  }
  // A known type gives a non-null reader even when that reader cannot read a schema: for Oracle
  // the failure comes from ReadSchema, as an error with a fixed text.
  auto oracle = GetSchemaReader("Oracle");
  ASSERT_TRUE(oracle);
  auto r = oracle->ReadSchema(DataSource{}, 10, 5);
  // Stops the test if the read succeeds, so that no error is asked of a good result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Oracle schema reader ainda não implementado com drivers unificados");
}

// The registrations outlast a single call, so the order of steps matters: the name must be free at
// the start, and the last step frees it again, which lets the test be repeated in one process.
TEST(GetSchemaReader, OtherKindsPlugInAndReplaceTheirReader) {
  EXPECT_FALSE(GetSchemaReader("fakekind"));
  RegisterSchemaReader("FakeKind", std::make_shared<FakeKindReader>("first"));
  ASSERT_TRUE(GetSchemaReader("fakekind"));
  EXPECT_EQ(TableNameReadBy(GetSchemaReader("FAKEKIND")), "first");
  // Registered in another casing than the first time, this still takes over the same entry, so
  // `FakeKind` now leads to "second".
  RegisterSchemaReader("fakekind", std::make_shared<FakeKindReader>("second"));
  EXPECT_EQ(TableNameReadBy(GetSchemaReader("FakeKind")), "second");
  // A null reader removes the kind, and the lookup gives null again as it did before the first
  // registration.
  RegisterSchemaReader("fakekind", nullptr);
  EXPECT_FALSE(GetSchemaReader("fakekind"));
}

// Key sorting is off so that the text shows the order in which ToJson inserted the fields. A
// failed write returns its error text, which then appears in the mismatch message.
std::string Written(const bj::value& v) {
  auto text = json::Write(v, json::WriteOptions{.sort_keys = false});
  return text.ok() ? *text : text.error().Text();
}

TEST(RawTableInfoJson, FieldsInRecordOrderAndAbsentListsAsNull) {
  RawTableInfo bare;
  bare.TableName = "vazia";
  EXPECT_EQ(Written(ToJson(bare)),
            R"({"table_name":"vazia","columns":null,"indexes":null,"sample_rows":null,"row_count":0})");

  RawTableInfo full;
  full.TableName = "pedidos";
  full.Columns = {{"id", "int", 10, false}, {"obs", "varchar", 255, true}};
  full.Indexes = {{"PRIMARY", {"id"}, true, true, "BTREE"}, {"idx_a_b", {"a", "b"}, false, false, "HASH"}};
  // The null cell must come out as `"obs":null` and not be dropped, so the row keeps both of its
  // keys.
  full.SampleRows = bj::array{bj::object{{"id", 1}, {"obs", nullptr}}};
  full.RowCount = 42;
  EXPECT_EQ(Written(ToJson(full)),
            R"({"table_name":"pedidos","columns":[{"name":"id","type":"int","size":10,"nullable":false},)"
            R"({"name":"obs","type":"varchar","size":255,"nullable":true}],"indexes":[)"
            R"({"name":"PRIMARY","columns":["id"],"is_unique":true,"is_primary":true,"type":"BTREE"},)"
            R"({"name":"idx_a_b","columns":["a","b"],"is_unique":false,"is_primary":false,"type":"HASH"}],)"
            R"("sample_rows":[{"id":1,"obs":null}],"row_count":42})");

  // Samples that were asked for and came back empty stay an empty list.
  full.SampleRows = Rows{};
  // The search text includes the comma after the list because row_count follows it. An absent list
  // would give `null` here, as it does for `bare`.
  EXPECT_NE(Written(ToJson(full)).find(R"("sample_rows":[],)"), std::string::npos);
  EXPECT_EQ(Written(ToJson(std::vector<RawTableInfo>{})), "[]");
}

TEST(ScanRowsToMap, KeepsReadableRowsAndGivesNullForNone) {
  EXPECT_FALSE(scanRowsToMap(Rows{}).has_value());
  // Neither entry is an object, so both are skipped; with nothing left the result is absent, not
  // an empty list.
  EXPECT_FALSE(scanRowsToMap(Rows{nullptr, 3}).has_value());

  // Three entries with a null in the middle give two rows, in their old order and with number,
  // text and bool values unchanged.
  Rows rows{bj::object{{"a", 1}, {"b", "x"}}, nullptr, bj::object{{"a", 2.5}, {"b", true}}};
  auto got = scanRowsToMap(rows);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Rows{bj::object{{"a", 1}, {"b", "x"}}, bj::object{{"a", 2.5}, {"b", true}}}));
}

}  // namespace
}  // namespace connector::datasources
