#pragma once
// Drivers of the kinds that live in their own files or folders (ClickHouse, Databricks, Dremio,
// Firebird) plug into createDriver here, so createDriver needs no edit for each kind.
#include <functional>
#include <string>

#include "connector/datasources/driver.hpp"

namespace connector::datasources {

using DriverFactory = std::function<Result<DriverPtr>(const DataSource&)>;

/// Makes createDriver build drivers of `type` (exact text) with `factory`. Call at start-up,
/// before the first GetDriver; a later call for the same type replaces the factory.
/// "mysql", "postgres"/"postgresql" and "sqlserver"/"mssql" are built in.
void RegisterDriverFactory(const std::string& type, DriverFactory factory);

}  // namespace connector::datasources
