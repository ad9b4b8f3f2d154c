#pragma once
// The console's configuration item API: list, create, update and delete of data sources, query
// functions, scripts and API connectors, reading one API connector, the group's roles and the
// forced reload of the whole configuration.
//
// Every change goes through the in-memory configuration's operations and is then brought to the
// function registry and to the backend. Rules shared by every kind:
//  - a body is decoded whole before anything changes; one that does not decode is answered 400
//    with the decoder's text, an update of an ID that is not stored 404: nothing is stored,
//    registered or sent then;
//  - items that a function template created are refused 403 on update and delete before the body
//    is looked at;
//  - secrets (a data source's password, an API connector's "password", "token" and "api_key"
//    authentication values) are written out empty, never read back; an update that leaves one
//    empty keeps the stored secret;
//  - edits of one item run one at a time (store and registration together), so concurrent edits
//    leave the store and the registry on the same version of the item. The backend is told after
//    the local change, which stands whatever the backend answers.
// Path variable: {id}.
#include <mutex>
#include <string>
#include <string_view>

#include "connector/console/http_types.hpp"
#include "connector/core/config_manager.hpp"

namespace connector::console {

HttpResponse listDataSourcesHandler(const HttpRequest& req);    // GET    /api/config/datasources
HttpResponse createDataSourceHandler(const HttpRequest& req);   // POST   /api/config/datasources
HttpResponse updateDataSourceHandler(const HttpRequest& req);   // PUT    /api/config/datasources/{id}
HttpResponse deleteDataSourceHandler(const HttpRequest& req);   // DELETE /api/config/datasources/{id}

HttpResponse listQueryFunctionsHandler(const HttpRequest& req);   // GET    /api/config/functions
HttpResponse createQueryFunctionHandler(const HttpRequest& req);  // POST   /api/config/functions
HttpResponse updateQueryFunctionHandler(const HttpRequest& req);  // PUT    /api/config/functions/{id}
HttpResponse deleteQueryFunctionHandler(const HttpRequest& req);  // DELETE /api/config/functions/{id}

HttpResponse listGoScriptsHandler(const HttpRequest& req);   // GET    /api/config/scripts
HttpResponse createGoScriptHandler(const HttpRequest& req);  // POST   /api/config/scripts
HttpResponse updateGoScriptHandler(const HttpRequest& req);  // PUT    /api/config/scripts/{id}
HttpResponse deleteGoScriptHandler(const HttpRequest& req);  // DELETE /api/config/scripts/{id}

HttpResponse listAPIConnectorsHandler(const HttpRequest& req);   // GET    /api/config/api-connectors
HttpResponse createAPIConnectorHandler(const HttpRequest& req);  // POST   /api/config/api-connectors
HttpResponse getAPIConnectorHandler(const HttpRequest& req);     // GET    /api/config/api-connectors/{id}
HttpResponse updateAPIConnectorHandler(const HttpRequest& req);  // PUT    /api/config/api-connectors/{id}
HttpResponse deleteAPIConnectorHandler(const HttpRequest& req);  // DELETE /api/config/api-connectors/{id}

HttpResponse listRolesHandler(const HttpRequest& req);     // GET  /api/roles
HttpResponse configReloadHandler(const HttpRequest& req);  // POST /api/config/reload

/// True for the authentication settings of an API connector that hold secrets.
bool isSecretAuthKey(std::string_view key);
/// The record with its secrets emptied (an API connector keeps its secret keys, with empty
/// values, so a page can tell which secrets are set).
core::DataSource withoutSecrets(core::DataSource ds);
core::APIConnector withoutSecrets(core::APIConnector connector);

/// The kinds of item whose edits run one at a time.
enum class ItemKind : char { kDataSource = 'd', kFunction = 'f', kScript = 's', kConnector = 'c' };
/// The edit lock of one item (kind and ID). Whoever stores, registers, replaces or removes the item
/// holds it until the backend has been told, so the backend hears of one item's changes in the
/// order they were made here.
std::unique_lock<std::mutex> lockItem(ItemKind kind, const std::string& id);

/// Whether the stored item with that ID came from a function template (false when none is stored).
bool isTemplateFunction(const std::string& id);
bool isTemplateScript(const std::string& id);
bool isTemplateAPIConnector(const std::string& id);

}  // namespace connector::console
