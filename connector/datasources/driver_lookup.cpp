// Drivers found by a data source's ID or name in the configuration.
#include <optional>

#include <fmt/format.h>

#include "connector/datasources/driver.hpp"

namespace connector::datasources {

Result<DriverPtr> GetDriverByID(const std::string& id) {
  std::optional<DataSource> ds = core::getDataSource(id);
  if (!ds) return Error::Make(Errc::kNotFound, fmt::format("datasource não encontrado: {}", id));
  return GetDriver(*ds);
}

Result<DriverPtr> GetDriverByName(const std::string& name) {
  std::optional<DataSource> ds = core::getDataSourceByName(name);
  if (!ds) return Error::Make(Errc::kNotFound, fmt::format("datasource não encontrado: {}", name));
  return GetDriver(*ds);
}

}  // namespace connector::datasources
