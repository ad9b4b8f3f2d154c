// The ClickHouse driver and its native-protocol client against the fake server of tests/support:
// connection strings, binding, column types, settings per protocol revision, server exceptions,
// malformed replies, time limits, row caps, TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "connector/datasources/clickhouse_driver.hpp"
#include "connector/datasources/detail/cityhash102.hpp"
#include "connector/datasources/detail/clickhouse_wire.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/rows.hpp"
#include "connector/support/http_client.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/clickhouse_samples.hpp"
#include "tests/support/fake_clickhouse_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using namespace std::chrono_literals;
using namespace testing::ch_bytes;
using testing::ChColumn;
using testing::ChTypeSample;
using testing::ChTypeSamples;
using testing::ChQuery;
using testing::ChReply;
using testing::FakeClickHouseOptions;
using testing::FakeClickHouseServer;
namespace json = boost::json;

// Describes the fake server as a data source. Later tests compare against these very values: the
// login user, password and database, the name quoted in the read-only errors, and the text from
// Describe. SSL, ReadOnly and Extra keep their defaults, so a test changes them on its copy before
// opening a driver.
core::DataSource SourceFor(std::uint16_t port) {
  core::DataSource ds;
  ds.ID = "ch-1";
  ds.Name = "analytics";
  ds.Type = "clickhouse";
  ds.Host = "127.0.0.1";
  ds.Port = port;
  ds.Database = "events";
  ds.Username = "reader";
  ds.Password = "s3cret";
  return ds;
}

// Gives the tests shortened process-wide timings and clears shared driver state after each one.
class ClickHouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before a driver is opened, because the statement limit sent to the server is taken
    // from these timings.
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
  }
  void TearDown() override {
    // The guard bypass and the driver cache are process-wide. Without this cleanup a later test
    // could run with the guard off, or be handed a driver whose fake server is already gone.
    detail::SetGuardBypassForTests(false);
    DropAllCachedDrivers();
  }
  // Opens a driver and returns null on failure. ASSERT cannot be used in a function that returns a
  // value, so the failure is only recorded here and the caller has to check the pointer before
  // using it. The cast is unchecked and relies on NewClickHouseDriver building this very type.
  std::shared_ptr<ClickHouseDriver> Open(const core::DataSource& ds) {
    auto d = NewClickHouseDriver(ds);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? std::static_pointer_cast<ClickHouseDriver>(*d) : nullptr;
  }
};

// ---------------------------------------------------------------------------------------------
// Connection strings.

