// The driver cache: creation by type, reuse, replacement after a failed ping or a settings change,
// release of dropped drivers. SQL Server drivers on the fake TDS server serve as the database.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "connector/core/config_manager.hpp"
#include "connector/datasources/driver.hpp"
#include "connector/datasources/driver_sql.hpp"
#include "connector/support/log.hpp"
#include "connector/support/timings.hpp"
#include "tests/support/fake_tds_server.hpp"
#include "tests/support/test_env.hpp"

namespace connector::datasources {
namespace {

using namespace std::chrono_literals;
using testing::FakeTdsServer;
using testing::TdsReply;
using testing::TdsRequest;

core::DataSource TdsSource(const std::string& id, std::uint16_t port) {
  core::DataSource ds;
  ds.ID = id;
  ds.Name = "name-" + id;
  ds.Type = "sqlserver";
  ds.Host = "127.0.0.1";
  ds.Port = port;
  ds.Database = "db";
  ds.Username = "u";
  ds.Password = "p";
  return ds;
}

class DriverCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimings(Timings::ForTests());
    log::SetStderrEnabled(false);
    DropAllCachedDrivers();
    if (FreeTdsDriverPath().empty()) GTEST_SKIP() << "FreeTDS ODBC driver not installed";
  }
  void TearDown() override {
    DropAllCachedDrivers();
    core::resetConfigForTests();
  }
};

TEST(CreateDriver, ChoosesByExactTypeText) {
  struct Case {
    std::string type;
    std::string want_error;
  };
  const Case cases[] = {
      {"MySQL", "tipo de datasource não suportado: MySQL"},
      {"oracle", "tipo de datasource não suportado: oracle"},
      {"Postgres", "tipo de datasource não suportado: Postgres"},
      {"", "tipo de datasource não suportado: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    core::DataSource ds;
    ds.Type = c.type;
    auto d = createDriver(ds);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.want_error);
  }
}

TEST(GetDriver, NoDataSource) {
  auto d = GetDriver(nullptr);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "datasource é nil");
}

TEST_F(DriverCacheTest, BothSqlServerTypeTextsGiveTheSqlServerKind) {
  FakeTdsServer server;
  for (std::string type : {"sqlserver", "mssql"}) {
    SCOPED_TRACE(type);
    core::DataSource ds = TdsSource("a", server.Port());
    ds.Type = type;
    auto d = createDriver(ds);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ((*d)->Type(), "sqlserver");
  }
}

TEST_F(DriverCacheTest, ReusesTheCachedDriverAndLogsOnlyItsCreation) {
  FakeTdsServer server;
  testing::LogCapture logs;
  core::DataSource ds = TdsSource("a", server.Port());
  auto d1 = GetDriver(ds);
  auto d2 = GetDriver(ds);
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ(d1->get(), d2->get());
  EXPECT_EQ(logs.Matching("✓ Driver sqlserver criado para datasource name-a (a)").size(), 1u);
  EXPECT_EQ(CachedDriverCount(), 1u);
}

