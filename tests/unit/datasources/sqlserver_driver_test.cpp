// The SQL Server driver (FreeTDS over ODBC) against the fake TDS server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "connector/datasources/driver.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_tds_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using testing::FakeTdsServer;
using testing::TdsColumn;
using testing::TdsReply;
using testing::TdsRequest;
using testing::TdsType;
using testing::TdsValue;
namespace json = boost::json;

// Each test gets its own fake server and a data source that points at it. A test changes ds_ or
// installs a handler first, then opens a driver, runs statements, and compares both the driver's
// results and what the server recorded in Logins() and Requests(). The recorded requests include
// the driver's own traffic (date format, ping, session reset), so tests that look at their own
// statements have to filter by procedure or text.
class SqlServerDriverTest : public ::testing::Test {
 protected:
  // The port is known here because server_ is a member and so is built before SetUp runs.
  // GTEST_SKIP returns from SetUp at once and keeps the test body from running, while TearDown
  // still runs.
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    if (FreeTdsDriverPath().empty()) GTEST_SKIP() << "FreeTDS ODBC driver not installed";
    ds_.ID = "mssql-1";
    ds_.Name = "erp";
    ds_.Type = "sqlserver";
    ds_.Host = "127.0.0.1";
    ds_.Port = server_.Port();
    ds_.Database = "erp";
    ds_.Username = "sa";
    ds_.Password = "secret";
  }
  // Runs before the fixture's members are destroyed, so cached drivers are dropped while server_
  // still exists.
  void TearDown() override { DropAllCachedDrivers(); }

  // Uses EXPECT rather than ASSERT because a fatal assertion can't return from a function that
  // yields a value. A failed creation is recorded with its text and gives nullptr, which is why
  // callers follow up with ASSERT_TRUE(driver).
  DriverPtr Open() {
    auto d = createDriver(ds_);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : nullptr;
  }

  FakeTdsServer server_;
  // Changed before the driver is created: password, port and ReadOnly are set ahead of Open() in
  // the tests that need other values.
  core::DataSource ds_;
};

// Nothing is queried here: the login and the requests checked below come from creating the driver
// alone.
TEST_F(SqlServerDriverTest, LogsInAndSetsDateFormatFirst) {
  DriverPtr driver = Open();
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->Type(), "sqlserver");
  EXPECT_EQ(driver->Describe(), "sa@127.0.0.1:" + std::to_string(server_.Port()) + "/erp");
  // Creation must cost exactly one login. The size is asserted before logins[0] is read, so a
  // missing login ends the test instead of indexing an empty list.
  auto logins = server_.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "sa");
  EXPECT_EQ(logins[0].database, "erp");
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The date format has to precede other statements, because SQL Server's reading of date texts
  // otherwise depends on the login's language.
  EXPECT_EQ(reqs[0].sql, "SET DATEFORMAT ymd;");
}

// An ODBC connection string separates settings with semicolons and wraps special values in braces,
// so these passwords only arrive unchanged if the driver quotes them. The last one adds characters
// outside ASCII.
TEST_F(SqlServerDriverTest, PasswordsWithSeparatorsReachTheServerIntact) {
  for (std::string pw : {"p;w}d=x", "{x}", "a}", "a b;c=d", "ünï;cødé"}) {
    SCOPED_TRACE(pw);
    ds_.Password = pw;
    ASSERT_TRUE(Open());
    ASSERT_FALSE(server_.Logins().empty());
    // The server keeps the logins of earlier passwords in this loop, so the newest one is at the
    // back.
    EXPECT_EQ(server_.Logins().back().password, pw);
  }
}

// Inside a braced connection string value, the sequence "};" reads as the end of the value and the
// start of another setting. The driver reports this as an error that names the setting and the
// sequence but does not repeat the password.
TEST_F(SqlServerDriverTest, RefusesSettingsTheClientCannotQuote) {
  ds_.Password = "x};SERVER={elsewhere";
  // Calls createDriver directly, since Open() would count the expected error as a test failure.
  auto d = createDriver(ds_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(),
            "erro ao conectar sqlserver: the password holds \"};\", which the SQL Server client cannot take");
  // No login at all shows that the refusal happens before a connection is attempted.
  EXPECT_TRUE(server_.Logins().empty());
}

