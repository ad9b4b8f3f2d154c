// The Databricks driver against the fake Statement Execution server of tests/support: connection
// texts, named parameters, polling, failures, cancellation at the time limit, chunked and external
// results, and the conversion of values by their manifest types.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/datasources/databricks_driver.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_databricks_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using namespace std::chrono_literals;
using testing::DbxColumn;
using testing::DbxScript;
using testing::FakeDatabricksServer;
namespace json = boost::json;

TEST(DatabricksConnectionString, FollowsTheDataSource) {
  struct Case {
    const char* name;
    std::string database;
    std::string http_path;
    std::int64_t port;
    std::string want;
  };
  // Port 0 stands for 443, and an empty catalog, schema or path is left out of the text. The
  // database splits at its first dot, so a.b.c gives catalog a and schema b.c. The last case puts
  // & and = inside the names: unescaped, they would read as further parameters and change the
  // timeout.
  const Case cases[] = {
      {"catalog_and_schema", "main.sales", "/sql/1.0/warehouses/abc", 0,
       "token:dapi%2Bx@h:443/sql/1.0/warehouses/abc?catalog=main&schema=sales&timeout=30"},
      {"path_without_slash", "main.sales", "sql/1.0/warehouses/abc", 0,
       "token:dapi%2Bx@h:443/sql/1.0/warehouses/abc?catalog=main&schema=sales&timeout=30"},
      {"catalog_only", "main", "/p", 8443, "token:dapi%2Bx@h:8443/p?catalog=main&timeout=30"},
      {"schema_only", ".sales", "/p", 0, "token:dapi%2Bx@h:443/p?schema=sales&timeout=30"},
      {"two_dots", "a.b.c", "/p", 0, "token:dapi%2Bx@h:443/p?catalog=a&schema=b.c&timeout=30"},
      {"empty_database", "", "/p", 0, "token:dapi%2Bx@h:443/p?timeout=30"},
      {"no_path", "", "", 0, "token:dapi%2Bx@h:443?timeout=30"},
      {"separators_escaped", "c&timeout=1.s=x", "/p q", 0,
       "token:dapi%2Bx@h:443/p%20q?catalog=c%26timeout%3D1&schema=s%3Dx&timeout=30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DataSource ds;
    ds.Host = "h";
    ds.Port = c.port;
    // The plus sign must be written as %2B, since many query decoders turn a bare plus into a
    // space; parsing has to give it back unchanged.
    ds.Password = "dapi+x";
    ds.Database = c.database;
    if (!c.http_path.empty()) ds.Extra["http_path"] = c.http_path;
    const std::string text = buildDatabricksConnectionString(ds);
    EXPECT_EQ(text, c.want);
    // Parsing the text just built proves that both functions agree on the escaping, beyond the
    // exact text being right.
    auto dsn = parseDatabricksConnectionString(text);
    ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
    EXPECT_EQ(dsn->token, "dapi+x");
    EXPECT_EQ(dsn->host, "h");
    EXPECT_EQ(dsn->port, c.port == 0 ? 443 : c.port);
    const auto dot = c.database.find('.');
    // Without a dot the position is npos and substr returns the whole name, so "main" is all
    // catalog. For ".sales" the dot is at 0 and the catalog is empty.
    EXPECT_EQ(dsn->catalog, c.database.substr(0, dot));
    EXPECT_EQ(dsn->schema, dot == std::string::npos ? "" : c.database.substr(dot + 1));
    EXPECT_EQ(dsn->timeout_seconds, 30);
  }
}

TEST(DatabricksWarehouse, ComesFromTheHttpPath) {
  EXPECT_EQ(*warehouseFromHttpPath("/sql/1.0/warehouses/abc123"), "abc123");
  EXPECT_EQ(*warehouseFromHttpPath("/sql/1.0/endpoints/abc123/"), "abc123");
  // Three ways to lack a warehouse: no path at all, a cluster path of another form, and a
  // warehouse path whose last segment is empty.
  for (const char* bad : {"", "/sql/protocolv1/o/1234/0123-456789-abc", "/sql/1.0/warehouses/"}) {
    SCOPED_TRACE(bad);
    auto r = warehouseFromHttpPath(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("names no SQL warehouse"), std::string::npos);
  }
}

TEST(DatabricksNamedParameters, OnlyWithArguments) {
  // With no arguments the text passes through untouched, even the bare question mark outside the
  // quotes.
  auto [same, none] = convertToNamedParameters("SELECT '?' , ?", {});
  EXPECT_EQ(same, "SELECT '?' , ?");
  EXPECT_TRUE(none.empty());
  // Once there are arguments, marks are numbered from left to right and the quoted one counts too.
  // It becomes :p2, so the third mark is :p3 and three arguments match three marks.
  auto [text, args] = convertToNamedParameters("SELECT * FROM t WHERE a = ? AND b = '?' AND c = ?",
                                               {json::value(1), json::value("x"), json::value(true)});
  EXPECT_EQ(text, "SELECT * FROM t WHERE a = :p1 AND b = ':p2' AND c = :p3");
  EXPECT_EQ(args.size(), 3u);
}

class DatabricksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
  }
  void TearDown() override { DropAllCachedDrivers(); }

  core::DataSource SourceFor(const FakeDatabricksServer& dbx) {
    // The client must trust the fake server's certificate before a driver connects over TLS, so
    // the tests get their data source here and open the driver afterwards.
    EXPECT_GT(http::AddExtraCaPem(dbx.CaPem()), 0);
    core::DataSource ds;
    ds.ID = "dbx-1";
    ds.Name = "lakehouse";
    ds.Type = "databricks";
    ds.Host = dbx.Host();
    ds.Port = dbx.Port();
    ds.Password = dbx.Token();
    ds.Database = "main.sales";
    ds.Extra["http_path"] = dbx.HttpPath();
    return ds;
  }
  DriverPtr Open(const core::DataSource& ds) {
    // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT and
    // reported as a null pointer, which the caller then asserts on.
    auto d = NewDatabricksDriver(ds);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : nullptr;
  }
};

