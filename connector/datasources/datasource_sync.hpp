#pragma once
// The backend's copy of the data sources: the console sends a data source after creating or
// editing it, and tells the backend when one is deleted. The local change stands whatever the
// backend answers; these calls only report their outcome.
#include <string>

#include "connector/core/config_manager.hpp"
#include "connector/support/error.hpp"

namespace connector::datasources {

/// POSTs [{"id", "name", "type", "connection_info": {...}}] to "/api/connector/datasources".
/// Only status 200 succeeds. Errors: "connector não está autenticado" (no token, nothing sent),
/// "erro ao criar requisição: %v", "erro ao enviar datasource: %v", "backend retornou status %d".
Result<void> syncDataSourceToBackend(core::DataSource ds);

/// DELETEs "/api/connector/datasources/" + id, the ID as one path segment (PathSegmentEscape:
/// an ordinary ID goes unchanged). Only status 200 succeeds. Errors: "connector não
/// está autenticado", "erro ao criar requisição: %v", "erro ao notificar deleção: %v",
/// "backend retornou status %d".
Result<void> notifyDataSourceDeleted(const std::string& id);

}  // namespace connector::datasources
