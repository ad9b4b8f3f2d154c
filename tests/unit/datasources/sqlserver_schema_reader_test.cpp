// The SQL Server schema reader against the fake TDS server: the catalogue texts and arguments it
// sends, and what it makes of the answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "connector/datasources/detail/sql_schema_reader.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_tds_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using testing::FakeTdsServer;
using testing::TdsReply;
using testing::TdsRequest;
using testing::TdsType;
using testing::TdsValue;
namespace bj = boost::json;

// Compared character by character, so tabs and line breaks count. The 50 comes from the table
// limit passed to ReadSchema. Index ids 0 and 1 are the heap and the clustered index, so rows are
// not counted again for other indexes, and the sum joins a table's partitions.
const std::string kTablesTop50 =
    "\n\t\tSELECT TOP 50\n\t\t       t.name as table_name,\n\t\t       SUM(p.rows) as row_count\n\t\tFROM sys.tables t\n"
    "\t\tINNER JOIN sys.partitions p ON t.object_id = p.object_id\n\t\tWHERE p.index_id IN (0,1)\n"
    "\t\tGROUP BY t.name\n\t\tORDER BY t.name\n\t";

// One numbered pair is generated per table, and ord keeps the columns in the order of the table
// list. OBJECT_ID gives null for a name it can't resolve, and the inner join then drops that
// table, so it simply has no column rows.
const std::string kColumnsOfThree =
    "SELECT v.table_name, c.name AS column_name, ty.name AS data_type, c.max_length AS size, c.is_nullable "
    "FROM (VALUES (1, @p1), (2, @p2), (3, @p3)) AS v(ord, table_name) "
    "INNER JOIN sys.columns c ON c.object_id = OBJECT_ID(QUOTENAME(v.table_name)) "
    "INNER JOIN sys.types ty ON c.user_type_id = ty.user_type_id "
    "ORDER BY v.ord, c.column_id";

// A table name with the closing bracket and a quote, whose sample query the server refuses.
const std::string kOdd = "we]ird 'x";

// The fixture's server plays a small catalogue of three tables: an ordinary one, one with an
// awkward name whose sample query fails, and one without columns. Its replies are keyed by the
// exact statement text, so a reader that words a query differently gets the default reply and the
// expectations fail.
class SqlServerSchemaReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    if (FreeTdsDriverPath().empty()) GTEST_SKIP() << "FreeTDS ODBC driver not installed";
    ds_.ID = "mssql-schema";
    ds_.Name = "erp";
    ds_.Type = "MSSQL";  // readers take the type in any case; this driver is asked for below
    ds_.Host = "127.0.0.1";
    ds_.Port = server_.Port();
    ds_.Database = "erp";
    ds_.Username = "sa";
    ds_.Password = "secret";
  }
  // Drops cached drivers while the server they may be connected to still exists.
  void TearDown() override { DropAllCachedDrivers(); }

  // Static, so it can be handed to server_ as a plain function when the member is initialised.
  static TdsReply Answer(const TdsRequest& r) {
    if (r.sql == kTablesTop50) {
      return TdsReply::Table({{"table_name", TdsType::kNVarChar}, {"row_count", TdsType::kBigInt}},
                             {{std::string("clientes"), std::int64_t{12}},
                              {kOdd, std::int64_t{3}},
                              {std::string("fora_do_schema"), std::int64_t{7}}});
    }
    // No row is returned for fora_do_schema, as the real join would do for an unresolved name. The
    // size is sys.columns.max_length, which counts bytes: 160 for nvarchar means 80 characters.
    if (r.sql == kColumnsOfThree) {
      return TdsReply::Table({{"table_name", TdsType::kNVarChar},
                              {"column_name", TdsType::kNVarChar},
                              {"data_type", TdsType::kNVarChar},
                              {"size", TdsType::kInt},
                              {"is_nullable", TdsType::kBit}},
                             {{std::string("clientes"), std::string("id"), std::string("int"), std::int64_t{4}, false},
                              {std::string("clientes"), std::string("nome"), std::string("nvarchar"), std::int64_t{160}, true},
                              {std::string("clientes"), std::string("saldo"), std::string("decimal"), std::int64_t{9}, true},
                              {std::string("clientes"), std::string("criado"), std::string("datetime2"), std::int64_t{8}, true},
                              {kOdd, std::string("co]l"), std::string("varchar"), std::int64_t{10}, true}});
    }
    // The sample query names the columns found in the previous step instead of using an asterisk.
    if (r.sql == "SELECT TOP 3 [id], [nome], [saldo], [criado] FROM [clientes]") {
      return TdsReply::Table({{"id", TdsType::kInt},
                              {"nome", TdsType::kNVarChar},
                              {"saldo", TdsType::kDecimal, 12, 2},
                              {"criado", TdsType::kDateTime2}},
                             {{std::int64_t{1}, std::string("Ana"), std::string("1234.50"),
                               std::string("2024-01-02 03:04:05.1250000")},
                              {std::int64_t{2}, nullptr, std::string("0.00"), nullptr}});
    }
    // Inside brackets a closing bracket is doubled, so co]l becomes [co]]l]. The single quote
    // needs no escaping there.
    if (r.sql == "SELECT TOP 3 [co]]l] FROM [we]]ird 'x]") return TdsReply::Error(208, "Invalid object name 'x'.");
    return FakeTdsServer::DefaultReply(r);
  }

  FakeTdsServer server_{&SqlServerSchemaReaderTest::Answer};
  DataSource ds_;
};