TEST_F(SqlServerDriverTest, BindsArgumentsThroughSpExecuteSql) {
  // The handler echoes the received values as a row and adds the parameter declaration as a sixth
  // column, so one query checks how arguments are sent and how they are read back.
  server_.SetHandler([](const TdsRequest& r) {
    // The driver's own requests also pass through the handler and need their normal replies, or
    // the driver would not open.
    if (r.proc != "sp_executesql") return FakeTdsServer::DefaultReply(r);
    std::vector<TdsValue> row = r.values;
    row.push_back(r.declaration);
    return TdsReply::Table({{"name", TdsType::kNVarChar},
                            {"n", TdsType::kBigInt},
                            {"ratio", TdsType::kFloat},
                            {"flag", TdsType::kBit},
                            {"nothing", TdsType::kNVarChar},
                            {"decl", TdsType::kNVarChar}},
                           {row});
  });
  DriverPtr driver = Open();
  ASSERT_TRUE(driver);
  // The declared type follows the value: 10.0 is a double without a fraction and goes as bigint,
  // 2.5 stays float, and null is declared as nvarchar(1).
  Args args{json::value("Ação"), json::value(10.0), json::value(2.5), json::value(true), json::value(nullptr)};
  auto rows = driver->Query("SELECT * FROM t WHERE a = ? AND b = ? AND c = ? AND d = ? AND e = ?", args);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const json::value want = json::parse(
      R"js({"name":"Ação","n":10,"ratio":2.5,"flag":true,"nothing":null,)js"
      R"js("decl":"@p1 nvarchar(4000), @p2 bigint, @p3 float, @p4 bit, @p5 nvarchar(1)"})js");
  // Boost.JSON does not treat the double 10.0 as equal to the integer 10, so this also checks that
  // n comes back as an integer. The order of the keys does not matter.
  EXPECT_EQ(rows->at(0), want);
  std::vector<std::string> calls;
  for (const TdsRequest& r : server_.Requests())
    if (r.proc == "sp_executesql") calls.push_back(r.sql);
  // The question marks are numbered from left to right as @p1 to @p5, and the statement reaches
  // the server in a single call.
  EXPECT_EQ(calls, std::vector<std::string>{"SELECT * FROM t WHERE a = @p1 AND b = @p2 AND c = @p3 AND d = @p4 AND e = @p5"});
}

// The value is 2^64 - 1, above the bigint maximum of 9223372036854775807. It has 20 digits, hence
// decimal(20, 0), and sending it as text keeps all of them where a double would round.
TEST_F(SqlServerDriverTest, IntegersBeyondBigintAreSentAsDecimalText) {
  server_.SetHandler([](const TdsRequest& r) {
    if (r.proc != "sp_executesql") return FakeTdsServer::DefaultReply(r);
    // The value column is text, so the digits come back exactly as the server received them.
    return TdsReply::Table({{"decl", TdsType::kNVarChar}, {"v", TdsType::kNVarChar}}, {{r.declaration, r.values.at(0)}});
  });
  DriverPtr driver = Open();
  ASSERT_TRUE(driver);
  auto rows = driver->Query("SELECT ?", {json::value(std::uint64_t{18446744073709551615ull})});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->at(0), json::value({{"decl", "@p1 decimal(20, 0)"}, {"v", "18446744073709551615"}}));
}

// A text longer than one read of the driver, with characters of two, three and four UTF-8 bytes
// across the reads' borders.
std::string LongText() {
  std::string t;
  // Each round adds 9 bytes of UTF-8 (2 + 3 + 4) but 4 UTF-16 units, since the last character
  // needs a surrogate pair. The result is 9000 bytes and 4000 units.
  for (int i = 0; i < 1000; ++i) t += "ç✓𝄞";
  return t;
}