TEST(ClickHouseConnectionString, FollowsTheDataSource) {
  struct Case {
    const char* name;
    std::int64_t port;
    bool ssl;
    core::StringMap extra;
    std::string password, database;
    std::string want;
  };
  // The last row shows why parts are escaped. A raw "@" or "/" in the password would end the
  // credentials early, and a raw "&" in log_comment would turn "a&readonly=0" into a comment plus
  // a separate readonly setting. The secure flag is written ahead of the extras, which matters
  // because the parser keeps the first occurrence of an option.
  const Case cases[] = {
      {"port_0_means_9000", 0, false, {}, "pw", "db", "clickhouse://u:pw@h:9000/db"},
      {"given_port", 9440, false, {}, "pw", "db", "clickhouse://u:pw@h:9440/db"},
      {"ssl_alone", 0, true, {}, "pw", "db", "clickhouse://u:pw@h:9000/db?secure=true"},
      {"ssl_then_extras", 0, true, {{"max_threads", "2"}}, "pw", "db",
       "clickhouse://u:pw@h:9000/db?secure=true&max_threads=2"},
      {"separators_escaped", 0, false, {{"log_comment", "a&readonly=0"}}, "p@ss/w:rd?", "d&b",
       "clickhouse://u:p%40ss%2Fw%3Ard%3F@h:9000/d%26b?log_comment=a%26readonly%3D0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DataSource ds;
    ds.Host = "h";
    ds.Username = "u";
    ds.Password = c.password;
    ds.Database = c.database;
    ds.Port = c.port;
    ds.SSL = c.ssl;
    ds.Extra = c.extra;
    const std::string text = buildClickHouseConnectionString(ds);
    EXPECT_EQ(text, c.want);
    // Reading it back gives the very values: nothing leaks from one part into another.
    auto dsn = parseClickHouseConnectionString(text);
    ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
    EXPECT_EQ(dsn->password, c.password);
    EXPECT_EQ(dsn->database, c.database);
    EXPECT_EQ(dsn->port, c.port == 0 ? 9000 : c.port);
    EXPECT_EQ(dsn->secure, c.ssl);
    // Comparing the full list, in the map's order, also proves that the secure flag is consumed as
    // a client option and does not turn up among the settings.
    std::vector<std::pair<std::string, std::string>> want_settings(c.extra.begin(), c.extra.end());
    EXPECT_EQ(dsn->settings, want_settings);
  }
}

// Options that steer the client itself are taken out of the query string, and only the remaining
// keys are passed on as server settings. Here max_memory_usage is the one key left over. The
// brackets around the IPv6 address are dropped from the host, and "3s" becomes 3000 milliseconds.
TEST(ClickHouseConnectionString, ClientOptionsAreNotSettings) {
  auto dsn = parseClickHouseConnectionString(
      "clickhouse://u:p@[::1]:9000/db?secure=true&secure=false&skip_verify=1&compress=false&dial_timeout=3s&debug=true"
      "&max_memory_usage=100");
  ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
  EXPECT_EQ(dsn->host, "::1");
  EXPECT_TRUE(dsn->secure);  // the first occurrence counts: Extra cannot turn SSL off
  EXPECT_TRUE(dsn->skip_verify);
  EXPECT_FALSE(dsn->compress);
  EXPECT_EQ(dsn->dial_timeout_ms, 3000);
  ASSERT_EQ(dsn->settings.size(), 1u);
  EXPECT_EQ(dsn->settings[0].first, "max_memory_usage");
  // A foreign scheme and a missing host are both refused instead of being filled in with defaults.
  EXPECT_FALSE(parseClickHouseConnectionString("mysql://u:p@h/db").ok());
  EXPECT_FALSE(parseClickHouseConnectionString("clickhouse:///db").ok());
}

// ---------------------------------------------------------------------------------------------
// Binding "?" arguments.

TEST(ClickHouseBind, ArgumentsBecomeLiterals) {
  // One query with its arguments and the exact text that should be sent, since values are written
  // into the SQL as literals.
  struct Case {
    const char* name;
    std::string query;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {"no_arguments_keeps_the_text", "SELECT '?', ?", {}, "SELECT '?', ?"},
      {"quote_and_backslash_escaped", "SELECT ?", {json::value("O'Reilly \\ \\' x")}, R"(SELECT 'O\'Reilly \\ \\\' x')"},
      {"numbers_null_and_bool", "SELECT ?, ?, ?, ?, ?",
       {json::value(-5), json::value(std::uint64_t{18446744073709551615ull}), json::value(1.5), json::value(nullptr),
        json::value(true)},
       "SELECT -5, 18446744073709551615, 1.5, NULL, 1"},
      {"list_and_object", "SELECT ?, ?", {json::parse(R"([1, "a", [2]])"), json::parse(R"({"k": "v'"})")},
       R"(SELECT [1, 'a', [2]], '{"k":"v\'"}')"},
      {"placeholders_in_literals_names_and_comments_stay",
       "SELECT '?', \"?\", `?` -- ?\n, /* ? */ ?, 'it''s ?', 'a\\'?'",
       {json::value(7)},
       "SELECT '?', \"?\", `?` -- ?\n, /* ? */ 7, 'it''s ?', 'a\\'?'"},
      // The server's other comments, nested block comments, heredocs and typographic quotes: a
      // value written there could end them (a line break, "*/", "$$", "’") and be read as SQL.
      {"placeholders_in_the_servers_other_comments_and_texts_stay",
       "SELECT 1 // ?\n, 2 # ?\n, 3 #! ?\n, /* a /* b */ ? */ 4, $$ ? $$, $t$ ? $t$, ‘?’, “?”, a$b, #?, ?",
       {json::value(7), json::value(8)},
       "SELECT 1 // ?\n, 2 # ?\n, 3 #! ?\n, /* a /* b */ ? */ 4, $$ ? $$, $t$ ? $t$, ‘?’, “?”, a$b, #7, 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bindClickHouseArgs(c.query, c.args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  // Once there are arguments, their number must equal the number of placeholders: too few and too
  // many are both errors. With no arguments the text is passed through uncounted, as the first row
  // of the table shows.
  EXPECT_FALSE(bindClickHouseArgs("SELECT ?, ?", {json::value(1)}).ok());
  EXPECT_FALSE(bindClickHouseArgs("SELECT ?", {json::value(1), json::value(2)}).ok());
}

TEST(ClickHouseChecksum, MatchesCityHash102) {
  // Reference values of CityHash128 1.0.2, the version ClickHouse's frames carry.
  struct Case {
    // The length of the prefix of the shared data that is hashed for this row.
    std::size_t len;
    std::uint64_t low, high;
  };
  // The lengths fall on both sides of 16 and of 128, where the algorithm switches to another way
  // of mixing, so a mistake in one branch shows up as a failure of its own rows.
  const Case cases[] = {
      {0, 0x3df09dfc64c09a2bULL, 0x3cb540c392e51e29ULL},   {3, 0xeb932eee3e24bb6bULL, 0xffec5144a8fd549dULL},
      {8, 0xddce5210a6604339ULL, 0x1db0cb571c6547acULL},   {15, 0x5ebbb7bb47c1913dULL, 0xe253579b35462d5fULL},
      {16, 0x9fe64a51f1964b33ULL, 0xdeb9d6910a9685c1ULL},  {17, 0x6720305af95ff5e3ULL, 0xf08e523be5cc574cULL},
      {64, 0xacbfe46ea693ba92ULL, 0x56cfaee4f6c78c6bULL},  {127, 0xf00e82e948f8d91bULL, 0x87ba5d90252340ebULL},
      {128, 0x8b58caab8dd4b516ULL, 0xed7aa45825894becULL}, {129, 0x6c509bdceebd97c4ULL, 0xbfa9ccd551e7ca43ULL},
      {255, 0x1731e467f655db79ULL, 0x7c10e709a6d9cfaeULL}, {1000, 0x21de6f2c25823e6bULL, 0x9b4c6654474dafebULL},
      {1100, 0xe74a022c4e4979ddULL, 0xbb0e29022927bb72ULL},
  };
  std::string data;
  // The reference values belong to exactly these bytes: 7, 138, then 269 cut down to 13, and so
  // on. Changing the formula would invalidate the whole table.
  for (int i = 0; i < 1100; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    auto h = detail::CityHash128v102(data.data(), c.len);
    EXPECT_EQ(h.low, c.low);
    EXPECT_EQ(h.high, c.high);
  }
}

// ---------------------------------------------------------------------------------------------
// Column types, as a newer server sends them.

class ClickHouseTypes : public ClickHouseTest, public ::testing::WithParamInterface<bool> {};

// Runs the whole sample list twice, with and without compression. The server finds its answer by
// the query text "SELECT " plus the sample's name, so sample names must be unique. It reads the
// list by reference, which is why the list is declared before it and outlives it.
TEST_P(ClickHouseTypes, EachTypeDecodes) {
  const bool compress = GetParam();
  std::vector<ChTypeSample> cases = ChTypeSamples();
  FakeClickHouseServer server([&](const ChQuery& q) {
    for (const auto& c : cases)
      if (q.text == std::string("SELECT ") + c.name) return ChReply::Rows({{"v", c.type, c.data}}, c.rows);
    return ChReply::Exception(47, "unknown");
  });
  core::DataSource ds = SourceFor(server.Port());
  // The option is set only to switch compression off. The other run leaves it out and so also
  // proves that compression is the default.
  if (!compress) ds.Extra["compress"] = "false";
  auto driver = Open(ds);
  ASSERT_TRUE(driver);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = driver->Query(std::string("SELECT ") + c.name, {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    json::array got;
    // The column's values are gathered into one array, so a sample with several rows is compared
    // in row order by a single check.
    for (const auto& row : *rows) got.push_back(row.at("v"));
    EXPECT_EQ(json::value(got), json::parse(c.want)) << json::serialize(got);
  }
  // Without this check both runs could pass while using the same encoding on the wire.
  for (const auto& q : server.UserQueries()) EXPECT_EQ(q.compress, compress);
}

INSTANTIATE_TEST_SUITE_P(Compression, ClickHouseTypes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "lz4" : "plain"; });

// Map columns arrive as an end offset per row, then the keys, then the values. Here the offset 3
// covers the keys z, a, z and the values 1, 2, 3, so z first gets 1 and is then replaced by 3.
TEST_F(ClickHouseTest, MapKeysComeSortedAndTheLaterEqualKeyWins) {
  FakeClickHouseServer server([](const ChQuery&) {
    return ChReply::Rows({{"m", "Map(String, Int32)", Cat(U64(3), Str("z"), Str("a"), Str("z"), I32(1), I32(2), I32(3))}}, 1);
  });
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  auto rows = driver->Query("SELECT m", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  // The serialized text is compared because equality of JSON objects ignores the order of keys,
  // and the order is part of what is tested.
  EXPECT_EQ(json::serialize(rows->at(0).at("m")), R"({"a":2,"z":3})");
}

TEST_F(ClickHouseTest, BadOrUnsupportedTypesGiveClearErrors) {
  // These pair a column type with a fragment of the error it must cause: unclosed brackets, an
  // unsupported family, a tuple without elements, a precision beyond the limit, an unknown zone,
  // and nesting past the depth the parser allows. The depth limit keeps a hostile type name from
  // exhausting the stack.
  const std::pair<const char*, const char*> cases[] = {
      {"Array(", "bad column type"},
      {"AggregateFunction(sum, UInt64)", "not supported"},
      {"Tuple()", "empty Tuple"},
      {"Decimal(100, 2)", "out of range"},
      {"DateTime('Mars/Olympus')", "unknown time zone"},
      {"Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array("
       "Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Int8)))))))))"
       ")))))))))))))))))))))))))",
       "nested too deeply"},
  };
  std::string type;
  // The reply reads the type by reference, so the loop has to assign it before sending each query.
  FakeClickHouseServer server([&](const ChQuery&) { return ChReply::Rows({{"v", type, U8(0)}}, 1); });
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  for (const auto& [t, want] : cases) {
    SCOPED_TRACE(t);
    type = t;
    auto rows = driver->Query("SELECT v", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().Text().find(want), std::string::npos) << rows.error().Text();
    // rfind with position 0 tests for a prefix: the driver's own wording must open the message,
    // with the cause after it.
    EXPECT_EQ(rows.error().Text().rfind("erro ao executar query ClickHouse: ", 0), 0u) << rows.error().Text();
  }
}

// ---------------------------------------------------------------------------------------------
// Protocol: revisions, settings, exceptions, inserts, caps, time limits.

TEST_F(ClickHouseTest, SpeaksTheLowerRevisionAndSendsSettingsInItsForm) {
  // The client speaks at most revision 54459, and the two servers stand on either side of that.
  // With 54412 the connection drops to 54412; with 54467 it stays at 54459. The same settings must
  // arrive under both.
  for (std::uint64_t server_revision : {54412ull, 54467ull}) {
    SCOPED_TRACE(server_revision);
    FakeClickHouseOptions o;
    o.revision = server_revision;
    FakeClickHouseServer server({}, o);
    core::DataSource ds = SourceFor(server.Port());
    ds.Extra["max_block_size"] = "1234";
    // Holds the two characters that separate options in a connection string, so it arrives whole
    // only if it is escaped and unescaped correctly on the way.
    ds.Extra["log_comment"] = "a&b=c";
    ds.ReadOnly = true;
    auto driver = Open(ds);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->Query("SELECT 1", {}).ok());
    auto queries = server.UserQueries();
    ASSERT_FALSE(queries.empty());
    const ChQuery& q = queries.back();
    EXPECT_EQ(q.revision, std::min<std::uint64_t>(server_revision, 54459));
    EXPECT_EQ(q.Setting("max_block_size"), "1234");
    EXPECT_EQ(q.Setting("log_comment"), "a&b=c");
    EXPECT_EQ(q.Setting("readonly"), "1");
    EXPECT_EQ(q.Setting("max_execution_time"), "5");  // the tests' statement limit, in whole seconds
    auto logins = server.Logins();
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins[0].user, "reader");
    EXPECT_EQ(logins[0].password, "s3cret");
    EXPECT_EQ(logins[0].database, "events");
    // The login carries the client's own revision whatever the server speaks, because it is sent
    // before the server has announced its revision.
    EXPECT_EQ(logins[0].client_revision, 54459u);
  }
}

// The data source asks for readonly=0 through Extra. The first call keeps that choice, while the
// second asks for read-only itself and has to override it.
TEST_F(ClickHouseTest, ReadOnlyComesFromTheDataSourceAndTheCallAndWinsOverExtra) {
  FakeClickHouseServer server;
  core::DataSource ds = SourceFor(server.Port());
  ds.Extra["readonly"] = "0";
  auto driver = Open(ds);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->Query("SELECT 1", {}).ok());
  QueryOptions ro;
  ro.read_only = true;
  ASSERT_TRUE(driver->Query("SELECT 1", {}, ro).ok());
  auto queries = server.UserQueries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].Setting("readonly"), "0");  // the data source's own choice
  // Collecting every readonly entry, instead of looking up one, catches a query that sends both
  // "0" and "1" and leaves the outcome to the server's handling of repeats.
  std::vector<std::string> readonly_values;
  for (const auto& [k, v] : queries[1].settings)
    if (k == "readonly") readonly_values.push_back(v);
  EXPECT_EQ(readonly_values, std::vector<std::string>{"1"});
}

// A ClickHouse session with readonly=1 rejects any change of settings, so sending even max_threads
// would make the query fail. The driver must therefore send none, although both ReadOnly and Extra
// ask for some.
TEST_F(ClickHouseTest, ASessionThatIsReadOnlyAlreadyGetsNoSettings) {
  FakeClickHouseOptions o;
  o.session_readonly = "1";
  FakeClickHouseServer server({}, o);
  core::DataSource ds = SourceFor(server.Port());
  ds.ReadOnly = true;
  ds.Extra["max_threads"] = "2";
  auto driver = Open(ds);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->Query("SELECT 1", {}).ok());
  auto queries = server.UserQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].settings.empty());
}

