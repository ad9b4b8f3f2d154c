// The data dictionary model: its JSON form (null versus empty lists) and the two lookups.
// (The model is compiled into the core, so its tests live with the core's.)
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/core/data_dictionary.hpp"
#include "tests/support/test_env.hpp"

namespace connector::core {
namespace {

using connector::testing::LogCapture;

TEST(DataDictionaryJson, NewAnalysisRecordHasEmptyTablesAndNullFunctions) {
  DataDictionary d;
  d.ID = "0b6e1f6a-1111-4c1e-9a57-5f7b0c2d3e4f";
  d.DataSourceID = "ds-1";
  d.DataSourceName = "Vendas";
  // A list set to Empty() is written as [], one never touched as null. Functions is left alone
  // here and shows the second form.
  d.Tables = NullableList<TableMetadata>::Empty();
  d.Status = "analyzing";
  d.CreatedAt = Timestamp::FromUnix(1797512645);
  // The second argument is in nanoseconds: 500'000'000 is written as ".5" with its trailing zeros
  // dropped, while the whole second above gets no fraction at all.
  d.LastUpdated = Timestamp::FromUnix(1797512645, 500'000'000);
  // The empty error_message and backend_id are absent from the text, whereas empty strings such as
  // current_table are written out.
  EXPECT_EQ(ToJson(d),
            R"({"id":"0b6e1f6a-1111-4c1e-9a57-5f7b0c2d3e4f","datasource_id":"ds-1","datasource_name":"Vendas",)"
            R"("tables":[],"status":"analyzing","user_modified":false,"is_shared":false,"is_public":false,)"
            R"("version":0,"created_at":"2026-12-17T13:04:05Z","last_updated":"2026-12-17T13:04:05.5Z",)"
            R"("soft_delete":{"enabled":false,"column_name":"","column_type":"","deleted_value":""},)"
            R"("functions":null,"total_tables":0,"processed_tables":0,"current_table":"","progress_percent":0})");
}

TEST(DataDictionaryJson, ColumnSizeZeroLeftOutAndAiTableHasNullIndexes) {
  TableMetadata t;
  t.TableName = "clientes";
  t.Description = "Tabela clientes";
  ColumnMetadata c;
  c.Name = "id";
  c.Type = "int4";
  c.Description = "Campo id";
  c.SampleValues = {"1", "[REDACTED]"};
  t.Columns.push_back(c);
  // The same object is changed and added again, so the second column keeps the type and the
  // description "Campo id" of the first. Only name, size and sample values differ in the expected
  // text.
  c.Name = "nome";
  c.Size = 120;
  // The two values copied from the first column are dropped and the list becomes null, not [].
  c.SampleValues.SetNull();
  t.Columns.push_back(c);
  t.AIGenerated = true;
  // Timestamps that were never set are written as the first day of year 1 and are not left out.
  EXPECT_EQ(ToJson(t),
            R"({"table_name":"clientes","description":"Tabela clientes","columns":[)"
            R"({"name":"id","type":"int4","nullable":false,"description":"Campo id","ai_generated":false,)"
            R"("sample_values":["1","[REDACTED]"],"last_updated":"0001-01-01T00:00:00Z"},)"
            R"({"name":"nome","type":"int4","size":120,"nullable":false,"description":"Campo id",)"
            R"("ai_generated":false,"sample_values":null,"last_updated":"0001-01-01T00:00:00Z"}],)"
            R"("indexes":null,"row_count":0,"ai_generated":true,"last_analyzed":"0001-01-01T00:00:00Z",)"
            R"("user_modified":false})");
}

TEST(DataDictionaryJson, RoundTripKeepsNullVersusEmpty) {
  // The result is compared as text, so the keys stand in the order in which the encoder writes
  // them and optional fields carry values that are not left out.
  const std::string text =
      R"({"id":"x","datasource_id":"d","datasource_name":"n","tables":[{"table_name":"t","description":"",)"
      R"("columns":[],"indexes":[{"name":"pk","columns":["id"],"is_unique":true,"is_primary":true,"type":"btree"}],)"
      R"("row_count":3,"ai_generated":false,"last_analyzed":"2026-01-01T00:00:00Z","user_modified":true}],)"
      R"("status":"error","error_message":"falhou","user_modified":true,"is_shared":true,"is_public":true,)"
      R"("backend_id":"b","version":2,"created_at":"2026-01-01T00:00:00Z","last_updated":"2026-01-01T00:00:00Z",)"
      R"("soft_delete":{"enabled":true,"column_name":"ativo","column_type":"bool","deleted_value":"false"},)"
      R"("functions":{},"total_tables":1,"processed_tables":1,"current_table":"t","progress_percent":100})";
  Result<DataDictionary> d = FromJson<DataDictionary>(text);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(ToJson(*d), text);
  EXPECT_FALSE(d->Functions.IsNull());
  EXPECT_TRUE(d->Tables[0].Columns.empty() && !d->Tables[0].Columns.IsNull());
}

TEST(DataDictionaryJson, WrongTypeNamesTheField) {
  Result<DataDictionary> d = FromJson<DataDictionary>(R"({"tables":[{"columns":[{"size":"10"}]}]})");
  ASSERT_FALSE(d.ok());
  // The message names the innermost type and the path of JSON keys down to the field; positions
  // within the lists do not appear.
  EXPECT_EQ(d.error().Text(),
            "json: cannot unmarshal string into Go struct field ColumnMetadata.tables.columns.size of type int64");
}

// The dictionary store and its references are shared by the whole process, so they are reset on
// both sides of each test.
class DictionaryLookups : public ::testing::Test {
 protected:
  void SetUp() override { core::resetConfigForTests(); }
  void TearDown() override { core::resetConfigForTests(); }

