#pragma once
// The handlers of the console's data-dictionary routes. The work is the dictionary folder's
// (connector/dictionary/dictionary_api.hpp); these turn its replies into HTTP replies.
// Path variables: {datasource_id}, {id}, {dict_id}, {table_name}, {column_name}, {function_type}.
#include <memory>

#include "connector/console/http_types.hpp"
#include "connector/console/progress_stream.hpp"

namespace connector::console {

HttpResponse listTablesHandler(const HttpRequest& req);                 // GET  .../tables/{datasource_id}
HttpResponse startAnalysisHandler(const HttpRequest& req);              // POST .../analyze/{datasource_id}
HttpResponse getDictionaryHandler(const HttpRequest& req);              // GET  .../{id}
HttpResponse getDictionaryByDataSourceHandler(const HttpRequest& req);  // GET  .../datasource/{datasource_id}
HttpResponse updateDictionaryHandler(const HttpRequest& req);           // PUT  .../{id}
HttpResponse deleteDictionaryHandler(const HttpRequest& req);           // DELETE .../{id}
HttpResponse listDictionariesHandler(const HttpRequest& req);           // GET  /api/data-dictionary
HttpResponse deleteTableFromDictionaryHandler(const HttpRequest& req);  // DELETE .../{dict_id}/table/{table_name}
HttpResponse deleteColumnFromTableHandler(const HttpRequest& req);      // DELETE .../column/{column_name}
HttpResponse publishDictionaryHandler(const HttpRequest& req);          // POST .../{id}/publish
HttpResponse listBackendDictionariesHandler(const HttpRequest& req);    // GET  .../backend/list
HttpResponse importBackendDictionaryHandler(const HttpRequest& req);    // POST .../backend/import
HttpResponse manualSyncHandler(const HttpRequest& req);                 // POST .../sync
HttpResponse executeSQLEndpoint(const HttpRequest& req);                // POST /execute-sql/{datasource_id}

/// For Handler::InLane: the lane of the data source named by {datasource_id} (one pool per pooled
/// SQL data source, as wide as its connection pool, kept for the life of the process), so the
/// calls beyond its connections wait in the lane's queue instead of in the connection pool, and a
/// thread that gives its connection back takes the next call. Null for an unknown data source and
/// for other kinds. Quick: a look-up, and the configuration read once per data source.
TaskPool* dataSourceLane(const HttpRequest& req);

// The database tools of a data source: their callback routes and their management.
HttpResponse executeGenericQueryHandler(const HttpRequest& req);           // POST /generic-query/{datasource_id}
HttpResponse schemaDiscoveryEndpoint(const HttpRequest& req);              // POST /schema-discovery/{datasource_id}
HttpResponse registerGenericQueryFunctionHandler(const HttpRequest& req);  // POST .../{datasource_id}/register-query
HttpResponse functionsStatusHandler(const HttpRequest& req);               // GET  .../{datasource_id}/functions-status
HttpResponse registerSingleFunctionHandler(const HttpRequest& req);        // POST .../register-function/{function_type}
HttpResponse unregisterFunctionHandler(const HttpRequest& req);            // DELETE .../unregister-function/{function_type}

}  // namespace connector::console
