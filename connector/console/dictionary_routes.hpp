#pragma once
// The handlers of the console's data-dictionary routes. The work is the dictionary folder's
// (connector/dictionary/dictionary_api.hpp); these turn its replies into HTTP replies.
// Path variables: {datasource_id}, {id}, {dict_id}, {table_name}, {column_name}.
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

}  // namespace connector::console