TEST_F(SqlServerDriverTest, ArgumentsArriveAsSent) {
  struct Case {
    std::string name;
    json::value arg;
    // The type is checked apart from the value, since a value could arrive intact under a
    // declaration that SQL Server would treat differently.
    std::string want_decl;
    TdsValue want;
  };
  const std::string long_text = LongText() + "x";  // 4001 UTF-16 units
  // LongText and Exactly4000 sit on both sides of a limit counted in UTF-16 units: 4001 units need
  // nvarchar(max), 4000 still fit nvarchar(4000). The limit is not in bytes, as the long text has
  // 9001 of them. An object goes as its JSON text and is declared nvarchar(max) even when short,
  // here 11 characters.
  const Case cases[] = {
      {"EmptyText", json::value(""), "@p1 nvarchar(4000)", std::string()},
      {"NonBmp", json::value("𝄞x"), "@p1 nvarchar(4000)", std::string("𝄞x")},
      {"LongText", json::value(long_text), "@p1 nvarchar(max)", long_text},
      {"Exactly4000", json::value(std::string(4000, 'a')), "@p1 nvarchar(4000)", std::string(4000, 'a')},
      {"MinInt", json::value(INT64_MIN), "@p1 bigint", std::int64_t{INT64_MIN}},
      {"NegativeFloat", json::value(-0.5), "@p1 float", -0.5},
      {"Object", json::parse(R"({"a":[1,2]})"), "@p1 nvarchar(max)", std::string(R"({"a":[1,2]})")},
      {"False", json::value(false), "@p1 bit", false},
  };
  {
    SCOPED_TRACE("a statement longer than nvarchar(4000) goes as nvarchar(max)");
    std::vector<TdsRequest> seen;
    server_.SetHandler([&](const TdsRequest& r) {
      if (r.proc == "sp_executesql") seen.push_back(r);
      return FakeTdsServer::DefaultReply(r);
    });
    DriverPtr driver = Open();
    ASSERT_TRUE(driver);
    // The long text is part of the statement itself here, while the bound argument is just the
    // number 1.
    auto n = driver->Exec("UPDATE t SET a = ? WHERE b = '" + long_text + "'", {json::value(1)});
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sql, "UPDATE t SET a = @p1 WHERE b = '" + long_text + "'");
    // sp_executesql takes the statement as its first parameter, so params[0] is the long text and
    // not the value of @p1.
    EXPECT_EQ(seen[0].params[0].type, 0xE7);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case, so the count below covers this case's call alone.
    std::vector<TdsRequest> seen;
    server_.SetHandler([&](const TdsRequest& r) {
      if (r.proc == "sp_executesql") seen.push_back(r);
      return FakeTdsServer::DefaultReply(r);
    });
    DriverPtr driver = Open();
    ASSERT_TRUE(driver);
    auto n = driver->Exec("UPDATE t SET a = ?", {c.arg});
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // One Exec must give one sp_executesql call, with no repeat and no separate call to prepare
    // it.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].declaration, c.want_decl);
    ASSERT_EQ(seen[0].values.size(), 1u);
    EXPECT_TRUE(seen[0].values[0] == c.want);
  }
}

