#pragma once
// The administrator's side of a data source's database tools: announce all three to the backend at
// once, announce or withdraw one, and show which of them the backend lists (with the descriptions
// the AI reads). Nothing is kept locally: the backend's function list of the group is the only
// record of which tools are announced. The console binds the four routes behind its session guard.
//
// Tool keys (the {function_type} path segment, compared exactly): "schema_discovery", "query",
// "execute_sql".
#include <string>
#include <string_view>

#include "connector/dictionary/dictionary_api.hpp"

namespace connector::dictionary {

/// POST /api/data-dictionary/{datasource_id}/register-query: announces schema discovery, generic
/// query and execute SQL, in that order, public, with their default descriptions; stops at the
/// first failure (500 with its text).
ApiReply registerAllToolsReply(const std::string& datasource_id);

/// GET /api/data-dictionary/{datasource_id}/functions-status: {"execute_sql", "query",
/// "schema_discovery"}, each {"description", "is_public", "registered"}.
ApiReply functionsStatusReply(const std::string& datasource_id);

/// POST /api/data-dictionary/{datasource_id}/register-function/{function_type}, body
/// {"is_public", "custom_description"}.
ApiReply registerSingleFunctionReply(const std::string& datasource_id, const std::string& function_type,
                                     std::string_view body);

/// DELETE /api/data-dictionary/{datasource_id}/unregister-function/{function_type}: deletes the
/// backend's function of that tool's name, when the backend lists one.
ApiReply unregisterFunctionReply(const std::string& datasource_id, const std::string& function_type);

}  // namespace connector::dictionary
