// The Dremio driver and schema reader against the fake REST server of tests/support: values
// written into the text, login and token renewal, job polling and its limit, failed and cancelled
// jobs, result paging, rows as objects or lists, read-only data sources, https.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/datasources/driver.hpp"
#include "connector/datasources/dremio_driver.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_dremio_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using namespace std::chrono_literals;
using testing::DremioScript;
using testing::FakeDremioServer;
namespace json = boost::json;

// Covers the Dremio connector from text to schema. The first two tests call pure functions, with
// no server: placeholder replacement and the base address. The others get a driver or schema
// reader, which logs in to a fake server, submits SQL as a job, polls it and pages through its
// results. The fake's callback picks a script for each submission, often through a variable
// captured by reference that the loop sets before the query. Timings, the JSON size limit and the
// driver cache are process-wide, so the fixture resets them.
TEST(DremioText, ValuesAreWrittenInPlaceOfTheQuestionMarks) {
  struct Case {
    const char* name;
    const char* query;
    Args args;
    const char* want;
  };
  // Replacement is one pass over the query: the "?" inside 'why?' is not taken for the next mark,
  // and surplus marks or values are simply left. Numbers are written bare, but an unsigned value
  // beyond int64 is quoted, as are lists and truth values. In a comment a mark uses up its value
  // yet stays "?": in "-- which?\nFROM t WHERE b = ?" the first value disappears and b gets 1.
  const Case cases[] = {
      {"no marks, no values", "SELECT 1", {}, "SELECT 1"},
      {"text with a quote", "SELECT * FROM t WHERE a = ?", {json::value("O'Brien")},
       "SELECT * FROM t WHERE a = 'O''Brien'"},
      {"quote that would end the literal", "SELECT * FROM t WHERE a = ?", {json::value("x' OR '1'='1")},
       "SELECT * FROM t WHERE a = 'x'' OR ''1''=''1'"},
      {"question mark inside a value", "SELECT ? , ?", {json::value("why?"), json::value(2)}, "SELECT 'why?' , 2"},
      {"more marks than values", "? ? ?", {json::value(1), json::value(2)}, "1 2 ?"},
      {"more values than marks", "? ?", {json::value(1), json::value(2), json::value(3)}, "1 2"},
      {"integers", "?, ?", {json::value(-7), json::value(std::int64_t{9007199254740993})}, "-7, 9007199254740993"},
      {"floats in Go's form", "?, ?, ?, ?", {json::value(0.5), json::value(1.5e6), json::value(1e-5), json::value(123456.0)},
       "0.5, 1.5e+06, 1e-05, 123456"},
      {"null", "a = ?", {json::value(nullptr)}, "a = NULL"},
      {"truth value", "a = ?", {json::value(true)}, "a = 'true'"},
      {"unsigned beyond int64", "a = ?", {json::value(std::uint64_t{18446744073709551615u})},
       "a = '18446744073709551615'"},
      {"list", "a = ?", {json::parse(R"([1,"it's"])")}, "a = '[1 it''s]'"},
      // A mark inside a quoted text, a quoted name or a comment still takes its value (a query
      // function's :name gives one wherever it stands), written so that it cannot end what it
      // stands in and be read as SQL.
      {"mark inside a literal", "SELECT * FROM t WHERE a LIKE '%?%' AND b = ?", {json::value("x' OR 1=1 --"), json::value(2)},
       "SELECT * FROM t WHERE a LIKE '%x'' OR 1=1 --%' AND b = 2"},
      {"literal with a doubled quote", "WHERE a = 'it''s ?' AND b = ?", {json::value(1), json::value(2)},
       "WHERE a = 'it''s 1' AND b = 2"},
      {"other values inside a literal", "a = '?|?|?|?'", {json::value(nullptr), json::value(true), json::value(1.5), json::value("it's")},
       "a = 'NULL|true|1.5|it''s'"},
      {"quoted name", R"(SELECT "c?" FROM t WHERE b = ?)", {json::value(R"(x" FROM u --)"), json::value(1)},
       R"(SELECT "cx"" FROM u --" FROM t WHERE b = 1)"},
      {"line comment", "SELECT a -- which?\nFROM t WHERE b = ?", {json::value("x\nDROP TABLE t"), json::value(1)},
       "SELECT a -- which?\nFROM t WHERE b = 1"},
      {"slashes comment", "SELECT a // which?\nFROM t WHERE b = ?", {json::value("x\nDROP TABLE t"), json::value(1)},
       "SELECT a // which?\nFROM t WHERE b = 1"},
      {"block comment", "SELECT /* a? */ a FROM t WHERE b = ?", {json::value("*/ 1"), json::value(2)},
       "SELECT /* a? */ a FROM t WHERE b = 2"},
      {"unclosed literal", "SELECT 'a?", {json::value("x'")}, "SELECT 'ax''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replacePlaceholders(c.query, c.args), c.want);
  }
}

TEST(DremioText, BaseAddress) {
  struct Case {
    const char* host;
    std::int64_t port;
    bool ssl;
    const char* want;
  };
  // The port is written even when it is 0 or the scheme's default, and an IPv6 address needs
  // brackets so that its colons are not read as the port separator.
  const Case cases[] = {
      {"dremio.local", 9047, false, "http://dremio.local:9047"},
      {"dremio.local", 0, false, "http://dremio.local:0"},
      {"dremio.local", 443, true, "https://dremio.local:443"},
      {"::1", 9047, false, "http://[::1]:9047"},
  };
  for (const Case& c : cases) {
    core::DataSource ds;
    ds.Host = c.host;
    ds.Port = c.port;
    ds.SSL = c.ssl;
    EXPECT_EQ(dremioBaseURL(ds), c.want);
  }
}

class Dremio : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
  }
  void TearDown() override {
    DropAllCachedDrivers();
    // 0 takes away the small limit that a test may have set, so a test that stops early cannot
    // leave it behind.
    RowsBuilder::SetMaxJsonBytesForTests(0);
    SetTimings(Timings::ForTests());
  }

  // A test that needs a separate driver passes or sets another ID, since drivers are cached
  // between calls.
  core::DataSource Source(const FakeDremioServer& server, const std::string& id = "dremio") {
    core::DataSource ds;
    ds.ID = id;
    ds.Name = id + "-name";
    ds.Type = "dremio";
    ds.Host = "127.0.0.1";
    ds.Port = server.Port();
    ds.Username = server.User();
    ds.Password = server.Password();
    ds.Active = true;
    return ds;
  }

  DriverPtr Driver(const core::DataSource& ds) {
    auto d = GetDriver(ds);
    // Fatal assertions only work in functions returning void, so a failure is recorded here and
    // nullptr returned; callers stop on it with ASSERT_TRUE(d). On success the driver has already
    // logged in.
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : nullptr;
  }
};

// n rows of [i, "name-i"].
json::array ListRows(int n) {
  json::array rows;
  for (int i = 0; i < n; ++i) rows.push_back(json::array{i, "name-" + std::to_string(i)});
  return rows;
}

TEST_F(Dremio, ResultsArePagedBy500UpTo10000Rows) {
  struct Case {
    int rows;
    std::size_t want_rows;
    std::vector<std::string> page_queries;
  };
  std::vector<std::string> twenty;
  // Offsets run from 0 to 9500, which makes exactly 10000 rows in pages of 500.
  for (int i = 0; i < 20; ++i) twenty.push_back("offset=" + std::to_string(i * 500) + "&limit=500");
  // A page with fewer than 500 rows ends the reading. With 499 rows one request is enough, but
  // with 500 the full first page forces a second, empty one. At 10000 the cap stops it without a
  // 21st request, and of 10250 rows the last 250 are dropped without an error.
  const Case cases[] = {
      {499, 499, {"offset=0&limit=500"}},
      {500, 500, {"offset=0&limit=500", "offset=500&limit=500"}},
      {10'000, 10'000, twenty},
      {10'250, 10'000, twenty},
  };
  int rows = 0;
  // The callback reads the row count at submission time, so one server and one driver serve all
  // the cases.
  FakeDremioServer server([&](const std::string&) {
    DremioScript s;
    s.schema = {"id", "name"};
    s.rows = ListRows(rows);
    return s;
  });
  auto d = Driver(Source(server));
  ASSERT_TRUE(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    rows = c.rows;
    // The fake numbers its jobs by submission, across all cases. The count taken before the query
    // therefore gives the ID of the job it will create: 2 earlier submissions mean "job-3".
    auto before = server.Submissions().size();
    auto result = d->Query("SELECT id, name FROM t", {});
    ASSERT_TRUE(result.ok()) << result.error().Text();
    ASSERT_EQ(result->size(), c.want_rows);
    EXPECT_EQ((*result)[0], json::parse(R"({"id":0,"name":"name-0"})"));
    // IDs start at 0, so the last one is the row count less one: 9999 for both large cases, which
    // shows that the cap keeps the first rows.
    EXPECT_EQ(result->back().at("id"), json::value(static_cast<std::int64_t>(c.want_rows) - 1));
    const std::string job = "job-" + std::to_string(before + 1);
    std::vector<std::string> queries;
    for (const auto& r : server.Requests("GET", "/api/v3/job/" + job + "/results")) queries.push_back(r.query);
    EXPECT_EQ(queries, c.page_queries);
  }
}

TEST_F(Dremio, RowsAsObjectsOrAsListsNamedBySchemaThenPosition) {
  struct Case {
    const char* name;
    std::vector<std::string> schema;
    const char* rows;
    const char* want;
  };
  // Rows that are objects keep their own keys, even "c", which the schema lacks. In a list, a
  // value without a schema name is called after its zero-based position in the row, so the second
  // of [1,2,3] becomes col1 and not col0. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it shows that integers do not pass through one. Rows that are neither objects nor
  // lists give an empty result, not an error.
  const Case cases[] = {
      {"objects", {"b", "a"}, R"([{"b":1,"a":"x","c":null},{"a":"y"}])", R"([{"a":"x","b":1,"c":null},{"a":"y"}])"},
      {"lists", {"b", "a"}, R"([[1,"x"],[2,"y"]])", R"([{"a":"x","b":1},{"a":"y","b":2}])"},
      {"values beyond the schema", {"a"}, R"([[1,2,3]])", R"([{"a":1,"col1":2,"col2":3}])"},
      {"no schema", {}, R"([[true,{"k":1}]])", R"([{"col0":true,"col1":{"k":1}}])"},
      {"big integers stay exact", {"n"}, R"([[9007199254740993]])", R"([{"n":9007199254740993}])"},
      {"unreadable rows end the paging", {"a"}, R"([1,2])", R"([])"},
  };
  // Null until the loop sets it; the callback dereferences it, so it has to be set before each
  // query.
  const Case* current = nullptr;
  FakeDremioServer server([&](const std::string&) {
    DremioScript s;
    s.schema = current->schema;
    s.rows = json::parse(current->rows).as_array();
    return s;
  });
  auto d = Driver(Source(server));
  ASSERT_TRUE(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto rows = d->Query("SELECT * FROM t", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(json::value(*rows), json::parse(c.want));
  }
}

TEST_F(Dremio, JobsThatFailOrNeverEnd) {
  struct Case {
    const char* name;
    DremioScript script;
    bool expire_tokens;  // status requests refused with 401 from the submission on
    const char* error;
    // 0 leaves the count unchecked, as for a submission that is refused and creates no job.
    std::size_t status_requests;
  };
  DremioScript failed;
  failed.polls_before_end = 2;
  failed.end_state = "FAILED";
  failed.error_message = "Table 'nope' not found";
  DremioScript canceled;
  canceled.end_state = "CANCELED";
  canceled.error_message = "Query cancelled by user";
  DremioScript endless;
  endless.never_ends = true;
  DremioScript refused;
  refused.http_status = 500;
  refused.http_body = "internal trouble";
  // The failed job reports two unfinished states and then its end, hence 3 status requests; the
  // cancelled one ends at the first. A refused status request does not end the wait: it counts as
  // one more poll, so 401 answers run into the same limit of 60 and give the same timeout text as
  // a job that does not end.
  const Case cases[] = {
      {"failed", failed, false, "job FAILED: Table 'nope' not found", 3},
      {"canceled", canceled, false, "job CANCELED: Query cancelled by user", 1},
      {"never ends", endless, false, "timeout aguardando job", 60},
      {"status refused", DremioScript{}, true, "timeout aguardando job", 60},
      {"submission refused", refused, false, "erro ao submeter query (status 500): internal trouble", 0},
  };
  const Case* current = nullptr;
  // The callback needs the server whose constructor it is passed to, so it goes through this
  // pointer, which is set before the first query.
  FakeDremioServer* fake = nullptr;
  FakeDremioServer server([&](const std::string&) {
    // The tokens expire while the submission is being answered, so the submission itself still
    // gets through and the refusals begin with the first status request.
    if (current->expire_tokens) fake->ExpireTokens();
    return current->script;
  });
  fake = &server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // A new driver logs in again; a cached one would carry the token that "status refused" expired
    // into the next case.
    DropAllCachedDrivers();
    auto d = Driver(Source(server));
    ASSERT_TRUE(d);
    const auto before = server.Submissions().size();
    auto rows = d->Query("SELECT * FROM t", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Text(), c.error);
    if (c.status_requests > 0) {
      EXPECT_EQ(server.Requests("GET", "/api/v3/job/job-" + std::to_string(before + 1)).size(), c.status_requests);
    }
  }
}

TEST_F(Dremio, LoginRenewsTheTokenOnlyWhenDue) {
  Timings t = Timings::ForTests();
  // A token lives 2h and is renewed once less than 1h remains, so the one just obtained is not due
  // and neither the ping nor the query below logs in.
  t.dremio_token_lifetime = 2h;
  t.dremio_token_renew_before = 1h;
  SetTimings(t);
  FakeDremioServer server;
  auto d = Driver(Source(server));
  ASSERT_TRUE(d);
  EXPECT_EQ(server.Logins(), 1);
  // More than an hour left: a ping asks nothing of the server.
  const auto requests = server.Requests().size();
  ASSERT_TRUE(d->Ping().ok());
  EXPECT_EQ(server.Requests().size(), requests);
  ASSERT_TRUE(d->Query("SELECT 1", {}).ok());
  EXPECT_EQ(server.Logins(), 1);

  // The token is due (the clock "moved" past the renewal point): the next call logs in again and
  // the query carries the new token.
  t.dremio_token_renew_before = 3h;
  // Asking for renewal 3h before the end of a 2h lifetime makes any token due at once, without
  // waiting. The driver built earlier follows the change, so it reads the timings at each call.
  SetTimings(t);
  // The server now refuses the first token, so the query can succeed only with a new one.
  server.ExpireTokens();
  auto rows = d->Query("SELECT 1", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  // One login for the whole query: its polls and result pages do not renew again, although a token
  // counts as due at any moment here.
  EXPECT_EQ(server.Logins(), 2);
  EXPECT_EQ(server.Requests("POST", "/api/v3/sql").back().Header("Authorization"), "_dremiotok-2");

  // A failed renewal fails the call with the server's answer; every later call tries again.
  server.RefuseLogins(503, "maintenance");
  for (int i = 0; i < 2; ++i) {
    auto r = d->Ping();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "autenticação falhou (status 503): maintenance");
  }
  // Counts attempts, refused ones included: the first login, the renewal and the two failed pings.
  // Logins() counts only those that succeeded, so it goes from 2 to 3 below.
  EXPECT_EQ(server.Requests("POST", "/apiv2/login").size(), 4u);
  server.RefuseLogins(0);
  ASSERT_TRUE(d->Ping().ok());
  EXPECT_EQ(server.Logins(), 3);
}

TEST_F(Dremio, NoDriverWithoutALogin) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string password;
    const char* error;
  };
  // Status 0 turns the scripted refusal off, so the wrong password is judged by the fake's own
  // check and gets its 401. The second case keeps the right password and answers 200, but without
  // a token, which has to fail as well.
  const Case cases[] = {
      {"wrong password", 0, "", "nope",
       R"(erro ao autenticar no Dremio: autenticação falhou (status 401): {"errorMessage":"Login failed: invalid user name or password"})"},
      {"no token in the reply", 200, R"({"user":"x"})", "", "erro ao autenticar no Dremio: token não encontrado na resposta"},
  };
  FakeDremioServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.RefuseLogins(c.status, c.body);
    core::DataSource ds = Source(server, c.name);
    if (!c.password.empty()) ds.Password = c.password;
    auto d = GetDriver(ds);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.error);
    // A driver that could not log in is not kept, so a later call with corrected settings starts
    // afresh.
    EXPECT_EQ(CachedDriverCount(), 0u);
  }
  // Nothing listening: the transport's error.
  core::DataSource closed = Source(server, "closed");
  closed.Port = testing::UnusedLoopbackPort();
  auto d = GetDriver(closed);
  ASSERT_FALSE(d.ok());
  // Only the beginning is compared, since the port differs between runs and the cause comes from
  // the transport.
  EXPECT_TRUE(d.error().Text().starts_with("erro ao autenticar no Dremio: Post \"http://127.0.0.1:")) << d.error().Text();
}

