// The ClickHouse driver against the real server of scripts/test-services.sh (Debian's 18.16, an old
// protocol revision: settings in their binary form, no written-rows counts): binding of quotes and
// backslashes, the types that server has, compression on and off, exceptions, settings, the
// read-only mode of the data source and of a read-only user, time limits and row caps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/json.hpp>

#include "connector/datasources/clickhouse_driver.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector::datasources {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Checks the driver by running SQL on a live server and comparing rows, as JSON, or error texts
// with the expected ones. SetUp turns the service's address into a data source and opens a driver
// for it; the tests run twice, with compression and without. A test that needs other settings,
// rights or credentials prepares a second data source under its own ID and asks GetDriver for
// another driver. Tables carry a suffix taken from the parameter, so the two runs do not drop each
// other's. The guard bypass outlives a test, so it is reset on both sides of one.
core::DataSource SourceOf(const testing::DbService& svc, const std::string& id) {
  core::DataSource ds;
  ds.ID = id;
  ds.Name = id + "-name";
  ds.Type = "clickhouse";
  ds.Host = svc.host;
  ds.Port = svc.port;
  ds.Database = svc.dbname;
  ds.Username = svc.user;
  ds.Password = svc.password;
  ds.Active = true;
  return ds;
}

// The bool parameter is compression: true leaves Extra as it is, false puts "compress" = "false"
// there.
class ClickHouseServer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    detail::SetGuardBypassForTests(false);
    svc_ = testing::ClickHouseService();
    // Without the service the test ends here with driver_ still null; TearDown copes with that.
    SKIP_WITHOUT_SERVICE(svc_, "ClickHouse test server");
    ds_ = SourceOf(*svc_, "ch-main");
    if (!GetParam()) ds_.Extra["compress"] = "false";
    auto d = GetDriver(ds_);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    driver_ = *d;
  }
  void TearDown() override {
    // A failed ASSERT leaves a test body at once, perhaps with the bypass still on; resetting it
    // here keeps it from the next test.
    detail::SetGuardBypassForTests(false);
    // The fixture gives up its own reference before the cache is emptied, so it does not keep the
    // driver alive past the test.
    driver_.reset();
    DropAllCachedDrivers();
  }
  // ASSERT leaves this helper, not the test that called it: after a failed statement the test goes
  // on and may report follow-up failures.
  void Run(const std::string& sql) {
    auto r = driver_->Exec(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  // A table name of this test case's own: the cases run in parallel on one server.
  std::string T(const std::string& base) const { return base + (GetParam() ? "_lz4" : "_plain"); }
  // Gives the first row as a JSON object. A failed query or an empty result gives a JSON null, so
  // the caller's comparison with an object fails instead of reading a missing row.
  json::value One(const std::string& sql, const Args& args = {}) {
    auto rows = driver_->Query(sql, args);
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().Text());
    if (!rows.ok() || rows->empty()) return nullptr;
    return rows->at(0);
  }

  std::optional<testing::DbService> svc_;
  core::DataSource ds_;
  DriverPtr driver_;
};

// Names the instances with the same two words that T() appends to table names.
INSTANTIATE_TEST_SUITE_P(Compression, ClickHouseServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "lz4" : "plain"; });

TEST_P(ClickHouseServer, ArgumentsWithQuotesAndBackslashesArriveIntact) {
  Run("DROP TABLE IF EXISTS " + T("ch_people"));
  Run("CREATE TABLE " + T("ch_people") + " (id UInt32, name String) ENGINE = Memory");
  // The C++ literal's four backslashes are two in the SQL text and one in the stored value; the
  // doubled quote is stored as one. Row 1 thus holds exactly the text of tricky below.
  Run("INSERT INTO " + T("ch_people") + " SELECT 1, 'O''Brien \\\\ x' UNION ALL SELECT 2, 'plain'");
  const std::string tricky = "O'Brien \\ x";
  // Arguments are matched to the question marks by position: the first is echoed in the select
  // list, the second filters on name.
  auto rows = driver_->Query("SELECT id, name, ? AS echo FROM " + T("ch_people") + " WHERE name = ? ORDER BY id",
                             {json::value("it's \\' a \\\\ test"), json::value(tricky)});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0), json::parse(R"({"echo":"it's \\' a \\\\ test","id":1,"name":"O'Brien \\ x"})"));
  // An argument cannot end its literal and add SQL of its own.
  auto injected = driver_->Query("SELECT count() AS n FROM " + T("ch_people") + " WHERE name = ?",
                                 {json::value("x' OR 1=1 OR 'a'='a")});
  ASSERT_TRUE(injected.ok()) << injected.error().Text();
  // Had the quote after x closed the literal, OR 1=1 would have matched both rows and n would be
  // 2.
  EXPECT_EQ(injected->at(0).at("n"), json::value(0));
}