TEST_F(DatabricksTest, NamedParametersCatalogSchemaAndWaitTime) {
  FakeDatabricksServer dbx([](const json::object&) {
    DbxScript s;
    s.columns = {{"n", "INT"}};
    s.chunks = {json::array{json::array{"7"}}};
    return s;
  });
  auto driver = Open(SourceFor(dbx));
  ASSERT_TRUE(driver);
  // One argument of each kind the test covers: text, whole number, fraction, boolean and null.
  ASSERT_TRUE(driver->Query("SELECT n FROM t WHERE a = ? AND b = ? AND c = ? AND d = ? AND e = ?",
                            {json::value("O'Brien"), json::value(5), json::value(2.5), json::value(true),
                             json::value(nullptr)})
                  .ok());
  ASSERT_TRUE(driver->Query("SELECT n FROM t WHERE x = '?'", {}).ok());
  auto subs = dbx.Submissions();
  // Exactly two submissions also shows that opening the driver sent no statement of its own.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].at("statement"), json::value("SELECT n FROM t WHERE a = :p1 AND b = :p2 AND c = :p3 AND d = :p4 AND e = :p5"));
  // Values travel as strings with their type beside them, so 5 becomes "5" with BIGINT. The null
  // has type VOID and no value member at all.
  EXPECT_EQ(subs[0].at("parameters"), json::parse(R"([{"name":"p1","type":"STRING","value":"O'Brien"},
      {"name":"p2","type":"BIGINT","value":"5"},{"name":"p3","type":"DOUBLE","value":"2.5"},
      {"name":"p4","type":"BOOLEAN","value":"true"},{"name":"p5","type":"VOID"}])"));
  EXPECT_EQ(subs[1].at("statement"), json::value("SELECT n FROM t WHERE x = '?'"));
  // Without arguments the member is absent rather than an empty list, and the quoted question mark
  // above is not rewritten.
  EXPECT_FALSE(subs[1].contains("parameters"));
  for (const auto& s : subs) {
    EXPECT_EQ(s.at("warehouse_id"), json::value(dbx.WarehouseId()));
    EXPECT_EQ(s.at("catalog"), json::value("main"));
    EXPECT_EQ(s.at("schema"), json::value("sales"));
    EXPECT_EQ(s.at("format"), json::value("JSON_ARRAY"));
    EXPECT_EQ(s.at("disposition"), json::value("INLINE"));
    EXPECT_EQ(s.at("on_wait_timeout"), json::value("CONTINUE"));
    EXPECT_EQ(s.at("wait_timeout"), json::value("0s"));  // the tests' limit is too short to wait 5 s
  }

  // With the real limit of 60 s the server may hold the reply up to its maximum of 50 s.
  SetTimings(Timings());
  // The driver was opened under the short test timings, so the changed wait time shows that it
  // reads the limit for each query and not once at construction. SetUp puts the short timings back
  // for the next test.
  ASSERT_TRUE(driver->Query("SELECT n FROM t", {}).ok());
  EXPECT_EQ(dbx.Submissions().back().at("wait_timeout"), json::value("50s"));
}