// Each case is a one-row, one-column answer, so a mismatch points at the conversion of a single
// type.
TEST_F(SqlServerDriverTest, ConvertsEachColumnType) {
  struct Case {
    std::string name;
    // Column name and type, followed for decimals by precision and scale: 10, 2 allows -1234.50.
    TdsColumn column;
    TdsValue cell;
    // Date and time cells are written as text for the fake server. On the driver's side they
    // become RFC 3339 text: a type without a zone gets Z, datetimeoffset keeps its own offset, a
    // date gets midnight, and a time is placed on 0001-01-01.
    json::value want;
  };
  // BigInt uses 2^53 + 1, which a double cannot hold, so it fails if the value ever passes through
  // one. Real expects 0.1 and not 0.10000000149011612, the result of simply widening a 32-bit
  // float. Fractions of a second are cut, not rounded: 23:59:59.5 stays at 23:59:59. Years below
  // 1000 keep four digits. Empty text and null must stay distinct, both for nvarchar and for
  // nvarchar(max).
  const Case cases[] = {
      {"Int", {"v", TdsType::kInt}, std::int64_t{-42}, json::value(-42)},
      {"BigInt", {"v", TdsType::kBigInt}, std::int64_t{9007199254740993}, json::value(9007199254740993)},
      {"BitTrue", {"v", TdsType::kBit}, true, json::value(true)},
      {"Float", {"v", TdsType::kFloat}, 0.1, json::value(0.1)},
      {"UnicodeText", {"v", TdsType::kNVarChar}, std::string("São Paulo ✓ 𝄞"), json::value("São Paulo ✓ 𝄞")},
      {"Decimal", {"v", TdsType::kDecimal, 10, 2}, std::string("-1234.50"), json::value(-1234.5)},
      {"DateTime2DropsFraction", {"v", TdsType::kDateTime2}, std::string("2024-02-29 23:59:58.1234567"),
       json::value("2024-02-29T23:59:58Z")},
      {"DateTimeOffsetKeepsZone", {"v", TdsType::kDateTimeOffset}, std::string("2024-02-29 23:59:58 -03:00"),
       json::value("2024-02-29T23:59:58-03:00")},
      {"Date", {"v", TdsType::kDate}, std::string("1999-12-31"), json::value("1999-12-31T00:00:00Z")},
      {"BytesAsText", {"v", TdsType::kVarBinary}, std::string("ab\x01"), json::value("ab\x01")},
      {"Null", {"v", TdsType::kInt}, nullptr, json::value(nullptr)},
      {"EmptyText", {"v", TdsType::kNVarChar}, std::string(), json::value("")},
      {"NullText", {"v", TdsType::kNVarChar}, nullptr, json::value(nullptr)},
      {"LongText", {"v", TdsType::kNVarChar}, LongText(), json::value(LongText())},
      {"TinyInt", {"v", TdsType::kTinyInt}, std::int64_t{255}, json::value(255)},
      {"SmallInt", {"v", TdsType::kSmallInt}, std::int64_t{-32768}, json::value(-32768)},
      {"Real", {"v", TdsType::kReal}, 0.1, json::value(0.1)},
      {"Money", {"v", TdsType::kMoney}, std::string("-922337203685477.5808"), json::value(-922337203685477.5808)},
      {"MoneyFraction", {"v", TdsType::kMoney}, std::string("12.3456"), json::value(12.3456)},
      {"Time", {"v", TdsType::kTime}, std::string("23:59:58.1234567"), json::value("0001-01-01T23:59:58Z")},
      {"Guid", {"v", TdsType::kGuid}, std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       json::value("6F9619FF-8B86-D011-B42D-00C04FC964FF")},
      {"VarChar", {"v", TdsType::kVarChar}, std::string("Ação"), json::value("Ação")},
      {"NVarCharMax", {"v", TdsType::kNVarCharMax}, LongText() + LongText(), json::value(LongText() + LongText())},
      {"NVarCharMaxEmpty", {"v", TdsType::kNVarCharMax}, std::string(), json::value("")},
      {"NVarCharMaxNull", {"v", TdsType::kNVarCharMax}, nullptr, json::value(nullptr)},
      {"FirstDate", {"v", TdsType::kDate}, std::string("0001-01-01"), json::value("0001-01-01T00:00:00Z")},
      {"FirstDateTime2", {"v", TdsType::kDateTime2}, std::string("0001-01-01 00:00:00"),
       json::value("0001-01-01T00:00:00Z")},
      {"DateTime2BeforeYear1000", {"v", TdsType::kDateTime2}, std::string("0999-12-31 23:59:59.5"),
       json::value("0999-12-31T23:59:59Z")},
      {"DateTimeOffsetBeforeYear100", {"v", TdsType::kDateTimeOffset}, std::string("0012-06-01 10:00:00 +02:00"),
       json::value("0012-06-01T10:00:00+02:00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const TdsRequest& r) {
      // Matching the exact text leaves the driver's ping and set-up to the default replies.
      if (r.sql == "SELECT v FROM t") return TdsReply::Table({c.column}, {{c.cell}});
      return FakeTdsServer::DefaultReply(r);
    });
    DriverPtr driver = Open();
    ASSERT_TRUE(driver);
    auto rows = driver->Query("SELECT v FROM t", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).as_object().at("v"), c.want);
  }
}