TEST_F(DriverCacheTest, AFailedPingReplacesTheDriverAndAFailedCreationCachesNothing) {
  auto server = std::make_unique<FakeTdsServer>();
  const std::uint16_t port = server->Port();
  core::DataSource ds = TdsSource("a", port);
  auto d1 = GetDriver(ds);
  ASSERT_TRUE(d1.ok()) << d1.error().Text();

  server.reset();  // the database goes away: once the pool's last success is old, the check fails
  Result<DriverPtr> down = Error::Make("not asked yet");
  ASSERT_TRUE(testing::WaitFor([&] {
    down = GetDriver(ds);
    return !down.ok();
  }, 2s));
  EXPECT_TRUE(down.error().Text().starts_with("erro ao conectar sqlserver: ")) << down.error().Text();
  EXPECT_EQ(CachedDriverCount(), 0u);

  server = std::make_unique<FakeTdsServer>(FakeTdsServer::Handler{}, port);  // and comes back
  auto d2 = GetDriver(ds);
  ASSERT_TRUE(d2.ok()) << d2.error().Text();
  EXPECT_NE(d1->get(), d2->get());
  auto rows = (*d2)->Query("SELECT 1", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
}

// GetDriver's check costs no round trip while the pool was used successfully a moment ago, and
// comes back at once after a transport failure.
TEST_F(DriverCacheTest, ARecentlyUsedDriverIsHandedOutWithoutAPing) {
  Timings t = Timings::ForTests();
  t.db_alive_window = std::chrono::hours(1);
  SetTimings(t);
  auto server = std::make_unique<FakeTdsServer>();
  const std::uint16_t port = server->Port();
  core::DataSource ds = TdsSource("a", port);
  auto pings = [&] {
    std::size_t n = 0;
    for (const auto& r : server->Requests()) n += r.sql == "SELECT 1" ? 1 : 0;
    return n;
  };
  auto d1 = GetDriver(ds);
  ASSERT_TRUE(d1.ok()) << d1.error().Text();
  const std::size_t after_creation = pings();
  for (int i = 0; i < 5; ++i) {
    auto again = GetDriver(ds);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(again->get(), d1->get());
  }
  EXPECT_EQ(pings(), after_creation) << "GetDriver pinged a driver used a moment ago";

  server.reset();
  auto failed = (*d1)->Query("SELECT 2", {});  // a transport failure: the pool is suspect now
  ASSERT_FALSE(failed.ok());
  auto down = GetDriver(ds);
  ASSERT_FALSE(down.ok()) << "a driver whose database is gone was handed out";
  EXPECT_EQ(CachedDriverCount(), 0u);
}

TEST_F(DriverCacheTest, ChangedSettingsGiveANewDriver) {
  FakeTdsServer server;
  core::DataSource ds = TdsSource("a", server.Port());
  auto d1 = GetDriver(ds);
  ASSERT_TRUE(d1.ok());
  ds.ReadOnly = true;  // e.g. edited in the console
  auto d2 = GetDriver(ds);
  ASSERT_TRUE(d2.ok());
  EXPECT_NE(d1->get(), d2->get());
  EXPECT_TRUE((*d2)->Source().ReadOnly);
  auto refused = (*d2)->Exec("DELETE FROM t", {});
  EXPECT_FALSE(refused.ok());
}

TEST_F(DriverCacheTest, ADroppedDriverClosesItsConnectionsWhenItsLastUserIsDone) {
  FakeTdsServer server;
  core::DataSource ds = TdsSource("a", server.Port());
  auto held = GetDriver(ds);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(DropCachedDriver("a"));
  EXPECT_FALSE(DropCachedDriver("a"));
  EXPECT_EQ(CachedDriverCount(), 0u);
  // The caller that still holds it keeps working.
  auto rows = (*held)->Query("SELECT 1", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_GE(server.OpenConnections(), 1u);
  held = Error::Make("released");
  EXPECT_TRUE(testing::WaitFor([&] { return server.OpenConnections() == 0; }, 2s));
}

TEST_F(DriverCacheTest, ASlowPingStallsOnlyItsOwnDataSource) {
  Timings t = Timings::ForTests();
  t.db_alive_window = std::chrono::milliseconds(0);  // every GetDriver checks with a round trip
  SetTimings(t);
  std::mutex mu;
  std::condition_variable cv;
  bool slow = false, release = false;
  FakeTdsServer slow_server([&](const TdsRequest& r) {
    std::unique_lock lock(mu);
    if (slow && r.sql == "SELECT 1") cv.wait_for(lock, 5s, [&] { return release; });
    return FakeTdsServer::DefaultReply(r);
  });
  FakeTdsServer other_server;
  core::DataSource a = TdsSource("slow", slow_server.Port());
  core::DataSource b = TdsSource("other", other_server.Port());
  ASSERT_TRUE(GetDriver(a).ok());
  ASSERT_TRUE(GetDriver(b).ok());
  {
    std::lock_guard lock(mu);
    slow = true;
  }
  auto stuck = std::async(std::launch::async, [&] { return GetDriver(a).ok(); });
  ASSERT_TRUE(testing::WaitFor([&] { return slow_server.Requests().size() >= 3; }, 2s));  // its ping is waiting
  const auto start = std::chrono::steady_clock::now();
  auto other = GetDriver(b);
  EXPECT_TRUE(other.ok());
  EXPECT_TRUE(DropCachedDriver("nothing-here") == false);  // the write lock is free as well
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(stuck.get());
}

// A data source edited or deleted while its driver is being built (the connect and first ping of
// a slow database): the driver built from the former record serves only the call that asked for
// it, and no later call finds it cached; its connections close once that call is done.
TEST_F(DriverCacheTest, ADriverBuiltWhileItsDataSourceIsDroppedIsNotCached) {
  std::mutex mu;
  std::condition_variable cv;
  bool stall = true, release = false;
  FakeTdsServer server([&](const TdsRequest& r) {
    std::unique_lock lock(mu);
    if (stall && r.sql == "SELECT 1") cv.wait_for(lock, 5s, [&] { return release; });
    return FakeTdsServer::DefaultReply(r);
  });
  core::DataSource ds = TdsSource("a", server.Port());
  auto building = std::async(std::launch::async, [&] { return GetDriver(ds); });
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& r : server.Requests())
          if (r.sql == "SELECT 1") return true;
        return false;
      },
      2s));  // the new driver's first ping is under way
  EXPECT_FALSE(DropCachedDriver("a"));  // deleted in the console: nothing cached yet
  {
    std::lock_guard lock(mu);
    stall = false;
    release = true;
  }
  cv.notify_all();
  auto built = building.get();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_EQ(CachedDriverCount(), 0u) << "the deleted data source's driver stayed cached";
  built = Error::Make("released");
  EXPECT_TRUE(testing::WaitFor([&] { return server.OpenConnections() == 0; }, 2s));
}

