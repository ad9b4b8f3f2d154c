// The Firebird driver and schema reader against the Firebird 3.0 server of
// scripts/test-services.sh (a WIN1252 database with FB_CUSTOMERS and FB_ORDERS, a user only
// Legacy_Auth knows), and against ports that refuse, never answer, or answer late.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "connector/datasources/driver.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/datasources/firebird_driver.hpp"
#include "connector/datasources/schema_reader.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/test_datasources.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_services.hpp"

namespace connector::datasources {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Exercises connecting, querying, read-only refusals and catalogue reading on a live server, and
// the time limits through sockets that stall. A test adjusts a copy of the fixture's data source,
// gets its driver through the Driver helper or, where failure is expected, from GetDriver itself,
// and compares rows or error texts. For stalls, a silent port or a relay that can be held stands
// where the server would be. Tests that create or drop tables take a lock shared between processes
// first. Shortened timings must be set before the call they are to limit. The program ends through
// its own main, which skips the exit handlers.
core::DataSource SourceOf(const testing::DbService& svc, const std::string& id) {
  return testing::DataSourceOn(svc, id, id + "-name", "firebird");
}

// Holds no driver, unlike a fixture that opens one in SetUp: a test first changes timings or the
// data source and then opens what it needs.
class FirebirdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    detail::SetGuardBypassForTests(false);
    svc_ = testing::FirebirdService();
    SKIP_WITHOUT_SERVICE(svc_, "Firebird test server");
    // The running test's name serves as ID, so two tests do not share one.
    ds_ = SourceOf(*svc_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    detail::SetGuardBypassForTests(false);
    // Empties the cache while the fixture still holds the schema lock, if the test took it.
    DropAllCachedDrivers();
  }