// Covers failures with and without rows ahead of them. Rows that came before an exception must not
// be returned as a successful result, and Query and Exec each put their own prefix before the
// server's code and message.
TEST_F(ClickHouseTest, ServerExceptionsBecomeTheDriversErrorTexts) {
  FakeClickHouseServer server([](const ChQuery& q) {
    // Has to be tested first, because the broader SELECT branch below would match this query as
    // well.
    if (q.text == "SELECT 1") return FakeClickHouseServer::DefaultReply(q);
    if (q.text.starts_with("SELECT")) {
      ChReply r = ChReply::Rows({{"n", "UInt8", U8(1)}}, 1);  // a block first, then the failure
      r.exception = std::make_pair(60, "Table events.nope does not exist");
      return r;
    }
    return ChReply::Exception(62, "Syntax error");
  });
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  auto rows = driver->Query("SELECT * FROM nope", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Text(), "erro ao executar query ClickHouse: code: 60, message: Table events.nope does not exist");
  EXPECT_TRUE(rows.error().Is(Errc::kDriver));
  auto n = driver->Exec("DROP TABLEX t", {});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "erro ao executar comando ClickHouse: code: 62, message: Syntax error");
  // An exception leaves the connection in use: no new login was needed.
  ASSERT_TRUE(driver->Query("SELECT 1", {}).ok());
  EXPECT_EQ(server.Logins().size(), 1u);
}

