// The Databricks schema reader against the fake warehouse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/datasources/databricks_driver.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_databricks_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using testing::DbxScript;
using testing::FakeDatabricksServer;
namespace json = boost::json;

// Runs the Databricks schema reader against a fake server and checks both the schema it returns
// and the SQL it sends. Catalogue scripts each answer from the statement's text and, for column
// queries, from the table name bound as p3, which ParamValue looks up in the request, giving an
// empty string when it is absent. The fixture points a data source at the fake and drops the
// cached drivers after each test. The tests call ReadSchema and then read the recorded statements
// back in sending order, so the number and order of queries are checked too.
std::string ParamValue(const json::object& req, const char* name) {
  if (const auto* params = req.if_contains("parameters"))
    for (const auto& p : params->as_array())
      if (p.as_object().at("name") == json::value(name)) return std::string(p.as_object().at("value").as_string());
  return "";
}

// orders (two columns, samples), broken (its columns fail), empty (no columns).
DbxScript Catalogue(const json::object& req) {
  const std::string sql(req.at("statement").as_string());
  DbxScript s;
  if (sql.find("information_schema.tables") != std::string::npos) {
    s.columns = {{"table_name", "STRING"}};
    // One row per table. The failing table stands in the middle, so reading "empty" afterwards
    // shows that one failure does not end the run.
    s.chunks = {json::array{json::array{"orders"}, json::array{"broken"}, json::array{"empty"}}};
  } else if (sql.find("information_schema.columns") != std::string::npos) {
    const std::string table = ParamValue(req, "p3");
    if (table == "broken") {
      s.end_state = "FAILED";
      s.error_code = "PERMISSION_DENIED";
      s.error_message = "no access";
    }
    // The headings are set for "empty" too, but only "orders" gets rows: a table without columns
    // is a successful reply with no rows, not an error.
    s.columns = {{"column_name", "STRING"}, {"data_type", "STRING"}, {"is_nullable", "STRING"}};
    if (table == "orders")
      s.chunks = {json::array{json::array{"id", "INT", "NO"}, json::array{"note", "STRING", "YES"}}};
  } else if (sql.starts_with("SELECT * FROM")) {
    s.columns = {{"id", "INT"}, {"note", "STRING"}};
    // Values travel as strings whatever their column type. The reader's result must hold the
    // number 1 for "1" under INT, while the null stays null.
    s.chunks = {json::array{json::array{"1", "first"}, json::array{"2", nullptr}}};
  }
  return s;
}

class DatabricksSchemaReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    // The fake's certificate has to be accepted before the first connection. A fatal failure here
    // leaves SetUp early, and the test body is then not run.
    ASSERT_GT(http::AddExtraCaPem(dbx_.CaPem()), 0);
    ds_.ID = "dbx-schema";
    ds_.Name = "lakehouse";
    ds_.Type = "databricks";
    ds_.Host = dbx_.Host();
    ds_.Port = dbx_.Port();
    ds_.Password = dbx_.Token();
    // Catalog and schema share this one field: "main.sales" becomes catalog main and schema sales
    // in the statements below.
    ds_.Database = "main.sales";
    ds_.Extra["http_path"] = dbx_.HttpPath();
  }
  // Cached drivers outlive a test, but the fake is a fixture member rebuilt for each one, so they
  // are dropped while it still exists.
  void TearDown() override { DropAllCachedDrivers(); }

  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const auto& s : dbx_.Submissions()) out.emplace_back(s.at("statement").as_string());
    return out;
  }

  FakeDatabricksServer dbx_{Catalogue};
  core::DataSource ds_;
};

TEST_F(DatabricksSchemaReaderTest, ReadsTablesColumnsAndSamples) {
  auto reader = GetSchemaReader("Databricks");
  ASSERT_TRUE(reader);
  testing::LogCapture logs;
  auto tables = reader->ReadSchema(ds_, 20, 3);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  // "broken" is missing because its columns could not be read, whereas "empty" stays with null
  // columns and null samples.
  EXPECT_EQ(json::serialize(ToJson(*tables)),
            R"([{"table_name":"orders","columns":[{"name":"id","type":"INT","size":0,"nullable":false},)"
            R"({"name":"note","type":"STRING","size":0,"nullable":true}],"indexes":null,)"
            R"("sample_rows":[{"id":1,"note":"first"},{"id":2,"note":null}],"row_count":0},)"
            R"({"table_name":"empty","columns":null,"indexes":null,"sample_rows":null,"row_count":0}])");
  const auto sent = Statements();
  // Neither "broken" nor "empty" gets a sample query: 1 for the tables, 2 for orders, 1 each for
  // the other two.
  ASSERT_EQ(sent.size(), 5u);  // tables; columns and samples of orders; columns of broken and empty
  EXPECT_EQ(sent[0],
            "\n\t\tSELECT table_name\n\t\tFROM `main`.information_schema.tables\n\t\tWHERE table_catalog = 'main' AND "
            "table_schema = 'sales'\n\t\tLIMIT 20\n\t");
  EXPECT_EQ(sent[1],
            "SELECT column_name, data_type, is_nullable FROM `main`.information_schema.columns WHERE table_catalog = :p1 "
            "AND table_schema = :p2 AND table_name = :p3 ORDER BY ordinal_position");
  EXPECT_EQ(sent[2], "SELECT * FROM `main`.`sales`.`orders` LIMIT 3");
  EXPECT_TRUE(logs.Contains("Databricks: Error fetching columns for broken: "));
  EXPECT_TRUE(logs.Contains("Databricks: Table orders read (2 columns)"));
}

TEST_F(DatabricksSchemaReaderTest, DefaultsAndEdges) {
  // No database: hive_metastore.default. No sample rows asked: no sample query.
  ds_.Database = "";
  auto tables = DatabricksSchemaReader().ReadSchema(ds_, 5, 0);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  const auto sent = Statements();
  // Fatal on purpose, since sent[0] is read right after it.
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0].find("FROM `hive_metastore`.information_schema.tables"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("table_catalog = 'hive_metastore' AND table_schema = 'default'"), std::string::npos);
  for (const auto& s : sent) EXPECT_FALSE(s.starts_with("SELECT * FROM")) << s;

  // On a read-only data source a catalog named like a write verb is refused by the guard.
  core::DataSource ro = ds_;
  // The copy gets its own ID, so it does not share a cached driver with the writable source used
  // above.
  ro.ID = "dbx-ro";
  ro.ReadOnly = true;
  ro.Database = "update.sales";
  // The catalog name lands in the table listing's text, where the guard sees "update". As the
  // listing itself is refused, the whole read fails, unlike a refused column query, which costs
  // one table.
  auto refused = DatabricksSchemaReader().ReadSchema(ro, 5, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "erro ao buscar tabelas: datasource 'lakehouse' e somente-leitura: escrita detectada na query bloqueada");
}

}  // namespace
}  // namespace connector::datasources
