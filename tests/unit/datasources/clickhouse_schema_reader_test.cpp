// The ClickHouse schema reader against the fake server, which has the catalogue columns Debian's
// old server lacks (system.tables.total_rows, system.data_skipping_indices).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/datasources/clickhouse_driver.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_clickhouse_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using namespace testing::ch_bytes;
using testing::ChQuery;
using testing::ChReply;
using testing::FakeClickHouseServer;
namespace json = boost::json;

// The name between "table = '" and the next quote of a bound catalogue query.
std::string TableIn(const std::string& sql) {
  // In a query with "AND table = 't1' ORDER BY position" the search stops at the t of table, and
  // adding the mark's 9 characters moves on to the name t1. Text without the mark gives an empty
  // name. If no closing quote follows, the length is huge and substr cuts it to the end of the
  // text.
  const std::string mark = "table = '";
  auto at = sql.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return sql.substr(at, sql.find('\'', at) - at);
}

// A catalogue: t1 (two columns, an index, a Decimal and a DateTime64 sample), "we`ird" (no
// index table), "broken" (its columns fail), "bare" (no readable column).
ChReply Catalogue(const ChQuery& q) {
  const std::string& s = q.text;
  if (s.find("FROM system.tables") != std::string::npos) {
    std::string names = Cat(Str("bare"), Str("broken"), Str("t1"), Str("we`ird"));
    // A Nullable column sends one null flag per row first, then a value per row, null or not.
    // Flags 0, 0, 0, 1 with values 0, 0, 10, 0 give t1 a count of 10 and we`ird a null, which the
    // reader reports as row_count 0.
    std::string counts = Cat(U8(0), U8(0), U8(0), U8(1), U64(0), U64(0), U64(10), U64(0));
    return ChReply::Rows({{"name", "String", names}, {"total_rows", "Nullable(UInt64)", counts}}, 4);
  }
  if (s.find("FROM system.columns") != std::string::npos) {
    const std::string table = TableIn(s);
    if (table == "broken") return ChReply::Exception(60, "columns unavailable");
    if (table == "bare") return ChReply::Rows({{"name", "String", ""}, {"type", "String", ""}}, 0);
    // Both t1 and we`ird get these columns; only their counts and index replies differ.
    return ChReply::Rows({{"name", "String", Cat(Str("price"), Str("at"))},
                          {"type", "String", Cat(Str("Decimal(10, 2)"), Str("Nullable(DateTime64(3))"))},
                          {"size", "UInt8", Cat(U8(0), U8(0))},
                          {"is_nullable", "UInt8", Cat(U8(0), U8(1))}},
                         2);
  }
  if (s.find("system.data_skipping_indices") != std::string::npos) {
    if (TableIn(s) != "t1") return ChReply::Exception(60, "no such table system.data_skipping_indices");
    return ChReply::Rows({{"name", "String", Str("idx_price")},
                          {"expr", "String", Str("price * 2")},
                          {"type", "String", Str("minmax")}},
                         1);
  }
  if (s.starts_with("SELECT `price`, `at` FROM")) {
    // Sample queries with and without rows share the same start, so the LIMIT 0 form is picked out
    // first. Its reply still names both columns but carries no row.
    if (s.ends_with("LIMIT 0")) return ChReply::Rows({{"price", "Decimal(10, 2)", ""}, {"at", "Nullable(DateTime64(3))", ""}}, 0);
    // The decimal travels as 123450 at scale 2, which is 1234.50. The time is a null flag of 0,
    // then milliseconds since 1970: 1704164645123 is 2024-01-02T03:04:05.123Z.
    return ChReply::Rows({{"price", "Decimal(10, 2)", I64(123450)},
                          {"at", "Nullable(DateTime64(3))", Cat(U8(0), I64(1704164645123))}},
                         1);
  }
  return FakeClickHouseServer::DefaultReply(q);
}

class ClickHouseSchemaReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    ds_.ID = "ch-schema";
    ds_.Name = "analytics";
    ds_.Type = "ClickHouse";  // readers are chosen in any case...
    ds_.Host = "127.0.0.1";
    ds_.Port = server_.Port();
    // The single quote makes the quoting visible: it must be escaped inside a string literal but
    // stays as it is inside a backquoted name.
    ds_.Database = "ev'ents";
    ds_.Username = "reader";
    ds_.Password = "pw";
  }
  // Google Test calls TearDown before it destroys the fixture's members, so the cached drivers go
  // while server_ still exists and the next test cannot reuse a connection to this server's port.
  void TearDown() override { DropAllCachedDrivers(); }

  FakeClickHouseServer server_{Catalogue};
  core::DataSource ds_;
};

