#pragma once
// Moving functions between agents: the export writes the selected query functions, scripts and
// API connectors into one JSON file (with the ID and name of the data sources the functions use,
// so the importing side can map them onto its own); the import adds such items under new IDs and
// registers them like items created one by one.
//
// Export (POST /api/config/export, body {"function_ids", "script_ids", "api_connector_ids"}):
// items in the configuration's order, an ID listed twice once, unknown IDs ignored; template
// references cleared; the API connectors' "password", "token" and "api_key" values written as
// empty texts unless the request asks for them with "?include_secrets=true". Data sources
// themselves are never in the file.
//
// Import (POST /api/config/import, body {"functions", "scripts", "api_connectors",
// "datasource_map"}): the whole body is decoded first (400 and nothing created when it does not
// decode); then each item gets a new ID and is added and registered on its own, one item's
// failure never stopping the others; the answer counts what was created and lists the problems.
#include "connector/console/http_types.hpp"

namespace connector::console {

HttpResponse exportConfigHandler(const HttpRequest& req);
HttpResponse importConfigHandler(const HttpRequest& req);

}  // namespace connector::console
