#pragma once
// The three database connections behind the pool. Only their .cpp files include the client
// libraries' headers.
#include <memory>
#include <string>

#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/driver_sql.hpp"

namespace connector::datasources::detail {

/// libpq. Every statement goes through PQexecParams (one statement per call, text results).
Result<std::unique_ptr<PooledConnection>> OpenPgConnection(const SqlOptions& o, Clock::time_point deadline);

/// MariaDB Connector/C over TCP, without multi-statements; prepared statements when there are
/// arguments.
Result<std::unique_ptr<PooledConnection>> OpenMySqlConnection(const SqlOptions& o, Clock::time_point deadline);

/// FreeTDS through unixODBC; "SET DATEFORMAT ymd;" runs first on every new connection;
/// arguments are bound through sp_executesql so "@pN" markers work.
Result<std::unique_ptr<PooledConnection>> OpenOdbcConnection(const SqlOptions& o, Clock::time_point deadline);

/// Path of FreeTDS's ODBC library, or empty.
std::string FreeTdsDriverPathImpl();

/// Milliseconds left until `deadline` (at least 0).
int MillisLeft(Clock::time_point deadline);

/// Waits until `fd` is ready for `events` (poll flags) or the deadline passes. Returns false on
/// time-out; true when ready (or on a poll error, which the caller's next call will report).
bool WaitFd(int fd, short events, Clock::time_point deadline);

/// True when a socket that should be silent is readable or hung up (peer closed it).
bool SocketLooksClosed(int fd);

}  // namespace connector::datasources::detail