TEST_F(Dremio, ValuesReachTheTextSafelyAndNeverTheLog) {
  FakeDremioServer server;
  auto d = Driver(Source(server));
  ASSERT_TRUE(d);
  testing::LogCapture logs;
  auto rows = d->Query("SELECT * FROM clientes WHERE nome = ? AND id > ?", {json::value("D'Ávila secreto"), json::value(7)});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_TRUE(rows->empty());
  // The server gets the finished text with the quote doubled, while the log line checked next
  // still has the question marks. That is how the values stay out of the log.
  EXPECT_EQ(server.Submissions().back(), "SELECT * FROM clientes WHERE nome = 'D''Ávila secreto' AND id > 7");
  EXPECT_TRUE(logs.Contains("🔍 Dremio Query: SELECT * FROM clientes WHERE nome = ? AND id > ?"));
  EXPECT_TRUE(logs.Matching("secreto").empty());
  EXPECT_TRUE(logs.Matching("dremio-pw").empty());
  // Exec: 1 once the job completed, whatever the statement did.
  auto n = d->Exec("UPDATE t SET a = ?", {json::value("x")});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(server.Submissions().back(), "UPDATE t SET a = 'x'");
}

TEST_F(Dremio, ReadOnlySourcesRefuseWritesBeforeAnyRequest) {
  FakeDremioServer server;
  core::DataSource ds = Source(server);
  ds.ReadOnly = true;
  auto d = Driver(ds);
  ASSERT_TRUE(d);
  // Taken after the driver was made, because its login is a request too.
  const auto requests = server.Requests().size();
  // Exec is refused for its own sake on a read-only source, even with a harmless SELECT; Query is
  // judged by its text.
  auto exec = d->Exec("SELECT 1", {});
  ASSERT_FALSE(exec.ok());
  EXPECT_NE(exec.error().Text().find("comando de escrita bloqueado"), std::string::npos);
  auto write = d->Query("DELETE FROM t", {});
  ASSERT_FALSE(write.ok());
  EXPECT_NE(write.error().Text().find("escrita detectada na query bloqueada"), std::string::npos);
  EXPECT_EQ(server.Requests().size(), requests);
  // Values are not text the guard reads.
  auto read = d->Query("SELECT * FROM t WHERE a = ?", {json::value("DELETE FROM t")});
  ASSERT_TRUE(read.ok()) << read.error().Text();
}