  // Gives null after a recorded failure, since a function with a return value cannot use ASSERT;
  // callers check the pointer before using it.
  DriverPtr Driver(const core::DataSource& ds) {
    auto d = GetDriver(ds);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : nullptr;
  }
  // A failed ASSERT here ends this helper alone; the calling test carries on with its next
  // statement.
  void Run(const DriverPtr& d, const std::string& sql) {
    auto r = d->Exec(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }

  // Cases that create or drop objects take turns with the other processes that do.
  void TakeSchemaTurn() { schema_lock_.emplace(testing::FirebirdSchemaLockName(*svc_)); }

  std::optional<testing::DbService> svc_;
  // Empty until TakeSchemaTurn. The lock then lasts until the fixture object is destroyed, which
  // is after the test's DROP statements and after TearDown.
  std::optional<testing::CrossProcessLock> schema_lock_;
  core::DataSource ds_;
};

// ---------------------------------------------------------------------------------------------
// Values: WIN1252 text repaired to UTF-8, scaled numerics as numbers, BIGINT, TIMESTAMP, text BLOB.

TEST_F(FirebirdServer, ReadsEachTypeIntoItsJsonForm) {
  // VISITS of the first row is 2^53 + 1, which a double cannot hold: passing through one would
  // give 9007199254740992. The second row covers a null, a zero balance and a negative BIGINT.
  const json::value want = json::parse(R"([
    {"BALANCE":12.5,"CITY":"São Paulo","CREATED":"2024-03-05T14:30:15Z","ID":1,"NAME":"João",
     "NOTES":"Café com pão","VISITS":9007199254740993},
    {"BALANCE":0.0,"CITY":"Recife","CREATED":"1999-12-31T23:59:59Z","ID":2,"NAME":"Ana","NOTES":null,"VISITS":-1}])");
  const char* sql = "SELECT ID, NAME, CITY, BALANCE, VISITS, CREATED, NOTES FROM FB_CUSTOMERS ORDER BY ID";
  struct Case {
    const char* charset;  // Extra "charset"
  };
  // The empty string stands for no charset setting at all. The rows must come out the same in all
  // four cases, also with NONE, where the server hands over the stored WIN1252 bytes unconverted.
  for (const Case& c : {Case{""}, Case{"win1252"}, Case{"UTF8"}, Case{"NONE"}}) {
    SCOPED_TRACE(c.charset);
    core::DataSource ds = ds_;
    // Gives the settings separate IDs, so that a driver opened with one charset is not reused for
    // another.
    ds.ID += c.charset;
    if (*c.charset) ds.Extra["charset"] = c.charset;
    auto d = Driver(ds);
    ASSERT_TRUE(d);
    auto rows = d->Query(sql, {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(json::value(*rows), want);
    // The comparison above covers the values; these two lines pin the JSON kind that readers of
    // the rows rely on.
    EXPECT_TRUE((*rows)[0].at("BALANCE").is_double());
    EXPECT_TRUE((*rows)[0].at("VISITS").is_int64());
  }
}

TEST_F(FirebirdServer, MoreTypesAndScales) {
  auto d = Driver(ds_);
  ASSERT_TRUE(d);
  auto rows = d->Query(
      "SELECT CAST(-0.05 AS NUMERIC(9,2)) AS SMALL_NEG, CAST(123456789012.3456 AS NUMERIC(18,4)) AS BIG, "
      "CAST(7 AS NUMERIC(10,0)) AS NO_SCALE, CAST(1.1 AS FLOAT) AS F, CAST(0.1 AS DOUBLE PRECISION) AS D, "
      "CAST('2024-02-29' AS DATE) AS DT, CAST('13:14:15.5' AS TIME) AS TM, TRUE AS B, "
      "CAST('ab' AS CHAR(4) CHARACTER SET UTF8) AS FIXED, CAST(NULL AS INTEGER) AS NUL FROM RDB$DATABASE",
      {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  // Scaled numerics arrive as integers: -0.05 with scale 2 is -5, so the sign has to survive a
  // whole part of 0, and 123456789012.3456 is 1234567890123456 with four decimals. Scale 0 stays
  // the integer 7. The FLOAT reads 1.1 without the digits of a widened float, CHAR(4) keeps its
  // two padding blanks, and a TIME gets the date 0000-01-01 and loses its half second.
  EXPECT_EQ(json::value((*rows)[0]), json::parse(R"({"B":true,"BIG":123456789012.3456,"D":0.1,
      "DT":"2024-02-29T00:00:00Z","F":1.1,"FIXED":"ab  ","NO_SCALE":7,"NUL":null,"SMALL_NEG":-0.05,
      "TM":"0000-01-01T13:14:15Z"})"));
}

// Arguments: texts go as UTF-8 and meet WIN1252 columns; numbers, booleans and null bind as such;
// the statement text itself is written in the connection's character set.
TEST_F(FirebirdServer, BindsArgumentsAndWritesTheStatementInTheConnectionCharset) {
  auto d = Driver(ds_);
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    const char* sql;
    Args args;
    std::vector<std::int64_t> ids;
  };
  // The expected IDs follow from the two customers: balances are 12.5 and 0.0, so a bound of 10.0
  // leaves row 1; (ID = 2) = true leaves row 2. NOTES is null in row 2, and IS NOT DISTINCT FROM
  // matches null with null where = would match nothing; the CAST gives that parameter a type. The
  // value with quotes is compared as a whole name and finds no row.
  const Case cases[] = {
      {"utf8 text argument", "SELECT ID FROM FB_CUSTOMERS WHERE CITY = ? ORDER BY ID", {json::value("São Paulo")}, {1}},
      {"literal in the text", "SELECT ID FROM FB_CUSTOMERS WHERE NAME = 'João'", {}, {1}},
      {"double", "SELECT ID FROM FB_CUSTOMERS WHERE BALANCE >= ? ORDER BY ID", {json::value(10.0)}, {1}},
      {"integer", "SELECT ID FROM FB_CUSTOMERS WHERE VISITS = ?", {json::value(std::int64_t{9007199254740993})}, {1}},
      {"boolean", "SELECT ID FROM FB_CUSTOMERS WHERE (ID = 2) = ?", {json::value(true)}, {2}},
      {"null", "SELECT ID FROM FB_CUSTOMERS WHERE NOTES IS NOT DISTINCT FROM CAST(? AS VARCHAR(10))",
       {json::value(nullptr)}, {2}},
      {"quote in a value", "SELECT ID FROM FB_CUSTOMERS WHERE NAME = ?", {json::value("x' OR '1'='1")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = d->Query(c.sql, c.args);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<std::int64_t> ids;
    // as_int64 throws on another JSON kind, so an ID delivered as text or double fails here too.
    for (const auto& r : *rows) ids.push_back(r.at("ID").as_int64());
    EXPECT_EQ(ids, c.ids);
  }
  // A character WIN1252 cannot hold is named, not sent as something else.
  auto bad = d->Query("SELECT ID FROM FB_CUSTOMERS WHERE NAME = '世界'", {});
  ASSERT_FALSE(bad.ok());
  // Both characters are outside WIN1252; the error names the first one.
  EXPECT_NE(bad.error().Text().find("não representa \"世\""), std::string::npos) << bad.error().Text();
}

TEST_F(FirebirdServer, ExecCountsRowsAndQueryReadsReturningAndProcedures) {
  TakeSchemaTurn();
  auto d = Driver(ds_);
  ASSERT_TRUE(d);
  // RECREATE replaces a table left behind by a run that stopped before its DROP.
  Run(d, "RECREATE TABLE FB_EXEC_T (ID INTEGER, NAME VARCHAR(20))");
  auto n = d->Exec("INSERT INTO FB_EXEC_T VALUES (?, ?)", {json::value(1), json::value("um")});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // RETURNING makes the INSERT produce a row, so it goes through Query, which hands that row back.
  auto ret = d->Query("INSERT INTO FB_EXEC_T VALUES (2, 'dois') RETURNING ID, NAME", {});
  ASSERT_TRUE(ret.ok()) << ret.error().Text();
  EXPECT_EQ(json::value(*ret), json::parse(R"([{"ID":2,"NAME":"dois"}])"));
  auto upd = d->Exec("UPDATE FB_EXEC_T SET NAME = NAME || '!'", {});
  ASSERT_TRUE(upd.ok()) << upd.error().Text();
  // Two updated rows show that the row inserted through Query was kept just like the one from
  // Exec.
  EXPECT_EQ(*upd, 2);
  auto bad = d->Query("SELECT NOPE FROM FB_EXEC_T", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("erro ao executar query: Dynamic SQL Error"), std::string::npos)
      << bad.error().Text();
  // Dropping needs the table free, so the failed SELECT before it must not have left a statement
  // open on it.
  Run(d, "DROP TABLE FB_EXEC_T");
}

// ---------------------------------------------------------------------------------------------
// Authentication plug-ins: the next one after a refusal; the tried ones named when all refuse.

TEST_F(FirebirdServer, FallsBackToLegacyAuthForAUserOnlyItKnows) {
  auto legacy = testing::FirebirdLegacyService();
  SKIP_WITHOUT_SERVICE(legacy, "Firebird Legacy_Auth user");
  core::DataSource ds = SourceOf(*legacy, "legacy");
  // Starts before the driver is opened, because the refusals are logged during that call.
  testing::LogCapture logs;
  auto d = Driver(ds);
  ASSERT_TRUE(d);
  EXPECT_TRUE(logs.Contains("Firebird: autenticação Srp256 recusada")) << logs.Matching("Firebird").size();
  EXPECT_TRUE(logs.Contains("Firebird: autenticação Srp recusada"));
  EXPECT_TRUE(logs.Contains("autenticação Legacy_Auth"));
  // Asks the server how this very connection logged in, so the result does not rest on the
  // driver's log lines alone.
  auto rows = d->Query("SELECT TRIM(MON$AUTH_METHOD) AS M FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].at("M"), json::value("Legacy_Auth"));
}

TEST_F(FirebirdServer, AuthenticationRefusals) {
  auto legacy = testing::FirebirdLegacyService();
  SKIP_WITHOUT_SERVICE(legacy, "Firebird Legacy_Auth user");
  struct Case {
    const char* name;
    core::DataSource ds;
    const char* auth;
    const char* tried;  // the note of the error, or empty for none
  };
  // The fixture's user with a wrong password: a name the server knows, so that the password is
  // what fails.
  core::DataSource wrong = ds_;
  wrong.Password = "not-the-password";
  // With an empty auth setting the plug-ins are tried in turn and the error ends with their names.
  // A named plug-in gives no such note: "  SRP " must be understood as one choice despite its
  // blanks and capitals, or the list would appear in the text.
  const Case cases[] = {
      {"wrong password, every plug-in", wrong, "", " (autenticação tentada: Srp256, Srp, Legacy_Auth)"},
      {"Srp only for a legacy user", SourceOf(*legacy, "srp-only"), "  SRP ", ""},
      {"Legacy only with a wrong password", wrong, "Legacy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DataSource ds = c.ds;
    ds.ID = c.name;
    // The first case sets the key to an empty text, which has to count the same as leaving the
    // choice to the driver.
    ds.Extra["auth"] = c.auth;
    auto d = GetDriver(ds);
    ASSERT_FALSE(d.ok());
    const std::string& text = d.error().Text();
    EXPECT_TRUE(d.error().Is(Errc::kAuth)) << text;
    EXPECT_NE(text.find("Your user name and password are not defined"), std::string::npos) << text;
    if (*c.tried) {
      EXPECT_TRUE(text.ends_with(c.tried)) << text;
    } else {
      EXPECT_EQ(text.find("autenticação tentada"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("not-the-password"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Ports that refuse or never answer end the plug-in loop at once.

TEST_F(FirebirdServer, AClosedPortEndsTheLoopAtOnce) {
  core::DataSource ds = ds_;
  // Nothing listens on this port, so the connection is refused by the system before any login is
  // spoken.
  ds.Port = testing::UnusedLoopbackPort();
  testing::LogCapture logs;
  const auto start = Clock::now();
  auto d = GetDriver(ds);
  ASSERT_FALSE(d.ok());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(d.error().Is(Errc::kUnavailable)) << d.error().Text();
  EXPECT_NE(d.error().Text().find("erro ao conectar firebird: Unable to complete network request"), std::string::npos)
      << d.error().Text();
  EXPECT_EQ(d.error().Text().find("autenticação tentada"), std::string::npos);
  // A network failure would be the same for the next plug-in, so none may be tried after it.
  EXPECT_FALSE(logs.Contains("tentando a próxima"));
  // A failed opening must not leave an entry that a later GetDriver would be given.
  EXPECT_EQ(CachedDriverCount(), 0u);
}

TEST_F(FirebirdServer, ASilentPortGivesTheTimeOutTextAndNoFurtherPlugin) {
  Timings t = Timings::ForTests();
  t.firebird_timeout = 300ms;
  SetTimings(t);
  // The system completes connections to a listening socket even if nobody accepts them, so the
  // client connects and then waits for a reply that does not come.
  testing::SilentPort silent;
  core::DataSource ds = ds_;
  ds.Host = "127.0.0.1";
  ds.Port = silent.port();
  testing::LogCapture logs;
  const auto start = Clock::now();
  auto d = GetDriver(ds);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(errNoResponse()));
  EXPECT_TRUE(d.error().Is(Errc::kTimeout));
  EXPECT_EQ(d.error().Text(),
            "Firebird: 127.0.0.1:" + std::to_string(silent.port()) +
                " aceitou a conexão mas não respondeu em 300ms (sem resposta). Confira se essa é a porta do Firebird "
                "(padrão 3050), se o serviço do Firebird está rodando nesse servidor e se não há "
                "firewall/antivírus/proxy interceptando a porta");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // Three attempts of 300 ms would still fit into the 2 s above; the missing log line is what
  // shows that there was just one.
  EXPECT_FALSE(logs.Contains("tentando a próxima"));
}

// A relay to the real server that forwards nothing while held: a server that accepts connections
// but does not answer, until it is released.
class HeldRelay {
 public:
  // The thread starts in the body, not in the initialiser list: it uses stop_ and pumps_, which
  // are declared after acceptor_ and would not yet be constructed there.
  explicit HeldRelay(std::uint16_t target_port) : target_port_(target_port) {
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. stop_ is set before Release, so pumps waiting on the condition wake and
  // find it set; the shutdown then frees the acceptor. The acceptor is joined before the loop over
  // pumps_, because until then it could still add a thread to the vector.
  ~HeldRelay() {
    stop_ = true;
    Release();
    ::shutdown(listener_.fd(), SHUT_RDWR);  // ends the pending accept
    acceptor_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  void Hold() { Set(true); }
  void Release() { Set(false); }
  // Counts relayed connections whose both ends are connected.
  int Open() const { return open_.load(); }

 private:
  // The flag changes under the mutex, so a pump cannot miss the wake-up between testing the
  // condition and going to sleep.
  void Set(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  void Accept() {
    for (;;) {
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      // accept fails once the destructor has shut the listener down; a connection that slips in
      // after stop_ was set is closed without a pump.
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      // One thread per connection. Finished ones stay in the vector until the destructor joins
      // them.
      pumps_.emplace_back([this, c] { Pump(c); });
    }
  }
  void Pump(int c) {
    // Connects to the server at once even while held: the server sees a connection without a byte
    // on it.
    const int s = testing::ConnectLoopback(target_port_);
    if (s < 0) {
      ::close(c);
      return;
    }
    // Counted after the connection to the server succeeded, so a failed one does not show in
    // Open().
    ++open_;
    pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    char buf[16384];
    bool done = false;
    while (!done && !stop_) {
      {
        // The lock covers the wait alone; polling and copying run without it, so Hold() and
        // Release() are not blocked by traffic. A hold takes effect at the next pass, and bytes
        // already being copied still go through.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !held_ || stop_; });
      }
      // The 50 ms limit brings the loop round regularly, so a hold or a stop is noticed on an idle
      // connection too.
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors also lead to the read, whose result of 0 or -1 then ends the loop.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // fds[1 - i] is the other end. A short write ends the relay, since going on would lose
        // bytes from the middle of the stream.
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
      }
    }
    --open_;
    ::close(s);
    ::close(c);
  }

  std::uint16_t target_port_;
  testing::SilentPort listener_;  // accepted from by the acceptor thread
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // grown by the acceptor thread only, joined after it ends
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  // Atomic because the acceptor and the pump loops read it without holding mu_.
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
};

TEST_F(FirebirdServer, AnAttemptThatSucceedsAfterItsTimeOutHasItsPoolClosed) {
  Timings t = Timings::ForTests();
  t.firebird_timeout = 200ms;
  SetTimings(t);
  HeldRelay relay(static_cast<std::uint16_t>(svc_->port));
  // Held before the driver connects, so the very first login message stays in the relay.
  relay.Hold();
  core::DataSource ds = ds_;
  ds.Host = "127.0.0.1";
  ds.Port = relay.port();
  testing::LogCapture logs;
  auto d = GetDriver(ds);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(errNoResponse())) << d.error().Text();
  // The caller already has its time-out error, yet the attempt's connection is still there: the
  // attempt goes on by itself. While held, the pump would not notice a close either, so the count
  // can fall after the release alone.
  EXPECT_TRUE(testing::WaitFor([&] { return relay.Open() == 1; }, 5s));
  // The server answers now: the late attempt attaches, finds nobody waiting and closes its pool.
  relay.Release();
  EXPECT_TRUE(logs.WaitFor("respondeu depois de 200ms; a conexão aberta tarde foi fechada", 5s));
  // Back to 0 means that the late connection was really closed, not just reported as closed in the
  // log.
  EXPECT_TRUE(testing::WaitFor([&] { return relay.Open() == 0; }, 5s)) << relay.Open();
  // The late success must not enter the cache either, as its caller was told that the opening
  // failed.
  EXPECT_EQ(CachedDriverCount(), 0u);
}

TEST_F(FirebirdServer, APingWithoutAnAnswerInTimeFails) {
  HeldRelay relay(static_cast<std::uint16_t>(svc_->port));
  core::DataSource ds = ds_;
  ds.Host = "127.0.0.1";
  ds.Port = relay.port();
  auto d = Driver(ds);
  ASSERT_TRUE(d);
  // A first ping through the open relay shows that a failure below comes from the hold.
  EXPECT_TRUE(d->Ping().ok());
  // The short limit only once the driver is open: a login on a busy machine may take longer.
  Timings t = Timings::ForTests();
  t.firebird_timeout = 300ms;
  SetTimings(t);
  relay.Hold();
  const auto start = Clock::now();
  auto r = d->Ping();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(r.error().Is(errNoResponse()));
  // The limit set after the driver was opened has to count for this ping.
  EXPECT_EQ(r.error().Text(), "Firebird não respondeu ao ping em 300ms (sem resposta)");
  relay.Release();
  // The same driver recovers once answers flow again, without being opened anew; the wait leaves
  // room for first tries that still fail.
  EXPECT_TRUE(testing::WaitFor([&] { return d->Ping().ok(); }, 5s));
}

// ---------------------------------------------------------------------------------------------
// Read-only data sources: the guard first, the database's read-only transaction behind it.

TEST_F(FirebirdServer, ReadOnlyDataSourcesRefuseWrites) {
  TakeSchemaTurn();
  auto rw = Driver(ds_);
  ASSERT_TRUE(rw);
  Run(rw, "RECREATE TABLE FB_RO_T (ID INTEGER)");
  Run(rw, "RECREATE SEQUENCE FB_RO_SEQ");
  core::DataSource ro = ds_;
  // Both drivers are open at once on the same database, so the read-only source needs an ID of its
  // own.
  ro.ID += "-ro";
  ro.ReadOnly = true;
  auto d = Driver(ro);
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    const char* sql;
    bool exec;
    const char* error;
  };
  // Exec is refused even for a SELECT. The sequence cases are reads in form, but they advance a
  // sequence, which a rollback does not undo, so the guard has to look for them by name. In the
  // last case a scanner that ended the q literal at the quote in it's would take the later GEN_ID
  // for text inside a string and let it pass.
  const Case cases[] = {
      {"exec", "SELECT 1 FROM RDB$DATABASE", true, "comando de escrita bloqueado"},
      {"insert", "INSERT INTO FB_RO_T VALUES (1)", false, "escrita detectada na query bloqueada"},
      {"sequence", "SELECT NEXT VALUE FOR FB_RO_SEQ FROM RDB$DATABASE", false, "uso de NEXT VALUE FOR bloqueado"},
      {"gen_id", "SELECT GEN_ID(FB_RO_SEQ, 1) FROM RDB$DATABASE", false, "uso da função GEN_ID bloqueado"},
      {"context", "SELECT RDB$SET_CONTEXT('USER_SESSION', 'k', 'v') FROM RDB$DATABASE", false,
       "uso da função RDB$SET_CONTEXT bloqueado"},
      {"hidden in a q literal", "SELECT q'{it's}' AS A, GEN_ID(FB_RO_SEQ, 1) FROM RDB$DATABASE", false,
       "uso da função GEN_ID bloqueado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.exec) {
      auto r = d->Exec(c.sql, {});
      ASSERT_FALSE(r.ok());
      text = r.error().Text();
    } else {
      auto r = d->Query(c.sql, {});
      ASSERT_FALSE(r.ok());
      text = r.error().Text();
    }
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
  // The same literal without GEN_ID is let through, so the refusal above is due to the function
  // and not to the quoting.
  auto allowed = d->Query("SELECT q'{it's}' AS A FROM RDB$DATABASE", {});
  ASSERT_TRUE(allowed.ok()) << allowed.error().Text();
  EXPECT_EQ((*allowed)[0].at("A"), json::value("it's"));

  // Without the keyword guard the read-only transaction refuses the write by itself.
  detail::SetGuardBypassForTests(true);
  // Sent through Query with RETURNING, as Exec on a read-only source is refused whatever the
  // statement.
  auto write = d->Query("INSERT INTO FB_RO_T VALUES (1) RETURNING ID", {});
  ASSERT_FALSE(write.ok());
  EXPECT_NE(write.error().Text().find("read-only transaction"), std::string::npos) << write.error().Text();
  detail::SetGuardBypassForTests(false);
  // Counted through the writable driver: no row got in by either route.
  auto count = rw->Query("SELECT COUNT(*) AS N FROM FB_RO_T", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ((*count)[0].at("N"), json::value(0));
  Run(rw, "DROP TABLE FB_RO_T");
  Run(rw, "DROP SEQUENCE FB_RO_SEQ");
}

TEST_F(FirebirdServer, AReadOnlyRunStopsAtItsStatementTimeOut) {
  auto d = Driver(ds_);
  ASSERT_TRUE(d);
  QueryOptions opts;
  // The data source itself is writable; here the single run asks to be read-only.
  opts.read_only = true;
  opts.timeout = 200ms;
  const auto start = Clock::now();
  // A cross join grows with the fourth power of the table: 200 rows would already give 1.6 billion
  // combinations, far too many for 200 ms.
  auto r = d->Query("SELECT COUNT(*) AS N FROM RDB$FIELDS A, RDB$FIELDS B, RDB$FIELDS C, RDB$FIELDS D", {}, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Errc::kTimeout)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("passou do limite de 200ms"), std::string::npos) << r.error().Text();
  EXPECT_LT(Clock::now() - start, 5s);
  // The time-out of one run must not spoil the next one on the same driver.
  auto after = d->Query("SELECT 1 AS ONE FROM RDB$DATABASE", {}, opts);
  ASSERT_TRUE(after.ok()) << after.error().Text();
}

// State a call leaves in its session (context variables, rows of temporary tables) never reaches
// the next call: such a connection is closed, not kept.
TEST_F(FirebirdServer, SessionStateDoesNotReachTheNextCall) {
  TakeSchemaTurn();
  auto d = Driver(ds_);
  ASSERT_TRUE(d);
  // PRESERVE ROWS keeps the rows past the commit until the connection ends, so a reused connection
  // would show them.
  Run(d, "RECREATE GLOBAL TEMPORARY TABLE FB_GTT_T (ID INTEGER) ON COMMIT PRESERVE ROWS");
  // Repeated, so that a connection kept from one round would also be caught in a later one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto set = d->Query("SELECT RDB$SET_CONTEXT('USER_SESSION', 'k', 'v') AS S FROM RDB$DATABASE", {});
    ASSERT_TRUE(set.ok()) << set.error().Text();
    auto get = d->Query("SELECT RDB$GET_CONTEXT('USER_SESSION', 'k') AS V FROM RDB$DATABASE", {});
    ASSERT_TRUE(get.ok()) << get.error().Text();
    // RDB$GET_CONTEXT gives null for a variable that was not set in its own session; 'v' would
    // mean that the session was shared.
    EXPECT_EQ((*get)[0].at("V"), json::value(nullptr));
    auto ins = d->Exec("INSERT INTO FB_GTT_T VALUES (1)", {});
    ASSERT_TRUE(ins.ok()) << ins.error().Text();
    auto rows = d->Query("SELECT COUNT(*) AS N FROM FB_GTT_T", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ((*rows)[0].at("N"), json::value(0));
  }
  Run(d, "DROP TABLE FB_GTT_T");
}

// ---------------------------------------------------------------------------------------------
// Schema reader: catalogue queries, index grouping, sample rows through the driver.

const RawTableInfo* Find(const std::vector<RawTableInfo>& tables, const std::string& name) {
  for (const auto& t : tables)
    if (t.TableName == name) return &t;
  return nullptr;
}

TEST_F(FirebirdServer, SchemaReaderReadsColumnsIndexesAndSamples) {
  // Capitalised here and lower case in the next test: the lookup accepts both.
  auto reader = GetSchemaReader("Firebird");
  ASSERT_TRUE(reader);
  auto tables = reader->ReadSchema(ds_, 500, 5);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  const RawTableInfo* customers = Find(*tables, "FB_CUSTOMERS");
  const RawTableInfo* orders = Find(*tables, "FB_ORDERS");
  ASSERT_TRUE(customers && orders);
  const std::vector<RawColumnInfo> want_columns = {
      {"ID", "INTEGER", 0, false},          {"NAME", "VARCHAR", 40, false},   {"CITY", "VARCHAR", 40, true},
      {"BALANCE", "NUMERIC", 10, true},     {"VISITS", "BIGINT", 0, true},    {"CREATED", "TIMESTAMP", 8, true},
      {"NOTES", "BLOB SUB_TYPE TEXT", 8, true}};
  ASSERT_EQ(customers->Columns.size(), want_columns.size());
  for (std::size_t i = 0; i < want_columns.size(); ++i) {
    SCOPED_TRACE(want_columns[i].Name);
    EXPECT_EQ(customers->Columns[i].Name, want_columns[i].Name);
    EXPECT_EQ(customers->Columns[i].Type, want_columns[i].Type);
    EXPECT_EQ(customers->Columns[i].Nullable, want_columns[i].Nullable);
    // A size of 0 in the expected list means that the size is not compared, as for ID and VISITS.
    if (want_columns[i].Size != 0) {
      EXPECT_EQ(customers->Columns[i].Size, want_columns[i].Size);
    }
  }
  // Primary key, and the two-column index with its columns in segment order.
  ASSERT_EQ(customers->Indexes.size(), 2u);
  // The indexes may come in either order, so they are told apart by name; with exactly two of
  // them, the other one has to be the primary key.
  for (const auto& ix : customers->Indexes) {
    if (ix.Name == "FB_CUSTOMERS_CITY_NAME") {
      EXPECT_EQ(ix.Columns, (std::vector<std::string>{"CITY", "NAME"}));
      EXPECT_FALSE(ix.IsUnique);
      EXPECT_FALSE(ix.IsPrimary);
      EXPECT_EQ(ix.Type, "BTREE");
    } else {
      EXPECT_EQ(ix.Columns, std::vector<std::string>{"ID"});
      EXPECT_TRUE(ix.IsUnique);
      EXPECT_TRUE(ix.IsPrimary);
      EXPECT_EQ(ix.Type, "BTREE");
    }
  }
  // Records that a foreign key was seen at all; without it the loop would pass on a table with no
  // such index.
  bool foreign = false;
  for (const auto& ix : orders->Indexes) {
    if (ix.Type != "FOREIGN KEY") continue;
    foreign = true;
    EXPECT_EQ(ix.Columns, std::vector<std::string>{"CUSTOMER_ID"});
    EXPECT_FALSE(ix.IsPrimary);
  }
  EXPECT_TRUE(foreign);
  ASSERT_TRUE(customers->SampleRows.has_value());
  // Five sample rows were allowed, but the table has two.
  ASSERT_EQ(customers->SampleRows->size(), 2u);
  EXPECT_EQ((*customers->SampleRows)[0].at("NAME"), json::value("João"));
  EXPECT_EQ((*customers->SampleRows)[0].at("BALANCE"), json::value(12.5));
  // The row count is 0 although the table has rows: for this database the reader does not fill it
  // in.
  EXPECT_EQ(customers->RowCount, 0);
}

TEST_F(FirebirdServer, SchemaReaderQuotesNamesAndLeavesSamplesTheGuardRefuses) {
  TakeSchemaTurn();
  auto d = Driver(ds_);
  ASSERT_TRUE(d);
  // Inside a quoted name a doubled quote stands for one, so the table is called FB odd"name and
  // its columns A"B and DO. The reader has to double the quotes again when it builds the sample
  // query.
  Run(d, "RECREATE TABLE \"FB odd\"\"name\" (\"A\"\"B\" INTEGER, \"DO\" INTEGER)");
  Run(d, "INSERT INTO \"FB odd\"\"name\" VALUES (1, 2)");
  auto reader = GetSchemaReader("firebird");
  ASSERT_TRUE(reader);
  struct Case {
    bool read_only;
    bool samples;
  };
  // On the writable source the samples are read; on the read-only one the sample query is refused,
  // yet the reading succeeds with the columns in place, no samples and a log line naming the
  // table.
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.read_only);
    core::DataSource ds = ds_;
    ds.ID += c.read_only ? "-ro" : "-rw";
    ds.ReadOnly = c.read_only;
    testing::LogCapture logs;
    auto tables = reader->ReadSchema(ds, 500, 3);
    ASSERT_TRUE(tables.ok()) << tables.error().Text();
    const RawTableInfo* odd = Find(*tables, "FB odd\"name");
    ASSERT_TRUE(odd);
    ASSERT_EQ(odd->Columns.size(), 2u);
    EXPECT_EQ(odd->Columns[0].Name, "A\"B");
    EXPECT_EQ(odd->SampleRows.has_value(), c.samples);
    if (c.samples) {
      EXPECT_EQ(json::value(*odd->SampleRows), json::parse(R"([{"A\"B":1,"DO":2}])"));
    } else {
      EXPECT_TRUE(logs.Contains("Firebird: erro buscando amostra de FB odd\"name"));
    }
  }
  // Asking for 0 sample rows leaves SampleRows unset, which is different from an empty list.
  auto none = reader->ReadSchema(ds_, 500, 0);
  ASSERT_TRUE(none.ok());
  for (const auto& t : *none) EXPECT_FALSE(t.SampleRows.has_value()) << t.TableName;
  Run(d, "DROP TABLE \"FB odd\"\"name\"");
}

}  // namespace
}  // namespace connector::datasources

// Attempts abandoned at their time-out go on in the client library until the server side gives
// up. Like the agent, the test process then ends without running the library's exit handlers
// under them (they free what those threads still use).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // _Exit does not flush the C streams, so buffered test output would be lost without this.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check normally runs at exit, which _Exit skips, so it is called by hand while the
  // process is still whole.
  __lsan_do_leak_check();
#endif
  // Passes on the result of the tests, so a failure still reaches whoever started the program.
  std::_Exit(rc);
}