TEST_F(SqlServerSchemaReaderTest, SendsItsCatalogueTextsAndReadsTheAnswers) {
  // Looks the reader up while the type is still in capitals; it is changed to lower case before
  // ReadSchema has to open a driver.
  auto reader = GetSchemaReader(ds_.Type);
  ASSERT_TRUE(reader);
  ds_.Type = "mssql";
  // Must exist before ReadSchema runs, because the messages checked at the end are logged during
  // that call.
  testing::LogCapture logs;
  // The arguments are the table limit and the number of sample rows, seen again as TOP 50 and TOP
  // 3.
  auto got = reader->ReadSchema(ds_, 50, 3);
  ASSERT_TRUE(got.ok()) << got.error().Text();

  // What the server was asked, after the connection's own set-up, the driver's ping and the
  // session resets between statements.
  std::vector<TdsRequest> reqs;
  for (const TdsRequest& r : server_.Requests())
    if (r.sql != "SET DATEFORMAT ymd;" && r.sql != "SELECT 1" && r.proc != "sp_reset_connection") reqs.push_back(r);
  // One table list, one column query for all three tables together, and two sample queries. The
  // table without columns gets none.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].sql, kTablesTop50);
  // The table list has no arguments and therefore goes as a batch, not as a procedure call.
  EXPECT_FALSE(reqs[0].rpc);
  EXPECT_EQ(reqs[1].proc, "sp_executesql");
  EXPECT_EQ(reqs[1].sql, kColumnsOfThree);
  EXPECT_EQ(reqs[1].declaration, "@p1 nvarchar(4000), @p2 nvarchar(4000), @p3 nvarchar(4000)");
  // Names travel as bound values, unescaped; the quoting for this query is done on the server by
  // QUOTENAME.
  EXPECT_EQ(reqs[1].values, (std::vector<TdsValue>{std::string("clientes"), kOdd, std::string("fora_do_schema")}));
  EXPECT_EQ(reqs[2].sql, "SELECT TOP 3 [id], [nome], [saldo], [criado] FROM [clientes]");
  EXPECT_EQ(reqs[3].sql, "SELECT TOP 3 [co]]l] FROM [we]]ird 'x]");

  // All three tables stay in the result, in list order, although one sample query failed and one
  // table has no columns.
  ASSERT_EQ(got->size(), 3u);
  const RawTableInfo& clientes = (*got)[0];
  EXPECT_EQ(clientes.TableName, "clientes");
  EXPECT_EQ(clientes.RowCount, 12);
  EXPECT_EQ(clientes.Columns, (std::vector<RawColumnInfo>{{"id", "int", 4, false},
                                                          {"nome", "nvarchar", 160, true},
                                                          {"saldo", "decimal", 9, true},
                                                          {"criado", "datetime2", 8, true}}));
  EXPECT_TRUE(clientes.Indexes.empty());
  // Sample values as the server wrote them: the decimal's text, the date-time with its fraction.
  EXPECT_EQ(ToJson(clientes).at("sample_rows"),
            bj::parse(R"([{"criado":"2024-01-02T03:04:05.125Z","id":1,"nome":"Ana","saldo":"1234.50"},
                          {"criado":null,"id":2,"nome":null,"saldo":"0.00"}])"));

  const RawTableInfo& odd = (*got)[1];
  EXPECT_EQ(odd.TableName, kOdd);
  EXPECT_EQ(odd.Columns, (std::vector<RawColumnInfo>{{"co]l", "varchar", 10, true}}));
  // A failed sample query leaves the samples unset and is logged as a warning. The table keeps its
  // columns and the whole read still succeeds.
  EXPECT_FALSE(odd.SampleRows.has_value());
  EXPECT_TRUE(logs.Contains("⚠️  Error fetching sample data from we]ird 'x: Invalid object name 'x'."));

  // Found by name only outside the login's default schema: no columns, no sample query.
  const RawTableInfo& outside = (*got)[2];
  EXPECT_EQ(outside.TableName, "fora_do_schema");
  EXPECT_TRUE(outside.Columns.empty());
  EXPECT_FALSE(outside.SampleRows.has_value());
  // The row count comes from the table list, so it is known even though no columns were found.
  EXPECT_EQ(outside.RowCount, 7);
  EXPECT_TRUE(logs.Contains("✅ Tabela fora_do_schema lida (0 colunas, ~7 registros)"));
}

// Unlike a failed sample query, a failure here leaves nothing to describe, so ReadSchema itself
// returns the error.
TEST_F(SqlServerSchemaReaderTest, AFailedTableListIsTheReadersError) {
  server_.SetHandler([](const TdsRequest& r) {
    if (r.sql == kTablesTop50) return TdsReply::Error(229, "The SELECT permission was denied.");
    return FakeTdsServer::DefaultReply(r);
  });
  ds_.Type = "sqlserver";
  // Uses the reader class directly, without the lookup by type.
  auto got = SQLServerSchemaReader().ReadSchema(ds_, 50, 3);
  ASSERT_FALSE(got.ok());
  // The reader's own prefix must be followed directly by the server's message; what comes after it
  // is left open.
  EXPECT_TRUE(got.error().Text().starts_with("erro ao buscar tabelas: The SELECT permission was denied."))
      << got.error().Text();
}

}  // namespace
}  // namespace connector::datasources