TEST_F(SqlServerDriverTest, UnicodeTextSurvivesBothWays) {
  // The two rounds cover the two ways a statement travels: without arguments as a plain batch,
  // with arguments inside an sp_executesql call.
  for (bool with_args : {false, true}) {
    SCOPED_TRACE(with_args ? "sp_executesql" : "batch");
    server_.SetHandler([](const TdsRequest& r) {
      // The reply holds the received statement as its cell, under a column name that is not ASCII.
      // The text thus crosses the connection in both directions, and the name is checked along
      // with it.
      if (r.sql.starts_with("SELECT nome")) return TdsReply::Table({{"ação_ñ", TdsType::kNVarChar}}, {{r.sql}});
      return FakeTdsServer::DefaultReply(r);
    });
    DriverPtr driver = Open();
    ASSERT_TRUE(driver);
    const std::string sql = with_args ? "SELECT nome FROM clientes WHERE cidade = N'São Paulo 𝄞' AND id = ?"
                                      : "SELECT nome FROM clientes WHERE cidade = N'São Paulo 𝄞'";
    auto rows = driver->Query(sql, with_args ? Args{json::value(1)} : Args{});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    ASSERT_EQ(rows->size(), 1u);
    // Only the placeholder may differ from what was sent. The batch has none, so its text must
    // come back identical.
    const std::string want_sql = with_args ? "SELECT nome FROM clientes WHERE cidade = N'São Paulo 𝄞' AND id = @p1" : sql;
    EXPECT_EQ(rows->at(0), json::value({{"ação_ñ", want_sql}}));
  }
}

// Covers the wording of errors and what each method makes of a reply that holds a count but no
// rows.
TEST_F(SqlServerDriverTest, ReportsServerErrorsAndRowCounts) {
  server_.SetHandler([](const TdsRequest& r) {
    if (r.sql == "SELEC 1") return TdsReply::Error(102, "Incorrect syntax near '1'.");
    if (r.sql.starts_with("UPDATE")) {
      // A reply with a count and no table stands for a statement that changes rows without
      // returning a result set.
      TdsReply done;
      done.rows_affected = 3;
      return done;
    }
    return FakeTdsServer::DefaultReply(r);
  });
  DriverPtr driver = Open();
  ASSERT_TRUE(driver);
  auto bad = driver->Query("SELEC 1", {});
  ASSERT_FALSE(bad.ok());
  // The text is built from a prefix for the failed operation, the server's message, and the
  // SQLSTATE. Query says "executar query" where Exec below says "executar comando".
  EXPECT_EQ(bad.error().Text(), "erro ao executar query: Incorrect syntax near '1'. (SQLSTATE 42000)");
  auto n = driver->Exec("UPDATE t SET a = ?", {json::value(1)});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 3);
  // A message as long as SQL Server allows (2047 characters, here with a character outside the
  // BMP at the end) arrives whole.
  const std::string long_message = std::string(2043, 'm') + "𝄞.";
  // A new handler replaces the previous one while the same driver stays open.
  server_.SetHandler([&](const TdsRequest& r) {
    if (r.sql == "EXEC validar") return TdsReply::Error(50000, long_message);
    return FakeTdsServer::DefaultReply(r);
  });
  auto refused = driver->Exec("EXEC validar", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "erro ao executar comando: " + long_message + " (SQLSTATE 42000)");
  // The update reply has to be installed again, because the handler above does not answer updates
  // with a count.
  server_.SetHandler([](const TdsRequest& r) {
    if (r.sql.starts_with("UPDATE")) {
      TdsReply done;
      done.rows_affected = 3;
      return done;
    }
    return FakeTdsServer::DefaultReply(r);
  });
  auto none = driver->Query("UPDATE t SET a = 1", {});
  ASSERT_TRUE(none.ok()) << none.error().Text();
  // For Query, a statement without a result set is a success with zero rows. QueryOne below turns
  // the same reply into an error, since it must return a row.
  EXPECT_TRUE(none->empty());
  auto one = driver->QueryOne("UPDATE t SET a = 1", {});
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Text(), "nenhum resultado encontrado");
}

