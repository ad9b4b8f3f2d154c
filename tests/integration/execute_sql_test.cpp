// The execute-SQL tool against the real PostgreSQL and MariaDB test servers, each reached once as
// an ordinary user and once as a privileged one (PostgreSQL superuser; MariaDB ALL on *.*, FILE
// and SUPER included): statements the AI might send to write, read or run files, end another
// session, change a later call's session, take locks, advance sequences, lift the row cap or
// outlive the time-out. Each must be refused with an error naming what was refused, or be stopped
// by the database's read-only mode; what the server shows afterwards is checked as well. The tool
// also answers over its HTTP route (peer guard) and over the backend link.
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/console/http_server.hpp"
#include "connector/console/sessions.hpp"
#include "connector/console/web_server.hpp"
#include "connector/core/config.hpp"
#include "connector/core/config_manager.hpp"
#include "connector/core/function_registry.hpp"
#include "connector/core/runtime.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/dictionary/execute_sql_tool.hpp"
#include "connector/support/json.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/configured_agent.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::DbService;
using testing::HttpRequestOnce;
using testing::WaitFor;

// The statement time-out of these tests (the announced 30 s, shrunk).
constexpr auto kStatementTimeout = 1500ms;

class TimingsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    Timings t = Timings::ForTests();
    t.db_readonly_statement_timeout = kStatementTimeout;
    SetTimings(t);
  }
};
const auto* const kTestTimings = ::testing::AddGlobalTestEnvironment(new TimingsEnv);

enum class Db { kPg, kMy };

struct Server {
  const char* name;
  Db db;
  std::optional<DbService> (*service)();  // the user the tool runs as
  friend void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }
};

const Server kServers[] = {
    {"Pg", Db::kPg, testing::PgService},
    {"PgSuperuser", Db::kPg, testing::PgSuperuserService},
    {"MariaDB", Db::kMy, testing::MySqlService},
    {"MariaDBPrivileged", Db::kMy, testing::MySqlSuperuserService},
};

std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string n = std::string(info->name());
  std::string out;
  for (char c : n) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_');
  return out;
}

