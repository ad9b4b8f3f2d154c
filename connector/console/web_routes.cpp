/*
 * Binds the console's URLs to their handlers and decides who may call each one. setupWebRoutes
 * first registers the static files, then walks a table whose rows give method, path, guard and
 * handler, and wraps each handler in its guard as it registers it. The check therefore runs ahead
 * of the handler on each request, and the handlers need not repeat it. The small adapters above
 * the table turn replies built by other modules, which have types of their own, into the server's
 * response type.
 */
#include "connector/console/web_routes.hpp"

#include <string>
#include <utility>

#include "connector/apiconnectors/descriptor_import.hpp"
#include "connector/console/ai_proxy.hpp"
#include "connector/console/config_api.hpp"
#include "connector/console/config_export.hpp"
#include "connector/console/dictionary_routes.hpp"
#include "connector/console/i18n.hpp"
#include "connector/console/sessions.hpp"
#include "connector/console/static_files.hpp"
#include "connector/console/test_endpoints.hpp"
#include "connector/console/web_ui.hpp"
#include "connector/core/config_summary.hpp"
#include "connector/core/template_sync.hpp"

namespace connector::console {
namespace {

// Who may call a route:
//  kSession  a signed-in console browser (others are sent to "/");
//  kPeer     a signed-in browser or the backend with the agent's token (others get 401): routes
//            that read data or change state although no page calls them with a session;
//  kOpen     anybody.
enum class Guard { kSession, kPeer, kOpen };

// Returns a handler that makes the check first and then calls `h`. An open route gets `h` back
// unchanged, with nothing around it.
Handler guarded(Guard g, Handler h) {
  switch (g) {
    // This guard also covers JSON routes: a page script calling one after its session has ended
    // gets a redirect to "/", not a 401, and has to cope with that.
    case Guard::kSession: return requireSession(std::move(h));
    // Meant for callers that are not browsers: a redirect to a page would be of no use to the
    // backend, so a refused call gets a plain 401.
    case Guard::kPeer: return requirePeer(std::move(h));
    case Guard::kOpen: break;
  }
  return h;
}

// A reply the core built (status, content type, body) as the server's response.
template <class CoreReply>
HttpResponse fromCore(CoreReply s) {
  // Works for any reply type with `status`, `content_type` and `body`. The reply is taken by value
  // so that its body can be moved out instead of copied.
  HttpResponse r;
  r.status = s.status;
  r.headers.emplace_back("Content-Type", s.content_type);
  r.body = std::move(s.body);
  return r;
}

// The descriptor module sees only the request's body, never its headers or path, and it alone
// decides the status, so a refused descriptor reaches the page exactly as that module worded it.
HttpResponse parseDescriptor(const HttpRequest& req) {
  apiconnectors::DescriptorReply d = apiconnectors::parseDescriptorHandler(req.body);
  HttpResponse r;
  r.status = d.status;
  r.headers.emplace_back("Content-Type", d.content_type);
  r.body = std::move(d.body);
  return r;
}

// The request is ignored: the summary depends on the agent's state alone, and the parameter is
// there only to fit the handler signature.
HttpResponse configSummary(const HttpRequest&) { return fromCore(core::configSummaryHandler()); }

// Starts a template pass and answers at once.
HttpResponse templateSync(const HttpRequest&) { return fromCore(core::manualTemplateSyncHandler()); }

// One row of the route table. The strings are plain pointers and must be literals or otherwise
// outlive the registration; the handler is moved out when its row is registered, so a row can be
// used once.
struct RouteSpec {
  const char* method;
  const char* path;
  Guard guard;
  Handler handler;
};

}  // namespace

void setupWebRoutes(Router& router) {
  // Registered without a guard: anybody can fetch these files, signed in or not, so nothing
  // confidential belongs in that set.
  router.PathPrefix("/static/", staticFilesHandler());

  // One-letter names keep the guard column narrow. G stands for the session guard, P for peer and
  // O for open.
  const Guard G = Guard::kSession;
  const Guard P = Guard::kPeer;
  const Guard O = Guard::kOpen;

  // A name in braces is the key under which a handler reads that part of the path:
  // testDataSourceHandler asks for Var("id"), so its row must say {id}, not {datasource_id}.
  // Renaming one without the other breaks the lookup. Rows that pass a bare function use the
  // default way of running; NonBlocking, InLane and Stream select another, and belong to the row
  // because the handler function itself does not show it. Both routes that run free-form queries,
  // "/generic-query" and "/execute-sql", share the dataSourceLane setting. Choose the guard with
  // care when adding a row, since nothing further down makes up for a wrong one.
  RouteSpec routes[] = {
      // pages, page scripts, language
      {"GET", "/config", G, configHomeHandler},
      {"GET", "/config/datasources", G, datasourcesPageHandler},
      {"GET", "/config/functions", G, functionsPageHandler},
      {"GET", "/config/scripts", G, scriptsPageHandler},
      {"GET", "/config/api-connectors", G, apiConnectorsPageHandler},
      {"GET", "/config/data-dictionary", G, dataDictionaryPageHandler},
      {"GET", "/config/import-export", G, importExportPageHandler},
      {"GET", "/templates/param_editor.js", O, Handler(paramEditorJSHandler).NonBlocking()},
      {"GET", "/templates/api_reference.js", O, Handler(apiReferenceJSHandler).NonBlocking()},
      {"POST", "/api/locale", O, Handler(changeLocaleHandler).NonBlocking()},
      {"GET", "/api/config/summary", G, configSummary},

      // configuration items, kind by kind
      {"GET", "/api/config/datasources", G, listDataSourcesHandler},
      {"POST", "/api/config/datasources", G, createDataSourceHandler},
      {"PUT", "/api/config/datasources/{id}", G, updateDataSourceHandler},
      {"DELETE", "/api/config/datasources/{id}", G, deleteDataSourceHandler},
      {"POST", "/api/config/datasources/{id}/test", G, testDataSourceHandler},
      {"GET", "/api/config/functions", G, listQueryFunctionsHandler},
      {"POST", "/api/config/functions", G, createQueryFunctionHandler},
      {"PUT", "/api/config/functions/{id}", G, updateQueryFunctionHandler},
      {"DELETE", "/api/config/functions/{id}", G, deleteQueryFunctionHandler},
      {"POST", "/api/config/functions/{id}/test", G, testQueryFunctionHandler},
      {"GET", "/api/config/scripts", G, listGoScriptsHandler},
      {"POST", "/api/config/scripts", G, createGoScriptHandler},
      {"PUT", "/api/config/scripts/{id}", G, updateGoScriptHandler},
      {"DELETE", "/api/config/scripts/{id}", G, deleteGoScriptHandler},
      {"POST", "/api/config/scripts/{id}/test", G, testGoScriptHandler},
      {"GET", "/api/config/api-connectors", G, listAPIConnectorsHandler},
      {"POST", "/api/config/api-connectors", G, createAPIConnectorHandler},
      {"GET", "/api/config/api-connectors/{id}", G, getAPIConnectorHandler},
      {"PUT", "/api/config/api-connectors/{id}", G, updateAPIConnectorHandler},
      {"DELETE", "/api/config/api-connectors/{id}", G, deleteAPIConnectorHandler},
      {"POST", "/api/config/api-connectors/{id}/test", G, testAPIConnectorHandler},

      // data dictionary and the database tools
      {"GET", "/api/data-dictionary/tables/{datasource_id}", G, listTablesHandler},
      {"POST", "/api/data-dictionary/analyze/{datasource_id}", G, startAnalysisHandler},
      {"GET", "/api/data-dictionary/{id}", G, getDictionaryHandler},
      {"GET", "/api/data-dictionary/datasource/{datasource_id}", G, getDictionaryByDataSourceHandler},
      {"PUT", "/api/data-dictionary/{id}", G, updateDictionaryHandler},
      {"DELETE", "/api/data-dictionary/{id}", G, deleteDictionaryHandler},
      {"GET", "/api/data-dictionary", G, listDictionariesHandler},
      {"GET", "/api/data-dictionary/{id}/progress", G, Handler::Stream(progressStreamHandler)},
      {"DELETE", "/api/data-dictionary/{dict_id}/table/{table_name}", G, deleteTableFromDictionaryHandler},
      {"DELETE", "/api/data-dictionary/{dict_id}/table/{table_name}/column/{column_name}", G,
       deleteColumnFromTableHandler},
      {"POST", "/generic-query/{datasource_id}", P, Handler(executeGenericQueryHandler).InLane(dataSourceLane)},
      {"POST", "/api/data-dictionary/{datasource_id}/register-query", G, registerGenericQueryFunctionHandler},
      {"POST", "/schema-discovery/{datasource_id}", P, schemaDiscoveryEndpoint},
      {"POST", "/execute-sql/{datasource_id}", P, Handler(executeSQLEndpoint).InLane(dataSourceLane)},
      {"GET", "/api/data-dictionary/{datasource_id}/functions-status", G, functionsStatusHandler},
      {"POST", "/api/data-dictionary/{datasource_id}/register-function/{function_type}", G,
       registerSingleFunctionHandler},
      {"DELETE", "/api/data-dictionary/{datasource_id}/unregister-function/{function_type}", G,
       unregisterFunctionHandler},
      {"POST", "/api/data-dictionary/{id}/publish", P, publishDictionaryHandler},
      {"GET", "/api/data-dictionary/backend/list", P, listBackendDictionariesHandler},
      {"POST", "/api/data-dictionary/backend/import", P, importBackendDictionaryHandler},
      {"POST", "/api/data-dictionary/sync", P, manualSyncHandler},

      // templates, reload, export and import, descriptors, roles, AI helpers
      {"POST", "/api/templates/sync", P, templateSync},
      {"POST", "/api/config/reload", G, configReloadHandler},
      {"POST", "/api/config/export", G, exportConfigHandler},
      {"POST", "/api/config/import", G, importConfigHandler},
      {"POST", "/api/config/parse-descriptor", G, parseDescriptor},
      {"GET", "/api/roles", P, listRolesHandler},
      {"POST", "/api/ai/improve-description", G, Handler::Stream(improveDescriptionProxyHandler)},
      {"POST", "/api/ai/generate-code", G, Handler::Stream(generateCodeProxyHandler)},
  };
  // Registers the rows in table order. The loop variable is a non-const reference because each
  // handler is moved out of its row; the table is local and is dropped when the function returns.
  for (auto& r : routes) router.Handle(r.method, r.path, guarded(r.guard, std::move(r.handler)));
}

}  // namespace connector::console