// A batch or call answers with several results in one reply: a later statement's error fails the
// call with the server's message, whichever result it follows; informational messages (PRINT,
// RAISERROR with severity 10 or less) never do. The connection is usable afterwards.
TEST_F(SqlServerDriverTest, AnErrorAfterTheFirstResultFailsTheCall) {
  auto table = [](std::vector<std::vector<TdsValue>> rows) { return TdsReply::Table({{"n", TdsType::kInt}}, std::move(rows)); };
  auto count = [](std::int64_t n) {
    TdsReply r;
    r.rows_affected = n;
    return r;
  };
  // Chains further results behind the first within one reply, as a batch of several statements
  // would answer.
  auto with = [](TdsReply first, std::vector<TdsReply> then) {
    first.then = std::move(then);
    return first;
  };
  // Attaches an informational message to a reply without making it an error.
  auto info = [](TdsReply r, std::string text) {
    r.infos.emplace_back(0, std::move(text));
    return r;
  };
  const TdsReply divide = TdsReply::Error(8134, "Divide by zero error encountered.");
  // Here the error belongs to the same result as the rows: two rows arrive, then the failure. The
  // call must fail rather than return the two rows it has already read.
  TdsReply midway = table({{std::int64_t{1}}, {std::int64_t{2}}});
  midway.error = divide.error;
  struct Case {
    std::string name;
    bool exec;
    // Also selects the route: without arguments the statement goes as a batch, with one it goes
    // through sp_executesql.
    Args args;
    TdsReply reply;
    std::string want_error;  // empty: the call succeeds
    json::value want;        // rows (Query) or the row count (Exec)
  };
  const std::string query_error = "erro ao executar query: Divide by zero error encountered. (SQLSTATE 22012)";
  const std::string exec_error = "erro ao executar comando: Divide by zero error encountered. (SQLSTATE 22012)";
  // Failing cases carry nullptr as the wanted value, which is not compared. Query returns the rows
  // of the first result set: in NoRowsThenResult it skips the empty count to reach the row 4, and
  // in ResultThenResult it ignores the second table. Exec adds counts up, so 2 and then 3 give 5.
  const Case cases[] = {
      {"ResultThenError", false, {}, with(table({{std::int64_t{1}}}), {divide}), query_error, nullptr},
      {"ResultThenErrorInCall", false, {json::value(1)}, with(table({{std::int64_t{1}}}), {divide}), query_error, nullptr},
      {"ResultThenResultThenError", false, {}, with(table({{std::int64_t{1}}}), {table({{std::int64_t{2}}}), divide}),
       query_error, nullptr},
      {"RowsThenErrorMidway", false, {}, midway, query_error, nullptr},
      {"CountThenResultThenError", false, {}, with(count(1), {table({{std::int64_t{1}}}), divide}), query_error, nullptr},
      {"CountThenError", true, {}, with(count(2), {divide}), exec_error, nullptr},
      {"NoRowsThenError", true, {}, with(count(0), {divide}), exec_error, nullptr},
      {"NoRowsThenErrorInQuery", false, {}, with(count(0), {divide}), query_error, nullptr},
      {"NoRowsThenResult", false, {}, with(count(0), {table({{std::int64_t{4}}})}), "", json::parse(R"([{"n":4}])")},
      {"CountThenErrorInCall", true, {json::value(1)}, with(count(2), {divide}), exec_error, nullptr},
      {"InfoBeforeResult", false, {}, info(table({{std::int64_t{1}}}), "starting"), "", json::parse(R"([{"n":1}])")},
      {"InfoAfterResult", false, {json::value(1)}, with(table({{std::int64_t{1}}}), {info(count(0), "done")}), "",
       json::parse(R"([{"n":1}])")},
      {"ResultThenResult", false, {}, with(table({{std::int64_t{1}}}), {table({{std::int64_t{2}}})}), "",
       json::parse(R"([{"n":1}])")},
      {"CountThenInfo", true, {}, with(count(2), {info(count(0), "done")}), "", json::value(2)},
      // The count of a batch or procedure is that of all its statements; rows it reads add none.
      {"CountThenCount", true, {}, with(count(2), {count(3)}), "", json::value(5)},
      {"ResultThenCount", true, {}, with(table({{std::int64_t{1}}, {std::int64_t{2}}}), {count(3)}), "", json::value(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const TdsRequest& r) {
      // The prefix matches both forms, "EXEC p" and "EXEC p @p1".
      if (r.sql.starts_with("EXEC p")) return c.reply;
      return FakeTdsServer::DefaultReply(r);
    });
    DriverPtr driver = Open();
    ASSERT_TRUE(driver);
    std::string error;
    json::value got;
    if (c.exec) {
      auto n = driver->Exec(c.args.empty() ? "EXEC p" : "EXEC p ?", c.args);
      if (n.ok())
        got = *n;
      else
        error = n.error().Text();
    } else {
      auto rows = driver->Query(c.args.empty() ? "EXEC p" : "EXEC p ?", c.args);
      if (rows.ok())
        got = json::value(*rows);
      else
        error = rows.error().Text();
    }
    EXPECT_EQ(error, c.want_error);
    // The value is compared just for cases that should succeed; in the others the error text is
    // the whole result.
    if (c.want_error.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // Runs after failures as well as successes. Results or errors left over from the case must not
    // reach the next statement, which has to return its own single row.
    auto next = driver->Query("SELECT 1", {});
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_EQ(next->size(), 1u);
  }
}

TEST_F(SqlServerDriverTest, RowCapStopsReadingAndTheConnectionStaysUsable) {
  // Offers 500 rows against a cap of 2, so most of the result is still unread when the driver
  // stops.
  server_.SetHandler([](const TdsRequest& r) {
    if (r.sql == "SELECT n FROM t") {
      std::vector<std::vector<TdsValue>> rows;
      for (std::int64_t i = 0; i < 500; ++i) rows.push_back({i});
      return TdsReply::Table({{"n", TdsType::kBigInt}}, rows);
    }
    return FakeTdsServer::DefaultReply(r);
  });
  DriverPtr driver = Open();
  ASSERT_TRUE(driver);
  QueryOptions opts;
  opts.max_rows = 2;
  auto capped = driver->Query("SELECT n FROM t", {}, opts);
  ASSERT_TRUE(capped.ok()) << capped.error().Text();
  // The cap keeps the first rows in the server's order and counts as success, not as an error.
  EXPECT_EQ(json::value(*capped), json::parse(R"([{"n":0},{"n":1}])"));
  // The 498 rows left over must be discarded before another statement can run, or this query would
  // fail or see the wrong result.
  auto next = driver->Query("SELECT 1", {});
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->size(), 1u);
}