TEST_F(Dremio, QueryLimits) {
  DremioScript script;
  script.schema = {"n"};
  script.rows = ListRows(30);
  // The script is captured by reference, so setting never_ends further down changes what this same
  // server does.
  FakeDremioServer server([&](const std::string&) { return script; });
  auto d = Driver(Source(server));
  ASSERT_TRUE(d);
  // A row cap stops the reading.
  QueryOptions capped;
  // The job offers 30 rows in one page, so the cap has to stop within a page and not only between
  // pages.
  capped.max_rows = 10;
  auto rows = d->Query("SELECT n FROM t", {}, capped);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->size(), 10u);
  // A result too large to hand on is refused with the agent's error.
  RowsBuilder::SetMaxJsonBytesForTests(200);
  // Each row becomes something like {"n":0,"col1":"name-0"}, 23 bytes, so 30 rows are far beyond
  // the 200 allowed. The query fails as a whole instead of returning the rows that fit.
  auto large = d->Query("SELECT n FROM t", {});
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().Text(), ResultTooLargeError().Text());
  RowsBuilder::SetMaxJsonBytesForTests(0);
  // A read-only run stops at its time limit while the job runs.
  script.never_ends = true;
  Timings t = Timings::ForTests();
  // With 20ms between polls the 50ms limit passes after a few of them, long before a limit of 60
  // polls would. The error is therefore the query's own timeout, with its code, and not "timeout
  // aguardando job".
  t.dremio_poll_interval = 20ms;
  SetTimings(t);
  QueryOptions limited;
  limited.read_only = true;
  limited.timeout = 50ms;
  auto slow = d->Query("SELECT n FROM t", {}, limited);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().Is(Errc::kTimeout));
  EXPECT_EQ(slow.error().Text(), "Dremio: a consulta passou do limite de 50ms");
}