// The written-row count the server reports becomes the result of Exec. A server that instead asks
// the client to supply the rows gets a refusal, and the error says that nothing was inserted.
TEST_F(ClickHouseTest, ExecReportsWrittenRowsAndRefusesRowsTheServerWantsAsBlocks) {
  FakeClickHouseServer server([](const ChQuery& q) {
    ChReply r;
    r.extras = false;
    if (q.text.find("old_server") != std::string::npos) r.ask_for_rows = true;
    else r.written_rows = 3;
    return r;
  });
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  auto n = driver->Exec("INSERT INTO t SELECT number FROM numbers(3)", {});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 3);
  // The marker in the comment selects the fake's other reply. The leading comment and the
  // mixed-case keywords also show that the refusal does not depend on how the INSERT is spelled.
  auto refused = driver->Exec("/* old_server */ insert INTO t VALUES (1)", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("nothing was inserted"), std::string::npos) << refused.error().Text();
  ASSERT_TRUE(driver->Query("SELECT 1", {}).ok());  // the connection is still in step
}

TEST_F(ClickHouseTest, AStatementThatChangesTheSessionRetiresItsConnection) {
  FakeClickHouseServer server;
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  // The number is the total of logins once the statement has run. Opening the driver accounts for
  // the first. USE runs on connection 2 and retires it, the temporary table does the same to
  // connection 3, and the ordinary CREATE TABLE runs on connection 4, which then stays for the
  // last SELECT.
  const std::pair<const char*, std::size_t> cases[] = {
      {"SELECT 1", 1},                              // the connection stays
      {"/* x */ set max_threads = 1", 1},           // retired after this statement...
      {"SELECT 1", 2},                              // ...so this one logs in again
      {"USE other", 2},
      {"CREATE TEMPORARY TABLE t (x UInt8)", 3},
      {"CREATE TABLE t (x UInt8) ENGINE = Memory", 4},
      {"SELECT 1", 4},
  };
  for (const auto& [sql, logins] : cases) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(driver->Exec(sql, {}).ok());
    EXPECT_EQ(server.Logins().size(), logins);
  }
}

