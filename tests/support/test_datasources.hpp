#pragma once
// Data sources on the test database servers, for tests that link the agent's folders: the record,
// the backend's JSON form of it, and preparing tables through the driver.
#include <initializer_list>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "connector/core/config_manager.hpp"
#include "connector/datasources/driver.hpp"
#include "tests/support/test_services.hpp"

namespace connector::testing {

/// An active data source of `type` on the server `svc`.
inline core::DataSource DataSourceOn(const DbService& svc, std::string id, std::string name, std::string type) {
  core::DataSource ds;
  ds.ID = std::move(id);
  ds.Name = std::move(name);
  ds.Type = std::move(type);
  ds.Host = svc.host;
  ds.Port = svc.port;
  ds.Database = svc.dbname;
  ds.Username = svc.user;
  ds.Password = svc.password;
  ds.Active = true;
  return ds;
}

/// The data source as the backend's configuration lists it.
inline boost::json::object DataSourceJson(const core::DataSource& ds) {
  return boost::json::object{{"id", ds.ID},         {"name", ds.Name},         {"type", ds.Type},
                             {"host", ds.Host},     {"port", ds.Port},         {"database", ds.Database},
                             {"username", ds.Username}, {"password", ds.Password}, {"ssl", ds.SSL},
                             {"active", ds.Active}};
}

/// Runs each statement on the data source (a test failure names the one that failed), then drops
/// the cached driver so the code under test starts from an empty cache.
inline void ExecAll(const core::DataSource& ds, std::initializer_list<const char*> statements) {
  auto driver = datasources::GetDriver(ds);
  ASSERT_TRUE(driver.ok()) << driver.error().Text();
  for (const char* sql : statements) {
    auto r = (*driver)->Exec(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  datasources::DropAllCachedDrivers();
}

}  // namespace connector::testing