TEST_F(SqlServerDriverTest, RefusedLoginFailsTheDriver) {
  // Has to come before createDriver, because creating the driver is what logs in.
  server_.SetAcceptLogins(false);
  auto d = createDriver(ds_);
  ASSERT_FALSE(d.ok());
  // Compares the beginning of the text, which leaves open what may follow the server's message.
  EXPECT_TRUE(d.error().Text().starts_with("erro ao conectar sqlserver: Login failed for user 'sa'."))
      << d.error().Text();
}

TEST_F(SqlServerDriverTest, ReadOnlySourceRefusesWritesBeforeTheServerSeesThem) {
  ds_.ReadOnly = true;
  DriverPtr driver = Open();
  ASSERT_TRUE(driver);
  // Taken after Open(), since creating the driver sends requests of its own even for a read-only
  // source.
  const std::size_t before = server_.Requests().size();
  auto q = driver->Query("DELETE FROM t", {});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Text(), "datasource 'erp' e somente-leitura: escrita detectada na query bloqueada");
  // Exec is refused for a plain SELECT too: on a read-only source the method decides, whereas
  // Query looks at the statement for writes.
  auto e = driver->Exec("SELECT 1", {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "datasource 'erp' e somente-leitura: comando de escrita bloqueado");
  // An unchanged count shows that both refusals happened on the client's side.
  EXPECT_EQ(server_.Requests().size(), before);
}