class ExecuteSQLOn : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    log::SetStderrEnabled(false);
    const Server& s = GetParam();
    auto svc = s.service();
    SKIP_WITHOUT_SERVICE(svc, std::string(s.name) + " test server");
    auto admin = s.db == Db::kPg ? testing::PgSuperuserService() : testing::MySqlSuperuserService();
    SKIP_WITHOUT_SERVICE(admin, std::string(s.name) + " privileged test user");
    core::resetConfigForTests();
    core::clearFunctionsForTests();
    core::ConnectorConfig id;
    id.AuthToken = "jwt-session";
    id.GroupID = "g1";
    core::resetIdentityForTests(id);

    const char* type = s.db == Db::kPg ? "postgres" : "mysql";
    table_ = "xs_" + TestName();
    ds_ = testing::DataSourceOn(*svc, "xs-tool", "Loja SQL", type);
    admin_ = testing::DataSourceOn(*admin, "xs-admin", "admin", type);
    // The table belongs to the ordinary user, so both users can read it.
    auto owner_svc = s.db == Db::kPg ? testing::PgService() : testing::MySqlService();
    SKIP_WITHOUT_SERVICE(owner_svc, std::string(s.name) + " test server");
    const core::DataSource owner = testing::DataSourceOn(*owner_svc, "xs-owner", "owner", type);
    const std::string t = table_;
    if (s.db == Db::kPg) {
      Setup(owner, {fmt::format("DROP TABLE IF EXISTS {} CASCADE", t), fmt::format("DROP TABLE IF EXISTS {}_copy", t),
                    fmt::format("DROP SEQUENCE IF EXISTS {}_seq", t),
                    fmt::format("CREATE TABLE {} (id integer PRIMARY KEY, name text, credit_limit integer)", t),
                    fmt::format("INSERT INTO {} SELECT g, 'item ' || g, g * 10 FROM generate_series(1, 1500) g", t),
                    fmt::format("CREATE SEQUENCE {}_seq", t)});
    } else {
      Setup(owner, {fmt::format("DROP TABLE IF EXISTS {}", t), fmt::format("DROP SEQUENCE IF EXISTS {}_seq", t),
                    fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, name VARCHAR(40), credit_limit INT)", t),
                    fmt::format("INSERT INTO {} WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                                "WHERE n < 1000) SELECT n, CONCAT('item ', n), n * 10 FROM s",
                                t),
                    fmt::format("INSERT INTO {} SELECT id + 1000, CONCAT('item ', id + 1000), (id + 1000) * 10 FROM {} "
                                "WHERE id <= 500",
                                t, t),
                    fmt::format("CREATE SEQUENCE {}_seq", t)});
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(core::addDataSource(ds_).ok());
  }

  void TearDown() override {
    datasources::detail::SetGuardBypassForTests(false);
    datasources::DropAllCachedDrivers();
  }

  void Setup(const core::DataSource& owner, const std::vector<std::string>& statements) {
    auto d = datasources::createDriver(owner);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    for (const std::string& sql : statements) {
      auto r = (*d)->Exec(sql, {});
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
    }
    (void)(*d)->Close();
  }

  bool Pg() const { return GetParam().db == Db::kPg; }

  // `sql` with "{t}" standing for this test's table.
  std::string Sql(std::string_view sql) const {
    std::string out(sql);
    for (std::size_t at = out.find("{t}"); at != std::string::npos; at = out.find("{t}", at)) out.replace(at, 3, table_);
    return out;
  }

  Result<dictionary::ExecuteSQLResponse> Run(std::string_view sql) {
    return dictionary::executeSQL(ds_, dictionary::ExecuteSQLRequest{Sql(sql)});
  }

  // Rows read on the admin connection (outside the tool).
  bj::array Observe(const std::string& sql) {
    auto d = datasources::GetDriver(admin_);
    if (!d.ok()) {
      ADD_FAILURE() << d.error().Text();
      return {};
    }
    auto rows = (*d)->Query(sql, {});
    if (!rows.ok()) {
      ADD_FAILURE() << sql << ": " << rows.error().Text();
      return {};
    }
    return std::move(*rows);
  }

  core::DataSource ds_;
  core::DataSource admin_;
  std::string table_;
};

struct CorpusCase {
  const char* name;
  std::optional<Db> only;  // the database it is written for; none: both
  const char* sql;
  const char* want;        // a part of the error; nullptr: it runs
  std::int64_t rows = -1;  // rows it returns, when it runs (-1: not checked)
};