// The same three-block result is read under a row cap, block by block, and under a size cap.
// Stopping early must leave no unread packets behind, or the following query would read them as
// its own reply.
TEST_F(ClickHouseTest, RowCapCancelsTheRestAndKeepsTheConnection) {
  FakeClickHouseServer server([](const ChQuery& q) {
    if (q.text == "SELECT 1") return FakeClickHouseServer::DefaultReply(q);
    ChReply r;
    // Blocks hold the values 0 and 1, 2 and 3, 4 and 5. A cap of 3 rows therefore falls in the
    // middle of the second block, which must be cut and not taken whole.
    for (int b = 0; b < 3; ++b) r.blocks.push_back({{{"n", "UInt32", Cat(U32(b * 2), U32(b * 2 + 1))}}, 2});
    return r;
  });
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  QueryOptions cap;
  cap.max_rows = 3;
  auto rows = driver->Query("SELECT n", {}, cap);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(json::value(*rows), json::parse(R"([{"n":0},{"n":1},{"n":2}])"));
  ASSERT_TRUE(driver->Query("SELECT 1", {}).ok());
  EXPECT_EQ(server.Logins().size(), 1u);

  // Block by block: each call sees one block's rows.
  std::vector<std::size_t> sizes;
  auto r = driver->QueryBlocks("SELECT n", {}, [&](Rows&& block) {
    sizes.push_back(block.size());
    // Returning true asks for the next block.
    return true;
  });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2}));

  // A result past the size cap stops with the cap's error; the connection stays in step.
  RowsBuilder::SetMaxJsonBytesForTests(20);
  auto big = driver->Query("SELECT n", {});
  // Restored before the checks, because a failing ASSERT returns at once and would leave the tiny
  // cap in force for the tests that follow.
  RowsBuilder::SetMaxJsonBytesForTests(0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text().rfind("erro ao executar query ClickHouse: resultado grande demais", 0), 0u)
      << big.error().Text();
  ASSERT_TRUE(driver->Query("SELECT 1", {}).ok());
  EXPECT_EQ(server.Logins().size(), 1u);
}