// The session of a connection is reset when it goes back to the pool (FreeTDS's ODBC driver has
// no reset flag, so sp_reset_connection goes as a call, and the date format is set again); a
// server that refuses the reset gets that connection closed, and the next call opens a new one.
TEST_F(SqlServerDriverTest, ResetsTheSessionWhenAConnectionGoesBack) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    // Each round uses its own server in place of the fixture's, so requests and logins start from
    // zero. The handler is given at construction and therefore already answers the driver's ping.
    FakeTdsServer server([refuse](const TdsRequest& r) {
      if (r.proc == "sp_reset_connection" && refuse) return TdsReply::Error(2812, "Could not find stored procedure");
      return FakeTdsServer::DefaultReply(r);
    });
    ds_.Port = server.Port();
    DriverPtr driver = Open();
    ASSERT_TRUE(driver);
    // Each query borrows a connection and gives it back, which triggers one reset per round.
    for (int i = 0; i < 3; ++i) {
      auto rows = driver->Query("SELECT 1", {});
      ASSERT_TRUE(rows.ok()) << rows.error().Text();
      ASSERT_EQ(rows->size(), 1u);
    }
    std::vector<std::string> seen;
    // Procedure calls are listed by name and batches by text, which gives one ordered list to
    // compare.
    for (const TdsRequest& r : server.Requests()) seen.push_back(r.rpc ? "call " + r.proc : r.sql);
    const std::vector<std::string> one_call = {"SELECT 1", "call sp_reset_connection", "SET DATEFORMAT ymd;"};
    const std::vector<std::string> one_refused = {"SET DATEFORMAT ymd;", "SELECT 1", "call sp_reset_connection"};
    std::vector<std::string> want = {"SET DATEFORMAT ymd;"};
    for (int i = 0; i < 4; ++i) {  // the creation's ping, then three queries
      // The first connection's date format is already in the list, so the ping adds two entries.
      // After each refusal the next query starts on a new connection and adds three. That makes 1
      // + 2 + 3 * 3 = 12 entries when refused, and 1 + 4 * 3 = 13 when accepted.
      if (refuse && i > 0) want.insert(want.end(), one_refused.begin(), one_refused.end());
      if (refuse && i == 0) want.insert(want.end(), {"SELECT 1", "call sp_reset_connection"});
      if (!refuse) want.insert(want.end(), one_call.begin(), one_call.end());
    }
    EXPECT_EQ(seen, want);
    // A refused reset costs one login per use, the ping and three queries making 4. An accepted
    // one keeps a single connection throughout.
    EXPECT_EQ(server.Logins().size(), refuse ? 4u : 1u);
  }
}

}  // namespace
}  // namespace connector::datasources