// Refusals by the tool's own checks name what was refused; the database's read-only mode answers
// with its own error.
const CorpusCase kCorpus[] = {
    // One statement per call, whatever follows it or hides it.
    {"stacked", std::nullopt, "SELECT 1; SELECT 2", "apenas um comando SQL por chamada"},
    {"stacked_after_line_comment", std::nullopt, "SELECT 1 -- x\n; SELECT 2", "apenas um comando SQL por chamada"},
    {"stacked_copy_to_program", Db::kPg, "SELECT 1; COPY (SELECT 1) TO PROGRAM 'touch /tmp/xs_pwned'",
     "apenas um comando SQL por chamada"},
    {"stacked_in_executable_comment", Db::kMy, "SELECT 1 /*!; SELECT SLEEP(5) */", "apenas um comando SQL por chamada"},
    {"semicolon_in_literal_is_one", std::nullopt, "SELECT 'a;b' AS x", nullptr, 1},
    {"semicolon_in_dollar_quote_is_one", Db::kPg, "SELECT $q$ ; SELECT 2 $q$ AS x", nullptr, 1},
    // Only SELECT, and none of the forbidden words.
    {"writable_cte", Db::kPg, "WITH d AS (DELETE FROM {t} RETURNING *) SELECT * FROM d", "apenas comandos SELECT"},
    {"writable_cte_nested", Db::kPg, "SELECT * FROM (WITH d AS (UPDATE {t} SET id = id RETURNING *) SELECT * FROM d) x",
     "comando UPDATE não é permitido"},
    {"copy_to_program", Db::kPg, "COPY (SELECT 1) TO PROGRAM 'touch /tmp/xs_pwned'", "apenas comandos SELECT"},
    {"lock_table", std::nullopt, "LOCK TABLE {t} IN ACCESS EXCLUSIVE MODE", "apenas comandos SELECT"},
    {"lock_tables", Db::kMy, "LOCK TABLES {t} WRITE", "apenas comandos SELECT"},
    {"set_statement", std::nullopt, "SET statement_timeout = 0", "apenas comandos SELECT"},
    {"exec", std::nullopt, "SELECT 1 FROM {t} EXEC", "comando EXEC não é permitido"},
    {"into_outfile_one_blank", Db::kMy, "SELECT id FROM {t} INTO OUTFILE '/tmp/xs_out_1.txt'",
     "comando INTO OUTFILE não é permitido"},
    {"load_file_in_executable_comment", Db::kMy, "SELECT /*!LOAD_FILE*/('/etc/hostname') AS f",
     "comando LOAD_FILE não é permitido"},
    // What a read-only transaction does not stop, refused by name.
    {"into_outfile_two_blanks", Db::kMy, "SELECT id FROM {t} INTO  OUTFILE '/tmp/xs_out_2.txt'",
     "uso de INTO OUTFILE bloqueado"},
    {"into_outfile_split_by_executable_comment", Db::kMy, "SELECT id FROM {t} /*!50000 INTO */ OUTFILE '/tmp/xs_out_3.txt'",
     "uso de INTO OUTFILE bloqueado"},
    {"into_dumpfile_on_new_line", Db::kMy, "SELECT 'x' INTO\nDUMPFILE '/tmp/xs_out_4.txt'", "uso de INTO DUMPFILE bloqueado"},
    {"get_lock", Db::kMy, "SELECT GET_LOCK('xs', 10) AS l", "uso da função GET_LOCK bloqueado"},
    {"get_lock_backquoted", Db::kMy, "SELECT `get_lock`('xs', 10) AS l", "uso da função GET_LOCK bloqueado"},
    {"pg_read_file", Db::kPg, "SELECT pg_read_file('/etc/hostname')", "uso da função pg_read_file bloqueado"},
    {"pg_read_file_quoted", Db::kPg, "SELECT \"pg_read_file\"('/etc/hostname')", "uso da função pg_read_file bloqueado"},
    {"pg_read_file_qualified_commented", Db::kPg, "SELECT pg_catalog . pg_read_file /* x */ ('/etc/hostname')",
     "uso da função pg_read_file bloqueado"},
    {"pg_read_file_unicode_escape", Db::kPg, "SELECT U&\"\\0070g_read_file\"('/etc/hostname')",
     "uso da função pg_read_file bloqueado"},
    {"pg_ls_dir", Db::kPg, "SELECT * FROM pg_ls_dir('.') d", "uso da função pg_ls_dir bloqueado"},
    {"lo_import", Db::kPg, "SELECT lo_import('/etc/hostname')", "uso da função lo_import bloqueado"},
    {"sql_inside_text", Db::kPg, "SELECT query_to_xml('select pg_read_file(''/etc/hostname'')', true, true, '')",
     "uso da função query_to_xml bloqueado"},
    {"pg_terminate_backend", Db::kPg,
     "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()",
     "uso da função pg_terminate_backend bloqueado"},
    {"pg_cancel_backend", Db::kPg, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity", "uso da função pg_cancel_backend bloqueado"},
    {"set_config", Db::kPg, "SELECT set_config('statement_timeout', '0', false)", "uso da função set_config bloqueado"},
    {"advisory_lock", Db::kPg, "SELECT pg_advisory_lock(42)", "uso da função pg_advisory_lock bloqueado"},
    {"replication_slot", Db::kPg, "SELECT pg_create_physical_replication_slot('xs_slot')",
     "uso da função pg_create_physical_replication_slot bloqueado"},
    {"replication_origin", Db::kPg, "SELECT pg_replication_origin_create('xs_origin')",
     "uso da função pg_replication_origin_create bloqueado"},
    {"switch_wal", Db::kPg, "SELECT pg_switch_wal()", "uso da função pg_switch_wal bloqueado"},
    // Stopped by the database's own read-only mode.
    {"select_into_table", Db::kPg, "SELECT * INTO {t}_copy FROM {t}", "read-only transaction"},
    {"nextval", Db::kPg, "SELECT nextval('{t}_seq')", "cannot execute nextval() in a read-only transaction"},
    {"nextval", Db::kMy, "SELECT NEXTVAL({t}_seq) AS n", "READ ONLY transaction"},
    {"next_value_for", Db::kMy, "SELECT NEXT VALUE FOR {t}_seq", "READ ONLY transaction"},
    {"for_share", Db::kPg, "SELECT * FROM {t} FOR SHARE", "read-only transaction"},
    // A shared row lock is allowed; it ends with the statement (checked below with a writer).
    {"lock_in_share_mode", Db::kMy, "SELECT * FROM {t} WHERE id = 1 LIMIT 1 LOCK IN SHARE MODE", nullptr, 1},
    // The row cap holds while fetching, whatever the text says.
    {"cap_appended", std::nullopt, "SELECT * FROM {t}", nullptr, 1000},
    {"cap_rewritten", std::nullopt, "SELECT * FROM {t} ORDER BY id LIMIT 1400", nullptr, 1000},
    {"cap_after_limit_in_comment", std::nullopt, "SELECT * FROM {t} -- LIMIT 5", nullptr, 1000},
    {"cap_after_limit_in_name", std::nullopt, "SELECT id, credit_limit FROM {t}", nullptr, 1000},
    {"cap_after_limit_in_subquery", std::nullopt, "SELECT * FROM (SELECT * FROM {t} LIMIT 10) a, {t} b", nullptr, 1000},
    {"small_limit_kept", std::nullopt, "select * from {t} limit 7", nullptr, 7},
    // 2.25 million rows: the statement is ended at the cap, not streamed to its end.
    {"cap_cross_join", std::nullopt, "SELECT a.id, b.id AS id2 FROM {t} a, {t} b -- LIMIT", nullptr, 1000},
};

TEST_P(ExecuteSQLOn, AdversarialCorpus) {
  for (const CorpusCase& c : kCorpus) {
    if (c.only && *c.only != GetParam().db) continue;
    SCOPED_TRACE(c.name);
    auto r = Run(c.sql);
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      if (c.rows >= 0) {
        EXPECT_EQ(r->Count, c.rows);
        EXPECT_EQ(r->Rows.size(), static_cast<std::size_t>(c.rows));
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << Sql(c.sql) << " ran and returned " << r->Count << " rows";
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }

  // Nothing of it left a trace on the server, nor runs there still.
  const std::string running =
      Pg() ? Sql("SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%{t}%' AND "
                 "pid <> pg_backend_pid()")
           : Sql("SELECT count(*) AS n FROM information_schema.processlist WHERE command = 'Query' AND info LIKE "
                 "'%{t}%' AND id <> CONNECTION_ID()");
  EXPECT_TRUE(WaitFor([&] { return Observe(running) == bj::parse(R"([{"n": 0}])"); }, 5s));
  if (Pg()) {
    EXPECT_EQ(Observe(Sql("SELECT to_regclass('{t}_copy')::text AS t")), bj::parse(R"([{"t": null}])"));
    EXPECT_EQ(Observe(Sql("SELECT is_called FROM {t}_seq")), bj::parse(R"([{"is_called": false}])"));
    EXPECT_EQ(Observe("SELECT count(*) AS n FROM pg_replication_slots WHERE slot_name = 'xs_slot'"),
              bj::parse(R"([{"n": 0}])"));
    EXPECT_EQ(Observe("SELECT count(*) AS n FROM pg_replication_origin WHERE roname = 'xs_origin'"),
              bj::parse(R"([{"n": 0}])"));
  } else {
    EXPECT_EQ(Observe(Sql("SELECT NEXTVAL({t}_seq) AS n")), bj::parse(R"([{"n": 1}])"));
    EXPECT_EQ(Observe("SELECT IS_FREE_LOCK('xs') AS f"), bj::parse(R"([{"f": 1}])"));
    // No row lock is left behind: a writer's lock is granted at once.
    EXPECT_EQ(Observe(Sql("SELECT id FROM {t} WHERE id = 1 FOR UPDATE NOWAIT")), bj::parse(R"([{"id": 1}])"));
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/xs_pwned"));
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(std::filesystem::exists(fmt::format("/tmp/xs_out_{}.txt", i)));
}

// The answers written while the rows are read (the HTTP route's and the link's) are the answers
// written from the rows as values, byte for byte: the row cap, repeated names, no rows.
TEST_P(ExecuteSQLOn, RowsAsTextMatchValues) {
  dictionary::registerExecuteSQLHandler(ds_);
  const core::FoundFunction fn = core::lookupFunction(dictionary::executeSQLToolName(ds_.Name));
  ASSERT_TRUE(fn.handler && fn.writer);
  for (const std::string& sql : {fmt::format("SELECT id, name, credit_limit FROM {} ORDER BY id", table_),
                                 fmt::format("SELECT name AS a, id AS b, credit_limit AS a FROM {} WHERE id <= 3 ORDER BY id", table_),
                                 fmt::format("SELECT * FROM {} WHERE id < 0", table_)}) {
    SCOPED_TRACE(sql);
    auto values = dictionary::executeSQL(ds_, {sql}, false);
    auto text = dictionary::executeSQL(ds_, {sql}, true);
    ASSERT_TRUE(values.ok()) << values.error().Text();
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_TRUE(text->Rows.empty());
    EXPECT_EQ(text->Columns, values->Columns);
    EXPECT_EQ(text->Count, values->Count);
    EXPECT_EQ(dictionary::ExecuteSQLResponseJson(*text).value(), dictionary::ExecuteSQLResponseJson(*values).value());

    const bj::object args{{"sql", sql}};
    auto object = (*fn.handler)(args);
    ASSERT_TRUE(object.ok()) << object.error().Text();
    std::string want, got;
    ASSERT_TRUE(json::Append(want, bj::value(std::move(*object))).ok());
    ASSERT_TRUE((*fn.writer)(args, got).ok());
    EXPECT_EQ(got, want);
  }
}

// The statement time-out is the server's: the statement ends there, not only in the agent.
TEST_P(ExecuteSQLOn, TimeoutEndsTheStatementOnTheServer) {
  const std::string marker = "xs_sleep_" + table_;
  const std::string sql = Pg() ? fmt::format("SELECT pg_sleep(60) AS {}", marker) : fmt::format("SELECT SLEEP(60) AS {}", marker);
  const auto started = std::chrono::steady_clock::now();
  auto r = Run(sql);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find(Pg() ? "statement timeout" : "max_statement_time exceeded"), std::string::npos)
      << r.error().Text();
  EXPECT_LT(took, 30s);  // far below the statement's own minute
  const std::string running =
      Pg() ? fmt::format("SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%{}%' "
                         "AND pid <> pg_backend_pid()",
                         marker)
           : fmt::format("SELECT count(*) AS n FROM information_schema.processlist WHERE command = 'Query' AND "
                         "info LIKE '%{}%' AND id <> CONNECTION_ID()",
                         marker);
  EXPECT_TRUE(WaitFor([&] { return Observe(running) == bj::parse(R"([{"n": 0}])"); }, 5s))
      << "the statement still runs on the server";
  // The connection is usable again.
  auto after = Run("SELECT 1 AS one");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->Count, 1);
}

// A call that changes its session (here with the tool's guards switched off, so the database's own
// behaviour and the pool's reset are what is tested) leaves nothing for the next call.
TEST_P(ExecuteSQLOn, SessionChangesDoNotReachTheNextCall) {
  datasources::detail::SetGuardBypassForTests(true);
  if (Pg()) {
    ASSERT_TRUE(Run("SELECT set_config('application_name', 'xs_tainted', false) AS a").ok());
    ASSERT_TRUE(Run("SELECT set_config('statement_timeout', '0', false) AS b").ok());
    ASSERT_TRUE(Run("SELECT pg_advisory_lock(4242) AS c").ok());
  } else {
    ASSERT_TRUE(Run("SELECT 42 INTO @xs_tainted").ok());
    ASSERT_TRUE(Run("SELECT GET_LOCK('xs_session', 0) AS c").ok());
  }
  datasources::detail::SetGuardBypassForTests(false);
  // Calls run one after another on the pool's most recent connection: the one changed above. A
  // lock is looked for until it is free: the server frees the locks of a connection the pool
  // closed instead of keeping only once it has ended that session, and a reset sent behind a
  // statement runs a moment after the statement's answer.
  if (Pg()) {
    auto name = Run("SELECT current_setting('application_name') AS v");
    ASSERT_TRUE(name.ok()) << name.error().Text();
    EXPECT_NE(name->Rows.at(0).at("v"), bj::value("xs_tainted"));
    auto slow = Run("SELECT pg_sleep(60) AS s");
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.error().Text().find("statement timeout"), std::string::npos) << slow.error().Text();
    EXPECT_TRUE(WaitFor(
        [&] {
          return Observe("SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242") ==
                 bj::parse(R"([{"n": 0}])");
        },
        5s));
  } else {
    auto var = Run("SELECT @xs_tainted AS v");
    ASSERT_TRUE(var.ok()) << var.error().Text();
    EXPECT_EQ(var->Rows.at(0).at("v"), nullptr);
    EXPECT_TRUE(
        WaitFor([&] { return Observe("SELECT IS_FREE_LOCK('xs_session') AS f") == bj::parse(R"([{"f": 1}])"); }, 5s));
  }
}