TEST_P(ClickHouseServer, TypesOfTheServerDecode) {
  const json::value row = One(
      "SELECT toInt8(-5) AS i8, toUInt64(18446744073709551615) AS u64, toFloat32(0.1) AS f32, toFloat64(2.5) AS f64, "
      "toDecimal64(12.345, 3) AS dec, 'héllo' AS s, toFixedString('ab', 3) AS fs, toDate('2024-02-29') AS d, "
      "toDateTime('2024-01-02 03:04:05') AS dt, toDateTime('2024-01-02 03:04:05', 'Asia/Tokyo') AS dtz, "
      "toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0') AS u, CAST('b' AS Enum8('a' = 1, 'b' = 2)) AS e, "
      "CAST(NULL AS Nullable(String)) AS ns, toNullable(7) AS nn, NULL AS nothing, [[1], [2, 3]] AS arr, "
      "(1, 'x') AS tup, toLowCardinality('lc') AS lc, [toLowCardinality('a'), toLowCardinality('b')] AS lcs");
  // Several values sit on an edge. u64 is the largest 64-bit unsigned number and does not fit a
  // signed one; f32 must read 0.1, not the widened 0.10000000149; fs keeps the zero byte that pads
  // 'ab' to three. dtz keeps the wall clock of its own zone with the offset +09:00, so it is nine
  // hours earlier in UTC than dt.
  EXPECT_EQ(row, json::parse(R"({"i8":-5,"u64":18446744073709551615,"f32":0.1,"f64":2.5,"dec":12.345,"s":"héllo",
      "fs":"ab\u0000","d":"2024-02-29T00:00:00Z","dt":"2024-01-02T03:04:05Z","dtz":"2024-01-02T03:04:05+09:00",
      "u":"61f0c404-5cb3-11e7-907b-a6006ad3dba0","e":"b","ns":null,"nn":7,"nothing":null,"arr":[[1],[2,3]],
      "tup":[1,"x"],"lc":"lc","lcs":["a","b"]})"))
      << json::serialize(row);
}

TEST_P(ClickHouseServer, ManyBlocksAndAQueryAfterThem) {
  auto rows = driver_->Query("SELECT number AS n, toString(number) AS s FROM system.numbers LIMIT 200000", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  // So many rows exceed one block of the server's usual size, so the driver has to join several;
  // row 199999 is the last one.
  ASSERT_EQ(rows->size(), 200000u);
  EXPECT_EQ(rows->at(199999), json::parse(R"({"n":199999,"s":"199999"})"));
  // Packets left unread from the long result would be taken for the reply to this query if it gets
  // the same connection.
  EXPECT_EQ(One("SELECT 1 AS one"), json::parse(R"({"one":1})"));
}

TEST_P(ClickHouseServer, ServerExceptionsAndRefusedInlineRows) {
  auto rows = driver_->Query("SELECT * FROM no_such_table", {});
  ASSERT_FALSE(rows.ok());
  // rfind with position 0 looks at the start of the text alone, so this is a prefix check.
  EXPECT_EQ(rows.error().Text().rfind("erro ao executar query ClickHouse: code: 60, message: ", 0), 0u) << rows.error().Text();
  EXPECT_NE(rows.error().Text().find("no_such_table"), std::string::npos);
  // This server wants an INSERT's rows as data blocks: refused, nothing stored.
  Run("DROP TABLE IF EXISTS " + T("ch_inline"));
  Run("CREATE TABLE " + T("ch_inline") + " (id UInt32) ENGINE = Memory");
  auto n = driver_->Exec("INSERT INTO " + T("ch_inline") + " VALUES (1)", {});
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Text().find("nothing was inserted"), std::string::npos) << n.error().Text();
  EXPECT_EQ(One("SELECT count() AS n FROM " + T("ch_inline")), json::parse(R"({"n":0})"));
  // INSERT ... SELECT needs no rows from the client, so it is accepted; the count going from 0 to
  // 3 also shows that the refusal left the driver usable.
  Run("INSERT INTO " + T("ch_inline") + " SELECT number FROM system.numbers LIMIT 3");
  EXPECT_EQ(One("SELECT count() AS n FROM " + T("ch_inline")), json::parse(R"({"n":3})"));
}