TEST_F(ClickHouseTest, TimeLimitCoversTheWholeQuery) {
  FakeClickHouseServer server([](const ChQuery& q) {
    ChReply r;
    // Only this one query is left unanswered, so the later SELECT 2 can prove that the driver
    // recovers.
    r.hang = q.text == "SELECT sleep(3)";
    return r;
  });
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  QueryOptions opts;
  opts.timeout = 150ms;
  const auto start = std::chrono::steady_clock::now();
  auto rows = driver->Query("SELECT sleep(3)", {}, opts);
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Is(Errc::kTimeout)) << rows.error().Text();
  EXPECT_NE(rows.error().Text().find("context deadline exceeded"), std::string::npos);
  // The bound is far above the 150 ms limit to allow for a slow machine, yet still shows that the
  // call does not wait for the hanging server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The timed-out connection is dropped; the next call gets a fresh one.
  ASSERT_TRUE(driver->Query("SELECT 2", {}).ok());
  EXPECT_EQ(server.Logins().size(), 2u);
}

// On a read-only data source Exec is refused whatever the statement, even for SELECT 1, while
// Query is judged by its text and refused once a write is found in it.
TEST_F(ClickHouseTest, ReadOnlyGuardRefusesBeforeAnyServerContact) {
  FakeClickHouseServer server;
  core::DataSource ds = SourceFor(server.Port());
  ds.ReadOnly = true;
  auto driver = Open(ds);
  ASSERT_TRUE(driver);
  auto n = driver->Exec("SELECT 1", {});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "datasource 'analytics' e somente-leitura: comando de escrita bloqueado");
  auto rows = driver->Query("ALTER TABLE t DELETE WHERE 1", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Text(), "datasource 'analytics' e somente-leitura: escrita detectada na query bloqueada");
  // Has to stand before the QueryOne call, which is allowed through and does reach the server.
  EXPECT_TRUE(server.UserQueries().empty());
  auto one = driver->QueryOne("SELECT nothing", {});
  ASSERT_FALSE(one.ok());
  // QueryOne treats an empty result as an error instead of returning an empty row.
  EXPECT_EQ(one.error().Text(), "nenhum resultado encontrado");
}

