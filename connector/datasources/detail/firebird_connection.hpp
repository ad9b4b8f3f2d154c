#pragma once
// Firebird attachments behind the pool, on libfbclient's object API. Only firebird_connection.cpp
// includes the client's headers.
#include <memory>

#include "connector/datasources/detail/pool.hpp"
#include "connector/datasources/firebird_driver.hpp"

namespace connector::datasources::detail {

/// Attaches through the network provider only (never the embedded engine), with every setting as
/// its own parameter-block item. The client's own wait for the server is bounded by `deadline`.
///
/// Each statement runs in a transaction of its own (read committed; read-only when the options
/// ask for it, with the options' time-out enforced by cancelling the statement), ended before the
/// call returns. A connection on which a statement other than a SELECT ran, or which called
/// RDB$SET_CONTEXT, is closed when it goes back to the pool instead of being kept: Firebird 3 has
/// no session reset, and such statements can leave session state (context variables, rows of
/// temporary tables) for the next caller.
Result<std::unique_ptr<PooledConnection>> OpenFirebirdConnection(const FirebirdDsn& dsn, Clock::time_point deadline);

}  // namespace connector::datasources::detail