// A call reads its data source's record, then the data source is deleted or edited in the console
// (its cached driver dropped) before the call asks the cache: the driver built from the record
// read serves that call only. Cached, it would keep a pool of connections to a deleted data source
// (or with its former settings) open for the life of the process.
TEST_F(DriverCacheTest, ADriverBuiltFromARecordReadBeforeItsDeletionOrEditIsNotCached) {
  FakeTdsServer server;
  struct Case {
    std::string name;
    std::function<void()> change;  // what the console does, as its handlers do it
  };
  const Case cases[] = {
      {"deleted",
       [] {
         ASSERT_TRUE(core::deleteDataSource("a").ok());
         DropCachedDriver("a");
       }},
      {"edited",
       [] {
         core::DataSource edited = *core::getDataSource("a");
         edited.ReadOnly = true;
         ASSERT_TRUE(core::replaceDataSource(edited));
         DropCachedDriver("a");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::resetConfigForTests();
    DropAllCachedDrivers();
    ASSERT_TRUE(core::addDataSource(TdsSource("a", server.Port())).ok());
    std::optional<core::DataSource> read = core::getDataSource("a");  // a call reads the record
    ASSERT_TRUE(read);
    c.change();
    auto built = GetDriver(*read);
    ASSERT_TRUE(built.ok()) << built.error().Text();  // the call itself is served
    EXPECT_EQ(CachedDriverCount(), 0u) << "a driver of the former record stayed cached";
    built = Error::Make("released");
    EXPECT_TRUE(testing::WaitFor([&] { return server.OpenConnections() == 0; }, 2s));
  }
  // The record as it stands now is cached as before.
  core::DataSource now = *core::getDataSource("a");
  auto d1 = GetDriver(now);
  auto d2 = GetDriver(now);
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ(d1->get(), d2->get());
  EXPECT_EQ(CachedDriverCount(), 1u);
}

}  // namespace
}  // namespace connector::datasources