TEST_F(DatabricksTest, AStatementThatRunsIsPolledUntilItEnds) {
  FakeDatabricksServer dbx([](const json::object&) {
    DbxScript s;
    // The statement is still running when submitted and reaches its end on the third poll, so one
    // Query call has to go through the whole polling loop.
    s.polls_before_end = 3;
    s.columns = {{"n", "INT"}};
    s.chunks = {json::array{json::array{"1"}, json::array{"2"}}};
    return s;
  });
  auto driver = Open(SourceFor(dbx));
  ASSERT_TRUE(driver);
  auto rows = driver->Query("SELECT n FROM t", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(json::value(*rows), json::parse(R"([{"n":1},{"n":2}])"));
  std::size_t polls = 0;
  // Only GET requests on a statement's own path count as polls; the submission is not a GET. Three
  // polls for three steps means the last one already brings the end state and no extra request
  // follows.
  for (const auto& r : dbx.Requests())
    if (r.method == "GET" && r.path.starts_with("/api/2.0/sql/statements/st-")) ++polls;
  EXPECT_EQ(polls, 3u);
}

TEST_F(DatabricksTest, FailedCancelledAndClosedStatements) {
  struct Case {
    const char* name;
    std::string state;
    std::string want;
  };
  const Case cases[] = {
      {"failed", "FAILED",
       "erro ao executar query Databricks: databricks: statement failed: [TABLE_OR_VIEW_NOT_FOUND] The table "
       "`nope` cannot be found."},
      {"cancelled", "CANCELED", "erro ao executar query Databricks: databricks: statement was canceled"},
      {"closed", "CLOSED", "erro ao executar query Databricks: databricks: statement was closed"},
  };
  // The handler holds this variable by reference, so one server and one driver serve all cases. It
  // must be set before each query, because the handler reads it when the statement arrives.
  std::string state;
  FakeDatabricksServer dbx([&](const json::object&) {
    DbxScript s;
    // The end state arrives with a poll and not with the submission. The error code and message
    // are set in every case, but only FAILED shows them; the other two have fixed texts.
    s.polls_before_end = 1;
    s.end_state = state;
    s.error_code = "TABLE_OR_VIEW_NOT_FOUND";
    s.error_message = "The table `nope` cannot be found.";
    return s;
  });
  auto driver = Open(SourceFor(dbx));
  ASSERT_TRUE(driver);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = c.state;
    auto rows = driver->Query("SELECT * FROM nope", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Text(), c.want);
  }
}

TEST_F(DatabricksTest, AStatementPastTheTimeLimitIsCancelled) {
  Timings t = Timings::ForTests();
  // The short limit has to be in place before the query starts; the statement itself would run
  // without end.
  t.databricks_query_timeout = 300ms;
  SetTimings(t);
  FakeDatabricksServer dbx([](const json::object&) {
    DbxScript s;
    s.never_ends = true;
    return s;
  });
  auto driver = Open(SourceFor(dbx));
  ASSERT_TRUE(driver);
  const auto start = std::chrono::steady_clock::now();
  auto rows = driver->Query("SELECT slow()", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Is(Errc::kTimeout)) << rows.error().Text();
  EXPECT_NE(rows.error().Text().find("context deadline exceeded"), std::string::npos);
  // The bound is ten times the 300 ms limit, which leaves room for a slow machine yet still
  // catches a call that waits on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Giving up locally is not enough: the server must be told once to stop the statement, or it
  // would go on running.
  EXPECT_EQ(dbx.Cancels().size(), 1u);
}

