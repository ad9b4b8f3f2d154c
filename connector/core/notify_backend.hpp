#pragma once
#include <string>

#include "connector/support/error.hpp"

namespace connector::core {

/// Tells the backend that a locally deleted item is gone: DELETE
/// "/api/connector/functions/" + ID, up to three attempts with pauses between them. 204 and 404
/// count as done.
Result<void> notifyConnectorItemDeleted(const std::string& connector_function_id);

}  // namespace connector::core