  // Returns the saved pointer so that a test can compare it with what a lookup yields. The check
  // is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  static std::shared_ptr<DataDictionary> Save(std::string id, std::string ds) {
    auto d = std::make_shared<DataDictionary>();
    d->ID = std::move(id);
    d->DataSourceID = std::move(ds);
    EXPECT_TRUE(core::saveDictionaryToFile(d).ok());
    return d;
  }
};

TEST_F(DictionaryLookups, ByDataSourceTakesTheFirstReference) {
  auto first = Save("x1", "ds-1");
  Save("x2", "ds-1");
  LogCapture log;
  DictionaryPtr found = getDictionaryByDataSource("ds-1");
  // Comparing the pointers shows that the lookup hands out the stored record itself and not a
  // copy.
  EXPECT_EQ(found.get(), first.get());
  EXPECT_TRUE(log.Contains("🔍 Fetching dictionary for datasource ID: ds-1"));
  EXPECT_TRUE(log.Contains("✅ Reference found: ID=x1, DataSourceID=ds-1"));
  EXPECT_TRUE(log.Contains("✅ Dictionary found in memory: x1"));

  log.Clear();
  EXPECT_EQ(getDictionaryByDataSource("ds-none"), nullptr);
  EXPECT_TRUE(log.Contains("⚠️  No reference found for datasource ds-none"));
}

TEST_F(DictionaryLookups, ReferenceWithoutRecordYieldsNothing) {
  Save("x1", "ds-1");
  {
    // The store is changed directly, so the configuration's lock is taken for writing; the block
    // releases it before the lookup runs.
    std::unique_lock lock(core::inMemoryConfig.mu);
    core::dictionaryStore.erase("x1");  // the reference stays
  }
  LogCapture log;
  EXPECT_EQ(getDictionaryByDataSource("ds-1"), nullptr);
  // The fallback announced here still ends in an error, so the caller gets a null pointer.
  EXPECT_TRUE(log.Contains("⚠️  Dictionary not found in memory, trying file..."));
  EXPECT_TRUE(log.Contains(
      "❌ Erro ao carregar do arquivo: dicionário x1 não encontrado em memória - será carregado do backend"));
}

TEST_F(DictionaryLookups, ByIdFindsLocalRecordsWithoutReference) {
  auto d = Save("x1", "ds-1");
  ASSERT_TRUE(core::deleteDictionaryFile("x1").ok());
  EXPECT_EQ(getDictionary("x1"), nullptr);
  {
    std::unique_lock lock(core::inMemoryConfig.mu);
    // The record still carries the ID "x1", so finding it under "local" shows that the lookup goes
    // by the store's key. The local pointer kept the record alive after the deletion.
    core::dictionaryStore["local"] = d;
  }
  EXPECT_EQ(getDictionary("local").get(), d.get());
}

}  // namespace
}  // namespace connector::core
