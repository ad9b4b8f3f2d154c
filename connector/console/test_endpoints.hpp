#pragma once
// The console's test buttons: each runs a stored item the way a call from the backend would and
// hands the outcome to the page, changing nothing in the configuration, the function registry or
// the backend. Path variable: {id}.
//
// Replies: 404 (plain text) for an unknown id; otherwise 200 with {"success", and "data" (the
// execution's result), "message" (a working connection) or "error" (the failure's text)}. Only
// the API connector test refuses a body that is not JSON (400); the script test takes such a body
// as no arguments.
//
// Each runs on a request thread: the item is copied under the configuration's read lock, which is
// released before the item runs; the run is bounded by the item's own limits (driver, script or
// connector time-out).
#include "connector/console/http_types.hpp"

namespace connector::console {

HttpResponse testDataSourceHandler(const HttpRequest& req);     // POST /api/config/datasources/{id}/test
HttpResponse testQueryFunctionHandler(const HttpRequest& req);  // POST /api/config/functions/{id}/test
HttpResponse testGoScriptHandler(const HttpRequest& req);       // POST /api/config/scripts/{id}/test
HttpResponse testAPIConnectorHandler(const HttpRequest& req);   // POST /api/config/api-connectors/{id}/test

}  // namespace connector::console