TEST_F(DatabricksTest, ChunkedAndExternalResultsAreFollowed) {
  for (bool external : {false, true}) {
    SCOPED_TRACE(external ? "external links" : "inline chunks");
    FakeDatabricksServer dbx([&](const json::object&) {
      DbxScript s;
      s.columns = {{"n", "LONG"}, {"s", "STRING"}};
      // Chunks of 2, 1 and 1 rows make the reader follow two further chunks and join the rows in
      // order. The null in the middle chunk must come out as null and not as an empty text.
      s.chunks = {json::array{json::array{"1", "a"}, json::array{"2", "b"}}, json::array{json::array{"3", nullptr}},
                  json::array{json::array{"4", "d"}}};
      s.external_links = external;
      return s;
    });
    core::DataSource ds = SourceFor(dbx);
    // The source's own setting selects the disposition; left unset, the driver asks for INLINE, as
    // the check below shows for both.
    if (external) ds.Extra["disposition"] = "EXTERNAL_LINKS";
    auto driver = Open(ds);
    ASSERT_TRUE(driver);
    auto rows = driver->Query("SELECT n, s FROM t", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(json::value(*rows),
              json::parse(R"([{"n":1,"s":"a"},{"n":2,"s":"b"},{"n":3,"s":null},{"n":4,"s":"d"}])"));
    EXPECT_EQ(dbx.Submissions().back().at("disposition"), json::value(external ? "EXTERNAL_LINKS" : "INLINE"));

    // A cap stops the reading and asks the server for no more.
    QueryOptions cap;
    // The first chunk alone holds two rows, so the cap is met before the second chunk is needed.
    // The same number goes to the server as row_limit.
    cap.max_rows = 2;
    auto capped = driver->Query("SELECT n, s FROM t", {}, cap);
    ASSERT_TRUE(capped.ok()) << capped.error().Text();
    EXPECT_EQ(capped->size(), 2u);
    EXPECT_EQ(dbx.Submissions().back().at("row_limit"), json::value(2));
  }
}

TEST_F(DatabricksTest, ValuesFollowTheirManifestTypes) {
  struct Case {
    const char* type;
    json::value cell;
    json::value want;
  };
  auto j = [](const char* text) { return json::parse(text); };
  // LONG uses 2^53 + 1, which a double cannot hold, so a detour through floating point would
  // change it. NaN stays text because JSON has no such number. DECIMAL becomes the number 1234.5,
  // DATE gains midnight UTC, and TIMESTAMP loses its fraction .678. BINARY is base64: AQL/ decodes
  // to the bytes 1, 2 and 255. Nested types are parsed into JSON, and a null stays null under a
  // typed column too.
  const Case cases[] = {
      {"BOOLEAN", "true", true},
      {"BYTE", "-5", -5},
      {"INT", "2147483647", 2147483647},
      {"LONG", "9007199254740993", std::int64_t{9007199254740993}},
      {"FLOAT", "0.5", 0.5},
      {"DOUBLE", "NaN", "NaN"},
      {"DECIMAL", "1234.50", 1234.5},
      {"STRING", "São Paulo", "São Paulo"},
      {"DATE", "2024-02-29", "2024-02-29T00:00:00Z"},
      {"TIMESTAMP", "2024-01-02T03:04:05.678Z", "2024-01-02T03:04:05Z"},
      {"TIMESTAMP_NTZ", "2024-01-02T03:04:05", "2024-01-02T03:04:05Z"},
      {"BINARY", "AQL/", "\x01\x02\xff"},
      {"ARRAY", "[1,2,3]", j("[1,2,3]")},
      {"MAP", R"({"a":1})", j(R"({"a":1})")},
      {"STRUCT", R"({"x":"y","z":[true]})", j(R"({"x":"y","z":[true]})")},
      {"INTERVAL", "1 day", "1 day"},
      {"NULL", nullptr, nullptr},
      {"INT", nullptr, nullptr},
  };
  // Shared by reference with the handler, which picks the column type and cell from it.
  std::size_t i = 0;
  FakeDatabricksServer dbx([&](const json::object&) {
    DbxScript s;
    s.columns = {{"v", cases[i].type}};
    s.chunks = {json::array{json::array{cases[i].cell}}};
    return s;
  });
  auto driver = Open(SourceFor(dbx));
  ASSERT_TRUE(driver);
  // The loop must advance the outer i. A new variable declared here would hide it, and the server
  // would answer every query with the first case.
  for (i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].type);
    auto rows = driver->Query("SELECT v", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).at("v"), cases[i].want) << json::serialize(rows->at(0));
  }
}