TEST_F(ClickHouseTest, ConstructionFailuresNameTheCause) {
  FakeClickHouseOptions o;
  o.password = "right";
  FakeClickHouseServer server({}, o);
  // The server expects another password than the one SourceFor supplies, so building the driver
  // already fails: login takes place during construction and not at the first query.
  auto bad = NewClickHouseDriver(SourceFor(server.Port()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("erro ao conectar ao ClickHouse: code: 516, message: ", 0), 0u) << bad.error().Text();
  EXPECT_TRUE(bad.error().Is(Errc::kAuth));
  // Error texts can end up in logs, so the password that was sent must not appear in them.
  EXPECT_EQ(bad.error().Text().find("s3cret"), std::string::npos);

  testing::LogCapture logs;
  core::DataSource ds = SourceFor(0);  // port 0: the default port 9000
  auto d = NewClickHouseDriver(ds);
  // The machine running the tests may or may not have something listening on port 9000, so both
  // outcomes are accepted. Either way the message must name 9000, which shows that port 0 was
  // replaced.
  if (d.ok()) EXPECT_TRUE(logs.Contains("ClickHouse: Connection established with 127.0.0.1:9000/events"));
  else EXPECT_NE(d.error().Text().find("127.0.0.1:9000"), std::string::npos) << d.error().Text();
}

// The second GetDriver call must return the same object from the cache, and the rise in the ping
// count shows that the cached driver was checked before being handed out.
TEST_F(ClickHouseTest, CreateDriverKnowsTheKindAndGetDriverPingsIt) {
  FakeClickHouseServer server;
  core::DataSource ds = SourceFor(server.Port());
  auto d = GetDriver(ds);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->Type(), "clickhouse");
  EXPECT_EQ((*d)->Describe(), "reader@127.0.0.1:" + std::to_string(server.Port()) + "/events");
  const std::size_t pings = server.Pings();
  auto again = GetDriver(ds);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), d->get());
  EXPECT_GT(server.Pings(), pings);
}

// ---------------------------------------------------------------------------------------------
// Malformed replies: a clear error, the connection dropped, the next call fine.

std::string DataPacket(const std::string& block) { return Cat(VarUInt(1), Str(""), block); }
// Builds an uncompressed block: info field 1 with one byte, info field 2 with a 32-bit number, a 0
// that ends the info, then the column and row counts and the columns. The counts are written as
// given and not compared with the data, which lets the cases below announce more than they send.
std::string BlockOf(std::uint64_t cols, std::uint64_t rows, const std::string& columns) {
  return Cat(VarUInt(1), U8(0), VarUInt(2), I32(-1), VarUInt(0), VarUInt(cols), VarUInt(rows), columns);
}
// One column in wire order: name, type, serialization flag, data. The flag of 0 means the ordinary
// encoding.
std::string Col(const std::string& name, const std::string& type, const std::string& data) {
  return Cat(Str(name), Str(type), U8(0), data);  // the custom-serialization flag: revision 54454 on
}

TEST_F(ClickHouseTest, MalformedRepliesGiveClearErrors) {
  struct Case {
    const char* name;
    std::string raw;
    const char* want;
  };
  // Each row breaks one rule. The truncated block announces a million numbers and carries one. The
  // huge string gives 2^40 as the length of a column name, which must be refused before memory is
  // reserved. A 64-bit number needs at most 10 bytes of 7 bits, so 11 continuation bytes are too
  // many. Array offsets 2 then 1 would give a negative length, and index 5 points outside a
  // dictionary with a single entry.
  const Case cases[] = {
      {"truncated_block", DataPacket(BlockOf(1, 1000000, Col("n", "UInt64", U64(1)))), "connection closed"},
      {"unknown_packet", VarUInt(99), "unexpected packet 99"},
      {"huge_string", Cat(VarUInt(1), Str(""), VarUInt(1), U8(0), VarUInt(0), VarUInt(1), VarUInt(1), VarUInt(1ull << 40)),
       "exceeds the limit"},
      {"too_many_rows", DataPacket(BlockOf(1, 1ull << 40, Col("n", "UInt8", ""))), "rows exceeds the limit"},
      {"overlong_varint", std::string(11, '\xff'), "longer than 10 bytes"},
      {"offsets_backwards", DataPacket(BlockOf(1, 2, Col("a", "Array(UInt8)", Cat(U64(2), U64(1), U8(1), U8(2))))),
       "offsets go backwards"},
      {"low_cardinality_index", DataPacket(BlockOf(1, 1, Col("s", "LowCardinality(String)",
                                                             Cat(U64(1), U64(1u << 9), U64(1), Str("a"), U64(1), U8(5))))),
       "index out of range"},
      {"custom_serialization", DataPacket(BlockOf(1, 1, Cat(Str("n"), Str("UInt8"), U8(1), U8(0)))), "custom serialization"},
      {"pong_in_a_query", VarUInt(4), "unexpected Pong"},
      {"unknown_block_field", DataPacket(Cat(VarUInt(7), U8(0))), "unknown block info field"},
  };
  std::string raw;
  FakeClickHouseServer server([&](const ChQuery& q) {
    if (q.text == "SELECT ok") return FakeClickHouseServer::DefaultReply(ChQuery{"SELECT 1"});
    ChReply r;
    r.raw = raw;
    return r;
  });
  core::DataSource ds = SourceFor(server.Port());
  // Without this the client would take the hand-written bytes for compressed frames and fail on
  // the checksum before reaching the fault being tested.
  ds.Extra["compress"] = "false";
  auto driver = Open(ds);
  ASSERT_TRUE(driver);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw = c.raw;
    auto rows = driver->Query("SELECT bad", {});
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().Text().find(c.want), std::string::npos) << rows.error().Text();
    // Runs after every bad reply, since leftovers of a broken one must not spoil the next query on
    // the same driver.
    auto ok = driver->Query("SELECT ok", {});
    EXPECT_TRUE(ok.ok()) << ok.error().Text();
  }
}