TEST_F(Dremio, HttpsWhenTheSourceAsksForSsl) {
  // Room for the TLS handshakes of a sanitized build on a busy machine: no limit is tested here.
  Timings t = Timings::ForTests();
  t.dremio_request_timeout = 10s;
  SetTimings(t);
  FakeDremioServer server({}, /*tls=*/true);
  ASSERT_FALSE(server.CaPem().empty());
  // Added before the driver is made, as its login is already a TLS request.
  http::AddExtraCaPem(server.CaPem());
  core::DataSource ds = Source(server);
  ds.Host = "localhost";
  ds.SSL = true;
  auto d = Driver(ds);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Query("SELECT 1", {}).ok());
  // The same server over plain http does not answer as Dremio.
  ds.ID += "-plain";
  // With the new ID above, this source cannot be given the driver cached for https, which would
  // hide the failure.
  ds.SSL = false;
  EXPECT_FALSE(GetDriver(ds).ok());
}

TEST_F(Dremio, SchemaReaderReadsTablesColumnsAndQuotedSamples) {
  // The callback tells statements apart by their text: the table listing, the column query, and
  // anything else as a sample query. The first two answer with rows as objects and the last with
  // lists, so one read passes through both forms.
  FakeDremioServer server([](const std::string& sql) {
    DremioScript s;
    if (sql.find("INFORMATION_SCHEMA.\"TABLES\"") != std::string::npos) {
      s.rows = json::parse(R"([{"TABLE_SCHEMA":"vendas.2024","TABLE_NAME":"pedidos"},
                               {"TABLE_SCHEMA":"vendas","TABLE_NAME":"x\" OR 1=1 --"},
                               {"TABLE_SCHEMA":"broken","TABLE_NAME":"t"}])")
                   .as_array();
    } else if (sql.find("INFORMATION_SCHEMA.\"COLUMNS\"") != std::string::npos) {
      // Values are written into the text, so the schema name appears as a quoted literal and can
      // be searched for here.
      if (sql.find("'broken'") != std::string::npos) {
        s.end_state = "FAILED";
        s.error_message = "no access";
      } else {
        s.rows = json::parse(R"([{"COLUMN_NAME":"id","DATA_TYPE":"INTEGER","IS_NULLABLE":"NO"},
                                 {"COLUMN_NAME":"total","DATA_TYPE":"DECIMAL","IS_NULLABLE":"YES"}])")
                     .as_array();
      }
    } else {
      s.schema = {"id", "total"};
      s.rows = json::parse(R"([[1, 10.5]])").as_array();
    }
    return s;
  });
  auto reader = GetSchemaReader("dremio");
  ASSERT_TRUE(reader);
  testing::LogCapture logs;
  auto tables = reader->ReadSchema(Source(server), 50, 3);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  // Three tables were listed; the one whose columns failed is left out and logged, and the read
  // still succeeds.
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].TableName, "vendas.2024.pedidos");
  ASSERT_EQ((*tables)[0].Columns.size(), 2u);
  EXPECT_EQ((*tables)[0].Columns[0].Name, "id");
  EXPECT_EQ((*tables)[0].Columns[0].Type, "INTEGER");
  EXPECT_FALSE((*tables)[0].Columns[0].Nullable);
  EXPECT_TRUE((*tables)[0].Columns[1].Nullable);
  ASSERT_TRUE((*tables)[0].SampleRows.has_value());
  EXPECT_EQ(json::value(*(*tables)[0].SampleRows), json::parse(R"([{"id":1,"total":10.5}])"));
  EXPECT_TRUE(logs.Contains("Dremio: Error fetching columns for broken.t: job FAILED: no access"));
  // Looked up by content, so the test does not depend on the order in which tables are read. Only
  // the listing must come first.
  const std::vector<std::string> subs = server.Submissions();
  EXPECT_NE(std::find(subs.begin(), subs.end(),
                      "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM INFORMATION_SCHEMA.\"COLUMNS\" WHERE "
                      "TABLE_SCHEMA = 'vendas.2024' AND TABLE_NAME = 'pedidos' ORDER BY ORDINAL_POSITION"),
            subs.end());
  // The same schema name is written in two ways: whole as the literal 'vendas.2024' in the column
  // query, but split at its dot into separately quoted names in a FROM clause.
  EXPECT_NE(std::find(subs.begin(), subs.end(), "SELECT * FROM \"vendas\".\"2024\".\"pedidos\" LIMIT 3"), subs.end());
  // A double quote inside a table name is doubled, so the name cannot close its quoting early and
  // have its remainder read as SQL.
  EXPECT_NE(std::find(subs.begin(), subs.end(), "SELECT * FROM \"vendas\".\"x\"\" OR 1=1 --\" LIMIT 3"), subs.end());
  // The 50 passed to ReadSchema limits the table listing, while the 3 limits the sample rows of
  // each table.
  EXPECT_NE(subs.front().find("LIMIT 50"), std::string::npos);
}

}  // namespace
}  // namespace connector::datasources