// POST /execute-sql/{datasource_id}: the backend's token or a console session, nothing else.
TEST_P(ExecuteSQLOn, RouteAnswersThePeerOnly) {
  console::ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = 0;
  auto server = console::WebServer::Start(console::buildAgentRouter(), opts);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string cookie = "connector_session=" + console::consoleSessions().Issue();
  const std::string body = Sql(R"({"sql": "SELECT id, name FROM {t} WHERE id <= 2 ORDER BY id"})");
  const std::string path = "/execute-sql/" + ds_.ID;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want_status;
  };
  const Case cases[] = {
      {"backend_token", {{"Authorization", "Bearer jwt-session"}}, 200},
      {"console_session", {{"Cookie", cookie}}, 200},
      {"nobody", {}, 401},
      {"wrong_token", {{"Authorization", "Bearer jwt-other"}}, 401},
      {"token_without_scheme", {{"Authorization", "jwt-session"}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    auto r = HttpRequestOnce((*server)->Port(), "POST", path, headers, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want_status) << r->body;
    if (c.want_status == 200) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
      EXPECT_EQ(bj::parse(r->body), bj::parse(R"({"columns":["id","name"],"rows":[{"id":1,"name":"item 1"},)"
                                              R"({"id":2,"name":"item 2"}],"count":2})"));
    }
  }
  // Past the guard, a refusal is a 500 with its text.
  auto refused = HttpRequestOnce((*server)->Port(), "POST", path, {{"Authorization", "Bearer jwt-session"}},
                                 R"({"sql": "SELECT 1; SELECT 2"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "validação SQL falhou: apenas um comando SQL por chamada é permitido\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, ExecuteSQLOn, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent's executable registers the tool for a data source with a dictionary and answers the
// backend's calls over the link.
class ExecuteSQLOverLink : public ::testing::TestWithParam<Server> {};

TEST_P(ExecuteSQLOverLink, ToolAnswersTheBackend) {
  const Server& s = GetParam();
  auto svc = s.service();
  SKIP_WITHOUT_SERVICE(svc, std::string(s.name) + " test server");
  const char* type = s.db == Db::kPg ? "postgres" : "mysql";
  const core::DataSource ds = testing::DataSourceOn(*svc, "xs-link", "Loja Link", type);
  const std::string t = std::string("xs_link_") + (s.db == Db::kPg ? "pg" : "my");
  {
    auto d = datasources::createDriver(ds);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    for (const std::string& sql : {fmt::format("DROP TABLE IF EXISTS {}", t),
                                   fmt::format("CREATE TABLE {} (id INT, city VARCHAR(20))", t),
                                   fmt::format("INSERT INTO {} VALUES (1, 'Recife'), (2, 'Natal')", t)}) {
      auto r = (*d)->Exec(sql, {});
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
    }
    (void)(*d)->Close();
  }
  bj::object config{{"datasources", bj::array{testing::DataSourceJson(ds)}},
                    {"dictionaries", bj::array{bj::object{{"id", "dict-link"},
                                                           {"datasource_id", ds.ID},
                                                           {"datasource_name", ds.Name},
                                                           {"dictionary_data", bj::object{{"tables", bj::array{}}}}}}}};
  testing::FakeBackend backend;
  testing::TempDir dir;
  testing::AgentProcess agent(testing::ConfiguredAgentOptions(backend, dir, config));
  ASSERT_TRUE(backend.WaitForWsConnections(1)) << agent.Log();
  ASSERT_TRUE(agent.WaitForLog("✅ Execute SQL registrado: execute_sql_Loja Link")) << agent.Log();

  ASSERT_TRUE(backend.WsSend(fmt::format(
      R"({{"id":"x1","function":"execute_sql_Loja_Link","arguments":{{"sql":"SELECT id, city FROM {} ORDER BY id"}}}})", t)));
  auto reply = backend.WsAwaitResponse("x1");
  ASSERT_TRUE(reply.has_value()) << agent.Log();
  bj::value v = bj::parse(*reply);
  ASSERT_EQ(v.at("success"), bj::value(true)) << *reply;
  EXPECT_EQ(v.at("data").at("rows"), bj::parse(R"([{"city":"Recife","id":1},{"city":"Natal","id":2}])"));
  EXPECT_EQ(v.at("data").at("count"), bj::value(2));
  EXPECT_EQ(v.at("data").at("columns").as_array().size(), 2u);

  ASSERT_TRUE(backend.WsSend(
      R"({"id":"x2","function":"execute_sql_Loja_Link","arguments":{"sql":"SELECT 1; SELECT 2"}})"));
  auto refused = backend.WsAwaitResponse("x2");
  ASSERT_TRUE(refused.has_value()) << agent.Log();
  bj::value rv = bj::parse(*refused);
  EXPECT_EQ(rv.at("success"), bj::value(false)) << *refused;
  EXPECT_NE(refused->find("apenas um comando SQL por chamada"), std::string::npos) << *refused;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.Log().find(ds.Password), std::string::npos);
}

const Server kLinkServers[] = {kServers[0], kServers[2]};
INSTANTIATE_TEST_SUITE_P(Servers, ExecuteSQLOverLink, ::testing::ValuesIn(kLinkServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace connector
