#pragma once
// Shared set-up of the dictionary tests: a fake schema reader registered under the type "fakedb",
// a fake backend with the AI endpoint, a configured data source "ds1" of that type, and an
// identity holding a connector token.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/config_refresh.hpp"
#include "connector/core/data_dictionary.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/dictionary/analysis.hpp"
#include "connector/dictionary/progress_tracker.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_ai.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/test_env.hpp"

namespace connector::dictionary::test {

namespace bj = boost::json;
using namespace std::chrono_literals;
using connector::testing::AIReply;
using connector::testing::FakeAI;
using connector::testing::FakeBackend;
using connector::testing::FakeReply;

/// A schema reader that returns scripted tables (the first maxTables of them) or a scripted error,
/// and records what it was asked.
class FakeReader final : public datasources::SchemaReader {
 public:
  Result<std::vector<datasources::RawTableInfo>> ReadSchema(const core::DataSource&, int max_tables,
                                                            int sample_rows) const override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(max_tables, sample_rows);
    if (failure_) return *failure_;
    std::vector<datasources::RawTableInfo> out = tables_;
    if (max_tables >= 0 && out.size() > static_cast<std::size_t>(max_tables)) out.resize(static_cast<std::size_t>(max_tables));
    return out;
  }
  void SetTables(std::vector<datasources::RawTableInfo> t) {
    std::lock_guard lock(mu_);
    tables_ = std::move(t);
  }
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  std::vector<std::pair<int, int>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<datasources::RawTableInfo> tables_;
  std::optional<Error> failure_;
  mutable std::vector<std::pair<int, int>> calls_;
};

/// Table "tNN" (1-based, two digits) with columns id, email and doc and one sample row whose doc
/// holds an 11-digit number and whose email an address.
inline datasources::RawTableInfo MakeTable(int i) {
  datasources::RawTableInfo t;
  t.TableName = fmt::format("t{:02}", i);
  t.Columns = {{"id", "integer", 32, false}, {"email", "text", 0, true}, {"doc", "bigint", 64, true}};
  t.SampleRows = bj::parse(R"([{"doc": 12345678909, "email": "ana@exemplo.com.br", "id": 1}])").as_array();
  t.RowCount = i * 10;
  return t;
}

inline std::vector<datasources::RawTableInfo> MakeTables(int n) {
  std::vector<datasources::RawTableInfo> out;
  for (int i = 1; i <= n; ++i) out.push_back(MakeTable(i));
  return out;
}

inline core::TableMetadata StoredTable(const std::string& name, const std::string& description) {
  core::TableMetadata t;
  t.TableName = name;
  t.Description = description;
  t.UserModified = true;
  t.Columns = core::NullableList<core::ColumnMetadata>::Empty();
  return t;
}

/// Shrunk timings for the whole binary, set once before any task thread runs (environment_test.cpp).
class DictionaryTest : public ::testing::Test {
 protected:
  static constexpr const char* kPublish = "/api/connector/dictionaries/publish";

  void SetUp() override {
    log::SetStderrEnabled(false);
    core::resetConfigForTests();
    core::setAIAnalysisRunning(false);
    core::setBackendURL(backend_.BaseUrl());
    core::ConnectorConfig id;
    id.ConnectorToken = "bc_dictionary";
    id.GroupID = "g1";
    core::resetIdentityForTests(id);
    reader_ = std::make_shared<FakeReader>();
    datasources::RegisterSchemaReader("fakedb", reader_);
    core::DataSource ds;
    ds.ID = "ds1";
    ds.Name = "Loja";
    ds.Type = "fakedb";
    ds.Active = true;
    ASSERT_TRUE(core::addDataSource(ds).ok());
    backend_.Reply("POST", kPublish, {200, R"({"id":"b-1","version":1,"action":"created"})"});
  }

  void TearDown() override {
    ai_.Release();
    EXPECT_TRUE(waitForAnalysesForTests(10s));
  }

  /// Stores a dictionary of "ds1" under `id` (with its reference), holding `tables`.
  core::DictionaryPtr Seed(const std::string& id, std::vector<core::TableMetadata> tables = {}) {
    auto d = std::make_shared<core::DataDictionary>();
    d->ID = id;
    d->DataSourceID = "ds1";
    d->DataSourceName = "Loja";
    d->Status = "completed";
    d->Tables = core::NullableList<core::TableMetadata>(std::move(tables));
    EXPECT_TRUE(core::saveDictionaryToFile(d).ok());
    return d;
  }

  /// A copy of the stored record, taken under the configuration's lock.
  static core::DataDictionary Snapshot(const std::string& id) {
    core::DictionaryPtr d = core::getDictionary(id);
    if (!d) return {};
    std::shared_lock lock(core::inMemoryConfig.mu);
    return *d;
  }

  /// Every update of the queue until a final one (or a pause of 5 s).
  static std::vector<ProgressUpdate> Collect(const ProgressQueuePtr& q) {
    std::vector<ProgressUpdate> out;
    while (auto u = q->Take(5s)) {
      out.push_back(*u);
      if (u->IsFinal()) break;
    }
    return out;
  }

  FakeBackend backend_;
  FakeAI ai_{backend_};
  std::shared_ptr<FakeReader> reader_;
};

}  // namespace connector::dictionary::test