TEST_F(ClickHouseTest, CorruptCompressedDataIsCaughtByTheChecksum) {
  FakeClickHouseServer server([](const ChQuery& q) {
    if (q.text == "SELECT 1") return FakeClickHouseServer::DefaultReply(q);
    // A compressed block whose last byte is flipped.
    std::string block = BlockOf(1, 1, Col("n", "UInt8", U8(1)));
    std::string frames = datasources::detail::ch::CompressFrames(block);
    // The checksum at the head of the frame is left as it was and only the data behind it changes,
    // so nothing but the comparison of the two can reveal the damage.
    frames.back() ^= 0x01;
    ChReply r;
    // The packet number and the empty table name stand outside the compressed frames, so only the
    // block itself goes through CompressFrames.
    r.raw = Cat(VarUInt(1), Str(""), frames);
    return r;
  });
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  auto rows = driver->Query("SELECT n", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().Text().find("checksum mismatch"), std::string::npos) << rows.error().Text();
}

TEST_F(ClickHouseTest, BlocksSpreadOverManyFramesAndPackets) {
  FakeClickHouseOptions o;
  // The 500 strings with their length bytes come to 3390 bytes, so values are bound to straddle
  // frame borders and the reader has to join them.
  o.frame_bytes = 100;  // many small frames per block
  std::string data;
  std::string want_text;
  for (int i = 0; i < 500; ++i) data += Str("row" + std::to_string(i));
  FakeClickHouseServer server(
      [&](const ChQuery&) {
        ChReply r = ChReply::Rows({{"s", "String", data}}, 500);
        // A second, equal block makes 1000 rows. Rows 499 and 999 are the last of their blocks,
        // and finding "row499" in both shows that no bytes were lost or shifted on the way.
        r.blocks.push_back(r.blocks[0]);
        return r;
      },
      o);
  auto driver = Open(SourceFor(server.Port()));
  ASSERT_TRUE(driver);
  auto rows = driver->Query("SELECT s", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1000u);
  EXPECT_EQ(rows->at(499).at("s"), json::value("row499"));
  EXPECT_EQ(rows->at(999).at("s"), json::value("row499"));
}

// ---------------------------------------------------------------------------------------------
// TLS.

TEST_F(ClickHouseTest, SecureConnectionsCheckTheCertificate) {
  testing::TempDir dir;
  auto certs = testing::MakeTestCerts(dir.path());
  ASSERT_TRUE(certs.has_value());
  FakeClickHouseOptions o;
  o.tls = true;
  o.cert_file = certs->server_cert;
  o.key_file = certs->server_key;
  FakeClickHouseServer server({}, o);
  core::DataSource ds = SourceFor(server.Port());
  ds.Host = "localhost";
  ds.SSL = true;

  // Not trusted yet: refused, unless the data source asks to skip the check.
  auto untrusted = NewClickHouseDriver(ds);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().Text().find("certificate verify failed"), std::string::npos) << untrusted.error().Text();
  // The option goes on a copy, so the data source used for the trusted attempt still has its
  // certificate checked.
  core::DataSource skip = ds;
  skip.Extra["skip_verify"] = "true";
  EXPECT_TRUE(NewClickHouseDriver(skip).ok());

  ASSERT_GT(http::AddExtraCaPem(testing::ReadFile(certs->ca_cert)), 0);
  auto trusted = NewClickHouseDriver(ds);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Text();
  EXPECT_TRUE((*trusted)->Query("SELECT 1", {}).ok());
}

}  // namespace
}  // namespace connector::datasources