TEST_P(ClickHouseServer, ExtraSettingsReachTheServer) {
  core::DataSource ds = ds_;
  // A source with other settings goes under another ID, so it is not taken for ch-main, whose
  // driver is already open.
  ds.ID = "ch-settings";
  ds.Extra["max_block_size"] = "1234";
  ds.Extra["log_queries"] = "1";
  auto d = GetDriver(ds);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto rows = (*d)->Query("SELECT name, value FROM system.settings WHERE name IN ('max_block_size', 'max_execution_time') "
                          "ORDER BY name",
                          {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  // max_execution_time is not among the settings given above, yet a limit of 5 is expected in the
  // session.
  EXPECT_EQ(json::value(*rows), json::parse(R"([{"name":"max_block_size","value":"1234"},
      {"name":"max_execution_time","value":"5"}])"));
}

TEST_P(ClickHouseServer, ASettingChangedBySetDoesNotReachTheNextCaller) {
  const std::string ask = "SELECT value FROM system.settings WHERE name = 'max_block_size'";
  const json::value before = One(ask);
  Run("SET max_block_size = 77");
  // A value of 77 would mean that the session changed by SET was handed on to the next call. The
  // earlier value is read from the server, so the test does not depend on its default.
  EXPECT_EQ(One(ask), before);
}

TEST_P(ClickHouseServer, ReadOnlySourceIsRefusedByTheGuardAndByTheServer) {
  Run("DROP TABLE IF EXISTS " + T("ch_ro"));
  Run("CREATE TABLE " + T("ch_ro") + " (id UInt32) ENGINE = Memory");
  core::DataSource ro = ds_;
  ro.ID = T("ch-ro");
  ro.ReadOnly = true;
  auto d = GetDriver(ro);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto n = (*d)->Exec("INSERT INTO " + T("ch_ro") + " SELECT 1", {});
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Text().find("somente-leitura"), std::string::npos);
  // Past the keyword guard, the server's own read-only mode refuses.
  detail::SetGuardBypassForTests(true);
  auto r = (*d)->Query("INSERT INTO " + T("ch_ro") + " SELECT 1", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("readonly"), std::string::npos) << r.error().Text();
  detail::SetGuardBypassForTests(false);
  // Counted through the fixture's writable driver: neither attempt left a row.
  EXPECT_EQ(One("SELECT count() AS n FROM " + T("ch_ro")), json::parse(R"({"n":0})"));
  // After both refusals the read-only driver must still answer a plain query.
  EXPECT_TRUE((*d)->Query("SELECT 1", {}).ok());
}

TEST_P(ClickHouseServer, AUserWhoseProfileIsReadOnlyCanStillQuery) {
  auto ro_svc = testing::ClickHouseReadOnlyService();
  SKIP_WITHOUT_SERVICE(ro_svc, "ClickHouse read-only user");
  core::DataSource ds = SourceOf(*ro_svc, "ch-ro-user");
  ds.ReadOnly = true;
  ds.Extra["max_block_size"] = "100";  // such a session refuses settings: not sent
  auto d = GetDriver(ds);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto rows = (*d)->Query("SELECT ? AS v", {json::value("ok")});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->at(0), json::parse(R"({"v":"ok"})"));
}

TEST_P(ClickHouseServer, TimeLimitAndRowCap) {
  QueryOptions quick;
  quick.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto slow = driver_->Query("SELECT sleep(2)", {}, quick);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().Is(Errc::kTimeout)) << slow.error().Text();
  // The statement sleeps for 2 s, so returning within 1.5 s shows that the 200 ms limit ended the
  // wait, not the end of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  QueryOptions cap;
  cap.max_rows = 5;
  auto capped = driver_->Query("SELECT number AS n FROM system.numbers LIMIT 1000000", {}, cap);
  ASSERT_TRUE(capped.ok()) << capped.error().Text();
  // Reaching the cap is a success with a shortened result, not an error.
  EXPECT_EQ(capped->size(), 5u);
  // The rest of the million rows must not turn up in the reply to the next query.
  EXPECT_EQ(One("SELECT 2 AS two"), json::parse(R"({"two":2})"));
}

TEST_P(ClickHouseServer, SchemaReaderNamesWhatAnOldServerLacks) {
  // This server's system.tables has no total_rows: the reading fails as a whole, clearly.
  auto reader = GetSchemaReader("clickhouse");
  ASSERT_TRUE(reader);
  auto tables = reader->ReadSchema(ds_, 10, 1);
  ASSERT_FALSE(tables.ok());
  // The reader puts its own words before the driver's message, and both are kept in the text.
  EXPECT_EQ(tables.error().Text().rfind("erro ao buscar tabelas: erro ao executar query ClickHouse: code: 47, ", 0), 0u)
      << tables.error().Text();
  EXPECT_NE(tables.error().Text().find("total_rows"), std::string::npos);
}

TEST_P(ClickHouseServer, WrongPasswordIsRefused) {
  core::DataSource bad = ds_;
  bad.ID = "ch-bad";
  bad.Password = "pw-incorrect-9";
  auto d = GetDriver(bad);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text().rfind("erro ao conectar ao ClickHouse: code: ", 0), 0u) << d.error().Text();
  EXPECT_TRUE(d.error().Is(Errc::kAuth)) << d.error().Text();
  // The error text may reach logs or users, so the password that was tried must not be in it.
  EXPECT_EQ(d.error().Text().find("pw-incorrect-9"), std::string::npos);
}

}  // namespace
}  // namespace connector::datasources