TEST_F(ClickHouseSchemaReaderTest, ReadsTablesColumnsIndexesCountsAndSamples) {
  auto reader = GetSchemaReader("CLICKHOUSE");
  ASSERT_TRUE(reader);
  ds_.Type = "clickhouse";  // ...drivers by exact text
  testing::LogCapture logs;
  auto tables = reader->ReadSchema(ds_, 50, 2);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  ASSERT_EQ(tables->size(), 3u);  // "broken" is left out
  // Comparing the serialized text checks the order of members as well as their values. The raw
  // strings need the j delimiter because "Decimal(10, 2)" contains a closing parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(json::serialize(ToJson(*tables)),
            R"j([{"table_name":"bare","columns":null,"indexes":null,"sample_rows":null,"row_count":0},)j"
            R"j({"table_name":"t1","columns":[{"name":"price","type":"Decimal(10, 2)","size":0,"nullable":false},)j"
            R"j({"name":"at","type":"Nullable(DateTime64(3))","size":0,"nullable":true}],)j"
            R"j("indexes":[{"name":"idx_price","columns":["price * 2"],"is_unique":false,"is_primary":false,"type":"minmax"}],)j"
            R"j("sample_rows":[{"at":"2024-01-02T03:04:05.123Z","price":"1234.50"}],"row_count":10},)j"
            R"j({"table_name":"we`ird","columns":[{"name":"price","type":"Decimal(10, 2)","size":0,"nullable":false},)j"
            R"j({"name":"at","type":"Nullable(DateTime64(3))","size":0,"nullable":true}],"indexes":null,)j"
            R"j("sample_rows":[{"at":"2024-01-02T03:04:05.123Z","price":"1234.50"}],"row_count":0}])j");

  std::vector<std::string> sent;
  for (const auto& q : server_.UserQueries()) sent.push_back(q.text);
  ASSERT_FALSE(sent.empty());
  // The configured database is one literal; catalogue names go in as arguments or quoted names.
  EXPECT_EQ(sent[0],
            "\n\t\tSELECT name, total_rows\n\t\tFROM system.tables\n\t\tWHERE database = 'ev''ents'\n\t\t  AND engine NOT IN "
            "('View', 'MaterializedView', 'Dictionary')\n\t\tORDER BY name\n\t\tLIMIT 50\n\t");
  // The backquote in the table name gets one backslash, written as two in the C++ literal.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "SELECT `price`, `at` FROM `ev'ents`.`we\\`ird` LIMIT 2"), sent.end());
  // As a bound argument the database's quote is escaped with a backslash, while the first query
  // doubles it. The table's backquote needs no escape inside single quotes.
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      "SELECT name, type, 0 AS size, type LIKE '%Nullable%' AS is_nullable FROM system.columns "
                      "WHERE database = 'ev\\'ents' AND table = 'we`ird' ORDER BY position"),
            sent.end());
  // "bare" has no column: no sample query for it.
  for (const auto& s : sent) EXPECT_EQ(s.find("`bare`"), std::string::npos) << s;
  // Catalogue queries are read-only.
  for (const auto& q : server_.UserQueries()) EXPECT_EQ(q.Setting("readonly"), "1") << q.text;

  // A failed column or index query costs one table or its index list and leaves a log line, while
  // the reading as a whole succeeds.
  EXPECT_TRUE(logs.Contains("ClickHouse: Error fetching columns for broken: erro ao executar query ClickHouse: code: 60"));
  EXPECT_TRUE(logs.Contains("ClickHouse: Error fetching indexes for we`ird: "));
  EXPECT_TRUE(logs.Contains("ClickHouse: Table t1 read (2 columns, ~10 rows)"));
}

TEST_F(ClickHouseSchemaReaderTest, NoSampleRowsStillAsksWithLimitZero) {
  ds_.Type = "clickhouse";
  auto tables = ClickHouseSchemaReader().ReadSchema(ds_, 50, 0);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  bool asked = false;
  for (const auto& q : server_.UserQueries())
    if (q.text == "SELECT `price`, `at` FROM `ev'ents`.`t1` LIMIT 0") asked = true;
  EXPECT_TRUE(asked);
  // An unset SampleRows is the result even where the LIMIT 0 query ran and succeeded, so it is not
  // the same as an empty list.
  for (const auto& t : *tables) EXPECT_FALSE(t.SampleRows.has_value()) << t.TableName;
}

TEST_F(ClickHouseSchemaReaderTest, FailuresThatEndTheReading) {
  ds_.Type = "clickhouse";
  // Unlike a failure on one table's columns, a failure of the table list leaves nothing to read
  // and is returned as the error.
  server_.SetHandler([](const ChQuery& q) {
    if (q.text.find("system.tables") != std::string::npos) return ChReply::Exception(47, "Missing columns: 'total_rows'");
    return FakeClickHouseServer::DefaultReply(q);
  });
  auto failed = ClickHouseSchemaReader().ReadSchema(ds_, 50, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(),
            "erro ao buscar tabelas: erro ao executar query ClickHouse: code: 47, message: Missing columns: 'total_rows'");

  core::DataSource gone = ds_;
  // A separate ID keeps this source apart from ds_, whose driver has just been used successfully.
  gone.ID = "ch-gone";
  gone.Port = 1;  // nothing listens
  auto no_driver = ClickHouseSchemaReader().ReadSchema(gone, 50, 2);
  ASSERT_FALSE(no_driver.ok());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // text after it depends on the system's connect error.
  EXPECT_EQ(no_driver.error().Text().rfind("erro ao obter driver ClickHouse: erro ao conectar ao ClickHouse: ", 0), 0u)
      << no_driver.error().Text();
}

}  // namespace
}  // namespace connector::datasources