TEST_F(DatabricksTest, ExecCountsChangedRowsAndReadOnlySourcesRefuseWrites) {
  FakeDatabricksServer dbx([](const json::object&) {
    DbxScript s;
    // Both counters say 3 for the same three rows, and the expected result is 3, so they are not
    // added up to 6.
    s.columns = {{"num_affected_rows", "LONG"}, {"num_inserted_rows", "LONG"}};
    s.chunks = {json::array{json::array{"3", "3"}}};
    return s;
  });
  core::DataSource ds = SourceFor(dbx);
  auto driver = Open(ds);
  ASSERT_TRUE(driver);
  auto n = driver->Exec("INSERT INTO t VALUES (?), (?), (?)", {json::value(1), json::value(2), json::value(3)});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 3);

  ds.ID = "dbx-ro";
  // Only the flag and the ID differ from the source that could write, so the refusals below come
  // from the flag.
  ds.ReadOnly = true;
  auto ro = Open(ds);
  ASSERT_TRUE(ro);
  const std::size_t before = dbx.Submissions().size();
  // Exec is refused even for a plain SELECT: on a read-only source the method itself counts as a
  // write. Query looks at the text instead and has its own error message.
  auto refused = ro->Exec("SELECT 1", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "datasource 'lakehouse' e somente-leitura: comando de escrita bloqueado");
  // A name that is a write verb counts like any other text.
  auto q = ro->Query("SELECT * FROM main.`delete`.t", {});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Text(), "datasource 'lakehouse' e somente-leitura: escrita detectada na query bloqueada");
  // An unchanged count proves that both refusals happened before anything was submitted.
  EXPECT_EQ(dbx.Submissions().size(), before);
}

TEST_F(DatabricksTest, ConstructionFailuresNameTheCause) {
  FakeDatabricksServer dbx;
  core::DataSource ds = SourceFor(dbx);
  struct Case {
    const char* name;
    std::function<void(core::DataSource&)> change;
    std::string want_prefix;
    Errc kind;
  };
  // The first two cases reach the server and carry its HTTP status, with 401 mapped to kAuth and
  // 404 to kDriver. The cluster path has another prefix and kInvalidInput, because no warehouse
  // can be taken from it.
  const Case cases[] = {
      {"wrong_token", [](core::DataSource& d) { d.Password = "dapi-wrong"; },
       "erro ao conectar ao Databricks: databricks: HTTP 401: UNAUTHENTICATED: ", Errc::kAuth},
      {"unknown_warehouse", [](core::DataSource& d) { d.Extra["http_path"] = "/sql/1.0/warehouses/other"; },
       "erro ao conectar ao Databricks: databricks: HTTP 404: RESOURCE_DOES_NOT_EXIST: ", Errc::kDriver},
      {"cluster_path", [](core::DataSource& d) { d.Extra["http_path"] = "/sql/protocolv1/o/1/0123-456789-abc"; },
       "erro ao abrir conexão Databricks: databricks: http_path ", Errc::kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so one fault does not carry over into the next and ds stays
    // valid for the last check.
    core::DataSource d = ds;
    c.change(d);
    auto r = NewDatabricksDriver(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.want_prefix, 0), 0u) << r.error().Text();
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Text();
    // The token must not appear in the error text; in the first case that is the wrong token the
    // server has just refused.
    EXPECT_EQ(r.error().Text().find(d.Password), std::string::npos);
  }
  // The unchanged source opens through GetDriver, so the failures above come from the changed
  // fields and not from the setup.
  auto d = GetDriver(ds);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->Type(), "databricks");
}

}  // namespace
}  // namespace connector::datasources
